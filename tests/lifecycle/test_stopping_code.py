"""Connector code that raises SystemExit, KeyboardInterrupt or GeneratorExit fails its own
operation, answered as any failure of the connector's is (JSON, never a server error),
and never stops a deletion; a Ctrl-C of the process still stops it."""
import json
import signal

import pytest
from answers import checked
from django.test import Client

from connectors.models import Configuration, Connector
from outbox.models import BusMessage

pytestmark = pytest.mark.django_db

# Connector code that raises, at the step stop.json next to it names, the error it names.
CODE = '''
import json
import os
import signal
import sys

from connectors.core.connector import BaseConnector

HERE = os.path.dirname(os.path.abspath(__file__))


def _stop(step):
    path = os.path.join(HERE, "stop.json")
    if not os.path.exists(path):
        return
    with open(path) as handle:
        kind = json.load(handle).get(step)
    if kind == "SystemExit":
        sys.exit(3)
    if kind == "KeyboardInterrupt":
        raise KeyboardInterrupt
    if kind == "GeneratorExit":
        raise GeneratorExit("closed")
    if kind == "Ctrl-C":
        signal.raise_signal(signal.SIGINT)
        raise AssertionError("the interrupt did not stop the code")


_stop("import")


class Stopper(BaseConnector):
    def __init__(self, *args):
        _stop("init")
        super().__init__(*args)

    def verify_health(self, config, active):
        _stop("verify_health")
        return {"status": "Available"}

    def execute(self, config, operation, params):
        _stop("execute")
        return {"ran": operation}

    def on_add_config(self, config, active):
        _stop("on_add_config")

    def on_update_config(self, old_config, new_config, active):
        _stop("on_update_config")

    def on_delete_config(self, config):
        _stop("on_delete_config")

    def on_delete(self, configs):
        _stop("on_delete")
'''
INFO = {"name": "stopper", "version": "1.0.0", "operations": [{"operation": "run", "parameters": []}]}
SCHEMA = {"fields": [{"name": "host", "title": "Server", "type": "text"}]}
# What each error is called in the answers.
KINDS = {"SystemExit": "SystemExit: 3", "KeyboardInterrupt": "KeyboardInterrupt", "GeneratorExit": "GeneratorExit: closed"}
CODE_OF = "Connector stopper v1.0.0 raised "
AT_IMPORT = "Cannot load connector stopper v1.0.0: its connector.py raised "


@pytest.fixture
def stopper(local_agent, root, settings):
    """The connector "stopper" 1.0.0 on this node with its code and a default configuration; its
    `stop(step, kind)` makes the code raise `kind` at `step`."""
    settings.LW_AGENT = False
    folder = root / "stopper_1.0.0"
    folder.mkdir()
    (folder / "connector.py").write_text(CODE)
    (folder / "info.json").write_text(json.dumps(INFO))
    row = Connector.objects.create(name="stopper", version="1.0.0", agent=local_agent, config_schema=SCHEMA,
                                   metadata={}, active=True)
    row.configuration = Configuration.objects.create(config_id="c-1", name="prod", default=True,
                                                     config={"host": "h"}, connector=row, agent=local_agent)
    Connector.objects.filter(id=row.id).update(config_count=1)
    row.folder = folder
    row.stop = lambda step, kind: (folder / "stop.json").write_text(json.dumps({step: kind}))
    return row


def send(method, path, body=None):
    client = Client(raise_request_exception=False)
    if body is None:
        return checked(getattr(client, method)(path))
    return checked(getattr(client, method)(path, data=json.dumps(body), content_type="application/json"))


def execute():
    return send("post", "/integration/execute/", {"connector": "stopper", "version": "1.0.0", "operation": "run"})


def health_check():
    return send("get", "/integration/connectors/healthcheck/stopper/1.0.0/?config=prod")


def acknowledgements(action):
    return [m.payload for m in BusMessage.objects.filter(action=action).order_by("id")]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("step, prefix", [("execute", CODE_OF), ("init", CODE_OF), ("import", AT_IMPORT)],
                         ids=["in-the-operation", "when-made", "at-import"])
