"""The service's start on a node, in processes of their own: the server of
scripts/serve.sh recovers once as it starts, before any worker answers (a
worker killed and started again recovers nothing); under `runserver` only the
process that serves recovers; a package tool that outlives a killed service is
waited for and its outcome taken from the installed packages. Connector code
that raises what would stop the process fails its operation alone; a Ctrl-C
of the service stops it."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading

import pytest
import requests
from databases import ChildDatabases
from loopback import free_port
from serving import DEADLINE, Served, alive, eventually

from integrations import modules

REPO = pathlib.Path(__file__).resolve().parents[2]
MANAGE = str(REPO / "host" / "manage.py")
FAKEBIN = REPO / "tests" / "fakebin"
PACKAGE = "ordax-connector-abc-1.0.0"
INSTALL = {"rpm_name": PACKAGE, "name": "abc", "version": "1.0.0"}
INFO_JSON = {"name": "abc", "version": "1.0.0", "label": "ABC"}


class Node:
    """One node: its var folder, database and stand-in package tools (the
    administration tool holds until `release()`; the installed-package query
    lists what `listing` says), and the processes of its service."""

    def __init__(self, folder, database_env):
        self.folder = folder
        self.var = folder / "var"
        self.tools_log = folder / "fakebin.jsonl"
        self.hold = folder / "released"
        self.listing = folder / "rpm-listing"
        self.listing.write_text("")
        self.env = dict(os.environ, INTEGRATIONS_VAR_DIR=str(self.var), CONNECTORS_ROOT=str(folder / "connectors"),
                        CONNECTORS_BUILD_DIR=str(modules.build_dir()), LW_AGENT="false", PYTHONDONTWRITEBYTECODE="1",
                        NO_PROXY="127.0.0.1,localhost", PATH="{0}:/usr/bin:/bin".format(FAKEBIN),
                        FAKEBIN_LOG=str(self.tools_log), FAKE_ZTADM_WAIT=str(self.hold),
                        FAKE_RPM_STDOUT_FILE=str(self.listing), **database_env)
        for name in list(self.env):
            if name.endswith("_proxy") or name.endswith("_PROXY") or name == "DJANGO_SETTINGS_MODULE" or (
                    name.startswith("FAKE_") and name not in ("FAKE_ZTADM_WAIT", "FAKE_RPM_STDOUT_FILE")):
                del self.env[name]
        self.processes = []
        self.served = []
        self.manage("migrate", "--noinput")
        self.connector_folder = self.folder / "connectors" / "abc_1.0.0"
        self.connector_folder.mkdir(parents=True)
        (self.connector_folder / "info.json").write_text(json.dumps(INFO_JSON))

    def manage(self, *args, check=True):
        done = subprocess.run([sys.executable, MANAGE, *args], env=self.env, cwd=REPO, capture_output=True,
                              text=True, timeout=300, stdin=subprocess.DEVNULL)
        if check:
            assert done.returncode == 0, done.stderr
        return done

    def python(self, code):
        """What `code` prints, run in a process of this node."""
        return self.manage("shell", "-c", code).stdout

    def start(self, *args, label):
        """A process of this node (`manage.py args`), its output in a file."""
        log = self.folder / "{0}.log".format(label)
        process = subprocess.Popen([sys.executable, MANAGE, *args], env=self.env, cwd=REPO, stdin=subprocess.DEVNULL,
                                   stdout=open(log, "wb"), stderr=subprocess.STDOUT, start_new_session=True)
        process.log = log
        self.processes.append(process)
        return process

    def runserver(self, port, *options, label):
        server = self.start("runserver", *options, "127.0.0.1:{0}".format(port), label=label)
        url = "http://127.0.0.1:{0}/integration/connectors/".format(port)

        def answers():
            assert server.poll() is None, server.log.read_text()
            try:
                return requests.get(url, timeout=5).status_code == 200
            except requests.ConnectionError:
                return False
        eventually(answers, "the service answers on port {0}".format(port))
        return server

    def serve(self, label, **settings):
        """The service as scripts/serve.sh starts it, once it answers."""
        self.served.append(Served(self.env, self.folder, label, **settings))
        return self.served[-1]

    @staticmethod
    def kill(process, group=True):
        """SIGKILL to `process` (with the autoreloader's child: its process
        group; the package tools it started are left running)."""
        if group:
            os.killpg(process.pid, signal.SIGKILL)
        else:
            os.kill(process.pid, signal.SIGKILL)
        process.wait()

    def row(self):
        """(status, install_result) of the connector row abc, or None."""
        return json.loads(self.python(
            "import json; from connectors.models import Connector as C; r = C.objects.filter(name='abc').first(); "
            "print(json.dumps(r and [r.status, r.install_result]))"))

    def acknowledgements(self):
        return json.loads(self.python(
            "import json; from outbox.models import BusMessage as M; "
            "print(json.dumps([[m.action, m.payload.get('status')] for m in M.objects.order_by('id')]))"))

    def tool_runs(self):
        if not self.tools_log.exists():
            return []
        runs = [json.loads(line) for line in self.tools_log.read_text().splitlines()]
        return [run["argv"][1] for run in runs if run["prog"] == "ztadm"]

    def tool_pids(self):
        runs = [json.loads(line) for line in self.tools_log.read_text().splitlines()]
        return [run["pid"] for run in runs if run["prog"] == "ztadm"]

    def recorded_runs(self):
        """What the package work left in its folder, but the rows' turn files."""
        return sorted(p.name for p in (self.var / "package-work").iterdir() if not p.name.endswith(".lock"))

    def keep_packages(self, *installed):
        """From now on the stand-in tools keep this node's packages exactly
        (`installed` at first, as "name version release architecture"), and
        the connector's folder comes and goes with its package."""
        self.packages_file = self.folder / "packages"
        self.packages_file.write_text("".join(line + "\n" for line in installed))
        self.env.update(FAKE_PACKAGES=str(self.packages_file), FAKE_PACKAGE_FOLDER=str(self.connector_folder),
                        FAKE_PACKAGE_INFO=json.dumps(INFO_JSON))
        del self.env["FAKE_RPM_STDOUT_FILE"]
        if not any(line.split()[0] == PACKAGE for line in installed):
            shutil.rmtree(self.connector_folder)

    def packages(self):
        return [line.split()[0] for line in self.packages_file.read_text().splitlines()]

    def tool_fails(self):
        self.env.update(FAKE_ZTADM_EXIT="1", FAKE_ZTADM_STDERR="no such package\n")

    def stopped_at(self, process):
        """Wait until `process` holds still at the moment it was arranged to stop at."""
        eventually(lambda: "stopped" in log_of(process) or process.poll() is not None, "the work reaches its moment")
        assert process.poll() is None, log_of(process)

    def release(self, installed):
        """Let the administration tool end, the package then installed or not."""
        self.listing.write_text("Name        : {0}\nVersion     : 1.0.0\n".format(PACKAGE) if installed else "")
        self.hold.write_text("")

    def stop(self):
        self.release(False)  # a tool still held ends too
        for served in self.served:
            served.kill()
        for process in self.processes:
            if process.poll() is None:
                self.kill(process)


