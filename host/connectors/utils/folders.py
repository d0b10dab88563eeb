"""Changes of connector folders: each in turn with the others of its folder,
and whole after a stop at any moment.

Every change of a connector folder (an import, an install from an archive, a
deletion) moves what it replaces or removes aside into its staging folder, in
one rename, within the transaction that writes the connector's row, and notes
itself there (a `FolderChange` row). What was set aside is removed only after
the commit. A staging folder that a stopped process left behind is settled by
`clear_staging_leftovers`: the change committed (it is noted), so what stands
in the folder's place stays; or it did not, so the folder it put in place goes
and the one it set aside comes back.

Processes share the connectors root through locks (`flock`, released by the
system when a process ends): a change holds the lock of its staging folder for
as long as the folder exists, and the lock of the connector folder it changes
(a file in `LOCKS`) from the recording to the swap, so that the changes of one
folder take turns and the clearing of leftovers never touches the work of a
running change. Folders are removed without recursion (`remove_tree`), however
deep they are.
"""
import contextlib
import fcntl
import json
import os
import stat
import tempfile

from django.conf import settings
from django.db import transaction

from connectors.core.connector import ConnectorError, logger
from integrations.answers import is_disk_full
from integrations.files import is_path_component

STAGING_PREFIX = ".unpack-"
# The folder of the connector folders' lock files, in the connectors root.
LOCKS = ".locks"
# In a staging folder: the folder that was moved aside, the name of the
# connector folder changed, and the name and identity of the folder put in its
# place.
_PREVIOUS = "previous"
_TARGET = "target"
_INCOMING = "incoming"


def get_connector_path(name, version):
    """The installation folder of connector `name` `version`:
    <CONNECTORS_ROOT>/<name>_<version>. Raises ValueError for a name or version
    that is not a single path component (an empty version is allowed)."""
    if not is_path_component(name):
        raise ValueError("connector name {0!r} is not a single path component".format(name))
    if not is_path_component(version, allow_empty=True):
        raise ValueError("connector version {0!r} is not a single path component".format(version))
    return os.path.join(settings.CONNECTORS_ROOT, "{0}_{1}".format(name, version))

def _unwritable(exc):
    """What an OSError writing the connectors root is raised as: a full disk
    stays itself (answered as such), any other is a ConnectorError."""
    if is_disk_full(exc):
        return exc
    return ConnectorError("The connectors folder cannot be written: {0}".format(exc.strerror or exc))


# --- removal ---------------------------------------------------------------------------

_FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def _clear_files(handle):
    """Remove everything but the folders from the open folder `handle`; the
    names of its folders."""
    folders = []
    with os.scandir(handle) as entries:
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                folders.append(entry.name)
            else:
                try:
                    os.unlink(entry.name, dir_fd=handle)
                except FileNotFoundError:
                    pass
    return folders


def remove_tree(path):
    """Remove `path` with everything below it, however deep: without recursion,
    and with one folder open at a time (each found again from its child
    through "..", checked to be the folder it was). Nothing to do when `path`
    is not there; OSError when something cannot be removed."""
    try:
        if not stat.S_ISDIR(os.lstat(path).st_mode):
            os.unlink(path)
            return
    except FileNotFoundError:
        return
    path = os.path.abspath(path)
    top = os.path.basename(path)
    parent = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    handle = None
    try:
        handle = os.open(top, _FOLDER_FLAGS, dir_fd=parent)
        # From the top down, each folder entered: its name, the folders in it
        # still to remove, and what it is.
        trail = [(top, _clear_files(handle), os.fstat(handle))]
        while len(trail) > 1 or trail[0][1]:
            name, below, _ = trail[-1]
            if below:
                child = below.pop()
                try:
                    entered = os.open(child, _FOLDER_FLAGS, dir_fd=handle)
                except FileNotFoundError:
                    continue
                os.close(handle)
                handle = entered
                trail.append((child, _clear_files(handle), os.fstat(handle)))
                continue
            up = os.open("..", _FOLDER_FLAGS, dir_fd=handle)
            trail.pop()
            if not os.path.samestat(os.fstat(up), trail[-1][2]):
                os.close(up)
                raise OSError("{0} was moved while it was being removed".format(path))
            os.close(handle)
            handle = up
            os.rmdir(name, dir_fd=handle)
        os.close(handle)
        handle = None
        os.rmdir(top, dir_fd=parent)
    finally:
        if handle is not None:
            os.close(handle)
        os.close(parent)


# --- locks -----------------------------------------------------------------------------

