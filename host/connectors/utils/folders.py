"""Changes of connector folders: each in turn with the other changes of its
folder, and whole after a stop at any moment.

A change of a connector folder (an import, an install from the master's
archive, a deletion, a deletion that another node passed on) works in a staging
folder of its own in the connectors root, `STAGING_PREFIX` and a random name.
It holds the change's bookkeeping, under names of its own that an archive never
meets:

- "change": the name of the connector folder that the change is of, written
  whole when the staging folder is made;
- "unpacked": the folder an archive is unpacked into;
- "incoming": the folder an import puts in place, and, once it has been
  exchanged, the folder it replaced;
- "moving": made just before an import moves anything;
- "previous": the folder that a deletion set aside (or an import, where the
  connector folder cannot be exchanged in one step).

A change takes the lock of its connector folder (a file in `LOCKS`), first
settles what earlier changes of that folder left unfinished (`settle_folder`),
then, in one transaction, writes its row, notes that it committed (a
`CommittedFolderChange` row naming this node, the connectors root and the
staging folder) and moves the folders. An import exchanges the new folder with
the installed one in one step (renameat2 with RENAME_EXCHANGE), so that the
connector's folder is never missing; it first marks the new folder with the
name of its staging folder (an extended attribute), so that after a stop it is
known which of the two stands in the place. Where the filesystem cannot
exchange folders or mark them, the installed folder is set aside and the new
one moved in, two renames. What was set aside is removed after the commit.

An unfinished change is settled by its own note alone: noted, what stands in
the folder's place stays and the staging folder goes; not noted, the folder
that the change put in place goes back into its staging folder and the one it
set aside returns, then the staging folder goes. As every change of a folder
first settles that folder, a folder has at most one unsettled change at any
moment (the one stopped last), and settling it never touches what a later
change committed.

Processes share the connectors root through locks (flock, let go by the system
when a process ends): a change holds the lock of its staging folder for as long
as that exists (a staging folder whose lock is held belongs to a running change
and is left alone) and the lock of the connector folder from its settling to
the end of its swap. The start of the service settles every staging folder of
the root (`settle_unfinished_changes`). Folders are removed without recursion
(`remove_tree`), however deep.
"""
import contextlib
import ctypes
import errno
import fcntl
import functools
import operator
import os
import socket
import stat
import uuid

from django.conf import settings
from django.db import transaction
from django.db.models import Q

from connectors.core.connector import ConnectorError, logger
from integrations.answers import is_disk_full
from integrations.files import is_path_component, write_whole

STAGING_PREFIX = ".unpack-"
# The folder of the connector folders' lock files, in the connectors root.
LOCKS = ".locks"
# The bookkeeping in a staging folder.
_CHANGE = "change"
_UNPACKED = "unpacked"
_INCOMING = "incoming"
_MOVING = "moving"
_PREVIOUS = "previous"
# Where a staging folder of an earlier layout named its connector folder.
_EARLIER_CHANGE = "target"
# The extended attribute that marks the folder an import puts in place with the
# name of its staging folder.
_MARK = "user.connectors.change"


# --- a connector's folder ------------------------------------------------------------------

def get_connector_path(name, version):
    """The installation folder of connector `name` `version`:
    <CONNECTORS_ROOT>/<name>_<version>. Raises ValueError for a name or version
    that is not a single path component (an empty version is allowed)."""
    if not is_path_component(name):
        raise ValueError("connector name {0!r} is not a single path component".format(name))
    if not is_path_component(version, allow_empty=True):
        raise ValueError("connector version {0!r} is not a single path component".format(version))
    return os.path.join(settings.CONNECTORS_ROOT, "{0}_{1}".format(name, version))


def connector_folder(name, version):
    """The folder that connector `name` `version` is to be installed in.
    ConnectorError when the name starts with "." (the connectors root's own
    folders are named so) or when the folder is that of another connector of
    this node: `name_version` is the same folder for `coll` `1_0` and for
    `coll_1` `0`."""
    folder = get_connector_path(name, version)
    if name.startswith("."):
        raise ConnectorError('A connector name may not start with ".": {0!r}'.format(name))
    other = _other_owner(name, version)
    if other is not None:
        raise ConnectorError("Its folder {0} is the folder of connector {1} version {2}".format(
            os.path.basename(folder), other.name, other.version))
    return folder