@pytest.fixture
def node(tmp_path):
    with ChildDatabases() as databases:
        made = Node(tmp_path, databases.env("node"))
        yield made
        made.stop()


def log_of(process):
    return process.log.read_text()


# --- the service recovers once as it starts ----------------------------------------

LEFT_INSTALLING = "from connectors.models import Connector; from postman.models import Agent; " \
                  "Connector.objects.create(name={0!r}, version='1.0.0', agent=Agent.objects.local(), " \
                  "status='In-Progress')"
FAILED_AT_START = ["failed", {"status": "failed", "message": (
    "Connector package install failed: the service stopped during the install")}]


def state_of(node, name):
    return json.loads(node.python(
        "import json; from connectors.models import Connector as C; r = C.objects.filter(name={0!r}).first(); "
        "print(json.dumps(r and [r.status, r.install_result]))".format(name)))


def assert_recover_refused(node):
    refused = node.manage("recover", check=False)
    assert (refused.returncode, refused.stderr.splitlines()) == (1, [
        "CommandError: A service of this node is running (it holds {0}); it recovered when it started".format(
            node.var / "service.lock")])


def recoveries(served):
    return served.text().count("was left 'In-Progress'")


def test_under_runserver_only_the_process_that_serves_recovers_and_a_live_service_is_left_alone(node):
    port = free_port()
    # Run as for development, with the autoreloader: its child process serves.
    first = node.runserver(port, label="first")
    node.python(LEFT_INSTALLING.format("abc"))  # an install the live service runs

    second = node.manage("runserver", "--noreload", "127.0.0.1:{0}".format(port), check=False)
    assert second.returncode == 1 and "That port is already in use." in second.stderr
    assert node.row() == ["In-Progress", {}]

    beside = node.runserver(free_port(), "--noreload", label="beside")
    assert node.row() == ["In-Progress", {}]
    assert "Another service of this node runs" in log_of(beside)
    node.kill(beside)

    assert_recover_refused(node)
    assert node.row() == ["In-Progress", {}]

    # Once it is gone, the next service recovers.
    node.kill(first)
    node.runserver(port, "--noreload", label="next")
    assert node.row() == FAILED_AT_START


