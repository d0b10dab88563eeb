"""The node's service lock, `service.lock` in the var folder.

Every process that serves this node holds the lock shared for as long as it
runs: under the server of scripts/serve.sh its master and each of its workers
(and the process that watches the package tools a recovery found running);
under `runserver`, the process that has bound its port. The start-up recovery
takes it alone: it runs where no other service of the node runs, once per
start of a service (in the server's master, before any worker starts; for
`runserver`, never in a process that cannot serve), and never beside a live
service (`manage.py recover` is then refused).
"""
import ctypes
import fcntl
import os
import pathlib
import signal

from django.conf import settings
from django.db import connections

from connectors.core.connector import logger
from integrations import varfiles

LOCK_FILE = "service.lock"

# The lock of the service this process runs, held until the process ends.
_held = []


class ServiceLock:
    def __init__(self):
        self.path = pathlib.Path(settings.VAR_DIR) / LOCK_FILE
        varfiles.ensure_dir(self.path.parent)
        self._file = open(self.path, "a+b")

    def take_alone(self):
        """Take the lock alone, without waiting; whether it was taken."""
        try:
            fcntl.flock(self._file.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True

    def share(self):
        """Hold the lock beside the other services (waits while one recovers)."""
        fcntl.flock(self._file.fileno(), fcntl.LOCK_SH)

    def release(self):
        self._file.close()


def _recover():
    from connectors.utils.recovery import recover_after_restart

    try:
        recover_after_restart()
    except Exception as exc:
        logger.exception("Recovery at start failed: %s", exc)
    finally:
        connections.close_all()  # the serving threads (or processes) open their own


def _end_with(parent):
    """This process ends (SIGTERM) when the process `parent` ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:  # it ended before the request was made
        os._exit(0)


def _recover_beside():
    """The start-up recovery in a child process, returning once it has done
    all but its waiting: the package tools it found still running are watched
    in that process (their threads could not follow a fork), which shares the
    lock and ends once they are settled, or with this process."""
    from connectors.utils import packagework

    parent = os.getpid()
    done_read, done_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(done_read)
            _end_with(parent)
            _recover()
            os.write(done_write, b"r")
            os.close(done_write)
            packagework.wait_for_watchers()
        except BaseException as exc:  # noqa: B902 - this process ends here whatever happens
            if not isinstance(exc, (KeyboardInterrupt, SystemExit)):
                logger.exception("Recovery at start failed: %s", exc)
        finally:
            os._exit(0)
    os.close(done_write)
    try:
        os.read(done_read, 1)  # the recovery is done, or its process has ended
    finally:
        os.close(done_read)


def _start(recovery):
    """The start-up recovery (`recovery()`) when no other service of this node
    runs, then the lock held shared until this process ends."""
    lock = ServiceLock()
    if lock.take_alone():
        recovery()
    else:
        logger.warning("Another service of this node runs (it holds %s): no start-up recovery here", lock.path)
    lock.share()
    _held.append(lock)
    return lock


def start_service():
    """Called once by the master process of a server whose workers it starts,
    before it starts any (their locks: `serve`)."""
    return _start(_recover_beside)


def serve():
    """Called by each worker process of such a server as it starts (after a
    restart too): the lock held shared until it ends, no recovery."""
    lock = ServiceLock()
    lock.share()
    _held.append(lock)
    return lock


def start_serving():
    """Called by a process that is about to serve on its own (`runserver`):
    the start-up recovery in this process."""
    return _start(_recover)
