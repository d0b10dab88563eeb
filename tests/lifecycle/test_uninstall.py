"""Removing a connector package from this node, and the uninstall acknowledgement on the master."""
from unittest import mock

import pytest
from django.db.models.signals import pre_delete

import connectors.helper as helper
from connectors.models import Configuration, Connector, IngestionSetting
from connectors.utils import dispatch_acknowledgement

pytestmark = pytest.mark.django_db

NAMES = {"rpm_name": "ordax-connector-abc-1.0.0", "name": "abc", "version": "1.0.0"}
IN_PROGRESS = helper.REMOTE_STATUS["uninstall_in_progress"]


def uninstall(data, *rbac_info):
    return helper.SelfOperations().connector_delete(data, *rbac_info)


@pytest.fixture
def ack():
    with mock.patch("connectors.helper.brodacast_connector_operation_message") as writer:
        yield writer


class TestRefusals:
    @pytest.mark.parametrize("data", [{"name": "abc", "version": "1.0.0"}, dict(NAMES, rpm_name=""), {}],
                             ids=["absent", "empty", "nothing-at-all"])
    def test_no_package_name(self, make_connector, data, ack, worker, threads, settings):
        row = make_connector(status="Completed")
        answer = uninstall(data)
        text = "Invalid Input :: No connector rpm name was provided"
        assert (answer.status_code, answer.data) == (400, {"message": text})
        ack.assert_called_once_with(None, "remove", "failed", data.get("name"), data.get("version"),
                                    settings.SELF_ID, text)
        row.refresh_from_db()
        assert row.status == "Completed" and not threads.started

    @pytest.mark.parametrize("data,text", [
        (dict(NAMES, version=""), "Invalid Input :: connector name or version was not provided."),
        (dict(NAMES, rpm_name="ordax-abc-1.0.0"), "Invalid Input :: rpm name provided was not for connector"),
    ], ids=["empty-version", "not-a-connector-package"])
    def test_refused_requests(self, make_connector, data, text, ack, worker, threads, outbox):
        make_connector(status="Completed")
        answer = uninstall(data)
        assert (answer.status_code, answer.data) == (400, {"message": text})
        assert Connector.objects.get().status == "Completed"
        assert not threads.started and not outbox.audits() and not ack.called

    def test_no_row_is_refused_and_none_is_made(self, local_agent, ack, worker, threads, outbox, logs, settings):
        answer = uninstall(dict(NAMES))
        text = ("Error while uninstalling the connector rpm Error :: Connector abc version 1.0.0 is not "
                "installed on agent {0}".format(settings.SELF_ID))
        assert (answer.status_code, answer.data) == (400, {"message": text})
        assert logs("ERROR") == [("ERROR", text)]
        assert not Connector.objects.exists() and not threads.started and not outbox.audits()
        ack.assert_not_called()


class TestStarted:
    def test_marks_the_row_and_starts_the_worker(self, make_connector, worker, threads, outbox):
        row = make_connector(status="Completed")
        data = dict(NAMES)
        answer = uninstall(data, {"user": "u"})
        threads.join()
        assert (answer.status_code, answer.data) == (200, {"message": "Uninstalling connector abc version 1.0.0"})
        row.refresh_from_db()
        assert row.status == IN_PROGRESS
        worker.assert_called_once_with("ordax-connector-abc-1.0.0", row.id, "remove")
        assert threads.started[0].given == ((), {"target": worker,
                                                 "args": ("ordax-connector-abc-1.0.0", row.id, "remove")})
        assert data == {"name": "abc", "version": "1.0.0", "status": IN_PROGRESS}
        (audit,) = outbox.audits()
        assert (audit.operation, audit.outcome, audit.model, audit.message, audit.rbac_info, audit.data) == (
            "uninstall_start", "started", "Connector", "Connector [abc] Version [1.0.0] Uninstall Started",
            {"user": "u"}, data)

    def test_package_name_holding_the_mark_in_its_middle(self, make_connector, worker, threads):
        make_connector()
        assert uninstall(dict(NAMES, rpm_name="my-ordax-connector-abc")).status_code == 200

    def test_agent_given_as_none_means_no_agent(self, make_connector, worker, threads):
        row = make_connector(agent=None)
        assert uninstall(dict(NAMES, agent=None)).status_code == 200
        row.refresh_from_db()
        assert row.status == IN_PROGRESS

    def test_shared_default_access_control_is_never_changed(self, make_connector, worker, threads):
        make_connector()
        with mock.patch("connectors.helper.audit_connector_functions") as audit:
            uninstall(dict(NAMES))
            uninstall(dict(NAMES))
        first, second = (call.args[5] for call in audit.call_args_list)
        assert first is second and first == {}

    def test_failed_audit_is_logged_and_answered(self, make_connector, worker, threads, logs):
        make_connector()
        with mock.patch("connectors.helper.audit_connector_functions", side_effect=RuntimeError("down")):
            assert uninstall(dict(NAMES)).status_code == 200
        assert logs("ERROR") == [
            ("ERROR", "Failed auditing start uninstallation for connector: abc, version: 1.0.0")]

    def test_rejected_fields_are_reported(self, make_connector, ack, worker, threads, outbox, logs):
        row = make_connector(status="Completed")
        answer = uninstall(dict(NAMES, active="not a flag"))
        (line,) = logs("ERROR")
        assert line[1].startswith("Error while uninstalling the connector rpm Error :: ")
        assert (answer.status_code, answer.data) == (400, {"message": line[1]})
        row.refresh_from_db()
        assert row.status == "Completed" and not threads.started and not outbox.audits()
        (call,) = ack.call_args_list
        assert call.args == (row.id, "remove", "failed") and "active" in call.kwargs["message"]