def _other_owner(name, version):
    """This node's first connector row of another name or version whose folder is that of `name` `version`."""
    from connectors.models import Connector

    folder = "{0}_{1}".format(name, version)
    splits = [Q(name=folder[:at], version=folder[at + 1:]) for at, char in enumerate(folder) if char == "_"]
    return (Connector.objects.filter(functools.reduce(operator.or_, splits))
            .filter(Q(agent=settings.SELF_ID) | Q(agent__isnull=True))
            .exclude(name=name, version=version).order_by("id").first())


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
    holds it and `wait` is false, or when `path` is not a folder (any more)."""
    try:
        handle = os.open(path, _FOLDER_FLAGS)
    except (FileNotFoundError, NotADirectoryError):
        if wait:
            raise
        return None
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
    except BlockingIOError:
        os.close(handle)
        return None
    except BaseException:
        os.close(handle)
        raise
    if not _is_at(handle, path):  # removed, settled by another, while this waited for it
        os.close(handle)
        if wait:
            raise ConnectorError("The staging folder {0} was removed before use".format(path))
        return None
    return handle


def _is_at(handle, path):
    try:
        return os.path.samestat(os.fstat(handle), os.lstat(path))
    except OSError:
        return False


# --- the notes of changes that committed ----------------------------------------------------

def _place(root):
    """This node and connectors root, as the notes name them."""
    return {"node": socket.gethostname(), "root": os.path.abspath(root)}


def _notes(staging):
    """The notes of the change of `staging`: those naming this node, its root
    and `staging`, and one of a note of an earlier layout, which names only
    `staging` (names of staging folders are never used twice)."""
    from connectors.models import CommittedFolderChange

    root, name = os.path.split(staging)
    return CommittedFolderChange.objects.filter(Q(**_place(root)) | Q(node="", root=""), staging=name)


def _note_committed(staging):
    """Note, in the transaction that is open, that the change of `staging` committed."""
    from connectors.models import CommittedFolderChange

    root, name = os.path.split(staging)
    CommittedFolderChange.objects.create(staging=name, **_place(root))


def _is_noted(staging):
    """Whether the note that the change of `staging` committed is there (read
    from another transaction than the change's own: whether it committed)."""
    return _notes(staging).exists()


def _forget_change(staging):
    notes = _notes(staging)
    if notes.exists():  # a write only where there is something to forget
        notes.delete()


def _forget_finished_changes(root):
    """Forget the notes of this node's connectors root whose staging folder is gone."""
    from connectors.models import CommittedFolderChange

    for note in CommittedFolderChange.objects.filter(**_place(root)):
        if not os.path.lexists(os.path.join(root, note.staging)):
            CommittedFolderChange.objects.filter(id=note.id).delete()


# --- moving folders --------------------------------------------------------------------------

_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _find_renameat2():
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):  # a C library without it
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    function.restype = ctypes.c_int
    return function


_renameat2 = _find_renameat2()


def _exchange(first, second):
    """Exchange the folders `first` and `second` in one step. False, nothing
    moved, where the system or the filesystem cannot."""
    if _renameat2 is None:
        return False
    if _renameat2(_AT_FDCWD, os.fsencode(first), _AT_FDCWD, os.fsencode(second), _RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP, errno.ENOTSUP):
        return False
    raise OSError(code, os.strerror(code), first, None, second)


def _mark(folder, staging):
    """Mark `folder` as the one that the change of `staging` puts in place;
    False where the filesystem keeps no such mark."""
    try:
        os.setxattr(folder, _MARK, os.path.basename(staging).encode(), follow_symlinks=False)
    except OSError:
        return False
    return True


def _is_marked(folder, staging):
    try:
        return os.getxattr(folder, _MARK, follow_symlinks=False) == os.path.basename(staging).encode()
    except OSError:
        return False


