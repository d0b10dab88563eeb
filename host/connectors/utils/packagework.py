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

Before that, the save that gives a row of this node an in-progress status
records the intent (`package-work/<row id>-<token>.intent`, made the same way
and locked by the saving process) in the same transaction, before it commits;
the worker thread that the save starts takes its own process's intent over,
keeps it until its run is recorded or its outcome written, then removes it.
An intent whose lock is free was left by a stopped process whose tool never
started: the row's next turn (and the start-up recovery), once no run of the
row is recorded, gives the row the failed status of its operation if it still
has the intent's in-progress status (the save committed), and otherwise only
removes the intent (the save did not commit).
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
INTENT_SUFFIX = ".intent"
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
    global _intended_lock
    _intended_lock = threading.Lock()
    _intended.clear()


os.register_at_fork(after_in_child=_let_go_in_child)


def _row_id(row):
    if not isinstance(row, int) or isinstance(row, bool):
        raise ConnectorError("Invalid connector row id {0!r}".format(row))
    return row


def _write_locked(fd, content):
    fcntl.flock(fd, fcntl.LOCK_EX)  # first: a temporary name is never removed while it is written
    view = memoryview(content)
    while view:
        view = view[os.write(fd, view):]
    os.fsync(fd)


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


class _Record:
    """A file of the package work folder whose first line describes it, locked
    by the processes it belongs to for as long as they live."""

    def __init__(self, path):
        self.path = path

    @staticmethod
    def write(row, suffix, **fields):
        """A new record of connector row `row` made by this process: (its path,
        the file open and locked, the length of its first line)."""
        path = folder() / "{0}-{1}{2}".format(row, secrets.token_hex(8), suffix)
        header = (json.dumps(dict({"row": row}, **fields, worker=os.getpid())) + "\n").encode("utf-8")
        return path, _locked_whole(path, header, "{0}{1}-".format(TEMPORARY_PREFIX, row)), len(header)

    @staticmethod
    def header(path):
        with open(path, "rb") as handle:
            line = handle.readline(HEADER_LIMIT)
        if not line.endswith(b"\n"):
            raise ValueError("no whole first line")
        return json.loads(line.decode("utf-8"))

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
        """Whether a process that holds this record still lives."""
        return self._lock(blocking=False) is False


class Run(_Record):
    """One recorded run of the package tool."""

    def __init__(self, row, command, package, worker, path):
        super().__init__(path)
        self.row, self.command, self.package, self.worker = row, command, package, worker

    @classmethod
    def read(cls, path):
        data = cls.header(path)
        return cls(_row_id(data["row"]), data["command"], data["package"], data.get("worker"), path)

    @classmethod
    def create(cls, row, command, package):
        """Record a run that is about to start; (the run, its record open and
        locked: the tool's standard output, the header's length)."""
        path, record, header = cls.write(row, SUFFIX, command=command, package=package)
        return cls(row, command, package, os.getpid(), path), record, header

    def wait(self):
        """Return once neither the worker nor the tool of this run lives."""
        self._lock(blocking=True)

    def describe(self):
        return "package {0} of connector row {1} (worker process {2})".format(self.command, self.row, self.worker)


class Intent(_Record):
    """The intent of a package `command` ("install" or "remove") on connector
    row `row`, recorded before the save of the row's in-progress status
    commits, for as long as no run of it is recorded and no outcome written.
    The intent made by this process is held open and locked (`handle`)."""

    def __init__(self, row, command, worker, path, handle=None):
        super().__init__(path)
        self.row, self.command, self.worker, self.handle = row, command, worker, handle

    @classmethod
    def read(cls, path):
        data = cls.header(path)
        if data["command"] not in COMMANDS:
            raise ValueError("unknown command {0!r}".format(data["command"]))
        return cls(_row_id(data["row"]), data["command"], data.get("worker"), path)

    @classmethod
    def create(cls, row, command):
        path, handle, _ = cls.write(row, INTENT_SUFFIX, command=command)
        return cls(row, command, os.getpid(), path, _hold(handle))

    def remove(self):
        """Remove the intent; one this process holds is let go."""
        super().remove()
        if self.handle is not None:
            self.handle.close()
            self.handle = None


def _recorded(kind, suffix, row):
    pattern = "{0}-*{1}".format(row, suffix) if row is not None else "*-*" + suffix
    records = []
    for path in sorted(folder().glob(pattern)):
        try:
            records.append(kind.read(path))
        except (OSError, ValueError, KeyError, TypeError, ConnectorError) as exc:
            logger.error("Unreadable record of the package work %s: %s", path, exc)
    return records


def recorded_runs(row=None):
    """The runs recorded on this node (for connector row `row` only, when given)."""
    return _recorded(Run, SUFFIX, row)


def recorded_intents(row=None):
    """The intents recorded on this node (for connector row `row` only, when given)."""
    return _recorded(Intent, INTENT_SUFFIX, row)


def _remove_temporaries(row=None):
    """Remove records left half made under a temporary name (by a stop before
    they were linked into place), of row `row` or of every row."""
    prefix = "{0}{1}-".format(TEMPORARY_PREFIX, row) if row is not None else TEMPORARY_PREFIX
    for path in folder().glob(prefix + "*" + TEMPORARY_SUFFIX):
        if not _Record(path).running():  # (one being written is locked: an intent's, outside the turn)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)