def test_execute_answers_the_operations_failure(stopper, kind, step, prefix):
    stopper.stop(step, kind)
    answer = execute()
    assert (answer.status_code, answer.json()) == (400, {"message": "Operation run failed: " + prefix + KINDS[kind]})
    (stopper.folder / "stop.json").unlink()
    assert (execute().status_code, execute().json()) == (200, {"status": "Success", "data": {"ran": "run"}})


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("step, prefix", [("verify_health", CODE_OF), ("import", AT_IMPORT)],
                         ids=["in-the-check", "at-import"])
def test_a_health_check_answers_a_disconnected_report(stopper, kind, step, prefix):
    stopper.stop(step, kind)
    answer = health_check()
    message = "Error on health check of the connector stopper version 1.0.0: " + prefix + KINDS[kind]
    assert answer.status_code == 400
    assert (answer.json()["message"], answer.json()["config_id"], answer.json()["_status"]) == (message, "c-1", False)
    assert "Traceback" in answer.json()["stack_trace"]
    (report,) = acknowledgements("health_check_ack")
    assert report["message"] == message


@pytest.mark.parametrize("kind", KINDS)
def test_a_create_whose_listener_stops_is_stored_and_answered_207(stopper, kind, logs):
    stopper.stop("on_add_config", kind)
    answer = send("post", "/integration/configuration/", {"connector": stopper.id, "name": "second",
                                                          "config": {"host": "h2"}})
    assert answer.status_code == 207 and answer.json()["name"] == "second"
    assert Connector.objects.get(id=stopper.id).config_count == 2
    assert Configuration.objects.filter(name="second").exists()
    assert [ack["status"]["status"] for ack in acknowledgements("configure_connector_ack")] == ["finished"]
    assert ("ERROR", "Configuration add listener for the connector stopper failed with Error :: " + CODE_OF
            + KINDS[kind]) in logs()


@pytest.mark.parametrize("kind", KINDS)
def test_an_update_whose_listener_stops_answers_400(stopper, kind):
    stopper.stop("on_update_config", kind)
    answer = send("put", "/integration/configuration/{0}/".format(stopper.configuration.id),
                  {"connector": stopper.id, "name": "prod", "config": {"host": "h2"}})
    assert answer.status_code == 400 and CODE_OF + KINDS[kind] in answer.json()["message"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("step, message, kept", [
    ("on_delete_config", CODE_OF, False),
    ("import", AT_IMPORT, True),
], ids=["in-the-listener", "at-import"])
def test_a_configuration_delete_answers_400(stopper, kind, step, message, kept):
    stopper.stop(step, kind)
    answer = send("delete", "/integration/configuration/{0}/".format(stopper.configuration.id))
    assert (answer.status_code, answer.json()) == (400, {"message": message + KINDS[kind]})
    assert Configuration.objects.filter(id=stopper.configuration.id).exists() is kept
    assert acknowledgements("configuration_removed_ack")[-1]["status"]["message"] == message + KINDS[kind]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("step", ["import", "init", "on_delete"])
def test_the_connectors_code_never_stops_its_deletion(stopper, kind, step, fakebin, threads, logs):
    stopper.stop(step, kind)
    answer = send("delete", "/integration/connectors/stopper/1.0.0/")
    assert answer.status_code == 204, answer.content
    assert not Connector.objects.filter(id=stopper.id).exists()
    assert not Configuration.objects.exists()
    assert not stopper.folder.exists()
    assert any(level == "ERROR" and KINDS[kind] in text for level, text in logs())


@pytest.mark.parametrize("call", [execute, health_check], ids=["execute", "health-check"])
def test_a_ctrl_c_while_connector_code_runs_stops_the_process(stopper, call):
    previous = signal.getsignal(signal.SIGINT)
    stopper.stop("execute" if call is execute else "verify_health", "Ctrl-C")
    with pytest.raises(KeyboardInterrupt):
        call()
    assert signal.getsignal(signal.SIGINT) is previous