def test_the_server_recovers_once_as_it_starts_and_never_in_a_worker_started_again(node):
    node.python(LEFT_INSTALLING.format("abc"))  # what a stopped service left
    served = node.serve("first")
    assert node.row() == FAILED_AT_START  # before its first answer
    node.python(LEFT_INSTALLING.format("live"))  # an install the live service runs

    # A worker killed dead is started again, and recovers nothing.
    first_workers = served.workers()
    os.kill(first_workers[0], signal.SIGKILL)
    eventually(lambda: len(served.booted()) == len(first_workers) + 1, "the master starts another worker")
    assert served.answers()
    assert state_of(node, "live") == ["In-Progress", {}]
    assert recoveries(served) == 1

    # Every process of the service holds the lock: no recovery beside it, from
    # a second server or by hand.
    beside = node.serve("beside")
    assert "Another service of this node runs" in beside.text() and recoveries(beside) == 0
    assert beside.interrupt() == 0
    assert_recover_refused(node)
    assert state_of(node, "live") == ["In-Progress", {}]

    # Ctrl-C stops the master and every worker; then nothing holds the lock.
    workers = served.workers()
    assert served.interrupt() == 0
    assert not [pid for pid in workers if alive(pid)]
    node.manage("recover")
    assert state_of(node, "live") == FAILED_AT_START


def test_workers_whose_master_was_killed_hold_the_lock_until_they_end(node):
    served = node.serve("first")
    workers = served.workers()
    for pid in workers:
        os.kill(pid, signal.SIGSTOP)
    os.kill(served.pid, signal.SIGKILL)
    served.process.wait()
    assert_recover_refused(node)
    for pid in workers:
        os.kill(pid, signal.SIGCONT)
    eventually(lambda: not [pid for pid in workers if alive(pid)], "the workers end without their master")
    node.manage("recover")


def test_a_second_server_on_the_port_of_a_live_one_changes_nothing(node):
    first = node.serve("first")
    node.python(LEFT_INSTALLING.format("abc"))
    second = Served(node.env, node.folder, "second", port=first.port, wait=False)
    assert second.process.wait(timeout=DEADLINE) != 0
    assert "Connection in use" in second.text()
    assert node.row() == ["In-Progress", {}]
    assert first.answers()


# --- a package tool that outlives the service ----------------------------------------

WORK = {
    "install": "import connectors.helper as h; print(h.SelfOperations().connector_install({0!r}).data)".format(
        INSTALL),
    "remove": "import connectors.helper as h; print(h.SelfOperations().connector_delete({0!r}).data)".format(
        INSTALL),
}
KEEP_RUNNING = "; import threading; threading.Event().wait()"
COMPLETED_ROW = "from connectors.models import Connector; from postman.models import Agent; " \
                "Connector.objects.create(name='abc', version='1.0.0', agent=Agent.objects.local(), status='Completed')"


def killed_during(node, command):
    """A service process killed while the package tool of its `command` runs."""
    if command == "remove":
        node.python(COMPLETED_ROW)
    service = node.start("shell", "-c", WORK[command] + KEEP_RUNNING, label="killed")
    eventually(lambda: node.tool_runs() == [command], "the tool runs")
    node.kill(service, group=False)
    return node.tool_pids()[0]


INSTALLED = "Connector package {0} installed".format(PACKAGE)
STOPPED = "Connector package {0} failed: the service stopped during the {1} and package " + PACKAGE + " is {2}"


