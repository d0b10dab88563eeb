"""The walkthrough of docs/walkthrough.md against a live service: the service
runs as it is run by hand (scripts/serve.sh, on a free loopback port),
and the command line (`manage.py sdk ...`) registers, configures, checks,
runs, lists and removes the example connector, with its questions answered
here as a developer would at the terminal."""
import json
import os
import pathlib
import subprocess
import sys

import pexpect
import pytest
import requests
from databases import ChildDatabases
from loopback import free_port
from serving import Served, service_env

from integrations import modules

REPO = pathlib.Path(__file__).resolve().parents[2]
MANAGE = str(REPO / "host" / "manage.py")
EXAMPLE = REPO / "examples" / "sample-connector"


class LiveService:
    def __init__(self, folder, database_env):
        self.env = service_env(folder, database_env)
        self.log = folder / "fakebin.jsonl"
        self.served = Served(self.env, folder, "server")
        self.env["SDK_PORT"] = self.port = self.served.port

    def url(self, path):
        return self.served.url(path)

    def sdk(self, *args):
        """The command line, on a terminal of its own."""
        return pexpect.spawn(sys.executable, [MANAGE, "sdk", *args], env=self.env, cwd=str(REPO),
                             encoding="utf-8", timeout=120, echo=False)

    def run(self, *args):
        """(exit status, output with plain line breaks) of a command that asks nothing."""
        child = self.sdk(*args)
        output = child.read()
        child.close()
        return child.exitstatus, output.replace("\r\n", "\n")

    def stop(self):
        try:
            assert self.served.interrupt() == 0, self.served.text()  # Ctrl-C, as by hand
        finally:
            self.served.kill()


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    with ChildDatabases() as databases:
        service = LiveService(tmp_path_factory.mktemp("live"), databases.env("live"))
        yield service
        service.stop()


def answer(child, *exchanges):
    """Answers each expected prompt (exact text) with its line."""
    for prompt, line in exchanges:
        child.expect_exact(prompt)
        child.sendline(line)


def finish(child):
    rest = child.read()
    child.close()
    return child.exitstatus, rest.replace("\r\n", "\n")


HINT = '(Press Enter to use default value "{0}")'
CONFIGURE_QUESTIONS = [
    ("Name for the configuration: ", "prod"),
    ("Greeting:" + HINT.format("Hello") + ": ", ""),
    ("Style: [plain / shout]" + HINT.format("plain") + ": ", "shout"),
    ("Exclamation marks:" + HINT.format("1") + ": ", "3"),
    ("Verbose: [True/False]" + HINT.format("False") + ": ", "f"),
]


def test_the_walkthrough_shows_the_questions_as_they_are_asked():
    text = (REPO / "docs" / "walkthrough.md").read_text()
    start = text.index("$ /usr/bin/python3 host/manage.py sdk configure sample 1.0.0 --default\n")
    shown = text[start:].splitlines()[1:len(CONFIGURE_QUESTIONS) + 1]
    assert shown == [(prompt + line).rstrip() for prompt, line in CONFIGURE_QUESTIONS]


def test_the_walkthrough(live):
    status, output = live.run("register", "sample", "--path", str(EXAMPLE) + "/")
    assert status == 0, output
    archive = modules.build_dir() / "py" / "sdk_utils" / "temp" / "sample.tgz"
    assert output == "Creating tar at {0}\nSuccessfully imported connector\n".format(archive)
    assert not archive.exists()

    status, output = live.run("connectors")
    assert (status, output) == (0, "  id  name    version    status\n"
                                   "----  ------  ---------  ---------\n"
                                   "   1  sample  1.0.0      Completed\n")

    status, output = live.run("operations", "sample", "1.0.0")
    assert (status, output) == (0, "The following operations are supported on the connector sample:\necho\nping\n")

    child = live.sdk("configure", "sample", "1.0.0", "--default")
    answer(child, *CONFIGURE_QUESTIONS)
    status, output = finish(child)
    assert status == 0, output
    health, done = output.strip().split("\n")
    assert json.loads(health)["status"] == "Available" and json.loads(health)["_status"] is True
    assert done == "Configuration prod of connector sample version 1.0.0 created."

    status, output = live.run("configs", "sample", "1.0.0")
    assert (status, output) == (0, "  id  name    default\n----  ------  ---------\n   1  prod    True\n")

    status, output = live.run("healthcheck", "sample", "1.0.0", "prod")
    assert status == 0 and json.loads(output)["message"] == "Sample connector is healthy"

    child = live.sdk("execute", "sample", "1.0.0", "echo", "--config", "prod")
    answer(child, ("Text: ", "world"))
    status, output = finish(child)
    assert status == 0 and json.loads(output) == {"status": "Success", "data": {"text": "HELLO, WORLD!!!"}}

    status, output = live.run("execute", "sample", "1.0.0", "ping")
    assert status == 0 and json.loads(output) == {"status": "Success", "data": {"pong": True}}

    status, output = live.run("remove", "sample", "1.0.0")
    assert (status, output) == (0, "Successfully removed connector\n")
    status, output = live.run("connectors")
    assert output == "id    name    version    status\n----  ------  ---------  --------\n"
    assert not (pathlib.Path(live.env["CONNECTORS_ROOT"]) / "sample_1.0.0").exists()
    status, output = live.run("remove", "sample", "1.0.0")
    assert (status, output) == (1, '{"detail":"Not found."}\n')


