"""Runs of the package tool on this node, recorded so that a restart of the
service never contradicts them.

The package worker runs the administration tool (through sudo) as a child
process. A service that is killed or restarted does not end that process: it
is reparented and finishes its install or removal. So each run is recorded in
the var folder (`package-work/<row id>-<process id>.json`: the connector row,
the command, the package, and the tool's process id and start time) from the
moment it starts until the worker has written its outcome on the row. The
tool's output goes to unnamed files there rather than to pipes, so that it can
still write once the service is gone.

Runs for one connector row take turns: a worker holds the row's turn
(`package-work/<row id>.lock`) from before it starts the tool until it has
written the outcome, and first waits for any tool still running from a run
recorded for the row (one a stopped service left).

A run a stopped service left is settled when its tool has ended (at once when
it already had): the row, if it still has the in-progress status of that run,
takes its outcome from the installed-package query (`rpm -qia`, whose listing
names an installed package), as the worker would have written it.
"""
import contextlib
import fcntl
import json
import os
import pathlib
import select
import subprocess
import tempfile
import threading
import time

from django.conf import settings
from django.db import connection, transaction

from connectors.core.connector import ConnectorError, logger
from connectors.core.constants import REMOTE_STATUS
from integrations import varfiles

FOLDER = "package-work"

# The worker's command -> (the row's status while it runs, the key of its
# failed status, what the work is called).
COMMANDS = {
    "install": ("In-Progress", "installation_failed", "install"),
    "remove": (REMOTE_STATUS.get("uninstall_in_progress"), "uninstall_failed", "uninstall"),
}

# How often a process is looked at where the system cannot say when it ends.
POLL_SECONDS = 0.5


def folder():
    return varfiles.ensure_dir(pathlib.Path(settings.VAR_DIR) / FOLDER)


def process_start(pid):
    """The start time of the live process `pid` (field 22 of /proc/<pid>/stat,
    clock ticks after boot), or None when there is none (or only its zombie)."""
    try:
        with open("/proc/{0}/stat".format(pid), "rb") as handle:
            stat = handle.read()
    except OSError:
        return None
    # Field 2, the command name in parentheses, may hold blanks and ")".
    fields = stat[stat.rindex(b")") + 2:].split()
    if fields[0] in (b"Z", b"X"):
        return None
    return int(fields[19])


class Run:
    """One recorded run of the package tool."""

    def __init__(self, row, command, package, pid, start, path=None):
        self.row, self.command, self.package, self.pid, self.start = row, command, package, pid, start
        self.path = path

    @classmethod
    def read(cls, path):
        data = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
        return cls(data["row"], data["command"], data["package"], data["pid"], data["start"], path=path)

    def write(self):
        self.path = folder() / "{0}-{1}.json".format(self.row, self.pid)
        data = {"row": self.row, "command": self.command, "package": self.package, "pid": self.pid,
                "start": self.start}
        fd, temporary = tempfile.mkstemp(dir=str(self.path.parent), prefix=".run-")
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            json.dump(data, handle)
        os.replace(temporary, self.path)

    def remove(self):
        if self.path is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path)

    def running(self):
        return self.start is not None and process_start(self.pid) == self.start

    def wait(self):
        """Return once the tool's process has ended."""
        try:
            handle = os.pidfd_open(self.pid)
        except ProcessLookupError:
            return
        except OSError:  # no process handles here: look again now and then
            handle = None
        try:
            while self.running():
                if handle is None:
                    time.sleep(POLL_SECONDS)
                else:
                    select.select([handle], [], [])
        finally:
            if handle is not None:
                os.close(handle)

    def describe(self):
        return "package {0} of connector row {1} (process {2})".format(self.command, self.row, self.pid)


def recorded_runs(row=None):
    """The runs recorded on this node (for connector row `row` only, when given)."""
    pattern = "{0}-*.json".format(row) if row is not None else "*-*.json"
    runs = []
    for path in sorted(folder().glob(pattern)):
        try:
            runs.append(Run.read(path))
        except (OSError, ValueError, KeyError, TypeError) as exc:
            logger.error("Unreadable record of a package tool run %s: %s", path, exc)
    return runs