@pytest.mark.parametrize("command,installed,ends,expected,acknowledged", [
    ("install", True, "after-restart", ["Completed", {"status": "finished", "message": INSTALLED}],
     ["install_connector_ack", {"status": "finished", "message": INSTALLED}]),
    ("install", False, "after-restart",
     ["failed", {"status": "failed", "message": STOPPED.format("install", "install", "not installed")}],
     ["install_connector_ack", {"status": "failed",
                                "message": STOPPED.format("install", "install", "not installed")}]),
    ("install", True, "before-restart", ["Completed", {"status": "finished", "message": INSTALLED}],
     ["install_connector_ack", {"status": "finished", "message": INSTALLED}]),
    ("remove", False, "after-restart", None,
     ["uninstall_connector_ack", {"status": "finished", "message": "Connector package {0} removed".format(PACKAGE)}]),
    ("remove", True, "after-restart",
     ["failed", {"status": "failed", "message": STOPPED.format("remove", "uninstall", "still installed")}],
     ["uninstall_connector_ack", {"status": "failed",
                                  "message": STOPPED.format("remove", "uninstall", "still installed")}]),
], ids=["install-installed", "install-not-installed", "install-ended-while-down", "remove-removed",
        "remove-still-installed"])
def test_a_restart_takes_the_outcome_of_a_tool_that_outlived_the_service(node, command, installed, ends, expected,
                                                                        acknowledged):
    tool = killed_during(node, command)
    in_progress = node.row()
    assert in_progress[0] == ("In-Progress" if command == "install" else "deletion-in-progress")
    if ends == "before-restart":
        node.release(installed)
        eventually(lambda: not alive(tool), "the tool ends")
    served = node.serve("restarted")
    if ends == "after-restart":
        assert node.row() == in_progress  # still running: not contradicted
        if command == "install":  # a new install of it is told so, and starts no tool
            assert node.python(WORK["install"]).strip() == str({
                "message": "Connector you are trying to install is already in progress state Connector :: abc v1.0.0"})
        node.release(installed)
    eventually(lambda: node.row() != in_progress, "the row is settled")
    assert node.row() == expected
    assert node.acknowledgements()[-1] == acknowledged
    assert node.tool_runs() == [command]
    assert node.recorded_runs() == []
    assert served.answers()


def test_ctrl_c_ends_the_process_that_watches_a_tool_still_running_and_recover_then_settles_it(node):
    killed_during(node, "install")
    served = node.serve("restarted")
    watching = served.beside_workers()
    assert len(watching) == 1 and node.row() == ["In-Progress", {}]
    assert served.interrupt() == 0
    eventually(lambda: not alive(watching[0]), "the watching process ends with the master")
    recovering = node.start("recover", label="recover")
    eventually(lambda: "still runs" in log_of(recovering), "the recovery sees the tool running")
    node.release(True)
    assert recovering.wait(timeout=DEADLINE) == 0, log_of(recovering)
    assert node.row() == ["Completed", {"status": "finished", "message": INSTALLED}]


def test_a_new_install_waits_for_the_removal_a_killed_service_left_running(node):
    killed_during(node, "remove")
    node.serve("restarted")
    assert node.row()[0] == "deletion-in-progress"

    installing = node.start("shell", "-c", WORK["install"], label="installing")
    eventually(lambda: "waits for the package remove" in log_of(installing) or len(node.tool_runs()) > 1,
               "the new install waits or runs")
    assert node.tool_runs() == ["remove"], "the new install must wait for the removal still running"
    assert node.row()[0] == "In-Progress"

    node.release(False)
    assert installing.wait(timeout=DEADLINE) == 0, log_of(installing)
    assert node.tool_runs() == ["remove", "install"]
    assert node.row() == ["Completed", {"status": "finished", "message": INSTALLED}]
    assert node.recorded_runs() == []


def test_recover_waits_for_a_tool_still_running_then_settles_its_row(node):
    killed_during(node, "install")
    recovering = node.start("recover", label="recover")
    eventually(lambda: "still runs" in log_of(recovering), "the recovery sees the tool running")
    assert recovering.poll() is None and node.row() == ["In-Progress", {}]
    node.release(True)
    assert recovering.wait(timeout=DEADLINE) == 0, log_of(recovering)
    assert node.row() == ["Completed", {"status": "finished", "message": INSTALLED}]
    assert node.recorded_runs() == []


# --- connector code does not stop the service; Ctrl-C does ---------------------------