class PackageTurn:
    """The turn at the package tool of connector row `row` (its id), taken by
    `take()` and left by `leave()` (or used as a context manager). While it is
    held no other run of the row starts and no deletion of the row decides;
    `run(argv, package, command)` runs the tool once in it."""

    def __init__(self, row, intent=None):
        self.row = row
        self.intent = intent  # this process's intent of the run made in the turn: removed once it is recorded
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
            settle_intents(self.row)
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
        if self.intent is not None:
            self.intent.remove()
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
    if not recorded_runs(row.pk) and not recorded_intents(row.pk):
        return row
    turn = PackageTurn(row.pk)
    if not turn.take(wait=False):
        return row
    turn.leave()
    return type(row).objects.filter(pk=row.pk).first()


# --- intents ----------------------------------------------------------------------

# This process's intents that no worker thread has taken over yet:
# (row id, command) -> [(the thread that saved the row, the intent)], oldest first.
_intended = {}
_intended_lock = threading.Lock()


def command_in_progress(row):
    """The package command whose in-progress status model row `row` of this
    node has (None for any other status, or a row of a remote agent)."""
    if row.agent_id is not None and row.agent_id != settings.SELF_ID:
        return None
    return next((command for command, (status, _, _) in COMMANDS.items() if row.status == status), None)


def intend(row, command):
    """Record this process's intent of the package `command` on connector row
    `row` (its id), for the worker thread to take over."""
    intent = Intent.create(_row_id(row), command)
    with _intended_lock:
        _intended.setdefault((row, command), []).append((threading.get_ident(), intent))
    return intent


def take_over(row, command):
    """The oldest intent of `command` on connector row `row` that this process
    recorded and no worker has taken over yet, or None."""
    with _intended_lock:
        waiting = _intended.get((row, command))
        if not waiting:
            return None
        intent = waiting.pop(0)[1]
        if not waiting:
            del _intended[row, command]
        return intent


def let_go(row):
    """Remove the intents on connector row `row` recorded by this thread that
    no worker has taken over (the row no longer shows their work)."""
    me = threading.get_ident()
    with _intended_lock:
        mine = []
        for key in [key for key in _intended if key[0] == row]:
            mine += [intent for thread, intent in _intended[key] if thread == me]
            _intended[key] = [entry for entry in _intended[key] if entry[0] != me]
            if not _intended[key]:
                del _intended[key]
    for intent in mine:
        intent.remove()


@contextlib.contextmanager
def recording_intent(row, update_fields=None):
    """Around the save of connector model row `row`: when the save gives a row
    of this node an in-progress status it did not have, this process's intent
    is recorded in the same transaction, before it commits (a new row's id
    first frees what stopped processes left under it); when it gives another
    status, this thread's intents on the row that no worker took over go once
    it commits."""
    from connectors.models import Connector

    if update_fields is not None and "status" not in update_fields:
        yield
        return
    command = command_in_progress(row)
    if command is None:
        yield
        if row.pk is not None and (row.agent_id is None or row.agent_id == settings.SELF_ID):
            transaction.on_commit(lambda: let_go(row.pk))
        return
    with transaction.atomic():
        stored = [] if row.pk is None else list(
            Connector.objects.select_for_update().filter(pk=row.pk).values_list("status", flat=True))
        yield
        if stored == [row.status]:
            return
        if not stored:  # a new row: an intent under its id is of a row that is no more
            for left in recorded_intents(row.pk):
                if not left.running():
                    left.remove()
            _remove_intents_of_rows_gone()
        intend(row.pk, command)


def _remove_intents_of_rows_gone():
    """Remove the intents that stopped processes left for rows never stored
    (a save of a new row that did not commit) or deleted since."""
    from connectors.models import Connector

    left = [intent for intent in recorded_intents() if not intent.running()]
    stored = set(Connector.objects.filter(pk__in={intent.row for intent in left}).values_list("pk", flat=True))
    for intent in left:
        if intent.row not in stored:
            intent.remove()


def stopped_before_the_tool(row, command):
    """Give connector row `row` (its id), if it still has the in-progress
    status of `command`, the failed status of its operation, as the worker
    would have (a stop before its tool ran), and report it; the row changed,
    or None."""
    from connectors.models import Connector

    in_progress, failed_key, work = COMMANDS[command]
    failed = REMOTE_STATUS.get(failed_key)
    message = "Connector package {0} failed: the service stopped during the {1}".format(command, work)
    with transaction.atomic():
        found = Connector.objects.select_for_update().filter(id=row, status=in_progress).first()
        if found is None:
            return None
        Connector.objects.filter(id=row).update(status=failed, install_result={"status": failed, "message": message})
        logger.error("Connector %s v%s was left %r: %s", found.name, found.version, in_progress, message)
        if found.agent_id is not None:
            acknowledge(found, command, message)
    return found


def settle_intents(row):
    """Settle the intents on connector row `row` (its id) that stopped
    processes left, once no run of the row is recorded (a run recorded after
    an intent, or one still to settle, decides the row); the ids of the rows
    changed."""
    changed = []
    left = [intent for intent in recorded_intents(row) if not intent.running()]
    if not left or recorded_runs(row):
        return changed
    for intent in left:
        try:
            if stopped_before_the_tool(intent.row, intent.command) is not None:
                changed.append(intent.row)
            intent.remove()
        except Exception as exc:  # it stays for the next turn
            logger.exception("Failed settling the package %s intended on connector row %s: %s",
                             intent.command, intent.row, exc)
    return changed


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
    recorded = ({str(run.row) for run in recorded_runs()} | {str(intent.row) for intent in recorded_intents()}
                | {str(row) for row in _watchers})
    for path in folder().glob("*.lock"):
        if path.stem not in recorded:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)
    _remove_temporaries()