ACK = {"name": "abc", "version": "1.0.0", "agent": "agent-7"}


def uninstall_ack(data, status):
    return helper.SelfOperations().connector_uninstall_ack(data, status)


def published(outbox, agent="agent-7"):
    (note,) = outbox.notifications()
    assert (note.operation, note.model, note.exchange, note.routing_key, note.message) == (
        "Uninstall", "Connector", "texchange.ordax.integration", "key.integration.notify",
        "Uninstalled  connector abc version 1.0.0 on agent {0}".format(agent))
    assert list(note.record) == ["data", "status", "message", "agent_id"]
    assert note.record["agent_id"] == agent
    return note


@pytest.fixture
def deleted_metadata():
    """The metadata each connector row holds in the database when it is deleted."""
    seen = []

    def record(sender, instance, **kwargs):
        seen.append(Connector.objects.get(pk=instance.pk).metadata)
    pre_delete.connect(record, sender=Connector)
    yield seen
    pre_delete.disconnect(record, sender=Connector)


@pytest.fixture
def upgraded(make_connector, remote_agent):
    """A connector of agent-7 with two configurations, each with an ingestion setting."""
    row = make_connector(agent=remote_agent, metadata={"rpm_installed": True})
    for n in (1, 2):
        config = Configuration.objects.create(config_id="c-{0}".format(n), name="c", connector=row,
                                              agent=remote_agent)
        IngestionSetting.objects.create(configuration=config, name="s-{0}".format(n), settings={"n": n})
    return row