def _unmark(folder, staging):
    if _is_marked(folder, staging):
        with contextlib.suppress(OSError):
            os.removexattr(folder, _MARK, follow_symlinks=False)


def _swap_in(staging, folder):
    """Put the folder "incoming" of `staging` in the place of `folder`: in one
    exchange where the filesystem allows, else the folder there is set aside
    into "previous" first."""
    incoming = os.path.join(staging, _INCOMING)
    exchangeable = _mark(incoming, staging)
    with open(os.path.join(staging, _MOVING), "x"):
        pass
    if os.path.lexists(folder):
        if exchangeable and _exchange(incoming, folder):
            return
        os.replace(folder, os.path.join(staging, _PREVIOUS))
    os.replace(incoming, folder)


def _undo(staging, folder):
    """Undo what the change of `staging` moved, from wherever it stopped: the
    folder it put in place of `folder` goes back into "incoming", the one it
    set aside returns. Each step leaves a state that this undoes too."""
    incoming, previous = os.path.join(staging, _INCOMING), os.path.join(staging, _PREVIOUS)
    # Its own folder stands in the place: marked so, or (unmarked, moved by
    # renames) "incoming" has left once the moving began.
    own_in_place = _is_marked(folder, staging) or (
        os.path.lexists(os.path.join(staging, _MOVING)) and not os.path.lexists(incoming)
        and os.path.lexists(folder))
    if own_in_place:
        if os.path.lexists(incoming):  # exchanged: "incoming" holds the folder it replaced
            if not _exchange(incoming, folder):
                raise OSError(errno.EINVAL, "the folders cannot be exchanged back", folder)
            logger.warning("Put back the connector folder %s: a change that did not commit had put another "
                           "in its place", folder)
            return
        os.replace(folder, incoming)
        logger.warning("Took %s out of its place: a change that did not commit had put it there", folder)
    if os.path.lexists(previous) and not os.path.lexists(folder):
        os.replace(previous, folder)
        logger.warning("Put back the connector folder %s, set aside by a change that did not commit", folder)


# --- staging folders -------------------------------------------------------------------------

class _Staging:
    """A new staging folder of a change of the connector folder `folder`,
    locked until `drop()`. `moved` is true from just before the change moves a
    folder until it has committed or been undone."""

    def __init__(self, folder):
        root = os.path.dirname(folder)
        self.folder, self.moved = folder, False
        try:
            os.makedirs(root, exist_ok=True)
            self.path = os.path.join(root, STAGING_PREFIX + uuid.uuid4().hex)
            os.mkdir(self.path, 0o700)
            self._handle = _lock_folder(self.path)
        except OSError as exc:
            raise _unwritable(exc) from None
        try:
            write_whole(os.path.join(self.path, _CHANGE), lambda handle: handle.write(os.path.basename(folder)))
        except BaseException as exc:
            self.drop()
            if isinstance(exc, OSError):
                raise _unwritable(exc) from None
            raise

    def undo(self):
        """Undo what the change moved (under the folder's lock); a failure is
        logged, and the next change of the folder settles it."""
        if not self.moved:
            return
        try:
            _undo(self.path, self.folder)
            self.moved = False
        except Exception as exc:
            logger.exception("Failed putting back the connector folder %s (the next change of it settles it): %s",
                             self.folder, exc)

    def drop(self):
        """Remove the staging folder with whatever it holds, then let go of its
        lock. What a change that neither committed nor was undone moved stays
        for the next change of its folder, and so does whatever cannot be
        removed."""
        try:
            if self.moved and not _is_noted(self.path):
                logger.error("Kept %s: it holds what a change of %s that did not commit moved", self.path,
                             self.folder)
                return
            _remove_staging(self.path)
            _forget_change(self.path)
        except Exception as exc:
            logger.warning("Could not remove the staging folder %s (the next change of its folder removes it): %s",
                           self.path, exc)
        finally:
            os.close(self._handle)