STOPPING_CODE = '''
import os
import sys
import time

from connectors.core.connector import BaseConnector

HERE = os.path.dirname(os.path.abspath(__file__))


class Abc(BaseConnector):
    def execute(self, config, operation, params):
        if operation == "interrupt":
            raise KeyboardInterrupt
        if operation == "exit":
            sys.exit(3)
        open(os.path.join(HERE, "running"), "w").close()
        while True:
            time.sleep(0.05)
'''
CONFIGURED_ROW = ("from connectors.models import Configuration, Connector; from postman.models import Agent; "
                  "row = Connector.objects.create(name='abc', version='1.0.0', agent=Agent.objects.local()); "
                  "Configuration.objects.create(config_id='c-1', name='prod', default=True, connector=row, "
                  "agent=row.agent)")


def test_connector_code_fails_its_operation_and_a_ctrl_c_still_stops_the_service(node):
    folder = node.folder / "connectors" / "abc_1.0.0"
    (folder / "connector.py").write_text(STOPPING_CODE)
    (folder / "info.json").write_text(json.dumps({"name": "abc", "version": "1.0.0", "operations": [
        {"operation": name, "parameters": []} for name in ("interrupt", "exit", "wait")]}))
    node.python(CONFIGURED_ROW)
    port = free_port()
    server = node.runserver(port, "--noreload", label="serving")
    url = "http://127.0.0.1:{0}/integration/".format(port)

    def execute(operation):
        return requests.post(url + "execute/", json={"connector": "abc", "version": "1.0.0", "operation": operation},
                             timeout=DEADLINE)

    for operation, error in (("interrupt", "KeyboardInterrupt"), ("exit", "SystemExit: 3")):
        answer = execute(operation)
        assert (answer.status_code, answer.headers["Content-Type"], answer.json()) == (
            400, "application/json",
            {"message": "Operation {0} failed: Connector abc v1.0.0 raised {1}".format(operation, error)})
    assert requests.get(url + "connectors/", timeout=DEADLINE).status_code == 200

    # The operation runs in a thread of the service, the Ctrl-C reaches its main thread.
    waiting = threading.Thread(target=lambda: pytest.raises(requests.ConnectionError, execute, "wait"), daemon=True)
    waiting.start()
    eventually(lambda: (folder / "running").exists(), "the operation runs")
    os.kill(server.pid, signal.SIGINT)
    assert server.wait(timeout=DEADLINE) == 0, log_of(server)
    waiting.join(timeout=DEADLINE)


# --- a package run stopped dead at any moment, on a node whose packages are kept exactly -------

HERE = pathlib.Path(__file__).resolve().parent
PACKAGE_FILE = PACKAGE + "-1.0.0-1.x86_64.rpm"  # the install is given the package's file name
PACKAGE_LINE = PACKAGE + " 1.0.0 1 x86_64"
NEIGHBOUR = PACKAGE + "_dev"  # a package whose name begins with the connector package's
NEIGHBOUR_LINE = NEIGHBOUR + " 1.0.0 1 noarch"
EXACT_WORK = {
    "install": "import connectors.helper as h; print(h.SelfOperations().connector_install({0!r}).data)".format(
        dict(INSTALL, rpm_full_name=PACKAGE_FILE)),
    "remove": WORK["remove"],
}
MOMENTS = ["intent", "saved", "unnamed", "temporary", "recorded", "started", "ended", "finished"]
IN_PROGRESS = {"install": "In-Progress", "remove": "deletion-in-progress"}


def on_a_node_of_exact_packages(node, command, *others):
    """Connector abc before its install (only the packages `others`
    installed) or before its removal (row, package and folder in place)."""
    if command == "install":
        node.keep_packages(*others)
    else:
        node.keep_packages(*others, PACKAGE_LINE)
        node.python(COMPLETED_ROW)


def stopping(node, work, moment, command, label):
    """A service process that runs `work` and holds still once a run of the
    package `command` reaches `moment` (package_stops.py)."""
    code = "import sys; sys.path.insert(0, {0!r}); import package_stops; package_stops.arrange({1!r}, {2!r}); ".format(
        str(HERE), moment, command)
    return node.start("shell", "-c", code + work + KEEP_RUNNING, label=label)


def stop_work(node, command, moment):
    """A service process that runs the package `command` of connector abc,
    killed once its work reaches `moment`."""
    service = stopping(node, EXACT_WORK[command], moment, command, label="stopped")
    node.stopped_at(service)
    node.kill(service, group=False)


