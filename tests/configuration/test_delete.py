"""Deleting a configuration on the node that holds its connector: the row, the
acknowledgements, the listener, the count, the answer and the audit."""
import json
import logging
from contextlib import nullcontext
from unittest import mock

import pytest

import connectors.helper as helper
from connectors.core.connector import ConnectorError
from connectors.models import Configuration, Connector
from connectors.utils import encrypt_password

pytestmark = pytest.mark.django_db

RBAC = {"user": "u-1"}


@pytest.fixture
def alpha(connector):
    values = encrypt_password(connector.config_schema, {"host": "h", "password": "s3cret", "config_id": "inner",
                                                        "name": "inner"})
    row = Configuration.objects.create(config_id="c-alpha", name="alpha", connector=connector,
                                       agent=connector.agent, config=values)
    Connector.objects.filter(id=connector.id).update(config_count=3)
    return Configuration.objects.select_related("connector", "agent").get(id=row.id)


def delete(row, request=None):
    return helper.SelfOperations().delete_connector_config(row, request)


def count(connector):
    connector.refresh_from_db()
    return connector.config_count


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "connectors" and r.levelno >= logging.ERROR]


def test_success(connector, alpha, outbox, request_factory, caplog):
    stored = dict(alpha.config)
    response = delete(alpha, request_factory({"rbac_info": RBAC}, method="delete"))
    assert (response.status_code, response.data) == (204, None)
    assert not Configuration.objects.exists()
    assert count(connector) == 2
    assert outbox.messages() == [("configuration_removed_ack", "receiveRemoteConnectorInstructionRequest", "DELETE",
                                  "self-node-0001", {"config_id": "c-alpha", "name": "alpha",
                                                     "status": {"status": "finished",
                                                                "message": "Configuration alpha Successfully Deleted"}})]
    assert list(outbox.messages()[0][4]) == ["config_id", "name", "status"]
    # The listener's own clear copy; the row's values stay as stored.
    assert connector.listener.calls() == [
        ("on_delete_config", [{"host": "h", "password": "s3cret", "config_id": "c-alpha", "name": "alpha"}])]
    assert alpha.config == stored
    assert outbox.audits() == [({"status": 204}, "delete_config", "success", "Connector",
                                "Config [alpha] Deleted From Connector [sample] Version [1.0.0]", RBAC)]
    assert outbox.notifications() == [({"name": "sample", "version": "1.0.0"}, "Delete Configuration", "Connector",
                                       "ordax.crudhub.datanotify", "key.api.notify", None)]
    assert list(outbox.notifications()[0][0]) == ["name", "version"]
    assert errors(caplog) == []


def test_count_of_zero_stays_zero(connector, alpha, outbox, request_factory):
    Connector.objects.filter(id=connector.id).update(config_count=0)
    assert delete(alpha, request_factory(method="delete")).status_code == 204
    assert count(connector) == 0
    assert not Configuration.objects.exists() and len(outbox.messages()) == 1
    assert len(connector.listener.calls()) == 1


def test_count_is_lowered_in_the_database(connector, alpha):
    real_delete = Configuration.delete

    def meanwhile(row, *args, **kwargs):
        Connector.objects.filter(id=connector.id).update(config_count=7, label="changed meanwhile")
        return real_delete(row, *args, **kwargs)

    with mock.patch.object(Configuration, "delete", autospec=True, side_effect=meanwhile):
        assert delete(alpha).status_code == 204
    connector.refresh_from_db()
    assert (connector.config_count, connector.label) == (6, "changed meanwhile")


def test_row_loaded_by_two_requests_is_deleted_once(connector, alpha, outbox, request_factory, caplog):
    """Both requests loaded the row (as the view does) before either deleted it."""
    again = Configuration.objects.select_related("connector", "agent").get(id=alpha.id)
    first = delete(alpha, request_factory({"rbac_info": RBAC}, method="delete"))
    second = delete(again, request_factory({"rbac_info": RBAC}, method="delete"))
    assert (first.status_code, first.data) == (204, None)
    assert (second.status_code, second.data) == (404, {"message": "No matching config by id c-alpha exists."})
    assert not Configuration.objects.exists()
    assert count(connector) == 2, "lowered by the request that removed the row only"
    assert [(m[0], m[4]["status"]["status"]) for m in outbox.messages()] == [("configuration_removed_ack", "finished")]
    assert [call[0] for call in connector.listener.calls()] == ["on_delete_config"]
    assert [a[2] for a in outbox.audits()] == ["success"] and len(outbox.notifications()) == 1
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "connectors"] == [
        ("WARNING", "No matching config by id c-alpha exists.")]


@pytest.mark.parametrize("loaded", ["with-its-connector", "alone"])
def test_connector_gone(connector, alpha, outbox, request_factory, caplog, loaded):
    connector_id = connector.id
    if loaded == "alone":  # as the views load it: the connector is read only when it is used
        alpha = Configuration.objects.get(id=alpha.id)
    Connector.objects.filter(id=connector_id).delete()  # takes the stored row with it; `alpha` is what we hold
    response = delete(alpha, request_factory(method="delete"))
    message = "Cannot find the connector with connector id {0}".format(connector_id)
    assert (response.status_code, response.data) == (400, {"message": message})
    (action, _, verb, target, ack), = outbox.messages()
    assert (action, verb, target) == ("configuration_removed_ack", "DELETE", "self-node-0001")
    assert ack == {"config_id": "c-alpha", "name": "alpha", "agent": "self-node-0001", "config": alpha.config,
                   "status": {"status": "failed", "message": message}}
    assert list(ack) == ["config_id", "name", "agent", "config", "status"]
    assert "s3cret" not in json.dumps(ack)
    assert connector.listener.calls() == []
    assert outbox.audits() == [] and outbox.notifications() == []
    assert errors(caplog) == [message,
                              "Failed auditing configuration add operation for connector: None, version: None"]