class Turn:
    """A worker's turn at the package tool for connector row `row`. Use as a
    context manager; `run(argv, package, command)` runs the tool. The row's
    turn is taken at the first run and left, with the run's record, at the end
    of the block (after the worker has written the outcome)."""

    def __init__(self, row):
        self.row = row
        self._lock = None
        self._run = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._run is not None:
            self._run.remove()
        if self._lock is not None:
            self._lock.close()  # leaves the turn
        return False

    def _take(self):
        self._lock = open(folder() / "{0}.lock".format(self.row), "a+b")
        fcntl.flock(self._lock.fileno(), fcntl.LOCK_EX)
        for earlier in recorded_runs(self.row):
            if earlier.running():
                logger.info("Connector row %s waits for the %s, still running", self.row, earlier.describe())
                earlier.wait()

    def run(self, argv, package, command):
        """Run `argv` once the row's turn is taken; a CompletedProcess with the
        output as bytes."""
        if not isinstance(self.row, int) or isinstance(self.row, bool):
            raise ConnectorError("Invalid connector row id {0!r}".format(self.row))
        self._take()
        with tempfile.TemporaryFile(dir=str(folder())) as out, tempfile.TemporaryFile(dir=str(folder())) as err:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            run = Run(self.row, command, package, process.pid, process_start(process.pid))
            try:
                run.write()
                self._run = run
            except OSError as exc:
                logger.error("Could not record the %s: %s", run.describe(), exc)
            returncode = process.wait()
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(argv, returncode, out.read(), err.read())


def package_installed(package):
    """Whether the installed-package query lists `package` (its text occurs in
    the listing); ConnectorError when the query fails."""
    done = subprocess.run(["rpm", "-qia"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        raise ConnectorError(done.stderr.decode("utf-8", "replace").strip()
                             or "exit status {0}".format(done.returncode))
    return package in done.stdout.decode("utf-8", "replace")


def settle(run):
    """Give the row of `run`, whose tool has ended, the outcome the installed
    packages show, when the row still has the run's in-progress status; the
    record goes. Returns the row's id when it was changed, else None."""
    from connectors.models import Connector

    from connectors.utils.recovery import acknowledge

    in_progress, failed_key, work = COMMANDS[run.command]
    try:
        installed = package_installed(run.package)
        query_error = None
    except Exception as exc:
        installed, query_error = None, exc
    with transaction.atomic():
        row = Connector.objects.select_for_update().filter(id=run.row, status=in_progress).first()
        if row is None:  # taken up since, or gone
            run.remove()
            return None
        done = installed is (run.command == "install")
        if done and run.command == "install":
            message = "Connector package {0} installed".format(run.package)
            Connector.objects.filter(id=row.id).update(
                status="Completed", install_result={"status": REMOTE_STATUS.get("finished"), "message": message})
        elif not done:
            failed = REMOTE_STATUS.get(failed_key)
            if query_error is not None:
                reason = "the installed-package query failed: {0}".format(query_error)
            else:
                reason = "package {0} is {1}installed".format(run.package, "not " if run.command == "install"
                                                              else "still ")
            message = "Connector package {0} failed: the service stopped during the {1} and {2}".format(
                run.command, work, reason)
            Connector.objects.filter(id=row.id).update(status=failed,
                                                       install_result={"status": failed, "message": message})
        else:
            message = "Connector package {0} removed".format(run.package)
        (logger.info if done else logger.error)(
            "Connector %s v%s, left %r while its package tool ran: %s", row.name, row.version, in_progress, message)
        if row.agent_id is not None:
            acknowledge(row, run.command, message, "Success" if done else "failed")
        if done and run.command == "remove":
            Connector.objects.filter(id=row.id).delete()
    run.remove()
    return row.id


_watchers = []


def watch(run):
    """Settle `run` in a thread of its own once its tool has ended."""
    def watcher():
        try:
            run.wait()
            settle(run)
        except Exception as exc:
            logger.exception("Failed settling the %s: %s", run.describe(), exc)
        finally:
            connection.close()

    thread = threading.Thread(target=watcher, name="package-run-{0}".format(run.pid), daemon=True)
    thread.start()
    _watchers.append(thread)
    return thread


def wait_for_watchers():
    """Return once every run being watched in this process is settled."""
    while _watchers:
        _watchers.pop().join()


def clear_free_turns():
    """Remove the turn files of rows without a recorded run (only while no
    worker of this node can run: the start-up recovery)."""
    recorded = {str(run.row) for run in recorded_runs()}
    for path in folder().glob("*.lock"):
        if path.stem not in recorded:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)
