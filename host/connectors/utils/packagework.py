"""Runs of the package tool on this node, recorded so that no stop of the
service, at any moment, leaves a row that contradicts the node's packages.

The package worker runs the administration tool (through sudo) as a child
process. A service that is killed or restarted does not end that process: it
is reparented and finishes its install or removal. So each run is recorded in
the var folder before the tool starts, until the worker has written its
outcome on the row: `package-work/<row id>-<token>.run`. Its first line holds
the run (the connector row, the command, the package, the worker's process);
the rest is the tool's standard output. The file appears whole and locked: it
is written while it has no name (or under a temporary name the next turn of
the row removes, where the file system cannot do that), locked (flock) by the
worker, then linked into place. The tool gets that same open file as its
standard output, so the lock is held for as long as the worker or the tool
lives, and is free only once both have gone: then the run is settled.

Runs for one connector row take turns: a worker holds the row's turn
(`package-work/<row id>.lock`) from before it records its run until it has
written the outcome, and a deletion of the row holds it while it decides and
deletes. Whoever takes the turn first waits for the runs recorded for the row
whose tools still run (those a stopped service left), then settles them: the
row, if it still has the in-progress status of that run, takes its outcome
from the installed packages (`rpm -qia`, read for the package's exact name),
as the worker would have written it. A new install settles what has ended
without waiting (`settle_package_runs`).
"""
import contextlib
import fcntl
import json
import os
import pathlib
import secrets
import subprocess
import tempfile
import threading
import weakref

from django.conf import settings
from django.db import connection, transaction

from connectors.core.connector import ConnectorError, logger
from connectors.core.constants import REMOTE_STATUS
from integrations import varfiles

FOLDER = "package-work"
SUFFIX = ".run"
# Where the file system cannot make a file without a name, a run's record is
# written under this prefix first (".run-<row id>-...").
TEMPORARY_PREFIX = ".run-"
TEMPORARY_SUFFIX = ".tmp"
# A record's first line is far shorter.
HEADER_LIMIT = 65536

# The worker's command -> (the row's status while it runs, the key of its
# failed status, what the work is called).
COMMANDS = {
    "install": ("In-Progress", "installation_failed", "install"),
    "remove": (REMOTE_STATUS.get("uninstall_in_progress"), "uninstall_failed", "uninstall"),
}


def folder():
    return varfiles.ensure_dir(pathlib.Path(settings.VAR_DIR) / FOLDER)


# The open files through which this process holds a turn or a run's record.
# A process forked from it (a server's worker forked after the start-up
# recovery began watching) would hold their locks too, for as long as it
# lives: in the child they are pointed at /dev/null instead.
_holding = weakref.WeakSet()


def _hold(handle):
    _holding.add(handle)
    return handle


def _let_go_in_child():
    if not _holding:
        return
    null = os.open(os.devnull, os.O_RDWR)
    try:
        for handle in list(_holding):
            with contextlib.suppress(OSError, ValueError):
                os.dup2(null, handle.fileno())
    finally:
        os.close(null)
    _holding.clear()


os.register_at_fork(after_in_child=_let_go_in_child)


def _row_id(row):
    if not isinstance(row, int) or isinstance(row, bool):
        raise ConnectorError("Invalid connector row id {0!r}".format(row))
    return row


def _write_locked(fd, content):
    view = memoryview(content)
    while view:
        view = view[os.write(fd, view):]
    os.fsync(fd)
    fcntl.flock(fd, fcntl.LOCK_EX)


def _locked_whole(path, content, temporary_prefix):
    """A new file `path` holding `content`, open for reading and writing and
    locked exclusively (flock) before it gets its name: nobody sees it partly
    written or unlocked. Written without a name where the file system can
    (then a stop at any moment leaves nothing behind), else under a temporary
    name beside it (`temporary_prefix`...), removed once it is linked."""
    directory = str(path.parent)
    try:
        fd = os.open(directory, os.O_TMPFILE | os.O_RDWR, 0o600)
    except (AttributeError, OSError):
        fd = None
    if fd is not None:
        try:
            _write_locked(fd, content)
            os.link("/proc/self/fd/{0}".format(fd), str(path))
            return os.fdopen(fd, "r+b")
        except OSError:  # no /proc to link it from: by a temporary name
            os.close(fd)
        except BaseException:
            os.close(fd)
            raise
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=temporary_prefix, suffix=TEMPORARY_SUFFIX)
    try:
        try:
            _write_locked(fd, content)
            os.link(temporary, str(path))
        except BaseException:
            os.close(fd)
            raise
    finally:
        os.unlink(temporary)
    return os.fdopen(fd, "r+b")


