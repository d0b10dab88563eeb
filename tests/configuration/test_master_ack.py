"""The master applies an agent's configuration acknowledgements to its own rows
and notifies them."""
import logging
import types
from unittest import mock

import pytest

import connectors.helper as helper
from connectors.models import Configuration, Connector
from connectors.utils import dispatch_acknowledgement
from outbox.models import BusMessage
from postman.models import Agent

pytestmark = pytest.mark.django_db

FINISHED = {"status": "finished", "message": "Connector sample version 1.0.0 as been configured successfully"}


@pytest.fixture
def remote(db, full_node):
    agent = Agent.objects.create(agent_id="agent-7", name="seven", allow_remote_operation=True)
    row = Connector.objects.create(name="sample", version="1.0.0", agent=agent, config_count=0)
    return row


def agent_payload(**extra):
    """A create acknowledgement as an agent sends it (its own row ids)."""
    data = {"id": 41, "config_id": "c-1", "name": "one", "default": False,
            "config": {"host": "h", "password": "enc:fernet:opaque"}, "connector": 55, "agent": "agent-7",
            "status": dict(FINISHED), "remote_status": {}, "teams": [], "connector_name": "sample",
            "connector_version": "1.0.0"}
    data.update(extra)
    return data


def ack(data, status=None):
    return helper.SelfOperations().connector_config_ack(data, status if status is not None else data["status"],
                                                        "POST")


def count(row):
    row.refresh_from_db()
    return row.config_count


def lines(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == "connectors" and r.levelno == level]


@pytest.mark.parametrize("reported,stored_status", [("finished", 1), ("failed", 0)])
def test_unknown_configuration_is_created(remote, outbox, caplog, reported, stored_status):
    caplog.set_level(logging.INFO, "connectors")
    data = agent_payload()
    del data["remote_status"], data["connector"]
    status = {"status": reported, "message": "agent says"}
    assert ack(data, status) is None

    row = Configuration.objects.get()
    assert (row.config_id, row.name, row.connector_id, row.agent_id) == ("c-1", "one", remote.id, "agent-7")
    assert (row.status, row.remote_status, row.config) == (stored_status, status, data["config"])
    # Written into the caller's payload, in this order; `status` replaced in its place.
    assert list(data) == ["id", "config_id", "name", "default", "config", "agent", "status", "teams",
                          "connector_name", "connector_version", "remote_status", "connector"]
    assert (data["remote_status"], data["status"], data["connector"]) == (status, stored_status, remote.id)
    assert count(remote) == 1
    assert lines(caplog, logging.INFO) == ["Connector configured at agent: agent-7", "Connector configuration saved"]

    (record, operation, model, exchange, key, message), = outbox.notifications()
    assert (operation, model, exchange, key) == ("Create/Update", "ConnectorConfiguration",
                                                 "texchange.ordax.integration", "key.integration.notify")
    assert message == "Configuration connector one version None on agent agent-7"
    assert list(record) == ["data", "status", "message", "agent_id"]
    assert record["data"]["config_id"] == "c-1" and record["data"]["connector"] == remote.id
    assert (record["status"], record["message"], record["agent_id"]) == (status, message, "agent-7")


def test_unknown_connector_at_master(remote, outbox, caplog):
    data = agent_payload(connector_version="9.9")
    assert ack(data) is None
    assert lines(caplog, logging.ERROR) == ["Configuration received for connector sample does not exist at master"]
    assert not Configuration.objects.exists() and count(remote) == 0 and outbox.notifications() == []
    assert (data["remote_status"], data["status"], data["connector"]) == (FINISHED, 1, 55)


@pytest.fixture
def held(remote):
    return Configuration.objects.create(config_id="c-1", name="old", default=True, connector=remote,
                                        agent=remote.agent, config={"host": "kept"}, status=0,
                                        remote_status={"status": "in-progress"})