class FolderReplacement:
    """The import of an archive into the folder of connector `name` `version`,
    in turn with every other change of that folder:

        with FolderReplacement(name, version) as replacement:
            unpacked = archive.unpack(replacement.unpack_into)
            row = replacement.put_in_place(unpacked, record)   # record() writes the row

    The folder is refused as `connector_folder` refuses it. On any failure
    before the commit the folder and the row stay as they were; at the end the
    staging folder goes, with whatever was unpacked."""

    def __init__(self, name, version):
        self.name, self.version = name, version
        self.folder = connector_folder(name, version)
        self._staging = None

    def __enter__(self):
        self._staging = _Staging(self.folder)
        self.unpack_into = os.path.join(self._staging.path, _UNPACKED)
        try:
            os.mkdir(self.unpack_into)
        except BaseException as exc:
            self._staging.drop()
            if isinstance(exc, OSError):
                raise _unwritable(exc) from None
            raise
        return self

    def put_in_place(self, unpacked, record):
        """After this folder's unfinished changes are settled, in one
        transaction: `record()` (which writes the connector's row), the note of
        the change and the swap of `unpacked` (inside `unpack_into`) in place
        of the folder. Both or neither: on any failure the swap is undone.
        Returns what `record()` returns."""
        staging = self._staging
        try:
            os.replace(unpacked, os.path.join(staging.path, _INCOMING))
        except OSError as exc:
            raise _unwritable(exc) from None
        with folder_lock(self.folder):
            settle_folder(self.folder)
            try:
                with transaction.atomic():
                    connector_folder(self.name, self.version)  # again, in turn with the other changes of it
                    result = record()
                    _note_committed(staging.path)
                    staging.moved = True
                    try:
                        _swap_in(staging.path, self.folder)
                    except OSError as exc:
                        raise ConnectorError("The connector's folder cannot be put in place: {0}".format(
                            exc.strerror or exc)) from None
            except BaseException:
                staging.undo()
                raise
            _unmark(self.folder, staging.path)
        return result

    def __exit__(self, *exc_info):
        self._staging.drop()
        return False


class FolderRemoval:
    """The removal of the connector folder `folder` (None: no folder), in turn
    with every other change of it:

        with FolderRemoval(folder) as removal:   # the folder's lock is held, its earlier changes settled
            with transaction.atomic():
                removal.set_aside()              # one rename, noted in this transaction
                ...                              # the row's deletion
        # committed: the lock is let go, then what was set aside is removed

    When the block ends with an error, the folder is put back in place."""

    def __init__(self, folder):
        self.folder = folder
        self._lock = contextlib.ExitStack()
        self._staging = None  # once the folder is set aside

    def __enter__(self):
        if self.folder is not None:
            self._lock.enter_context(folder_lock(self.folder))
            try:
                settle_folder(self.folder)
            except BaseException:
                self._lock.close()
                raise
        return self

    def set_aside(self):
        """Move the folder, in one rename, into a staging folder of its own in
        the connectors root, noting the change in the transaction that is open
        (at once when none is). False when there is no folder."""
        if self.folder is None or not os.path.lexists(self.folder):
            return False
        self._staging = staging = _Staging(self.folder)
        try:
            _note_committed(staging.path)
            staging.moved = True
            os.replace(self.folder, os.path.join(staging.path, _PREVIOUS))
        except OSError as exc:
            raise ConnectorError("The connector's folder cannot be moved aside: {0}".format(
                exc.strerror or exc)) from None
        return True

    def __exit__(self, kind, error, trace):
        try:
            if kind is not None and self._staging is not None:
                self._staging.undo()
        finally:
            self._lock.close()  # before the removal, which may take long
            if self._staging is not None:
                self._staging.drop()
        return False


def _remove_staging(staging):
    """Remove the staging folder `staging`, the note of the folder it changes
    last: a stop midway leaves it to the next change of that folder. "moving"
    goes first: without "incoming" beside it, it would say that the folder in
    the place is this change's own."""
    for name in sorted(os.listdir(staging), key=lambda name: (name != _MOVING, name)):
        if name not in (_CHANGE, _EARLIER_CHANGE):
            remove_tree(os.path.join(staging, name))
    remove_tree(staging)