def failed(command, reason=""):
    work = "install" if command == "install" else "uninstall"
    message = "Connector package {0} failed: the service stopped during the {1}{2}".format(command, work, reason)
    return ["failed", {"status": "failed", "message": message}]


INSTALLED_FILE = ["Completed", {"status": "finished", "message": "Connector package {0} installed".format(PACKAGE_FILE)}]
NOT_INSTALLED = " and package {0} is not installed".format(PACKAGE_FILE)
STILL_INSTALLED = " and package {0} is still installed".format(PACKAGE)
REMOVED = {"status": "finished", "message": "Connector package {0} removed".format(PACKAGE)}
# command, moment, whether the tool succeeds -> the row after the restart, the packages installed
# (killed at "intent", the row is as it was before the work: none, or the installed connector's).
SETTLED = {
    ("install", "intent", True): (None, [NEIGHBOUR]),
    ("install", "saved", True): (failed("install"), [NEIGHBOUR]),
    ("install", "unnamed", True): (failed("install"), [NEIGHBOUR]),
    ("install", "temporary", True): (failed("install"), [NEIGHBOUR]),
    ("install", "recorded", True): (failed("install", NOT_INSTALLED), [NEIGHBOUR]),
    ("install", "started", True): (INSTALLED_FILE, [NEIGHBOUR, PACKAGE]),
    ("install", "started", False): (failed("install", NOT_INSTALLED), [NEIGHBOUR]),
    ("install", "ended", True): (INSTALLED_FILE, [NEIGHBOUR, PACKAGE]),
    ("install", "finished", True): (INSTALLED_FILE, [NEIGHBOUR, PACKAGE]),
    ("remove", "intent", True): (["Completed", {}], [NEIGHBOUR, PACKAGE]),
    ("remove", "saved", True): (failed("remove"), [NEIGHBOUR, PACKAGE]),
    ("remove", "unnamed", True): (failed("remove"), [NEIGHBOUR, PACKAGE]),
    ("remove", "temporary", True): (failed("remove"), [NEIGHBOUR, PACKAGE]),
    ("remove", "recorded", True): (failed("remove", STILL_INSTALLED), [NEIGHBOUR, PACKAGE]),
    ("remove", "started", True): (None, [NEIGHBOUR]),
    ("remove", "started", False): (failed("remove", STILL_INSTALLED), [NEIGHBOUR, PACKAGE]),
    ("remove", "ended", True): (None, [NEIGHBOUR]),
    ("remove", "finished", True): (None, [NEIGHBOUR]),
}


@pytest.mark.parametrize("command,moment,succeeds", list(SETTLED), ids=[
    "{0}-{1}{2}".format(command, moment, "" if succeeds else "-tool-fails") for command, moment, succeeds in SETTLED])
def test_a_package_run_killed_at_any_moment_is_settled_from_the_packages(node, command, moment, succeeds):
    on_a_node_of_exact_packages(node, command, NEIGHBOUR_LINE)
    if not succeeds:
        node.tool_fails()
    if moment != "started":
        node.hold.write_text("")  # the tool runs through
    stop_work(node, command, moment)
    if moment not in ("intent", "finished"):
        assert node.row()[0] == IN_PROGRESS[command]
    left = node.row()

    node.runserver(free_port(), "--noreload", label="restarted")
    if moment == "started":
        assert node.row() == left  # the tool still runs: its row is not contradicted
        node.hold.write_text("")
        eventually(lambda: node.row() != left, "the row is settled once the tool ends")
    row, packages = SETTLED[command, moment, succeeds]
    assert node.row() == row
    assert node.packages() == packages
    assert node.connector_folder.exists() is (PACKAGE in packages)
    # Told once, as the worker would have told it (nothing, of a work whose save did not commit).
    ack = "install_connector_ack" if command == "install" else "uninstall_connector_ack"
    assert node.acknowledgements() == ([] if moment == "intent" else [[ack, row[1] if row else REMOVED]])
    eventually(lambda: node.recorded_runs() == [], "nothing of the run is left")


UNINSTALL_INSTRUCTION = (
    "import types; from django.conf import settings; from connectors.utils import dispatch_instruction; "
    "print(dispatch_instruction(types.SimpleNamespace(action='uninstall_connector', verb='GET', "
    "target_agent=settings.SELF_ID, payload={'connector_name': 'abc', 'connector_version': '1.0.0', "
    "'remove_rpm': True})).data)")