def test_held_configuration_is_updated_whatever_the_action(held, outbox):
    data = {"config_id": "c-1", "agent": "agent-7", "name": "new", "config": {"host": "ignored"},
            "status": {"status": "finished", "message": "updated"}, "version": "1.0.0"}
    helper.SelfOperations().connector_config_ack(data, data["status"], "POST")
    held.refresh_from_db()
    assert (held.name, held.default, held.remote_status) == ("new", True, data["status"])
    assert (held.config, held.status) == ({"host": "kept"}, 0), "only name, default and remote status change"
    assert count(held.connector) == 1
    assert outbox.notifications()[0][5] == "Configuration connector new version 1.0.0 on agent agent-7"
    helper.SelfOperations().connector_config_ack(dict(data), data["status"], "PUT")
    assert count(held.connector) == 2, "every applied acknowledgement raises the count"


def test_default_acknowledgement_leaves_it_the_only_default(held, remote):
    other_agent = Agent.objects.create(agent_id="agent-8")
    sibling = Configuration.objects.create(config_id="c-2", name="sibling", default=True, connector=remote,
                                           agent=remote.agent)
    elsewhere = Configuration.objects.create(config_id="c-3", name="elsewhere", default=True, connector=remote,
                                             agent=other_agent)
    ack({"config_id": "c-1", "agent": "agent-7", "name": "old", "default": True, "status": dict(FINISHED)})
    flags = dict(Configuration.objects.values_list("config_id", "default"))
    assert flags == {held.config_id: True, sibling.config_id: False, elsewhere.config_id: True}


@pytest.mark.parametrize("branch", ["update", "create"])
@pytest.mark.parametrize("given,becomes", [(True, True), ("false", False), (False, False)],
                         ids=["true", "text-false", "false"])
def test_default_acknowledged_as_the_serializer_reads_it(held, remote, branch, given, becomes):
    sibling = Configuration.objects.create(config_id="c-2", name="sibling", default=True, connector=remote,
                                           agent=remote.agent)
    if branch == "create":
        held.delete()
        ack(agent_payload(default=given))
    else:
        ack({"config_id": "c-1", "agent": "agent-7", "name": "old", "default": given, "status": dict(FINISHED)})
    sibling.refresh_from_db()
    assert (Configuration.objects.get(config_id="c-1").default, sibling.default) == (becomes, not becomes)


def test_refused_acknowledgement_keeps_default_flags_and_count(held, remote, outbox, caplog):
    sibling = Configuration.objects.create(config_id="c-2", name="sibling", default=True, connector=remote,
                                           agent=remote.agent)
    ack({"config_id": "c-1", "agent": "agent-7", "default": True, "status": dict(FINISHED)})  # no name
    (line,) = lines(caplog, logging.ERROR)
    assert line.startswith("Failed to apply the configuration acknowledgement of agent agent-7 ERROR:: ")
    assert "This field may not be null." in line
    sibling.refresh_from_db(), held.refresh_from_db()
    assert (sibling.default, held.name) == (True, "old")
    assert count(remote) == 0 and outbox.notifications() == []


def test_count_is_raised_in_the_database(held, remote):
    real = helper.ConnectorConfigurationSerializer

    def meanwhile(*args, **kwargs):
        Connector.objects.filter(id=remote.id).update(config_count=5, label="changed meanwhile")
        return real(*args, **kwargs)

    with mock.patch("connectors.helper.ConnectorConfigurationSerializer", side_effect=meanwhile):
        ack({"config_id": "c-1", "agent": "agent-7", "name": "x", "status": dict(FINISHED)})
    remote.refresh_from_db()
    assert (remote.config_count, remote.label) == (6, "changed meanwhile")


def test_failed_publication_is_logged_after_the_save(held, caplog):
    with mock.patch("connectors.helper.publish_audit_and_notify", side_effect=RuntimeError("bus down")):
        assert ack({"config_id": "c-1", "agent": "agent-7", "name": "x", "status": dict(FINISHED)}) is None
    assert lines(caplog, logging.ERROR) == [
        "Failed to apply the configuration acknowledgement of agent agent-7 ERROR:: bus down"]
    held.refresh_from_db()
    assert held.name == "x" and count(held.connector) == 1


