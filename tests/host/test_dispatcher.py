"""A received acknowledgement reaches its SelfOperations handler, with the
payload's status record, only when its sender is the agent it speaks for."""
import logging
import sys
import types
from unittest import mock

import pytest

from connectors.models import Configuration, Connector
from connectors.utils import dispatch_acknowledgement
from outbox.models import BusMessage
from postman.models import Agent

pytestmark = pytest.mark.django_db


@pytest.fixture
def handlers():
    """connectors.helper with a SelfOperations whose handlers only record calls."""
    calls = mock.Mock()

    class SelfOperations:
        def __getattr__(self, name):
            return getattr(calls, name)

    module = types.ModuleType("connectors.helper")
    module.SelfOperations = SelfOperations
    with mock.patch.dict(sys.modules, {"connectors.helper": module}):
        yield calls


def message(action, payload, verb="POST"):
    return BusMessage.objects.create(payload=payload, action=action, verb=verb,
                                     remote_method="receiveRemoteConnectorInstructionRequest")


STATUS = {"status": "finished", "message": "done"}


@pytest.mark.parametrize("action,handler,with_method", [
    ("install_connector_ack", "connector_install_ack", False),
    ("uninstall_connector_ack", "connector_uninstall_ack", False),
    ("update_connector_ack", "connector_update_ack", False),
    ("configure_connector_ack", "connector_config_ack", True),
    ("configuration_update_ack", "connector_config_ack", True),
    ("configuration_removed_ack", "delete_connector_config_ack", False),
])
def test_each_acknowledgement_reaches_its_handler(handlers, action, handler, with_method):
    row = message(action, {"name": "abc", "agent": "agent-1", "status": dict(STATUS)}, verb="PUT")
    assert dispatch_acknowledgement(row, "agent-1") is True
    (name, args, kwargs), = handlers.method_calls
    data, status = args[:2]
    assert (name, kwargs) == (handler, {})
    assert data == {"name": "abc", "agent": "agent-1", "status": STATUS}
    assert status is data["status"]
    assert args[2:] == (("PUT",) if with_method else ())


@pytest.mark.parametrize("payload,sender", [
    ({"agent": "agent-2", "status": STATUS}, "agent-1"),
    ({"status": STATUS}, "agent-1"),
    ({"agent": None, "status": STATUS}, None),
    ({"agent": "agent-1", "status": STATUS}, ""),
    ({"agent": "agent-1"}, "agent-1"),
    ({"agent": "agent-1", "status": "finished"}, "agent-1"),
], ids=["other-agent", "names-no-agent", "no-sender", "empty-sender", "no-status",
        "status-not-a-record"])
def test_refused_acknowledgements_call_nothing(handlers, caplog, payload, sender):
    with caplog.at_level(logging.WARNING, logger="connectors"):
        assert dispatch_acknowledgement(message("install_connector_ack", payload), sender) is False
    assert handlers.method_calls == []
    assert "refused" in caplog.text


def test_an_action_without_handler_is_ignored(handlers):
    row = message("health_check_ack", {"agent": "agent-1", "status": STATUS})
    assert dispatch_acknowledgement(row, "agent-1") is False
    assert handlers.method_calls == []


@pytest.mark.parametrize("owner,sender,handed", [
    ("agent-1", "agent-1", True),
    ("agent-1", "agent-2", False),
], ids=["owner-sends", "another-agent-sends"])
def test_a_removal_speaks_for_the_agent_of_its_configuration(handlers, owner, sender, handed):
    agent = Agent.objects.create(agent_id=owner)
    connector = Connector.objects.create(name="abc", version="1.0", agent=agent)
    Configuration.objects.create(config_id="cfg-1", name="one", connector=connector, agent=agent)
    row = message("configuration_removed_ack", {"config_id": "cfg-1", "name": "one", "status": STATUS},
                  verb="DELETE")
    assert dispatch_acknowledgement(row, sender) is handed
    assert len(handlers.method_calls) == (1 if handed else 0)
    unknown = message("configuration_removed_ack", {"config_id": "cfg-9", "status": STATUS})
    assert dispatch_acknowledgement(unknown, sender) is False


def test_a_handler_error_reaches_the_caller(handlers):
    handlers.delete_connector_config_ack.side_effect = RuntimeError("boom")
    row = message("configuration_removed_ack", {"agent": "agent-1", "status": STATUS})
    with pytest.raises(RuntimeError, match="boom"):
        dispatch_acknowledgement(row, "agent-1")