DELETED = ["uninstall_connector_ack", {"status": "finished", "message": "connector delete successful"}]
UNINSTALLING = str({"message": "Uninstalling connector abc version 1.0.0"})


INSTALL_STOPPED = ["install_connector_ack", failed("install")[1]]


@pytest.mark.parametrize("command,moment,acknowledged,answer", [
    ("install", "saved", [INSTALL_STOPPED, DELETED], None),
    ("install", "temporary", [INSTALL_STOPPED, DELETED], None),
    ("install", "recorded", [["install_connector_ack", failed("install", NOT_INSTALLED)[1]], DELETED], None),
    ("install", "started", [["install_connector_ack", INSTALLED_FILE[1]], ["uninstall_connector_ack", REMOVED]],
     UNINSTALLING),
    ("install", "ended", [["install_connector_ack", INSTALLED_FILE[1]], ["uninstall_connector_ack", REMOVED]],
     UNINSTALLING),
    ("remove", "intent", [["uninstall_connector_ack", REMOVED]], UNINSTALLING),
    ("remove", "saved", [["uninstall_connector_ack", failed("remove")[1]], ["uninstall_connector_ack", REMOVED]],
     UNINSTALLING),
], ids=["install-saved", "install-temporary", "install-recorded", "install-started", "install-ended",
        "remove-intent", "remove-saved"])
def test_without_a_restart_the_next_change_of_the_row_settles_a_killed_run_first(node, command, moment,
                                                                                 acknowledged, answer):
    """No service starts again (a worker process of a server restarted alone):
    the uninstall instruction takes the row's turn after the tool, settles the
    run (or the intent of one whose tool never ran: the row failed if its
    in-progress status was committed, as it was if not), then acts on what the
    tool left. (Its own package query looks for a leading part of the name: no
    neighbour package here.)"""
    on_a_node_of_exact_packages(node, command)
    if moment != "started":
        node.hold.write_text("")
    stop_work(node, command, moment)

    uninstalling = node.start("shell", "-c", UNINSTALL_INSTRUCTION, label="uninstalling")
    if moment == "started":
        eventually(lambda: "waits for the package install" in log_of(uninstalling), "the uninstall waits its turn")
        assert uninstalling.poll() is None and node.row()[0] == "In-Progress"
        node.hold.write_text("")
    assert uninstalling.wait(timeout=DEADLINE) == 0, log_of(uninstalling)
    assert (answer or "None") in log_of(uninstalling)
    assert node.row() is None
    assert node.packages() == [] and not node.connector_folder.exists()
    assert node.acknowledgements() == acknowledged
    assert node.recorded_runs() == []


# --- a deletion while the install tool of a live service runs ------------------------------------

def delete_by_rest(node):
    """A service of the node, and a DELETE of connector abc sent to it from a
    thread of its own: (the service, what returns the answer once it came)."""
    port = free_port()
    server = node.runserver(port, "--noreload", label="serving")
    answers = []
    thread = threading.Thread(target=lambda: answers.append(requests.delete(
        "http://127.0.0.1:{0}/integration/connectors/abc/1.0.0/".format(port), timeout=DEADLINE)))
    thread.start()

    def answer():
        thread.join(DEADLINE)
        return answers[0]
    return server, answer


@pytest.mark.parametrize("how", ["rest-delete", "uninstall-instruction"])
@pytest.mark.parametrize("succeeds", [True, False], ids=["installed", "install-fails"])
def test_a_deletion_waits_for_the_install_tool_of_a_live_service_then_acts_on_what_it_left(node, how, succeeds):
    on_a_node_of_exact_packages(node, "install")
    if not succeeds:
        node.tool_fails()
    installing = node.start("shell", "-c", EXACT_WORK["install"] + KEEP_RUNNING, label="installing")
    eventually(lambda: node.tool_runs() == ["install"], "the install tool runs")
    if how == "rest-delete":
        waiting, answer = delete_by_rest(node)
    else:
        waiting = node.start("shell", "-c", UNINSTALL_INSTRUCTION, label="uninstalling")
    eventually(lambda: "waits for the package install" in log_of(waiting), "the deletion waits for the tool")
    assert node.row()[0] == "In-Progress"

    node.hold.write_text("")
    if how == "rest-delete":
        assert answer().status_code == 204, answer().text
    else:
        assert waiting.wait(timeout=DEADLINE) == 0, log_of(waiting)
    assert node.row() is None and not node.connector_folder.exists()
    # A deletion that is not asked to remove the package leaves it, as it leaves any
    # installed package; the uninstall instruction removes it.
    assert node.packages() == ([PACKAGE] if succeeds and how == "rest-delete" else [])
    install_ack = node.acknowledgements()[0]
    assert install_ack[0] == "install_connector_ack" and install_ack[1]["status"] == (
        "finished" if succeeds else "failed")
    assert installing.poll() is None
    assert node.recorded_runs() == []


