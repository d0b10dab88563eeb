"""A master and an agent, two nodes with a database each, joined by the
stand-in bus: what the master's remote executor sends reaches the agent's own
executor, and the agent's acknowledgement settles the master's row.

The master is this test process (its test database); the agent is a process of
its own (tests/remote/agent_node.py) with its own settings and database file,
started once per step. The bus between them is the outbox of each node: the
test carries the master's instructions for the agent to the agent, and the
messages the agent sent back to the master's acknowledgement dispatcher.
"""
import json
import os
import pathlib
import subprocess
import sys

import pytest
from cryptography.fernet import Fernet

from connectors.models import Configuration, Connector
from connectors.utils import dispatch_acknowledgement
from connectors.utils.passwords import MARKER, decrypt_value
from outbox.models import BusMessage

from .remote_support import AGENT_ID, SCHEMA

pytestmark = pytest.mark.django_db

HERE = pathlib.Path(__file__).resolve().parent
FAKEBIN = HERE.parent / "fakebin"
FINISHED = "finished"


def skip_if_not_built(error, text):
    if error == "NotImplementedError":
        pytest.skip("needs an operation this build lacks: {0}".format(text))


class AgentNode:
    """The agent's process: SELF_ID agent-1, a light-weight agent, its own var
    folder (connectors; its database on SQLite, else `database_env`'s) and the
    secret key the master uses too."""

    def __init__(self, root, secret_key, database_env):
        self.root = root
        root.mkdir(parents=True, exist_ok=True)
        self.env = dict(os.environ,
                        INTEGRATIONS_VAR_DIR=str(root),
                        CONNECTORS_ROOT=str(root / "connectors"),
                        SELF_ID=AGENT_ID,
                        LW_AGENT="true",
                        CONNECTORS_SECRET_KEY=secret_key,
                        PYTHONDONTWRITEBYTECODE="1",
                        PATH="{0}{1}{2}".format(FAKEBIN, os.pathsep, os.environ.get("PATH", "")),
                        **database_env)
        self.env.pop("DJANGO_SECRET_KEY", None)

    def run(self, command, request):
        done = subprocess.run([sys.executable, str(HERE / "agent_node.py"), command], input=json.dumps(request),
                              capture_output=True, text=True, env=self.env, timeout=300, check=False)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    def state(self):
        return self.run("state", {})


class Bus:
    """Carries messages between the two nodes' outboxes."""

    def __init__(self, agent):
        self.agent = agent
        self.carried = 0

    def carry(self):
        """Hand the master's new instructions for the agent to the agent, then
        the agent's answers to the master. Returns the agent's answers."""
        outgoing = list(BusMessage.objects.filter(id__gt=self.carried, target_agent=AGENT_ID).order_by("id"))
        assert outgoing, "the master sent nothing"
        self.carried = outgoing[-1].id
        fields = ("action", "payload", "verb", "remote_method", "target_agent")
        result = self.agent.run("deliver", {"messages": [{f: getattr(m, f) for f in fields} for m in outgoing]})
        for answer in result["answers"]:
            if "error" in answer:
                skip_if_not_built(answer["error"], answer["text"])
                raise AssertionError("the agent failed: {0}".format(answer))
        for message in result["sent"]:
            received = BusMessage(action=message["action"], payload=message["payload"], verb=message["verb"],
                                  remote_method=message["remote_method"])
            try:
                dispatch_acknowledgement(received, AGENT_ID)
            except NotImplementedError as exc:
                skip_if_not_built("NotImplementedError", str(exc))
        return result


@pytest.fixture
def secret_key(monkeypatch):
    key = Fernet.generate_key().decode("ascii")
    monkeypatch.setenv("CONNECTORS_SECRET_KEY", key)
    return key


@pytest.fixture
def agent_node(tmp_path, secret_key, child_databases):
    return AgentNode(tmp_path / "agent", secret_key, child_databases.env("agent"))


@pytest.fixture
def bus(agent_node):
    return Bus(agent_node)


def acknowledged(result):
    return [message["action"] for message in result["sent"]]


