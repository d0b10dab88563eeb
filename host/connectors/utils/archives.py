"""Connector archives: a gzip tar whose one top folder is the connector's name.

An archive is checked whole before anything is written: only plain files and
folders inside the top folder, a layout that can be written (no entry below a
plain file, no path that is both a file and a folder) and files that add up to
at most `CONNECTOR_UNPACKED_MAX_SIZE` bytes. It is then unpacked into a staging
folder of its own in the connectors root (named `STAGING_PREFIX`...), and only
at the end put in place of the connector's folder. A staging folder that a
stopped process left behind is cleared by `clear_staging_leftovers`.

Processes share the connectors root through locks (`flock`, released by the
system when a process ends): an import holds the lock of its staging folder
for as long as the folder exists, and the lock of the connector folder it
replaces (a file in `LOCKS`) while it records the connector and swaps the
folder, so that imports of one folder take turns and the clearing of
leftovers never touches the work of a running import.
"""
import contextlib
import fcntl
import json
import os
import shutil
import tarfile
import tempfile
import zlib

from django.conf import settings

from connectors.core.connector import ConnectorError, logger

STAGING_PREFIX = ".unpack-"
# The folder of the connector folders' lock files, in the connectors root.
LOCKS = ".locks"
# Largest info.json read out of an archive.
INFO_LIMIT = 1024 * 1024
# In a staging folder: the folder that was moved aside, and the name it had.
_PREVIOUS = "previous"
_TARGET = "target"


def _path_of(member):
    """The member's path as the files land: empty and "." components dropped."""
    return "/".join(part for part in member.name.split("/") if part not in ("", "."))


def _check_member(member, top):
    """Only plain files and folders inside the connector's own top folder."""
    name = member.name
    parts = name.split("/")
    if (name.startswith("/") or "\\" in name or "\0" in name or ".." in parts
            or parts[0] != top or not (member.isfile() or member.isdir())):
        raise ConnectorError("Connector archive entry {0!r} is not allowed".format(name))


# A plain file in the tree of paths that `_check_layout` builds.
_FILE = object()


def _check_layout(members, top):
    """Every entry can be written where it goes: the top is a folder, nothing
    lies below a plain file, and no path is a file and a folder at once."""
    tree = {}  # folder name -> its tree, file name -> _FILE
    for member in members:
        parts = _path_of(member).split("/")
        node = tree
        for depth, part in enumerate(parts[:-1], 1):
            node = node.setdefault(part, {})
            if node is _FILE:
                raise ConnectorError("Connector archive entry {0!r} lies below the file {1!r}".format(
                    member.name, "/".join(parts[:depth])))
        last, found = parts[-1], node.get(parts[-1])
        if member.isfile() and len(parts) == 1:
            raise ConnectorError("Connector archive entry {0!r} is a file, not the connector's folder".format(
                member.name))
        if found is not None and (found is _FILE) != member.isfile():
            raise ConnectorError("Connector archive entry {0!r} is both a file and a folder".format(member.name))
        node[last] = _FILE if member.isfile() else node.get(last, {})


# What reading a damaged archive raises.
READ_ERRORS = (tarfile.TarError, EOFError, OSError, zlib.error)


class ConnectorArchive:
    """The archive of connector `top` read from the binary file `fileobj`,
    with its entries checked; ConnectorError when it cannot be read or taken.
    The entries are checked as their headers are read, so that reading stops
    at the first one refused."""

    def __init__(self, fileobj, top):
        self.top = top
        try:
            self._tar = tarfile.open(fileobj=fileobj, mode="r:gz")
        except READ_ERRORS as exc:
            raise ConnectorError("The archive cannot be read: {0}".format(exc)) from None
        try:
            self.members = self._checked_members()
            _check_layout(self.members, top)
        except BaseException:
            self._tar.close()
            raise

    def _checked_members(self):
        limit = settings.CONNECTOR_UNPACKED_MAX_SIZE
        members, total = [], 0
        try:
            for member in self._tar:
                _check_member(member, self.top)
                total += member.size if member.isfile() else 0
                if total > limit:
                    raise ConnectorError("Connector archive of {0} unpacks to more than {1} bytes "
                                         "(CONNECTOR_UNPACKED_MAX_SIZE)".format(self.top, limit))
                members.append(member)
        except READ_ERRORS as exc:
            raise ConnectorError("The archive cannot be read: {0}".format(exc)) from None
        return members

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self._tar.close()

    def info(self):
        """The archive's <top>/info.json, parsed: an object."""
        wanted = self.top + "/info.json"
        found = [member for member in self.members if _path_of(member) == wanted]
        if not found:
            raise ConnectorError("The archive holds no {0}".format(wanted))
        member = found[-1]
        if not member.isfile() or member.size > INFO_LIMIT:
            raise ConnectorError("The archive's {0} is not a plain file".format(wanted))
        try:
            info = json.load(self._tar.extractfile(member))
        except READ_ERRORS as exc:
            raise ConnectorError("The archive cannot be read: {0}".format(exc)) from None
        except ValueError as exc:
            raise ConnectorError("The archive's info.json is not JSON: {0}".format(exc)) from None
        except RecursionError:
            raise ConnectorError("The archive's info.json is nested too deeply") from None
        if not isinstance(info, dict):
            raise ConnectorError("The archive's info.json is not an object")
        return info

    def unpack(self, staging):
        """Unpack into the folder `staging`; the path of the unpacked top folder."""
        for member in self.members:
            member.mode = (0o755 if member.isdir() else 0o644)
            member.uid = member.gid = 0
            member.uname = member.gname = ""
        try:
            self._tar.extractall(staging, members=self.members, numeric_owner=True)
        except READ_ERRORS as exc:
            raise ConnectorError("Connector archive of {0} cannot be unpacked: {1}".format(self.top, exc)) from None
        unpacked = os.path.join(staging, self.top)
        if not os.path.isdir(unpacked):
            raise ConnectorError("Connector archive of {0} holds no folder {0}".format(self.top))
        return unpacked