@pytest.mark.parametrize("kind,text,message,logged", [
    ("ConnectorError", "boom", "boom", []),
    ("RuntimeError", "timeout", "Error occurred while deleting the config ERROR :: timeout",
     ["Error occurred while deleting the config ERROR :: timeout"]),
], ids=["connector-error", "other-error"])
def test_listener_failure_after_the_deletion(connector, alpha, outbox, request_factory, caplog, kind, text, message,
                                             logged):
    connector.listener.fail("on_delete_config", kind, text)
    response = delete(alpha, request_factory({"rbac_info": RBAC}, method="delete"))
    assert (response.status_code, response.data) == (400, {"message": message})
    assert not Configuration.objects.exists()
    assert count(connector) == 2, "the count follows the deleted row"
    assert [(m[4]["status"]["status"], m[4]["status"]["message"]) for m in outbox.messages()] == [
        ("finished", "Configuration alpha Successfully Deleted"), ("failed", message)]
    assert outbox.messages()[1][4]["config"] == alpha.config
    assert errors(caplog) == logged
    assert outbox.audits() == [({"data": {"message": message}, "status": 400}, "delete_config", "failed",
                                "Connector", "Config [alpha] Deleted From Connector [sample] Version [1.0.0]", RBAC)]
    assert list(outbox.audits()[0][0]) == ["data", "status"]
    assert outbox.notifications() == []


@pytest.mark.parametrize("kind,message", [
    ("ConnectorError", "Login refused for password ******"),
    ("RuntimeError", "Error occurred while deleting the config ERROR :: Login refused for password ******"),
], ids=["connector-error", "other-error"])
def test_a_listener_error_naming_the_password_leaves_it_masked(connector, alpha, outbox, caplog, kind, message):
    connector.listener.fail("on_delete_config", kind, "Login refused for password s3cret")
    response = delete(alpha)
    assert (response.status_code, response.data) == (400, {"message": message})
    assert outbox.messages()[1][4]["status"]["message"] == message
    assert "s3cret" not in caplog.text and "s3cret" not in json.dumps([m[4] for m in outbox.messages()])


def test_configuration_without_an_agent_row(connector, alpha, outbox):
    Configuration.objects.filter(id=alpha.id).update(agent=None)
    row = Configuration.objects.get(id=alpha.id)
    connector.listener.fail("on_delete_config")
    assert delete(row).status_code == 400
    assert [(m[3], m[4].get("agent", "absent")) for m in outbox.messages()] == [(None, "absent"), (None, None)]


def test_light_weight_agent(connector, alpha, outbox, settings, caplog):
    settings.LW_AGENT = True
    assert delete(alpha).status_code == 204
    assert outbox.audits() == [] and outbox.notifications() == []
    row = Configuration.objects.create(config_id="c-2", name="two", connector=connector, agent=connector.agent)
    connector.listener.fail("on_delete_config", "ConnectorError", "no")
    assert delete(row).data == {"message": "no"}
    assert [m[4]["status"]["status"] for m in outbox.messages()] == ["finished", "finished", "failed"]
    assert outbox.audits() == [] and errors(caplog) == []


@pytest.mark.parametrize("failure", ["audit", "notification", "no-request"])
def test_audit_failure_leaves_the_answer(connector, alpha, outbox, request_factory, caplog, failure):
    request = None if failure == "no-request" else request_factory(method="delete")
    target = {"audit": "audit_connector_functions", "notification": "publish_audit_and_notify"}.get(failure)
    broken = mock.patch("connectors.helper." + target, side_effect=RuntimeError("down")) if target else nullcontext()
    with broken:
        response = delete(alpha, request)
    assert response.status_code == 204
    assert outbox.notifications() == []
    assert len(outbox.audits()) == (1 if failure == "notification" else 0)
    assert errors(caplog) == ["Failed auditing configuration add operation for connector: sample, version: 1.0.0"]
    assert caplog.records[-1].exc_info is not None


def test_request_without_access_information(connector, alpha, outbox, request_factory):
    delete(alpha, request_factory(method="delete"))
    assert outbox.audits()[0][5] == {}


def test_empty_connector_error_text(connector, alpha, outbox, request_factory):
    with mock.patch("connectors.helper.decrypt_password", side_effect=ConnectorError("")):
        response = delete(alpha, request_factory(method="delete"))
    assert (response.status_code, response.data) == (400, {"message": ""})
    assert Configuration.objects.exists()
    assert outbox.messages()[0][4]["status"] == {"status": "failed", "message": ""}
    assert outbox.audits()[0][2] == "failed" and outbox.notifications() == []


def test_failed_acknowledgement_error_reaches_the_caller(connector, alpha, outbox):
    with mock.patch("connectors.helper.broadcast_message", side_effect=RuntimeError("bus down")):
        with pytest.raises(RuntimeError, match="bus down"):
            delete(alpha)
    assert outbox.audits() == []