def test_payload_without_lookups_reaches_the_caller(remote):
    with pytest.raises(AttributeError):
        helper.SelfOperations().connector_config_ack(["c-1"], {}, "POST")


# --- removal ------------------------------------------------------------------------


def remove(data, status=None):
    return helper.SelfOperations().delete_connector_config_ack(data, status if status is not None else data["status"])


@pytest.fixture
def counted(held):
    Connector.objects.filter(id=held.connector_id).update(config_count=3)
    return held


def test_failed_removal_keeps_the_row_with_the_agent_record(counted, outbox):
    data = {"config_id": "c-1", "name": "old", "agent": "agent-7", "config": {"host": "kept"},
            "status": {"status": "failed", "message": "m"}}
    assert remove(data) is None
    counted.refresh_from_db()
    assert counted.remote_status == {"status": "failed", "message": "m"}
    assert count(counted.connector) == 3
    assert outbox.notifications() == [(
        {"data": data, "status": {"status": "failed", "message": "m"},
         "message": "Deleting Configuration connector configuration c-1", "agent_id": "agent-7"},
        "DELETE", "ConnectorConfiguration", "texchange.ordax.integration", "key.integration.notify",
        "Deleting Configuration connector configuration c-1")]


@pytest.mark.parametrize("status", [
    {"status": "finished", "message": "Configuration old Successfully Deleted"},
    {"status": "in-progress"},
    {},
], ids=["finished", "in-progress", "no-status"])
def test_any_other_record_removes_the_row(counted, outbox, status):
    remove({"config_id": "c-1", "name": "old", "status": status}, status)
    assert not Configuration.objects.exists()
    assert count(counted.connector) == 2
    assert outbox.notifications()[0][0]["status"] == status


def test_removal_never_takes_the_count_below_zero(held, outbox):
    remove({"config_id": "c-1", "status": dict(FINISHED)})
    assert not Configuration.objects.exists() and count(held.connector) == 0


def test_removal_lowers_the_count_in_the_database(counted):
    real_delete = Configuration.delete

    def meanwhile(row, *args, **kwargs):
        Connector.objects.filter(id=row.connector_id).update(config_count=7, label="changed meanwhile")
        return real_delete(row, *args, **kwargs)

    with mock.patch.object(Configuration, "delete", autospec=True, side_effect=meanwhile):
        remove({"config_id": "c-1", "status": dict(FINISHED)})
    connector = Connector.objects.get(id=counted.connector_id)
    assert (connector.config_count, connector.label) == (6, "changed meanwhile")


def test_acknowledgement_applied_between_the_lookup_and_the_delete_counts_once(counted, outbox, caplog):
    """The same acknowledgement delivered twice, the second applied while the first runs."""
    real_delete = Configuration.delete
    meanwhile = []

    def second_first(row, *args, **kwargs):
        if not meanwhile:
            meanwhile.append(row.config_id)
            remove({"config_id": "c-1", "status": dict(FINISHED)})
        return real_delete(row, *args, **kwargs)

    with mock.patch.object(Configuration, "delete", autospec=True, side_effect=second_first):
        assert remove({"config_id": "c-1", "status": dict(FINISHED)}) is None
    assert meanwhile == ["c-1"] and not Configuration.objects.exists()
    assert count(counted.connector) == 2
    assert len(outbox.notifications()) == 1
    assert lines(caplog, logging.ERROR) == ["Configuration c-1 does not exist at master"]