def _unwritable(exc):
    return ConnectorError("The connectors folder cannot be written: {0}".format(exc.strerror or exc))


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
    handle = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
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


@contextlib.contextmanager
def staging_folder(root):
    """A new staging folder in the connectors root `root`, locked while it
    exists and removed at the end with whatever it then holds."""
    try:
        os.makedirs(root, exist_ok=True)
        staging = tempfile.mkdtemp(dir=root, prefix=STAGING_PREFIX)
        handle = _lock_folder(staging)
    except OSError as exc:
        raise _unwritable(exc) from None
    try:
        if not _is_at(handle, staging):  # taken for a leftover and cleared before it was locked
            raise ConnectorError("The staging folder {0} was removed before use".format(staging))
        yield staging
    finally:
        shutil.rmtree(staging, ignore_errors=True)
        os.close(handle)


def replace_folder(unpacked, folder, staging):
    """Put the folder `unpacked` (inside `staging`) in place of `folder`; what
    `folder` held is moved aside into `staging`. Returns the function that
    undoes the change: the new folder goes back into `staging` and the old one
    returns."""
    previous = os.path.join(staging, _PREVIOUS)
    moved = os.path.lexists(folder)
    if moved:
        # Written first, so that a restart finds where a folder left here belongs.
        with open(os.path.join(staging, _TARGET), "w", encoding="utf-8") as handle:
            handle.write(os.path.basename(folder))
        os.replace(folder, previous)
    try:
        os.replace(unpacked, folder)
    except BaseException:
        if moved:
            os.replace(previous, folder)
        raise

    def undo():
        os.replace(folder, os.path.join(staging, "refused"))
        if moved:
            os.replace(previous, folder)
    return undo


def clear_staging_leftovers(root):
    """Remove the staging folders that a process stopped during an unpack left
    in the connectors root `root`; those of imports still running (locked) stay.
    A connector folder that was moved aside into one and whose place is still
    empty is put back first. Returns the paths removed."""
    try:
        names = sorted(os.listdir(root))
    except FileNotFoundError:
        return []
    removed = []
    for name in names:
        path = os.path.join(root, name)
        if not name.startswith(STAGING_PREFIX) or os.path.islink(path) or not os.path.isdir(path):
            continue
        try:
            handle = _lock_folder(path, wait=False)
        except OSError:
            continue
        if handle is None:
            continue
        try:
            _restore_moved_aside(root, path)
            shutil.rmtree(path, ignore_errors=True)
        finally:
            os.close(handle)
        logger.warning("Removed %s, left by an unpack that did not finish", path)
        removed.append(path)
    return removed


def _restore_moved_aside(root, staging):
    previous = os.path.join(staging, _PREVIOUS)
    if not os.path.lexists(previous):
        return
    try:
        with open(os.path.join(staging, _TARGET), encoding="utf-8") as handle:
            target = handle.read()
    except (OSError, UnicodeError):
        return
    if target in ("", ".", "..") or "/" in target or "\0" in target or target.startswith(STAGING_PREFIX):
        return
    folder = os.path.join(root, target)
    if os.path.lexists(folder):
        return
    with folder_lock(folder):  # an import of the folder may be swapping it right now
        if os.path.lexists(folder):
            return
        os.replace(previous, folder)
    logger.warning("Put back the connector folder %s, moved aside by an unpack that did not finish", folder)