class TestUninstallAcknowledgement:
    def test_no_row_is_only_a_warning(self, remote_agent, outbox, logs):
        assert uninstall_ack(dict(ACK), {"status": "finished", "message": "m"}) is None
        assert logs() == [("WARNING", "Connector abc version 1.0.0 on agent agent-7  has already been uninstalled")]
        assert not outbox.notifications()

    def test_finished_upgrade_retains_the_ingestion_settings(self, upgraded, outbox, deleted_metadata):
        status = {"status": "finished", "message": "removed"}
        # A lazy query: what it selects must be taken before the connector goes.
        lazy = IngestionSetting.objects.filter(configuration__connector=upgraded)
        with mock.patch("connectors.helper.get_ingestion_settings", return_value=lazy) as chosen:
            uninstall_ack(dict(ACK, upgrade_in_progress=True), status)
        chosen.assert_called_once_with(upgraded, True)
        assert not Connector.objects.exists() and not Configuration.objects.exists()
        kept = list(IngestionSetting.objects.values_list("name", "configuration_id", "previous_config_id",
                                                         "settings"))
        assert kept == [("s-1", None, "c-1", {"n": 1}), ("s-2", None, "c-2", {"n": 2})]
        assert deleted_metadata == [{"rpm_installed": True, "upgrade_in_progress": True}]
        assert published(outbox).record["status"] == status

    def test_finished_upgrade_with_the_host_selection(self, upgraded, outbox):
        uninstall_ack(dict(ACK, upgrade_in_progress=True), {"status": "finished", "message": "m"})
        assert list(IngestionSetting.objects.values_list("configuration_id", "previous_config_id")) == [
            (None, "c-1"), (None, "c-2")]

    def test_finished_without_flag(self, upgraded, outbox, deleted_metadata):
        uninstall_ack(dict(ACK), {"status": "finished", "message": "m"})
        assert deleted_metadata == [{"rpm_installed": True, "upgrade_in_progress": None}]
        assert not IngestionSetting.objects.exists()  # the host retains nothing outside an upgrade
        published(outbox)

    def test_two_rows_go_first_one_flagged(self, make_connector, remote_agent, outbox, deleted_metadata):
        first = make_connector(agent=remote_agent)
        make_connector(agent=remote_agent)
        with mock.patch("connectors.helper.get_ingestion_settings", return_value=[]) as chosen:
            uninstall_ack(dict(ACK, upgrade_in_progress=False), {"status": "finished", "message": "m"})
        assert chosen.call_args.args[0] == first
        assert sorted(deleted_metadata, key=len) == [{}, {"upgrade_in_progress": False}]
        assert not Connector.objects.exists()

    def test_failing_copy_is_logged_and_the_rest_kept(self, upgraded, outbox, logs):
        broken = mock.Mock(configuration_id="c-x")
        broken.save.side_effect = RuntimeError("disk full")
        rows = list(IngestionSetting.objects.all())
        with mock.patch("connectors.helper.get_ingestion_settings", return_value=[rows[0], broken, rows[1]]):
            uninstall_ack(dict(ACK, upgrade_in_progress=True), {"status": "finished", "message": "m"})
        assert logs("ERROR") == [("ERROR", "Error while retaining data import on connector upgrade ERROR: disk full")]
        assert IngestionSetting.objects.count() == 2
        assert broken.previous_config_id == "c-x" and broken.pk is None
        published(outbox)

    def test_failing_selection_deletes_nothing(self, upgraded, outbox, logs):
        with mock.patch("connectors.helper.get_ingestion_settings", side_effect=RuntimeError("boom")):
            uninstall_ack(dict(ACK, upgrade_in_progress=True), {"status": "finished", "message": "m"})
        assert logs("ERROR") == [
            ("ERROR", "Error while deleting the connector abc v1.0.0 of  agent agent-7 Error:: boom")]
        upgraded.refresh_from_db()
        assert upgraded.metadata == {"rpm_installed": True}
        published(outbox)

    @pytest.mark.parametrize("stored,reported,expected", [
        ({"status": IN_PROGRESS, "message": "x"}, "failed", "uninstall-failed"),
        ({}, "failed", "failed"),
        ({"status": IN_PROGRESS, "message": "x"}, "failure", "uninstall-failed"),
        ({}, "failure", "failed"),
    ], ids=["in-progress", "empty", "failure-word-in-progress", "failure-word"])
    def test_failed_is_stored(self, make_connector, remote_agent, stored, reported, expected, outbox):
        row = make_connector(agent=remote_agent, remote_status=stored)
        status = {"status": reported, "message": "from the agent"}
        with mock.patch.dict(helper.REMOTE_STATUS, {"uninstall_failed": "uninstall-failed"}):
            uninstall_ack(dict(ACK), status)
        row.refresh_from_db()
        assert row.remote_status == status == {"status": expected, "message": "from the agent"}
        assert published(outbox).record["status"] == status

    def test_other_outcome_changes_nothing(self, make_connector, remote_agent, outbox):
        row = make_connector(agent=remote_agent, remote_status={"status": "x", "message": "y"})
        status = {"status": "in-progress", "message": "m"}
        uninstall_ack(dict(ACK), status)
        row.refresh_from_db()
        assert row.remote_status == {"status": "x", "message": "y"}
        assert published(outbox).record["status"] == status

    def test_failed_deletion_round_trip(self, make_connector, local_agent, settings, outbox, root):
        """A deletion that fails on a node reaches the master as a failure."""
        row = make_connector(metadata={"is_contain_function": True},
                             remote_status={"status": IN_PROGRESS, "message": "x"})
        settings.LW_AGENT = False
        with mock.patch("connectors.helper.delete_functions_associated_with_connector",
                        side_effect=RuntimeError("functions")), mock.patch("connectors.helper.make_request"), \
                mock.patch("connectors.helper.delete_workflow_collections"):
            assert helper.SelfOperations().connector_detail_delete(row, False).status_code == 400
        (message,) = outbox.messages("uninstall_connector_ack")
        assert dispatch_acknowledgement(message, settings.SELF_ID) is True
        row.refresh_from_db()
        assert row.remote_status == {"status": helper.REMOTE_STATUS["uninstall_failed"],
                                     "message": "connector delete failed"}
