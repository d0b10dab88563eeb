"""Connector archives: a gzip tar whose one top folder is the connector's name.

An archive is checked whole before anything is written: only plain files and
folders inside the top folder, at most `CONNECTOR_ARCHIVE_MAX_ENTRIES` entries
none of which lies deeper than `CONNECTOR_ARCHIVE_MAX_DEPTH` path components, a
layout that can be written (no entry below a plain file, no path that is both a
file and a folder) and files that add up to at most
`CONNECTOR_UNPACKED_MAX_SIZE` bytes. It is then unpacked into a staging folder
of its own in the connectors root, and only at the end put in place of the
connector's folder (connectors.utils.folders).
"""
import json
import os
import tarfile
import zlib

from django.conf import settings

from connectors.core.connector import ConnectorError
from integrations.answers import is_disk_full
from integrations.inputs import too_deep

# Largest info.json read out of an archive.
INFO_LIMIT = 1024 * 1024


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
        entries, depth = settings.CONNECTOR_ARCHIVE_MAX_ENTRIES, settings.CONNECTOR_ARCHIVE_MAX_DEPTH
        members, total = [], 0
        try:
            for member in self._tar:
                if len(members) == entries:
                    raise ConnectorError("Connector archive of {0} holds more than {1} entries "
                                         "(CONNECTOR_ARCHIVE_MAX_ENTRIES)".format(self.top, entries))
                _check_member(member, self.top)
                if _path_of(member).count("/") >= depth:
                    raise ConnectorError("Connector archive of {0} holds entries deeper than {1} levels "
                                         "(CONNECTOR_ARCHIVE_MAX_DEPTH)".format(self.top, depth))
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
            raise ConnectorError(too_deep("The archive's info.json")) from None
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
            if is_disk_full(exc):
                raise  # answered as a full disk, not as a refused archive
            raise ConnectorError("Connector archive of {0} cannot be unpacked: {1}".format(self.top, exc)) from None
        unpacked = os.path.join(staging, self.top)
        if not os.path.isdir(unpacked):
            raise ConnectorError("Connector archive of {0} holds no folder {0}".format(self.top))
        return unpacked