class Run:
    """One recorded run of the package tool."""

    def __init__(self, row, command, package, worker, path):
        self.row, self.command, self.package, self.worker, self.path = row, command, package, worker, path

    @classmethod
    def read(cls, path):
        with open(path, "rb") as handle:
            header = handle.readline(HEADER_LIMIT)
        if not header.endswith(b"\n"):
            raise ValueError("no whole first line")
        data = json.loads(header.decode("utf-8"))
        return cls(_row_id(data["row"]), data["command"], data["package"], data.get("worker"), path)

    @classmethod
    def create(cls, row, command, package):
        """Record a run that is about to start; (the run, its record open and
        locked: the tool's standard output, the header's length)."""
        path = folder() / "{0}-{1}{2}".format(row, secrets.token_hex(8), SUFFIX)
        header = (json.dumps({"row": row, "command": command, "package": package, "worker": os.getpid()})
                  + "\n").encode("utf-8")
        record = _locked_whole(path, header, "{0}{1}-".format(TEMPORARY_PREFIX, row))
        return cls(row, command, package, os.getpid(), path), record, len(header)

    def remove(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)

    def _lock(self, blocking):
        """Take the record's lock shared and let it go at once; whether it was
        free (None when the record is gone)."""
        try:
            handle = open(self.path, "rb")
        except FileNotFoundError:
            return None
        with handle:
            try:
                fcntl.flock(handle.fileno(), fcntl.LOCK_SH | (0 if blocking else fcntl.LOCK_NB))
            except BlockingIOError:
                return False
        return True

    def running(self):
        """Whether the worker or the tool of this run still lives."""
        return self._lock(blocking=False) is False

    def wait(self):
        """Return once neither the worker nor the tool of this run lives."""
        self._lock(blocking=True)

    def describe(self):
        return "package {0} of connector row {1} (worker process {2})".format(self.command, self.row, self.worker)


def recorded_runs(row=None):
    """The runs recorded on this node (for connector row `row` only, when given)."""
    pattern = "{0}-*{1}".format(row, SUFFIX) if row is not None else "*-*" + SUFFIX
    runs = []
    for path in sorted(folder().glob(pattern)):
        try:
            runs.append(Run.read(path))
        except (OSError, ValueError, KeyError, TypeError, ConnectorError) as exc:
            logger.error("Unreadable record of a package tool run %s: %s", path, exc)
    return runs


def _remove_temporaries(row=None):
    """Remove records left half made under a temporary name (by a stop before
    they were linked into place), of row `row` or of every row."""
    prefix = "{0}{1}-".format(TEMPORARY_PREFIX, row) if row is not None else TEMPORARY_PREFIX
    for path in folder().glob(prefix + "*" + TEMPORARY_SUFFIX):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)


class PackageTurn:
    """The turn at the package tool of connector row `row` (its id), taken by
    `take()` and left by `leave()` (or used as a context manager). While it is
    held no other run of the row starts and no deletion of the row decides;
    `run(argv, package, command)` runs the tool once in it."""

    def __init__(self, row):
        self.row = row
        self._lock = None
        self._run = None
        self._record = None

    def __enter__(self):
        self.take()
        return self

    def __exit__(self, *exc):
        self.leave()
        return False

    def take(self, wait=True):
        """Take the row's turn, then settle the runs recorded for the row that
        a stopped service left, waiting for those whose tool still runs; True.
        With `wait` false nothing is waited for: runs whose tool still runs
        stay as they are, and False is returned when another holds the turn."""
        lock = _hold(open(folder() / "{0}.lock".format(_row_id(self.row)), "a+b"))
        try:
            try:
                fcntl.flock(lock.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                if not wait:
                    lock.close()
                    return False
                self._waiting()
                fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
            self._lock = lock
            _remove_temporaries(self.row)
            for earlier in recorded_runs(self.row):
                if earlier.running():
                    if not wait:
                        continue
                    logger.info("Connector row %s waits for the %s, still running", self.row, earlier.describe())
                    earlier.wait()
                try:
                    settle(earlier)
                except Exception as exc:  # its record stays for the next turn
                    logger.exception("Failed settling the %s: %s", earlier.describe(), exc)
            return True
        except BaseException:
            self.leave()
            lock.close()
            raise

    def _waiting(self):
        running = [run for run in recorded_runs(self.row) if run.running()]
        for run in running:
            logger.info("Connector row %s waits for the %s, still running", self.row, run.describe())
        if not running:
            logger.info("Connector row %s waits for its turn at the package tool", self.row)

    def leave(self):
        """Leave the turn; the record of the run made in it goes first."""
        if self._run is not None:
            self._run.remove()
            self._run = None
        if self._record is not None:
            self._record.close()
            self._record = None
        if self._lock is not None:
            self._lock.close()  # leaves the turn
            self._lock = None

    @staticmethod
    def read_again(row):
        """Read the model row `row` again from the database; False when it is
        stored no more."""
        try:
            row.refresh_from_db()
        except type(row).DoesNotExist:
            return False
        return True

    def run(self, argv, package, command):
        """Run `argv` in the turn taken, recorded before it starts; a
        CompletedProcess with the output as bytes."""
        if self._lock is None:
            raise ConnectorError("The package tool of connector row {0} runs only in its turn".format(self.row))
        self._run, record, header = Run.create(self.row, command, package)
        self._record = _hold(record)
        with tempfile.TemporaryFile(dir=str(folder())) as err:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._record, stderr=err)
            returncode = process.wait()
            self._record.seek(header)
            out = self._record.read()
            err.seek(0)
            return subprocess.CompletedProcess(argv, returncode, out, err.read())


