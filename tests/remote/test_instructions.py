"""Every remote operation sends exactly one instruction (action, remote method,
verb or None, target agent, payload keys) after storing its status record, and
publishes its agent audit record where it audits."""
import base64
import json
import logging
from unittest import mock

import pytest

from connectors.models import Configuration, Connector, ExecuteAction
from outbox.models import AuditEntry, Notification

from .remote_support import AGENT_ID, sent

pytestmark = pytest.mark.django_db

INSTRUCTION = "receiveRemoteConnectorInstructionRequest"
EXECUTION = "receiveRemoteConnectorExecutionRequest"
UPGRADE = "receiveRemoteInstanceUpgradeRequest"

CONFIGURATION_KEYS = {"id", "config_id", "name", "default", "config", "connector", "agent", "status",
                      "remote_status", "teams"}
CONNECTOR_KEYS = {f.name for f in Connector._meta.concrete_fields}
ACTION_KEYS = {"id", "action", "agent", "connector", "configuration", "remote_status", "request_payload",
               "result", "modified"}
NAMED = {"connector_name", "connector_version"}


@pytest.fixture
def world(connector, configuration, agent, local_agent, make_connector, tmp_path, settings):
    """A remote agent with connector x 1.0.0 and its configuration cfg-1, and
    this node's own copy of connector y 2.0.0 kept as a folder, not a package."""
    settings.CONNECTORS_ROOT = str(tmp_path / "connectors")
    make_connector("y", "2.0.0", on=local_agent, metadata={"rpm_installed": False})
    folder = tmp_path / "connectors" / "y_2.0.0"
    folder.mkdir(parents=True)
    (folder / "info.json").write_text('{"name": "y", "version": "2.0.0"}')
    return {"connector": connector, "configuration": configuration, "agent": agent}


def create_config(remote, w, request):
    return remote.create_connector_config({"name": "c2", "connector_name": "x", "connector_version": "1.0.0",
                                           "agent": AGENT_ID, "config": {"host": "h2"}}, request)


def update_config(remote, w, request):
    return remote.update_connector_config(w["configuration"], {"name": "renamed"}, request=request)


def delete_config(remote, w, request):
    return remote.delete_connector_config(w["configuration"], request)


def install_package(remote, w, request):
    return remote.connector_install({"name": "z", "version": "3.0.0", "agent": AGENT_ID,
                                     "rpm_full_name": "ordax-connector-z-3.0.0"}, request)


def install_custom(remote, w, request):
    return remote.connector_install({"name": "y", "version": "2.0.0", "agent": AGENT_ID}, request)


def update_connector(remote, w, request):
    return remote.connector_detail_update({"label": "new label"}, w["connector"], request, True)


def uninstall(remote, w, request):
    return remote.connector_detail_delete(w["connector"], True, request=request)


def connector_health(remote, w, request):
    return remote.connector_health_check("cfg-1", "x", "1.0.0", request, AGENT_ID)


def agent_health(remote, w, request):
    return remote.agent_health_check({"agent": AGENT_ID})


def execute(remote, w, request):
    return remote.execute_connector_action(
        "cfg-1", {"connector": "x", "version": "1.0.0", "operation": "ping", "audit": True}, AGENT_ID, request)


def upgrade(remote, w, request):
    return remote.agent_upgrade(AGENT_ID, base64.b64encode(b"upgrade file"), "the-hkey")


def log_collect(remote, w, request):
    return remote.agent_log_collect(w["agent"])


# What each operation has stored when its instruction leaves.
def configuration_c2():
    row = Configuration.objects.get(name="c2")
    return row.remote_status


def configuration_cfg1():
    return Configuration.objects.get(config_id="cfg-1").remote_status


def connector_row(name):
    def state():
        row = Connector.objects.get(name=name, agent=AGENT_ID)
        return row.status, row.remote_status, row.label
    return state


def action_request():
    row = ExecuteAction.objects.get()
    return row.action, row.remote_status, row.result


CASES = [
    (create_config, "configure_connector", INSTRUCTION, "POST", CONFIGURATION_KEYS | NAMED,
     configuration_c2, {"status": "in-progress", "message": "Configuration has been published to agent agent-1"}),
    (update_config, "configuration_update", INSTRUCTION, "PUT", CONFIGURATION_KEYS | NAMED,
     configuration_cfg1, {"status": "in-progress"}),
    (delete_config, "configuration_removed", INSTRUCTION, "DELETE", {"config_id"} | NAMED,
     configuration_cfg1, {"status": "deletion-in-progress"}),
    (install_package, "install_connector", INSTRUCTION, "POST", CONNECTOR_KEYS,
     connector_row("z"), ("in-progress", {"status": "in-progress"}, "z")),
    (install_custom, "install_custom_connector", INSTRUCTION, "POST", CONNECTOR_KEYS | {"file_content", "filename"},
     connector_row("y"), ("in-progress", {"status": "in-progress"}, "y")),
    (update_connector, "update_connector", INSTRUCTION, "PUT", {"label", "agent_id"} | NAMED,
     connector_row("x"), ("", {"status": "finished", "message": "earlier"}, "new label")),
    # The uninstall is the one that sends first and stores after.
    (uninstall, "uninstall_connector", INSTRUCTION, "DELETE", {"agent_id", "remove_rpm"} | NAMED,
     connector_row("x"), ("", {"status": "finished", "message": "earlier"}, "x")),
    (connector_health, "health_check", EXECUTION, "GET", ACTION_KEYS | NAMED | {"request_id"},
     action_request, ("health_check", {"status": "in-progress"}, {})),
    (agent_health, "agent_health_check", EXECUTION, "GET", ACTION_KEYS | {"request_id"},
     action_request, ("health_check", {"status": "in-progress"}, {})),
    (execute, "execute_action", EXECUTION, "GET", ACTION_KEYS | NAMED | {"request_id"},
     action_request, ("execute_action", "in-progress", {})),
    (upgrade, "agent_upgrade_request", UPGRADE, None,
     ACTION_KEYS | {"request_id", "upgrade_file_content", "hkey", "master_version", "name"},
     action_request, ("agent_upgrade_request", "in-progress", {})),
    (log_collect, "collect_app_log", UPGRADE, None, ACTION_KEYS | {"request_id"},
     action_request, ("collect_app_log", {"status": "in-progress"}, {"message": "log collect in progress"})),
]
IDS = [case[0].__name__ for case in CASES]


