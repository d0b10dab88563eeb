"""Fixtures of the remote executor's tests: a remote agent known to this node
(the master), connectors and configurations on it, and what went out: the
instruction messages in the outbox and the agent audit records."""
import types
from unittest import mock

import pytest
from django.conf import settings

from connectors.models import Configuration, Connector, Team
from postman.models import Agent
from .remote_support import AGENT_ID, AGENT_NAME, SCHEMA


@pytest.fixture
def helper():
    import connectors.helper

    return connectors.helper


@pytest.fixture
def remote(helper):
    return helper.RemoteOperations()


@pytest.fixture
def agent(db):
    return Agent.objects.create(agent_id=AGENT_ID, name=AGENT_NAME, is_local=False,
                                allow_remote_operation=True)


@pytest.fixture
def local_agent(db):
    return Agent.objects.local()


@pytest.fixture
def make_connector(agent):
    def make(name="x", version="1.0.0", on=agent, status="finished", **fields):
        fields.setdefault("config_schema", SCHEMA)
        fields.setdefault("remote_status", {"status": status, "message": "earlier"})
        return Connector.objects.create(name=name, version=version, agent=on, label=name, **fields)
    return make


@pytest.fixture
def connector(make_connector):
    """Connector x 1.0.0, installed on the remote agent."""
    return make_connector()


@pytest.fixture
def make_configuration(connector, agent):
    def make(config_id="cfg-1", name="first", on=connector, agent_row=agent, **fields):
        fields.setdefault("config", {"host": "h1"})
        fields.setdefault("remote_status", {"status": "finished", "message": "earlier"})
        return Configuration.objects.create(config_id=config_id, name=name, connector=on,
                                            agent=agent_row, **fields)
    return make


@pytest.fixture
def configuration(make_configuration):
    return make_configuration()


@pytest.fixture
def teams(db):
    return [Team.objects.create(name=name) for name in ("red", "green", "blue")]


@pytest.fixture
def request_obj():
    """A REST request as the audit publication sees it."""
    return types.SimpleNamespace(path="/api/integration/test/", data={})


@pytest.fixture
def broken_send(helper):
    """broadcast_message fails with this error; nothing reaches the outbox."""
    def install(error=RuntimeError("bus is down")):
        patcher = mock.patch.object(helper, "broadcast_message", side_effect=error)
        return patcher.start()
    yield install
    mock.patch.stopall()


@pytest.fixture
def broken_audit(helper):
    patcher = mock.patch.object(helper, "publish_audit_and_notify",
                                side_effect=RuntimeError("audit store is down"))
    yield patcher.start()
    patcher.stop()


@pytest.fixture
def failing_status_store(monkeypatch):
    """Storing a row's status record on its own, save(update_fields=["remote_status"]),
    fails with this error; every other save of the model goes through."""
    def install(model, error):
        original = model.save

        def save(self, *args, **kwargs):
            if kwargs.get("update_fields") == ["remote_status"]:
                raise error
            return original(self, *args, **kwargs)
        monkeypatch.setattr(model, "save", save)
    return install


@pytest.fixture
def self_id():
    return settings.SELF_ID