@contextlib.contextmanager
def folder_lock(folder):
    """Hold the lock of the connector folder `folder` (in the connectors root),
    waiting while another thread or process holds it."""
    locks = os.path.join(os.path.dirname(folder), LOCKS)
    try:
        os.makedirs(locks, exist_ok=True)
        handle = os.open(os.path.join(locks, os.path.basename(folder)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError as exc:
        raise _unwritable(exc) from None
    try:
        fcntl.flock(handle, fcntl.LOCK_EX)
        yield
    finally:
        os.close(handle)


def _lock_folder(path, wait=True):
    """An open handle of the folder `path` holding its lock; None when another
    holds it and `wait` is false."""
    handle = os.open(path, _FOLDER_FLAGS)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
    except BlockingIOError:
        os.close(handle)
        return None
    except BaseException:
        os.close(handle)
        raise
    return handle


def _is_at(handle, path):
    try:
        return os.path.samestat(os.fstat(handle), os.lstat(path))
    except OSError:
        return False


# --- the notes of changes that committed ---------------------------------------------------

def _note_change(staging):
    """Note, in the transaction that is open, that the change of `staging` committed."""
    from connectors.models import FolderChange

    FolderChange.objects.create(staging=os.path.basename(staging))


def _committed(staging):
    from connectors.models import FolderChange

    return FolderChange.objects.filter(staging=os.path.basename(staging)).exists()


def _forget_change(staging):
    from connectors.models import FolderChange

    notes = FolderChange.objects.filter(staging=os.path.basename(staging))
    if notes.exists():  # a write only where there is something to forget
        notes.delete()


# --- staging folders ---------------------------------------------------------------------

def _new_staging(root):
    """A new staging folder in the connectors root `root` and the handle that
    holds its lock."""
    try:
        os.makedirs(root, exist_ok=True)
        staging = tempfile.mkdtemp(dir=root, prefix=STAGING_PREFIX)
        handle = _lock_folder(staging)
    except OSError as exc:
        raise _unwritable(exc) from None
    if not _is_at(handle, staging):  # taken for a leftover and cleared before it was locked
        os.close(handle)
        raise ConnectorError("The staging folder {0} was removed before use".format(staging))
    return staging, handle


def _drop_staging(staging, handle):
    """Remove the staging folder with whatever it holds, then let go of its
    lock. A folder set aside in it by a change that did not commit (it could
    not be put back) stays for the start-up recovery, and so does whatever
    cannot be removed."""
    try:
        changed = os.path.lexists(os.path.join(staging, _TARGET))
        if os.path.lexists(os.path.join(staging, _PREVIOUS)) and not _committed(staging):
            logger.error("Kept %s: it holds the connector folder that a change which did not commit set "
                         "aside", staging)
            return
        remove_tree(staging)
        if changed:
            _forget_change(staging)
    except Exception as exc:
        logger.warning("Could not remove the staging folder %s (the next start removes it): %s", staging, exc)
    finally:
        os.close(handle)


@contextlib.contextmanager
def staging_folder(root):
    """A new staging folder in the connectors root `root`, locked while it
    exists and removed at the end with whatever it then holds (but a folder
    that a change which did not commit set aside in it)."""
    staging, handle = _new_staging(root)
    try:
        yield staging
    finally:
        _drop_staging(staging, handle)


def _write_target(staging, folder):
    # Written before anything moves, so that a restart finds where a folder left here belongs.
    with open(os.path.join(staging, _TARGET), "w", encoding="utf-8") as handle:
        handle.write(os.path.basename(folder))


def replace_folder(unpacked, folder, staging):
    """Put the folder `unpacked` (inside `staging`) in place of `folder`; what
    `folder` held is moved aside into `staging`. Returns the function that
    undoes the change: the new folder goes back where it was unpacked and the
    old one returns."""
    previous = os.path.join(staging, _PREVIOUS)
    _write_target(staging, folder)
    identity = os.lstat(unpacked)
    with open(os.path.join(staging, _INCOMING), "w", encoding="utf-8") as handle:
        json.dump({"name": os.path.basename(unpacked), "device": identity.st_dev, "inode": identity.st_ino},
                  handle)
    moved = os.path.lexists(folder)
    if moved:
        os.replace(folder, previous)
    try:
        os.replace(unpacked, folder)
    except BaseException:
        if moved:
            os.replace(previous, folder)
        raise

    def undo():
        os.replace(folder, unpacked)
        if moved:
            os.replace(previous, folder)
    return undo


def put_in_place(unpacked, folder, staging, record):
    """In turn with every other change of the connector folder `folder`, in one
    transaction: `record()` (which writes the connector's row), the note of the
    change and the swap of `unpacked` (inside `staging`) in place of `folder`.
    Both or neither: on any failure the swap is undone. Returns what `record()`
    returns."""
    with folder_lock(folder):
        undo = None
        try:
            with transaction.atomic():
                result = record()
                _note_change(staging)
                try:
                    undo = replace_folder(unpacked, folder, staging)
                except OSError as exc:
                    raise ConnectorError("The connector's folder cannot be put in place: {0}".format(
                        exc.strerror or exc)) from None
        except BaseException:
            if undo is not None:
                undo()
            raise
    return result


class FolderRemoval:
    """The removal of the connector folder `folder` (None: no folder), in turn
    with every other change of it:

        with FolderRemoval(folder) as removal:   # the folder's lock is held
            with transaction.atomic():
                removal.set_aside()              # one rename, noted in this transaction
                ...                              # the row's deletion
        # committed: the lock is let go, then what was set aside is removed

    When the block ends with an error, the folder is put back in place."""

    def __init__(self, folder):
        self.folder = folder
        self._lock = contextlib.ExitStack()
        self._staging = None  # (path, handle) once the folder is set aside

    def __enter__(self):
        if self.folder is not None:
            self._lock.enter_context(folder_lock(self.folder))
        return self

    def set_aside(self):
        """Move the folder, in one rename, into a staging folder of its own in
        the connectors root, noting the change in the transaction that is open
        (at once when none is). False when there is no folder."""
        if self.folder is None or not os.path.lexists(self.folder):
            return False
        staging, handle = _new_staging(os.path.dirname(self.folder))
        self._staging = (staging, handle)
        try:
            _write_target(staging, self.folder)
            _note_change(staging)
            os.replace(self.folder, os.path.join(staging, _PREVIOUS))
        except OSError as exc:
            raise ConnectorError("The connector's folder cannot be moved aside: {0}".format(
                exc.strerror or exc)) from None
        return True

    def __exit__(self, kind, error, trace):
        try:
            if kind is not None and self._staging is not None:
                previous = os.path.join(self._staging[0], _PREVIOUS)
                if os.path.lexists(previous):
                    os.replace(previous, self.folder)
        finally:
            self._lock.close()  # before the removal, which may take long
            if self._staging is not None:
                _drop_staging(*self._staging)
        return False


# --- leftovers of stopped processes ------------------------------------------------------

def clear_staging_leftovers(root):
    """Settle and remove the staging folders that stopped processes left in the
    connectors root `root`; those of changes still running (locked) stay. Of a
    change that committed, what stands in the connector folder's place stays;
    of one that did not, the folder it put there goes and the one it set aside
    comes back (unless another has taken the place since). Each folder is
    cleared on its own: a failure is logged and the others are still cleared.
    Returns the paths removed."""
    try:
        names = sorted(os.listdir(root))
    except FileNotFoundError:
        names = []
    removed = []
    for name in names:
        path = os.path.join(root, name)
        if not name.startswith(STAGING_PREFIX) or os.path.islink(path) or not os.path.isdir(path):
            continue
        try:
            if _clear_leftover(root, path):
                removed.append(path)
        except Exception as exc:
            logger.exception("Failed clearing the staging folder %s: %s", path, exc)
    try:
        _forget_finished_changes(root)
    except Exception as exc:
        logger.exception("Failed forgetting the changes of connector folders that finished: %s", exc)
    return removed


def _clear_leftover(root, path):
    try:
        handle = _lock_folder(path, wait=False)
    except OSError:
        return False
    if handle is None:
        return False
    try:
        _settle(root, path)
        remove_tree(path)
    finally:
        os.close(handle)
    _forget_change(path)
    logger.warning("Removed %s, left by a change of a connector folder that did not finish", path)
    return True


def _forget_finished_changes(root):
    """Forget the notes of changes whose staging folder is gone."""
    from connectors.models import FolderChange

    for note in FolderChange.objects.all():
        if not os.path.lexists(os.path.join(root, note.staging)):
            FolderChange.objects.filter(id=note.id).delete()


def _read_target(staging):
    """The connector folder that the change of `staging` changed; None when it
    had not begun to move anything."""
    try:
        with open(os.path.join(staging, _TARGET), encoding="utf-8") as handle:
            target = handle.read()
    except (OSError, UnicodeError):
        return None
    if not is_path_component(target) or target.startswith(STAGING_PREFIX):
        return None
    return target


def _read_incoming(staging):
    """(name in `staging`, device, inode) of the folder that the change of
    `staging` put in place; None when it put none."""
    try:
        with open(os.path.join(staging, _INCOMING), encoding="utf-8") as handle:
            incoming = json.load(handle)
        name, device, inode = incoming["name"], incoming["device"], incoming["inode"]
    except (OSError, ValueError, TypeError, KeyError):
        return None
    if not is_path_component(name):
        return None
    return name, device, inode


def _settle(root, staging):
    """Undo the change of `staging` when it did not commit."""
    target = _read_target(staging)
    if target is None or _committed(staging):
        return
    folder = os.path.join(root, target)
    previous = os.path.join(staging, _PREVIOUS)
    incoming = _read_incoming(staging)

    def swapped_in():
        if incoming is None or os.path.lexists(os.path.join(staging, incoming[0])):
            return False
        try:
            found = os.lstat(folder)
        except OSError:
            return False
        return (found.st_dev, found.st_ino) == incoming[1:]

    if not swapped_in() and not (os.path.lexists(previous) and not os.path.lexists(folder)):
        return
    with folder_lock(folder):  # a change of the folder may be swapping it right now
        if swapped_in():
            os.replace(folder, os.path.join(staging, incoming[0]))
            logger.warning("Took %s out of its place: a change that did not commit had put it there", folder)
        if os.path.lexists(previous) and not os.path.lexists(folder):
            os.replace(previous, folder)
            logger.warning("Put back the connector folder %s, moved aside by a change that did not finish",
                           folder)