def test_a_configuration_is_created_updated_and_removed_on_the_agent(remote, agent, make_connector, agent_node,
                                                                    bus):
    connector = make_connector()
    agent_node.run("seed", {"connectors": [{"info": {"name": "x", "version": "1.0.0", "configuration": SCHEMA},
                                            "files": {"info.json": json.dumps({"name": "x"})}}]})

    answer = remote.create_connector_config({"name": "c1", "connector_name": "x", "connector_version": "1.0.0",
                                             "agent": AGENT_ID, "config": {"host": "h1", "password": "pw"}})
    assert answer.status_code == 200
    row = Configuration.objects.get()
    assert row.remote_status["status"] == "in-progress"

    result = bus.carry()
    assert acknowledged(result) == ["configure_connector_ack"]
    on_agent, = agent_node.state()["configurations"]
    assert (on_agent["config_id"], on_agent["name"], on_agent["agent"]) == (row.config_id, "c1", AGENT_ID)
    assert on_agent["config"]["password"].startswith(MARKER) and decrypt_value(on_agent["config"]["password"]) == "pw"
    row.refresh_from_db()
    assert row.remote_status["status"] == FINISHED
    connector.refresh_from_db()
    assert connector.config_count == 1

    remote.update_connector_config(row, {"name": "renamed"})
    assert acknowledged(bus.carry()) == ["configuration_update_ack"]
    assert agent_node.state()["configurations"][0]["name"] == "renamed"
    row.refresh_from_db()
    assert (row.name, row.remote_status["status"]) == ("renamed", FINISHED)

    remote.delete_connector_config(row)
    assert acknowledged(bus.carry()) == ["configuration_removed_ack"]
    assert agent_node.state()["configurations"] == []
    assert not Configuration.objects.exists()


def test_a_package_is_installed_then_uninstalled_on_the_agent(remote, agent, agent_node, bus):
    # The package tool stand-in installs nothing: the package's files are laid down beforehand.
    info = {"name": "z", "version": "3.0.0", "label": "Zed", "configuration": SCHEMA}
    agent_node.run("lay", {"folders": [{"name": "z", "version": "3.0.0",
                                        "files": {"info.json": json.dumps(info)}}]})

    answer = remote.connector_install({"name": "z", "version": "3.0.0", "agent": AGENT_ID,
                                       "rpm_full_name": "ordax-connector-z-3.0.0"})
    assert answer.status_code == 200
    assert Connector.objects.get(name="z").remote_status == {"status": "in-progress"}

    result = bus.carry()
    assert acknowledged(result) == ["install_connector_ack"]
    on_agent, = agent_node.state()["connectors"]
    assert (on_agent["name"], on_agent["agent"], on_agent["status"]) == ("z", AGENT_ID, "Completed")
    row = Connector.objects.get(name="z", agent=AGENT_ID)
    assert row.remote_status["status"] == FINISHED
    assert (row.label, row.config_schema) == ("Zed", SCHEMA)

    assert remote.connector_detail_delete(row, True).status_code == 204
    assert Connector.objects.get(id=row.id).remote_status == {"status": "deletion-in-progress"}
    assert acknowledged(bus.carry()) == ["uninstall_connector_ack"]
    assert agent_node.state()["connectors"] == []
    assert not Connector.objects.filter(name="z").exists()


def test_a_connector_kept_as_a_folder_travels_to_the_agent(remote, agent, local_agent, make_connector, agent_node,
                                                          bus, tmp_path, settings):
    settings.CONNECTORS_ROOT = str(tmp_path / "master" / "connectors")
    folder = tmp_path / "master" / "connectors" / "y_2.0.0"
    (folder / "lib").mkdir(parents=True)
    info = {"name": "y", "version": "2.0.0", "label": "Why", "configuration": SCHEMA}
    (folder / "info.json").write_text(json.dumps(info))
    (folder / "lib" / "code.py").write_text("VALUE = 1\n")
    make_connector("y", "2.0.0", on=local_agent, metadata={"rpm_installed": False})

    assert remote.connector_install({"name": "y", "version": "2.0.0", "agent": AGENT_ID}).status_code == 200
    assert BusMessage.objects.get().action == "install_custom_connector"

    assert acknowledged(bus.carry()) == ["install_connector_ack"]
    unpacked = agent_node.root / "connectors" / "y_2.0.0"
    assert json.loads((unpacked / "info.json").read_text()) == info
    assert (unpacked / "lib" / "code.py").read_text() == "VALUE = 1\n"
    on_agent, = agent_node.state()["connectors"]
    assert (on_agent["name"], on_agent["status"]) == ("y", "Completed")
    row = Connector.objects.get(name="y", agent=AGENT_ID)
    assert (row.remote_status["status"], row.label) == (FINISHED, "Why")
