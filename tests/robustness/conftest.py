"""Runs every hostile call of table.py in worker processes (worker.py), once per test
session, and hands each test the outcomes of its entry point.

The calls are split into shards that run side by side, each worker on a database of
its own. When a worker dies (a signal, an abort, a hang ended by faulthandler, an exit)
the call it had started is recorded with how the process ended, and a new worker goes
on with the calls after it.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import pytest
from databases import ChildDatabases

from . import table

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.join(HERE, "worker.py")
# A worker that has not even started its calls after this long is stuck in its set-up.
SETUP_SECONDS = 120


class Outcomes:
    """call id -> (outcome, detail); `deaths` maps a call id to how its process ended."""

    def __init__(self):
        self.results = {}
        self.deaths = {}
        self.millis = {}
        self.harness_errors = []


def _shards(count):
    ids = list(range(len(table.CALLS)))
    return [ids[i::count] for i in range(count)]


class _Worker:
    def __init__(self, ids, folder, number, databases, extra_env=None):
        self.ids = ids
        self.databases = databases
        self.extra_env = extra_env or {}
        self.folder = folder
        self.number = number
        self.attempt = 0
        self.start()

    def start(self):
        self.attempt += 1
        tag = "{0}-{1}".format(self.number, self.attempt)
        var = os.path.join(self.folder, "var-" + tag)
        os.mkdir(var)
        self.ids_file = os.path.join(self.folder, "ids-" + tag + ".json")
        self.out_file = os.path.join(self.folder, "out-" + tag + ".txt")
        self.err_file = os.path.join(self.folder, "err-" + tag + ".txt")
        with open(self.ids_file, "w") as handle:
            json.dump(self.ids, handle)
        env = dict(os.environ, INTEGRATIONS_VAR_DIR=var, CONNECTORS_ROOT=os.path.join(var, "connectors"),
                   PYTHONDONTWRITEBYTECODE="1", PYTHONFAULTHANDLER="1", **self.extra_env)
        env.update(self.databases.env("worker_" + tag))
        env.pop("LW_AGENT", None)
        with open(self.err_file, "wb") as err:
            self.process = subprocess.Popen([sys.executable, WORKER, self.ids_file, self.out_file],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                            cwd=var, env=env)
        self.started_at = time.monotonic()

    def ended(self):
        if self.process.poll() is not None:
            return True
        if time.monotonic() - self.started_at > SETUP_SECONDS + len(self.ids) * 0.5:
            self.process.kill()  # faulthandler ends a hanging call; this is the last resort
            self.process.wait()
            return True
        return False

    def finish(self, outcomes):
        """Collects the outcomes of an ended worker; False when calls are left to run."""
        code = self.process.returncode
        started = None
        ready = False
        done = set()
        if os.path.exists(self.out_file):
            with open(self.out_file, encoding="utf-8") as handle:
                for line in handle:
                    parts = line.rstrip("\n").split(" ", 4)
                    if parts[0] == "READY":
                        ready = True
                    elif parts[0] == "S":
                        started = int(parts[1])
                    elif parts[0] == "E":
                        cid = int(parts[1])
                        outcomes.results[cid] = (parts[2], parts[4] if len(parts) > 4 else "")
                        outcomes.millis[cid] = float(parts[3])
                        done.add(cid)
                        started = None
        if not ready:
            outcomes.harness_errors.append("worker {0} ended before its first call (exit {1}): {2}".format(
                self.number, code, self.stderr_tail()))
            return True
        if started is None and len(done) == len(self.ids):
            if code != 0:
                outcomes.harness_errors.append("worker {0} ended with {1} after its last call: {2}".format(
                    self.number, code, self.stderr_tail()))
            return True
        if started is None:  # died between two calls
            outcomes.harness_errors.append("worker {0} ended with {1} between calls: {2}".format(
                self.number, code, self.stderr_tail()))
            return True
        outcomes.deaths[started] = (code, self.stderr_tail())
        self.ids = self.ids[self.ids.index(started) + 1:]
        if not self.ids:
            return True
        self.start()
        return False

    def stderr_tail(self, size=3000):
        with open(self.err_file, "rb") as handle:
            data = handle.read()
        return data[-size:].decode("utf-8", "replace")


def run(folder, shards, extra_env=None):
    """Runs each shard (a list of call ids) in a worker of its own, side by side,
    each worker on a database of its own."""
    outcomes = Outcomes()
    with ChildDatabases() as databases:
        running = [_Worker(ids, folder, n, databases, extra_env) for n, ids in enumerate(shards) if ids]
        while running:
            time.sleep(0.05)
            running = [w for w in running if not (w.ended() and w.finish(outcomes))]
    return outcomes


@pytest.fixture(scope="session")
def hostile_outcomes():
    with tempfile.TemporaryDirectory(prefix="robustness-") as folder:
        yield run(folder, _shards(max(2, min(16, os.cpu_count() or 2))))