@pytest.mark.parametrize("operation,action,method,verb,keys,state,stored", CASES, ids=IDS)
def test_one_instruction_after_the_status_is_stored(helper, remote, world, request_obj, operation, action,
                                                    method, verb, keys, state, stored):
    real = helper.broadcast_message
    seen = []

    def send(*args, **kwargs):
        seen.append(state())
        return real(*args, **kwargs)

    with mock.patch.object(helper, "broadcast_message", side_effect=send) as spy:
        operation(remote, world, request_obj)
    (args, kwargs), = [tuple(call) for call in spy.call_args_list]
    assert kwargs == {} and len(args) == 5
    assert args[1:4] == (action, method, verb)
    assert args[4] == world["agent"]
    assert seen == [stored]
    message, = sent()
    assert (message.action, message.remote_method, message.verb, message.target_agent) == \
        (action, method, verb, AGENT_ID)
    assert set(message.payload) == keys


def test_the_uninstall_stores_its_status_after_the_send(remote, world):
    remote.connector_detail_delete(world["connector"], False)
    world["connector"].refresh_from_db()
    assert world["connector"].remote_status == {"status": "deletion-in-progress"}


def test_a_request_id_names_the_stored_action_request(remote, world):
    for operation in (connector_health, agent_health, execute, upgrade, log_collect):
        operation(remote, world, None)
    requests = list(ExecuteAction.objects.order_by("id"))
    assert [m.payload["request_id"] for m in sent()] == [r.id for r in requests]
    assert [m.payload["id"] for m in sent()] == [r.id for r in requests]


AUDITED = [
    (create_config, "Create", "Configuration connector [x] version [1.0.0] on agent [Agent One]", "success"),
    (update_config, "Update", "Updating Configuration of connector [x] version [1.0.0] on agent [Agent One]",
     "Success"),
    (delete_config, "Delete", "Deleting Configuration of connector [x] version [1.0.0] on agent [Agent One]",
     "Success"),
    (install_package, "Install", "Installing connector [z] version [3.0.0] on agent [Agent One]", "Success"),
    (install_custom, "Install", "Installing connector [y] version [2.0.0] on agent [Agent One]", "Success"),
    (update_connector, "Update", "Updating connector [x] version [1.0.0] on agent [Agent One]", "Success"),
    (uninstall, "Delete", "Uninstalling  connector [x] version [1.0.0] on agent [Agent One]", "Success"),
    (execute, "Execute", "Executing action [ping] of connector [x] version [1.0.0] on agent [Agent One]",
     "Success"),
]


@pytest.mark.parametrize("operation,audit_operation,text,outcome", AUDITED, ids=[a[0].__name__ for a in AUDITED])
def test_the_agent_audit_record(helper, remote, world, request_obj, operation, audit_operation, text, outcome):
    with mock.patch.object(helper, "publish_audit_and_notify", wraps=helper.publish_audit_and_notify) as spy:
        operation(remote, world, request_obj)
    (args, kwargs), = [tuple(call) for call in spy.call_args_list]
    assert args[1:] == (audit_operation, "Connectors", "texchange.ordax.agent", "key.agent.audit", text)
    assert kwargs == {"request": request_obj}
    assert set(args[0]) == {"data", "status"} and args[0]["status"] == outcome
    published, = Notification.objects.all()
    assert published.request_path == request_obj.path


def test_an_audit_without_request_passes_none(helper, remote, world):
    with mock.patch.object(helper, "publish_audit_and_notify") as spy:
        remote.connector_detail_delete(world["connector"], False, "ignored", force=True)
    assert spy.call_args.kwargs == {"request": None}


@pytest.mark.parametrize("operation", [connector_health, agent_health, upgrade, log_collect],
                         ids=lambda f: f.__name__)
def test_requests_awaiting_an_answer_publish_no_audit(remote, world, operation):
    operation(remote, world, None)
    assert not Notification.objects.exists()


def stored_everywhere():
    """Every stored row and published record but the bus messages themselves."""
    rows = []
    for model in (Connector, Configuration, ExecuteAction, Notification, AuditEntry):
        rows.extend(model.objects.values())
    return json.dumps(rows, default=str)


@pytest.mark.parametrize("operation,secrets", [
    (install_custom, ("file_content", "filename")),
    (upgrade, ("upgrade_file_content", "hkey")),
], ids=["custom-install", "agent-upgrade"])
def test_payload_only_texts_stay_in_the_payload(remote, world, caplog, operation, secrets):
    with caplog.at_level(logging.DEBUG):
        answer = operation(remote, world, None)
    payload = sent()[0].payload
    values = [payload[key] for key in secrets]
    assert all(values)
    shown = json.dumps(answer.data, default=str) + stored_everywhere() + caplog.text
    for text in list(secrets) + values:
        assert text not in shown