def test_a_refused_answer_sends_no_configuration(live):
    assert live.run("register", "sample", "--path", str(EXAMPLE))[0] == 0
    child = live.sdk("configure", "sample", "1.0.0")
    answer(child, *CONFIGURE_QUESTIONS[:4], (CONFIGURE_QUESTIONS[4][0], "maybe"))
    status, output = finish(child)
    assert (status, output) == (1, "Invalid input for 'Verbose'. Provide a valid boolean input (t/true/f/false).\n")
    assert live.run("configs", "sample", "1.0.0")[1] == "id    name    default\n----  ------  ---------\n"
    assert live.run("remove", "sample", "1.0.0")[1] == "Successfully removed connector\n"


def test_unknown_connectors_and_operations(live):
    assert live.run("operations", "nothing", "1.0.0") == (1, "Failed to get connector data\n")
    assert live.run("execute", "nothing", "1.0.0", "echo") == (1, "Unsupported operation.\n")
    status, output = live.run("healthcheck", "nothing", "1.0.0", "prod")
    assert status == 1 and json.loads(output)["_status"] is False
    status, output = live.run("configure", "nothing", "1.0.0")
    assert status == 1 and "Connector nothing version 1.0.0 is not registered" in output


@pytest.mark.parametrize("method, path, headers, code", [
    ("GET", "/integration/no-such-thing/", {}, 404),
    ("POST", "/elsewhere/", {}, 404),
    ("GET", "/integration/connectors/", {"Host": "elsewhere.example"}, 400),
    ("POST", "/integration/configuration/", {"Content-Type": "application/json"}, 400),
], ids=["unknown-path", "outside-the-service", "refused-host", "deep-body"])
def test_the_live_service_answers_json(live, method, path, headers, code):
    body = "[" * 101 + "]" * 101 if path == "/integration/configuration/" else None
    answer = requests.request(method, live.url(path), headers=headers, data=body, timeout=60)
    assert (answer.status_code, answer.headers["Content-Type"]) == (code, "application/json")
    assert set(answer.json()) == {"message"}


def test_service_control_runs_the_stand_in_systemctl(live):
    assert live.run("service", "restart") == (0, "service restarted successfully\n")
    status, output = live.run("service", "Restart")
    assert status == 2 and output.splitlines()[0] == "usage: manage.py sdk service [-h] {start,stop,restart}"
    runs = [json.loads(line) for line in live.log.read_text().splitlines()]
    assert [r["argv"] for r in runs if r["prog"] == "systemctl"] == [
        ["restart", "postgresql-14", "ordax-integrations-agent"]]


def test_nothing_listening():
    port = free_port()
    env = dict(os.environ, SDK_PORT=str(port), NO_PROXY="127.0.0.1",
               CONNECTORS_BUILD_DIR=str(modules.build_dir()), PYTHONDONTWRITEBYTECODE="1")
    env.pop("DJANGO_SETTINGS_MODULE", None)
    done = subprocess.run([sys.executable, MANAGE, "sdk", "connectors"], env=env, cwd=REPO, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", "CommandError: The service does not answer at http://127.0.0.1:{0}/integration: start it with "
               "scripts/serve.sh (SDK_PORT {0})\n".format(port))
