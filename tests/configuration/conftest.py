"""Fixtures of the configuration operations: a connector with a password field
and real listener code, REST requests, the outbox as the message bus, and a
real local HTTP server standing in for the high-availability primary."""
import json
import pathlib
from unittest import mock

import pytest
from cryptography.fernet import Fernet
from rest_framework.parsers import JSONParser
from rest_framework.request import Request
from rest_framework.test import APIRequestFactory
from loopback import LoopbackServer

from connectors.models import Connector
from connectors.utils import lifecycle
from outbox.models import AuditEntry, BusMessage, Notification
from postman.models import Agent

SCHEMA = {"fields": [
    {"name": "host", "title": "Server", "type": "text", "required": True},
    {"name": "password", "title": "Password", "type": "password"},
    {"name": "mode", "type": "select", "options": ["basic", "token"]},
]}

# Connector code whose configuration listeners write what they get into
# calls.jsonl next to it, and raise what fail.json next to it asks for.
LISTENER_CODE = '''
import json
import os

from connectors.core.connector import BaseConnector, ConnectorError

HERE = os.path.dirname(os.path.abspath(__file__))


def _record(hook, *args):
    with open(os.path.join(HERE, "calls.jsonl"), "a") as handle:
        handle.write(json.dumps([hook, list(args)]) + "\\n")
    path = os.path.join(HERE, "fail.json")
    if os.path.exists(path):
        with open(path) as handle:
            failures = json.load(handle)
        if hook in failures:
            kind, text = failures[hook]
            raise (ConnectorError if kind == "ConnectorError" else RuntimeError)(text)


class Sample(BaseConnector):
    def on_add_config(self, config, active):
        _record("on_add_config", config, active)

    def on_update_config(self, old_config, new_config, active):
        _record("on_update_config", old_config, new_config, active)

    def on_delete_config(self, config):
        _record("on_delete_config", config)
'''


@pytest.fixture(autouse=True)
def secret_key(monkeypatch):
    monkeypatch.setenv("CONNECTORS_SECRET_KEY", Fernet.generate_key().decode("ascii"))


@pytest.fixture
def local_agent(db, full_node):
    return Agent.objects.local()


class Listener:
    """The connector code's record of its listener calls."""

    def __init__(self, folder):
        self.folder = folder

    def calls(self):
        path = self.folder / "calls.jsonl"
        if not path.exists():
            return []
        return [tuple(json.loads(line)) for line in path.read_text().splitlines()]

    def fail(self, hook, kind="RuntimeError", text="listener broke"):
        path = self.folder / "fail.json"
        failures = json.loads(path.read_text()) if path.exists() else {}
        failures[hook] = [kind, text]
        path.write_text(json.dumps(failures))


def _with_listener(row):
    folder = pathlib.Path(lifecycle.get_connector_path(row.name, row.version))
    folder.mkdir(parents=True)
    (folder / "connector.py").write_text(LISTENER_CODE)
    row.listener = Listener(folder)
    return row


@pytest.fixture
def with_listener():
    """with_listener(row): the connector row of this node with the listener code, as `connector` has it."""
    return _with_listener


@pytest.fixture
def connector(local_agent):
    """The connector "sample" 1.0.0 on this node, with its listener code."""
    return _with_listener(Connector.objects.create(name="sample", version="1.0.0", agent=local_agent,
                                                   config_schema=SCHEMA, metadata={}, active=True))


def rest_request(data=None, path="/integration/configuration/", method="post"):
    """A REST framework request as the host's view hands it on, with the URI it
    reached this node with."""
    factory = APIRequestFactory()
    django_request = getattr(factory, method)(path, data if data is not None else {}, format="json",
                                              REQUEST_URI=path)
    return Request(django_request, parsers=[JSONParser()])


@pytest.fixture
def request_factory():
    return rest_request


class Outbox:
    """What the operations handed to the bus and the audit, as stored."""

    @staticmethod
    def messages():
        return [(m.action, m.remote_method, m.verb, m.target_agent, m.payload)
                for m in BusMessage.objects.order_by("id")]

    @staticmethod
    def audits():
        return [(a.data, a.operation, a.outcome, a.model, a.message, a.rbac_info)
                for a in AuditEntry.objects.order_by("id")]

    @staticmethod
    def notifications():
        return [(n.record, n.operation, n.model, n.exchange, n.routing_key, n.message)
                for n in Notification.objects.order_by("id")]


@pytest.fixture
def outbox():
    return Outbox()


@pytest.fixture
def sent():
    """broadcast_message as the module sees it, still storing, recording the
    very payload objects it is handed."""
    from connectors import utils

    with mock.patch("connectors.helper.broadcast_message", side_effect=utils.broadcast_message) as send:
        yield send


class PrimaryServer:
    """A real HTTP server on 127.0.0.1 answering as the primary node."""

    def __init__(self):
        self.requests = []
        self.answer_status = 200
        self.answer_body = {"answered": "by the primary"}
        self.server = LoopbackServer(self._answer)
        self.url = self.server.url

    def _answer(self, handler, body):
        self.requests.append((handler.command, handler.path, dict(handler.headers),
                              body.decode("utf-8") if body else None))
        return self.answer_status, "application/json", json.dumps(self.answer_body).encode("utf-8")

    def close(self):
        self.server.close()


@pytest.fixture
def primary(full_node, monkeypatch):
    """This node is a full node of a cluster whose active primary is another
    node, reached at a real local HTTP server."""
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    server = PrimaryServer()
    full_node.HA_PRIMARY_NODE_ID = "primary-node"
    full_node.HA_PRIMARY_URL = server.url
    yield server
    server.close()
