"""The service as scripts/serve.sh starts it (gunicorn: a master and its
workers), in processes of a test's own, on the environment the test gives it
(its var folder, database and connectors root).

`service_env(folder, database_env)` is the environment of a node of its own
in `folder`. `Served(env, folder, label)` starts the service on a free loopback port and returns
once it answers; `workers()` are the worker processes it runs now,
`interrupt()` is Ctrl-C (SIGINT to the master), `kill()` SIGKILLs every
process of it.
"""
import os
import pathlib
import re
import signal
import subprocess
import time

import requests
from loopback import free_port

REPO = pathlib.Path(__file__).resolve().parents[1]
MANAGE = str(REPO / "host" / "manage.py")
FAKEBIN = REPO / "tests" / "fakebin"
SERVE = str(REPO / "scripts" / "serve.sh")
DEADLINE = 120  # seconds: only a bound on a hang, never a measure
BOOTED = re.compile(r"Booting worker with pid: (\d+)")


def service_env(folder, database_env, **settings):
    from integrations import modules

    env = dict(os.environ, INTEGRATIONS_VAR_DIR=str(folder / "var"), CONNECTORS_ROOT=str(folder / "connectors"),
               CONNECTORS_BUILD_DIR=str(modules.build_dir()), LW_AGENT="false", PYTHONDONTWRITEBYTECODE="1",
               NO_PROXY="127.0.0.1,localhost", PATH="{0}:/usr/bin:/bin".format(FAKEBIN),
               FAKEBIN_LOG=str(folder / "fakebin.jsonl"), **database_env, **settings)
    for name in list(env):
        if name.lower().endswith("_proxy") or name == "DJANGO_SETTINGS_MODULE" or name.startswith("FAKE_"):
            del env[name]
    return env


def eventually(look, what):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        found = look()
        if found:
            return found
        time.sleep(0.1)
    raise AssertionError("never happened: " + what)


def alive(pid):
    """Whether process `pid` runs (a zombie does not)."""
    try:
        state = pathlib.Path("/proc/{0}/stat".format(pid)).read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in "ZX"


def children(pid):
    """The processes that process `pid` started and that have not been reaped."""
    found = []
    for task in pathlib.Path("/proc/{0}/task".format(pid)).glob("*/children"):
        found += [int(child) for child in task.read_text().split()]
    return found


class Served:
    def __init__(self, env, folder, label="served", port=None, wait=True, **settings):
        self.port = str(port or free_port())
        self.env = dict(env, SDK_PORT=self.port, **settings)
        self.log = pathlib.Path(folder) / "{0}.log".format(label)
        self.process = subprocess.Popen([SERVE], env=self.env, cwd=REPO, stdin=subprocess.DEVNULL,
                                        stdout=open(self.log, "wb"), stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self.pid = self.process.pid
        if wait:
            eventually(self.answers, "the service answers on port " + self.port)
            workers = int(self.env.get("SDK_WORKERS", 4))
            eventually(lambda: len(self.workers()) == workers, "its workers run")

    def url(self, path):
        return "http://127.0.0.1:{0}{1}".format(self.port, path)

    def answers(self):
        assert self.process.poll() is None, self.text()
        try:
            return requests.get(self.url("/integration/connectors/"), timeout=30).status_code == 200
        except requests.ConnectionError:
            return False

    def text(self):
        return self.log.read_text()

    def booted(self):
        """Every worker process it has started, first to last."""
        return [int(pid) for pid in BOOTED.findall(self.text())]

    def workers(self):
        return [pid for pid in self.booted() if alive(pid)]

    def beside_workers(self):
        """The other processes the master runs (the one that watches package
        tools a recovery found running)."""
        return [pid for pid in children(self.pid) if pid not in self.booted() and alive(pid)]

    def interrupt(self):
        """Ctrl-C: SIGINT to the master; its exit status once it has ended."""
        self.process.send_signal(signal.SIGINT)
        return self.process.wait(timeout=DEADLINE)

    def kill(self):
        if self.process.poll() is None or any(alive(pid) for pid in self.booted()):
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()
