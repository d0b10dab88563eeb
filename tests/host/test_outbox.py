"""What the host hands on is stored in the outbox, as sent, or refused loudly."""
import base64
import json

import pytest

from audit.audit import audit_connector_functions, publish_audit_and_notify
from connectors.utils import broadcast_message, sync_ha_nodes
from connectors.utils.bus import open_payload
from outbox.models import AuditEntry, BusMessage, ClusterCommand, Notification
from postman.models import Agent

pytestmark = pytest.mark.django_db

METHOD = "receiveRemoteConnectorInstructionRequest"


def test_message_is_stored_as_it_was_when_sent():
    agent = Agent.objects.create(agent_id="agent-1")
    payload = {"name": "abc", "status": {"status": "finished", "message": "ok"},
               "file_content": base64.b64encode(b"\x00archive")}
    row = broadcast_message(payload, "install_connector_ack", METHOD, "POST", agent)
    payload["status"]["message"] = "changed after the send"
    stored = BusMessage.objects.get()
    assert stored == row
    assert stored.payload == {"name": "abc", "status": {"status": "finished", "message": "ok"},
                              "file_content": base64.b64encode(b"\x00archive").decode("ascii")}
    assert (stored.action, stored.remote_method, stored.verb, stored.target_agent) == (
        "install_connector_ack", METHOD, "POST", "agent-1")


def test_a_key_for_the_agent_is_kept_encrypted_until_delivery():
    agent = Agent.objects.create(agent_id="agent-1")
    broadcast_message({"request_id": 7, "hkey": "key-for-the-agent"}, "agent_upgrade_request",
                      "receiveRemoteInstanceUpgradeRequest", None, agent)
    stored = BusMessage.objects.get()
    assert "key-for-the-agent" not in str(BusMessage.objects.values("payload").get())
    assert stored.payload["request_id"] == 7
    assert open_payload(stored) == {"request_id": 7, "hkey": "key-for-the-agent"}


def test_message_without_target_or_verb():
    broadcast_message({}, "agent_upgrade_request", "receiveRemoteInstanceUpgradeRequest", None, None)
    stored = BusMessage.objects.get()
    assert (stored.verb, stored.target_agent) == (None, None)


@pytest.mark.parametrize("args,error", [
    (({"x": object()}, "a", METHOD, "POST", None), TypeError),
    (({"x": {1, 2}}, "a", METHOD, "POST", None), TypeError),
    (({"x": b"\xff"}, "a", METHOD, "POST", None), TypeError),
    (({"x": float("nan")}, "a", METHOD, "POST", None), ValueError),
    ((["not", "a", "dict"], "a", METHOD, "POST", None), TypeError),
    (({}, "a", "someOtherMethod", "POST", None), ValueError),
    (({}, "a", METHOD, "PATCH", None), ValueError),
    (({}, "a", METHOD, "POST", object()), AttributeError),
], ids=["object", "set", "binary-bytes", "nan", "list-payload", "unknown-method", "unknown-verb",
        "target-without-agent-id"])
def test_message_refused(args, error):
    with pytest.raises(error):
        broadcast_message(*args)
    assert not BusMessage.objects.exists()


def test_audit_and_notification_rows():
    class Request:
        path = "/integration/connectors/7/"

    publish_audit_and_notify({"data": {"name": "abc"}, "status": "Success"}, "Install", "Connector",
                             "texchange.ordax.agent", "key.agent.audit", "Installed abc",
                             request=Request())
    publish_audit_and_notify({"name": "abc"}, None, "Connector", "ordax.crudhub.datanotify",
                             "key.api.notify")
    audit_connector_functions({"name": "abc", "status": 204}, "uninstall_complete", "success",
                              "Connector", "Connector [abc] Version [1] Uninstalled", {"user": "u1"})
    first, second = Notification.objects.all()
    assert (first.record, first.operation, first.model, first.exchange, first.routing_key,
            first.message, first.request_path) == (
        {"data": {"name": "abc"}, "status": "Success"}, "Install", "Connector",
        "texchange.ordax.agent", "key.agent.audit", "Installed abc", "/integration/connectors/7/")
    assert (second.operation, second.message, second.request_path) == (None, None, "")
    entry = AuditEntry.objects.get()
    assert (entry.data, entry.operation, entry.outcome, entry.model, entry.message,
            entry.rbac_info) == ({"name": "abc", "status": 204}, "uninstall_complete", "success",
                                 "Connector", "Connector [abc] Version [1] Uninstalled",
                                 {"user": "u1"})


def test_audit_failures_raise_and_store_nothing():
    with pytest.raises(TypeError):
        publish_audit_and_notify({"when": object()}, "Install", "Connector", "x", "y")
    with pytest.raises(TypeError):
        audit_connector_functions({}, "install_start", "started", "Connector", "m", {"f": print})
    assert not Notification.objects.exists() and not AuditEntry.objects.exists()


def test_cluster_command_is_recorded_never_run(tmp_path, monkeypatch):
    import subprocess

    def refuse(*args, **kwargs):
        raise AssertionError("a cluster command must not be run here")

    monkeypatch.setattr(subprocess, "Popen", refuse)
    marker = tmp_path / "ran"
    line = "sudo -u nginx /env/bin/python manage.py deleteconnector abc 1.0 --zt-propagated; touch {0}".format(marker)
    sync_ha_nodes({"command": line}, "custom", "cmd_handler")
    stored = ClusterCommand.objects.get()
    assert (stored.command, stored.payload, stored.handler_type, stored.handler_name) == (
        line, {"command": line}, "custom", "cmd_handler")
    assert not marker.exists()
    with pytest.raises(ValueError):
        sync_ha_nodes({"cmd": line}, "custom", "cmd_handler")


# Keys in an order the database must not change: neither sorted nor by length.
ORDERED = {"status": "finished", "config_id": "c-1", "a": {"zeta": 1, "id": [{"yy": 1, "x": 2}]},
           "message": "NUL \x00 and \u00e9 kept", "agent": None}


def test_an_acknowledgement_reads_back_with_its_keys_in_the_order_sent():
    broadcast_message(ORDERED, "configure_connector_ack", METHOD, "POST", None)
    publish_audit_and_notify(ORDERED, "Install", "Connector", "x", "y")
    audit_connector_functions(ORDERED, "create_config", "success", "Connector", "m", ORDERED)
    sync_ha_nodes({"command": "c", **ORDERED}, "custom", "cmd_handler")
    stored = [BusMessage.objects.values_list("payload", flat=True).get(),
              Notification.objects.get().record, *AuditEntry.objects.values_list("data", "rbac_info").get(),
              ClusterCommand.objects.get().payload]
    written = [ORDERED] * 4 + [{"command": "c", **ORDERED}]
    assert [json.dumps(value) for value in stored] == [json.dumps(value) for value in written]


@pytest.mark.django_db(transaction=True)
def test_rows_written_before_the_column_change_keep_their_values():
    from django.db import connection
    from django.db.migrations.executor import MigrationExecutor

    before, after = [("outbox", "0001_initial")], [("outbox", "0002_payloads_as_json_text")]
    executor = MigrationExecutor(connection)
    executor.migrate(before)
    try:
        old = executor.loader.project_state(before[0]).apps.get_model("outbox", "BusMessage")
        old.objects.create(payload={"name": "abc", "n": [1, 2.5, None, True]}, action="a", remote_method=METHOD)
        MigrationExecutor(connection).migrate(after)
    finally:
        MigrationExecutor(connection).migrate(executor.loader.graph.leaf_nodes())
    assert BusMessage.objects.get().payload == {"name": "abc", "n": [1, 2.5, None, True]}