def settle_package_runs(row):
    """Settle, without waiting, what stopped runs left of connector row `row`
    (a model row) whose tools have ended; the row as stored then (None when
    the settling removed it). A row whose turn another holds (a worker or a
    deletion at work) is returned as it is."""
    if not recorded_runs(row.pk):
        return row
    turn = PackageTurn(row.pk)
    if not turn.take(wait=False):
        return row
    turn.leave()
    return type(row).objects.filter(pk=row.pk).first()


# --- the installed packages -------------------------------------------------------

def installed_packages(listing):
    """The packages of an `rpm -qia` listing: for each, a dict of its `Name`,
    `Version`, `Release` and `Architecture` fields (those it has)."""
    packages = []
    for line in listing.splitlines():
        key, colon, value = line.partition(":")
        if not colon or key[:1].isspace():
            continue
        key, value = key.rstrip(), value.strip()
        if key == "Name":
            packages.append({"Name": value})
        elif packages and key in ("Version", "Release", "Architecture") and key not in packages[-1]:
            packages[-1][key] = value
    return packages


def package_labels(package):
    """The names that denote the installed `package` (a dict as above): its
    name, name-version, name-version-release, with .architecture, and the file
    name name-version-release.architecture.rpm."""
    label = package["Name"]
    labels = {label}
    for field, joiner in (("Version", "-"), ("Release", "-"), ("Architecture", ".")):
        value = package.get(field)
        if not value:
            break
        label = label + joiner + value
        labels.add(label)
        if field == "Architecture":
            labels.add(label + ".rpm")
    return labels


def package_installed(package):
    """Whether the package named exactly `package` (its name, or its name with
    version, release and architecture, or its file name) is installed;
    ConnectorError when the query fails."""
    done = subprocess.run(["rpm", "-qia"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        raise ConnectorError(done.stderr.decode("utf-8", "replace").strip()
                             or "exit status {0}".format(done.returncode))
    listing = done.stdout.decode("utf-8", "replace")
    return any(package in package_labels(found) for found in installed_packages(listing))


# --- outcomes ---------------------------------------------------------------------

def acknowledge(row, command, message, outcome="failed"):
    """Report the outcome of the stopped package work on `row` as the worker
    would have; a failure to report is logged."""
    try:
        from connectors.helper import brodacast_connector_operation_message

        with transaction.atomic():
            brodacast_connector_operation_message(row.id, command, outcome, message=message)
    except Exception as exc:
        logger.exception("Failed reporting the stopped package %s of connector %s v%s: %s",
                         command, row.name, row.version, exc)


def settle(run):
    """Give the row of `run`, whose worker and tool have ended, the outcome the
    installed packages show, when the row still has the run's in-progress
    status; the record goes. Returns the row's id when it was changed, else
    None."""
    from connectors.models import Connector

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


# --- the start-up recovery --------------------------------------------------------

_watchers = {}  # row id -> the thread that waits for its runs


def watch(row):
    """Take connector row `row`'s turn in a thread of its own: its runs are
    settled once their tools have ended."""
    def watcher():
        try:
            with PackageTurn(row):
                pass
        except Exception as exc:
            logger.exception("Failed settling the package runs of connector row %s: %s", row, exc)
        finally:
            connection.close()

    if row not in _watchers:
        thread = threading.Thread(target=watcher, name="package-runs-{0}".format(row), daemon=True)
        thread.start()
        _watchers[row] = thread
    return _watchers[row]


def wait_for_watchers():
    """Return once every run being watched in this process is settled."""
    while _watchers:
        _watchers.pop(next(iter(_watchers))).join()


def clear_free_turns():
    """Remove the turn files of rows without a recorded run or a watcher, and
    records left half made (only while no worker of this node can run: the
    start-up recovery)."""
    recorded = {str(run.row) for run in recorded_runs()} | {str(row) for row in _watchers}
    for path in folder().glob("*.lock"):
        if path.stem not in recorded:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)
    _remove_temporaries()
