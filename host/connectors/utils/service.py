"""The node's service lock, `service.lock` in the var folder.

Every process that serves this node (`runserver`, in the process that has
bound its port) holds the lock shared for as long as it runs. The start-up
recovery takes it alone: it runs where no other service of the node runs, and
never in a process that cannot serve (its port taken) nor beside a live
service (`manage.py recover` is then refused).
"""
import fcntl
import pathlib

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


def start_serving():
    """Called by a process that is about to serve: the start-up recovery when
    no other service of this node runs, then the lock held shared until the
    process ends."""
    from connectors.utils.recovery import recover_after_restart

    lock = ServiceLock()
    if lock.take_alone():
        try:
            recover_after_restart()
        except Exception as exc:
            logger.exception("Recovery at start failed: %s", exc)
        finally:
            connections.close_all()  # the serving threads open their own
    else:
        logger.warning("Another service of this node runs (it holds %s): no start-up recovery here", lock.path)
    lock.share()
    _held.append(lock)
    return lock