# --- settling what stopped changes left ----------------------------------------------------

def _staging_folders(root):
    """The staging folders in the connectors root `root` (not those removed meanwhile)."""
    try:
        names = sorted(os.listdir(root))
    except FileNotFoundError:
        return []
    found = []
    for name in names:
        if name.startswith(STAGING_PREFIX):
            try:
                if stat.S_ISDIR(os.lstat(os.path.join(root, name)).st_mode):
                    found.append(os.path.join(root, name))
            except FileNotFoundError:
                pass
    return found


def _changed_folder(staging):
    """The name of the connector folder that the change of `staging` is of;
    None when it is not known (yet)."""
    for name in (_CHANGE, _EARLIER_CHANGE):
        try:
            with open(os.path.join(staging, name), encoding="utf-8") as handle:
                folder = handle.read()
        except FileNotFoundError:
            continue
        except (OSError, UnicodeError):
            return None
        return folder if is_path_component(folder) and not folder.startswith(".") else None
    return None


def _settle(staging, folder):
    """Settle the stopped change of `staging` (its lock and that of `folder` held) and remove its staging folder."""
    if _is_noted(staging):
        _unmark(folder, staging)
    else:
        _undo(staging, folder)
        if os.path.lexists(os.path.join(staging, _PREVIOUS)):
            # Only a staging folder of an earlier layout: it cannot tell whether the folder there is its own.
            raise ConnectorError("{0} holds the connector folder {1} that a change which did not commit set "
                                 "aside, and another stands in its place: kept".format(staging, folder))
    _remove_staging(staging)
    _forget_change(staging)
    logger.warning("Removed %s, left by a change of the connector folder %s that did not finish", staging, folder)


def settle_folder(folder):
    """Settle the changes of the connector folder `folder` that stopped
    processes left unfinished (the caller holds the folder's lock); the staging
    folders of running changes stay. Returns the staging folders removed."""
    settled = []
    for staging in _staging_folders(os.path.dirname(folder)):
        handle = _lock_folder(staging, wait=False)
        if handle is None:
            continue
        try:
            if _changed_folder(staging) == os.path.basename(folder):
                _settle(staging, folder)
                settled.append(staging)
        except OSError as exc:
            raise ConnectorError("An unfinished change of the connector folder {0} cannot be settled: {1}".format(
                os.path.basename(folder), exc.strerror or exc)) from None
        finally:
            os.close(handle)
    return settled


def settle_unfinished_changes(root):
    """As the service starts: settle every change of a connector folder that
    stopped processes left unfinished in the connectors root `root` (each under
    its folder's lock), remove the staging folders of changes that had not
    begun and forget this root's notes whose staging folder is gone. Staging
    folders of running changes stay. Each staging folder is settled on its
    own: a failure is logged and the others are still settled. Returns the
    staging folders removed."""
    removed = []
    for staging in _staging_folders(root):
        try:
            removed.extend(_settle_leftover(root, staging))
        except Exception as exc:
            logger.exception("Failed settling the staging folder %s: %s", staging, exc)
    try:
        _forget_finished_changes(root)
    except Exception as exc:
        logger.exception("Failed forgetting the changes of connector folders that finished: %s", exc)
    return sorted(set(removed))


def _settle_leftover(root, staging):
    if not os.path.lexists(staging):  # settled with another of its folder
        return []
    folder = _changed_folder(staging)
    if folder is not None:
        with folder_lock(os.path.join(root, folder)):
            return settle_folder(os.path.join(root, folder))
    handle = _lock_folder(staging, wait=False)
    if handle is None:
        return []
    try:
        if _changed_folder(staging) is not None:  # a change that began meanwhile
            return []
        remove_tree(staging)
        _forget_change(staging)
    finally:
        os.close(handle)
    logger.warning("Removed %s, left by a change of a connector folder that had not begun", staging)
    return [staging]