def test_failed_removal_after_the_row_was_removed_meanwhile_does_not_store_it_again(counted, outbox, caplog):
    meanwhile = []

    class Statuses(dict):
        def get(self, key, default=None):
            if key == "failed" and not meanwhile:  # a completed removal applied after the lookup
                meanwhile.append(key)
                remove({"config_id": "c-1", "status": dict(FINISHED)})
            return super().get(key, default)

    status = {"status": "failed", "message": "late"}
    with mock.patch("connectors.helper.REMOTE_STATUS", Statuses(helper.REMOTE_STATUS)):
        assert remove({"config_id": "c-1", "status": status}, status) is None
    assert meanwhile == ["failed"] and not Configuration.objects.exists()
    assert count(counted.connector) == 2
    assert [n[0]["status"] for n in outbox.notifications()] == [FINISHED]
    assert lines(caplog, logging.ERROR) == ["Configuration c-1 does not exist at master"]


@pytest.mark.parametrize("payload", [{"config_id": "c-9"}, {}], ids=["unknown-id", "no-id"])
def test_removal_of_a_configuration_the_master_does_not_hold(counted, outbox, caplog, payload):
    status = {"status": "failed", "message": "late"}
    assert remove(dict(payload, status=status), status) is None
    assert lines(caplog, logging.ERROR) == ["Configuration {0} does not exist at master".format(
        payload.get("config_id"))]
    counted.refresh_from_db()
    assert counted.remote_status == {"status": "in-progress"} and count(counted.connector) == 3
    assert outbox.notifications() == []


def test_shared_identifier_takes_the_acknowledging_agents_row_first(counted, remote):
    other_agent = Agent.objects.create(agent_id="agent-8")
    theirs = Configuration.objects.create(config_id="c-1-copy", name="copy", connector=remote, agent=other_agent)
    # The model keeps config_id unique; a lookup that yields both rows stands for hosts that do not.
    shared = Configuration.objects.filter(config_id__in=["c-1", "c-1-copy"]).order_by("id")
    model = types.SimpleNamespace(objects=types.SimpleNamespace(filter=lambda **kw: shared))
    status = {"status": "failed", "message": "from agent-8"}
    with mock.patch("connectors.helper.Configuration", model):
        remove({"config_id": "c-1", "agent": "agent-8", "status": status}, status)
        theirs.refresh_from_db(), counted.refresh_from_db()
        assert theirs.remote_status == status and counted.remote_status == {"status": "in-progress"}
        remove({"config_id": "c-1", "status": status}, status)
    counted.refresh_from_db()
    assert counted.remote_status == status, "without an agent the first row is taken"


def test_removal_errors_reach_the_caller_after_the_change(counted):
    with mock.patch("connectors.helper.publish_audit_and_notify", side_effect=RuntimeError("bus down")):
        with pytest.raises(RuntimeError, match="bus down"):
            remove({"config_id": "c-1", "status": dict(FINISHED)})
    assert not Configuration.objects.exists()


# --- the road: an acknowledgement made by a node's own operation, applied by the master ----


def test_local_operations_acknowledgements_apply_on_the_master(connector, request_factory):
    data = {"connector": connector.id, "name": "one", "config": {"host": "h", "password": "s3cret"}}
    assert helper.SelfOperations().create_connector_config(data, request_factory(data)).status_code == 201
    created = Configuration.objects.get()
    stored_config = created.config
    created.delete()  # the master does not hold it yet
    Connector.objects.filter(id=connector.id).update(config_count=0)

    message = BusMessage.objects.get(action="configure_connector_ack")
    assert dispatch_acknowledgement(message, "self-node-0001") is True
    row = Configuration.objects.get()
    assert (row.config_id, row.name, row.status, row.config) == (data["config_id"], "one", 1, stored_config)
    assert row.remote_status == {"status": "finished",
                                 "message": "Connector sample version 1.0.0 as been configured successfully"}

    update = {"connector": connector.id, "name": "renamed", "config": {"host": "h2"}, "default": True}
    assert helper.SelfOperations().update_connector_config(row, update, request=request_factory(update)
                                                           ).status_code == 201
    Configuration.objects.filter(id=row.id).update(name="stale", default=False)
    assert dispatch_acknowledgement(BusMessage.objects.get(action="configuration_update_ack"), "self-node-0001")
    row.refresh_from_db()
    assert (row.name, row.default) == ("renamed", True)
    assert count(connector) == 2
