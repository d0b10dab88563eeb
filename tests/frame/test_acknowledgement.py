"""The install and uninstall acknowledgement a node sends back to the master."""
import json
from unittest import mock

import pytest

import connectors.helper as helper
from connectors.models import Configuration, Connector
from connectors.serializers import ConnectorConfigurationSerializer
from postman.models import Agent

pytestmark = pytest.mark.django_db

INFO = {"name": "abc", "version": "1.0.0", "operations": [{"operation": "run"}]}


@pytest.fixture
def connector(tmp_path):
    agent = Agent.objects.create(agent_id="agent-7", name="seven")
    row = Connector.objects.create(name="abc", version="1.0.0", agent=agent,
                                   install_result={"status": "finished", "message": "stored message"},
                                   metadata={"rpm_installed": True})
    folder = tmp_path / "abc_1_0_0"
    folder.mkdir()
    (folder / "info.json").write_text(json.dumps(INFO))
    with mock.patch("connectors.helper.get_connector_path", return_value=str(folder)) as path, \
            mock.patch("connectors.helper.broadcast_message") as send:
        row.path, row.send, row.folder = path, send, folder
        yield row


def sent(connector):
    assert connector.send.call_count == 1
    call = connector.send.call_args
    assert call.kwargs == {}
    payload, action, method, verb, target = call.args
    assert (method, verb, target) == ("receiveRemoteConnectorInstructionRequest", "POST", connector.agent)
    return payload, action


def test_successful_install_carries_info_and_configurations(connector):
    for name in ("one", "two"):
        Configuration.objects.create(name=name, connector=connector, agent=connector.agent)
    expected_config = ConnectorConfigurationSerializer(Configuration.objects.filter(connector=connector.id),
                                                       many=True).data
    assert helper.brodacast_connector_operation_message(connector.id, "install", "Success") is None
    payload, action = sent(connector)
    assert action == "install_connector_ack"
    assert list(payload) == ["name", "version", "status", "command", "agent", "rpm_installed", "config", "info"]
    assert payload["status"] == {"status": "finished", "message": "stored message"}
    assert list(payload["status"]) == ["status", "message"]
    assert (payload["command"], payload["agent"], payload["rpm_installed"]) == ("install", "agent-7", True)
    assert payload["config"] == expected_config and len(payload["config"]) == 2
    assert payload["info"] == INFO
    connector.path.assert_called_once_with("abc", "1.0.0")


def test_install_without_configurations_has_no_config_key(connector):
    helper.brodacast_connector_operation_message(connector.id, "install", "Success", message="done")
    payload, _ = sent(connector)
    assert list(payload) == ["name", "version", "status", "command", "agent", "rpm_installed", "info"]
    assert payload["status"]["message"] == "done"


@pytest.mark.parametrize("command,status,action,outcome", [
    ("install", "in-progress", "install_connector_ack", "failed"),
    ("install", "success", "install_connector_ack", "failed"),
    ("install", "failed", "install_connector_ack", "failed"),
    ("install", None, "install_connector_ack", "failed"),
    ("remove", "Success", "uninstall_connector_ack", "finished"),
    ("Install", "Success", "uninstall_connector_ack", "finished"),
    ("remove", "failed", "uninstall_connector_ack", "failed"),
])
def test_other_outcomes_carry_six_keys(connector, command, status, action, outcome):
    connector.folder.joinpath("info.json").unlink()  # never read for these
    helper.brodacast_connector_operation_message(connector.id, command, status, "other", "9.9", "agent-x", "")
    payload, got_action = sent(connector)
    assert got_action == action
    assert payload == {"name": "abc", "version": "1.0.0", "status": {"status": outcome, "message": "stored message"},
                       "command": command, "agent": "agent-7", "rpm_installed": True}
    assert list(payload) == ["name", "version", "status", "command", "agent", "rpm_installed"]
    connector.path.assert_not_called()


def test_missing_metadata_entry_and_install_message(connector):
    connector.metadata, connector.install_result = {}, {}
    connector.save()
    helper.brodacast_connector_operation_message(conn_id=connector.id, command="remove", status="Success")
    payload, _ = sent(connector)
    assert payload["rpm_installed"] is False
    assert payload["status"] == {"status": "finished", "message": None}


@pytest.mark.parametrize("conn_id", [None, 987654])
def test_no_row_sends_nothing(connector, conn_id):
    with mock.patch("connectors.helper.logger") as logger:
        assert helper.brodacast_connector_operation_message(conn_id, "install", "Success") is None
    connector.send.assert_not_called()
    assert logger.mock_calls == []


def test_missing_info_file_sends_nothing(connector):
    connector.folder.joinpath("info.json").unlink()
    with pytest.raises(FileNotFoundError):
        helper.brodacast_connector_operation_message(connector.id, "install", "Success")
    connector.send.assert_not_called()


def test_invalid_info_file_sends_nothing(connector):
    connector.folder.joinpath("info.json").write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        helper.brodacast_connector_operation_message(connector.id, "install", "Success")
    connector.send.assert_not_called()


def test_status_values_are_read_when_sending(connector):
    with mock.patch.dict(vars(helper), {"REMOTE_STATUS": {"finished": "done"}}):
        helper.brodacast_connector_operation_message(connector.id, "remove", "Success")
        helper.brodacast_connector_operation_message(connector.id, "remove", "failed")
    assert [c.args[0]["status"]["status"] for c in connector.send.call_args_list] == ["done", None]


def test_the_acknowledgement_reaches_the_outbox(connector):
    """Through the host's own bus: the message is stored for the master."""
    from outbox.models import BusMessage

    connector.send.side_effect = None
    with mock.patch.dict(vars(helper), {"broadcast_message": __import__("connectors.utils").utils.broadcast_message}):
        helper.brodacast_connector_operation_message(connector.id, "remove", "failed", message="boom")
    message = BusMessage.objects.get()
    assert message.action == "uninstall_connector_ack"
    assert message.payload["status"] == {"status": "failed", "message": "boom"}
