"""Fixtures of the local connector lifecycle: agents, connector rows, the outbox,
the stand-in package tools and the threads the operations start."""
import json
import logging
import os
import pathlib
import threading
from unittest import mock

import pytest

import connectors.helper as helper
from connectors.models import Connector
from outbox.models import AuditEntry, BusMessage, ClusterCommand, Notification
from postman.models import Agent

FAKEBIN = pathlib.Path(__file__).resolve().parents[1] / "fakebin"


@pytest.fixture
def local_agent(db):
    return Agent.objects.local()


@pytest.fixture
def remote_agent(db):
    return Agent.objects.create(agent_id="agent-7", name="seven", allow_remote_operation=True)


@pytest.fixture
def make_connector(local_agent):
    """make_connector(**fields): a connector row, on this node unless `agent` says otherwise."""
    def make(**fields):
        fields.setdefault("name", "abc")
        fields.setdefault("version", "1.0.0")
        fields.setdefault("agent", local_agent)
        return Connector.objects.create(**fields)
    return make


@pytest.fixture
def root(settings, tmp_path):
    """An empty connectors root of the test's own (removed at the end however deep its
    folders are: pytest's own clean-up recurses)."""
    from connectors.utils.folders import remove_tree

    folder = tmp_path / "connectors"
    folder.mkdir()
    settings.CONNECTORS_ROOT = str(folder)
    yield folder
    remove_tree(str(folder))


class Outbox:
    """What the host handed on, read from the outbox tables."""

    @staticmethod
    def messages(action=None):
        rows = BusMessage.objects.all()
        return list(rows.filter(action=action) if action else rows)

    @staticmethod
    def notifications():
        return list(Notification.objects.all())

    @staticmethod
    def audits():
        return list(AuditEntry.objects.all())

    @staticmethod
    def cluster_commands():
        return list(ClusterCommand.objects.all())


@pytest.fixture
def outbox(db):
    return Outbox


class Threads:
    """Records the threads the operations start (through the module's `Thread`)."""

    def __init__(self):
        self.started = []  # each with `given`: the (args, kwargs) it was made with

    def join(self):
        for thread in self.started:
            thread.join(timeout=60)
            assert not thread.is_alive()


@pytest.fixture
def threads():
    record = Threads()

    class RecordingThread(threading.Thread):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.given = (args, kwargs)

        def start(self):
            super().start()
            record.started.append(self)

    with mock.patch.object(helper, "Thread", RecordingThread):
        yield record
    record.join()


@pytest.fixture
def worker():
    """The host's package worker replaced by a mock (it is looked up at each call)."""
    with mock.patch("connectors.views.install_or_remove_connector") as fake:
        yield fake


class Fakebin:
    """The stand-in package tools on PATH; `calls()` reads what they were run with."""

    def __init__(self, monkeypatch, log):
        self._monkeypatch = monkeypatch
        self._log = log

    def answer(self, prog, stdout="", stderr="", exit=0):
        key = "FAKE_{0}_".format(prog.upper())
        self._monkeypatch.setenv(key + "STDOUT", stdout)
        self._monkeypatch.setenv(key + "STDERR", stderr)
        self._monkeypatch.setenv(key + "EXIT", str(exit))

    def calls(self, prog=None):
        if not self._log.exists():
            return []
        runs = [json.loads(line) for line in self._log.read_text().splitlines()]
        return [run["argv"] for run in runs if prog is None or run["prog"] == prog]


@pytest.fixture
def fakebin(monkeypatch, tmp_path):
    log = tmp_path / "fakebin.jsonl"
    monkeypatch.setenv("PATH", "{0}{1}{2}".format(FAKEBIN, os.pathsep, os.environ.get("PATH", "")))
    monkeypatch.setenv("FAKEBIN_LOG", str(log))
    for prog in ("RPM", "SUDO", "ZTADM"):
        for part in ("STDOUT", "STDERR", "EXIT", "STDOUT_FILE", "WAIT"):
            monkeypatch.delenv("FAKE_{0}_{1}".format(prog, part), raising=False)
    return Fakebin(monkeypatch, log)


@pytest.fixture
def logs(caplog):
    """The service's log lines as (level name, message) pairs."""
    caplog.set_level(logging.DEBUG, logger="connectors")

    def lines(level=None):
        return [(r.levelname, r.getMessage()) for r in caplog.records
                if r.name == "connectors" and (level is None or r.levelname == level)]
    lines.records = lambda: [r for r in caplog.records if r.name == "connectors"]
    return lines


class FakeRequest:
    """What the operations read of a REST request: `data` and `META`."""

    def __init__(self, data=None, meta=None):
        self.data = data if data is not None else {}
        self.META = meta if meta is not None else {}


@pytest.fixture
def rest_request():
    return FakeRequest