INSTALLING = "Installing connector abc version 1.0.0"


@pytest.mark.parametrize("moment,answer,acknowledged", [
    ("intent", INSTALLING, [INSTALLED_FILE[1]]),
    ("saved", INSTALLING, [failed("install")[1], INSTALLED_FILE[1]]),
    ("recorded", INSTALLING, [failed("install", NOT_INSTALLED)[1], INSTALLED_FILE[1]]),
    ("ended", "Connector you are trying to install is already installed Connector :: abc v1.0.0",
     [INSTALLED_FILE[1], INSTALLED_FILE[1]]),
], ids=["save-not-committed", "worker-never-started", "tool-never-ran", "tool-ended"])
def test_without_a_restart_a_new_install_settles_a_killed_run_before_its_guards(node, moment, answer, acknowledged):
    on_a_node_of_exact_packages(node, "install")
    node.hold.write_text("")
    stop_work(node, "install", moment)
    assert node.python(EXACT_WORK["install"]).strip() == str({"message": answer})
    assert node.row() == INSTALLED_FILE
    assert node.packages() == [PACKAGE]
    assert node.acknowledgements() == [["install_connector_ack", status] for status in acknowledged]
    assert node.recorded_runs() == []


def test_without_a_restart_a_new_install_settles_an_uninstall_killed_before_its_worker_started(node):
    on_a_node_of_exact_packages(node, "remove")
    node.hold.write_text("")
    stop_work(node, "remove", "saved")
    assert node.row()[0] == "deletion-in-progress"
    assert node.python(EXACT_WORK["install"]).strip() == str({"message": INSTALLING})
    assert node.row() == INSTALLED_FILE
    assert node.acknowledgements() == [["uninstall_connector_ack", failed("remove")[1]],
                                       ["install_connector_ack", INSTALLED_FILE[1]]]
    assert node.recorded_runs() == []


def test_a_deletion_that_waited_for_a_removal_of_its_row_answers_it_is_gone(node):
    on_a_node_of_exact_packages(node, "remove")
    removing = node.start("shell", "-c", WORK["remove"] + KEEP_RUNNING, label="removing")
    eventually(lambda: node.tool_runs() == ["remove"], "the removal tool runs")
    server, answer = delete_by_rest(node)
    eventually(lambda: "waits for the package remove" in log_of(server), "the deletion waits for the tool")
    node.hold.write_text("")
    assert (answer().status_code, answer().json()) == (404, {"message": "Connector abc version 1.0.0 not found"})
    assert node.row() is None and node.packages() == [] and not node.connector_folder.exists()
    assert node.acknowledgements() == [["uninstall_connector_ack", REMOVED]]
    assert removing.poll() is None


def test_a_removal_that_waited_behind_an_install_shows_in_progress_and_is_settled_when_killed(node):
    on_a_node_of_exact_packages(node, "install")
    node.start("shell", "-c", EXACT_WORK["install"] + KEEP_RUNNING, label="installing")
    eventually(lambda: node.tool_runs() == ["install"], "the install tool runs")
    # The uninstall comes while the install runs; its removal waits for the install.
    removing = stopping(node, WORK["remove"], "started", "remove", label="removing")
    eventually(lambda: "waits for the package install" in log_of(removing), "the removal waits for the install")
    node.hold.write_text("")
    node.stopped_at(removing)  # its tool has started: the row shows the removal
    assert node.row()[0] == "deletion-in-progress"
    node.kill(removing, group=False)

    node.runserver(free_port(), "--noreload", label="restarted")
    eventually(lambda: node.row() is None, "the removal is settled")
    assert node.packages() == [] and not node.connector_folder.exists()
    assert [ack for ack, status in node.acknowledgements()] == ["install_connector_ack", "uninstall_connector_ack"]
    assert node.acknowledgements()[-1] == ["uninstall_connector_ack", REMOVED]
