"""Connector archives: a gzip tar whose one top folder is the connector's name.

An archive is checked whole before anything is written: only plain files and
folders inside the top folder, at most `CONNECTOR_ARCHIVE_MAX_ENTRIES` entries
none of which lies deeper than `CONNECTOR_ARCHIVE_MAX_DEPTH` path components, a
layout that can be written (no entry below a plain file, no path that is both a
file and a folder) and files that add up to at most
`CONNECTOR_UNPACKED_MAX_SIZE` bytes. It is then unpacked into a staging folder
of its own in the connectors root, and only at the end put in place of the
connector's folder (connectors.utils.folders).

The headers of one entry (its long name and extended headers included) are
read only up to `HEADER_LIMIT` bytes, and the gzip stream is read to its end:
its CRC and length are checked, and nothing may follow it. A refusal quotes at
most `QUOTED_LENGTH` characters of a name.
"""
import json
import os
import re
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


# The most of a name (in characters of its quoted form) that a refusal quotes.
QUOTED_LENGTH = 200


def quote_name(name):
    """`name` as a refusal quotes it: its repr (control characters escaped),
    cut after `QUOTED_LENGTH` characters."""
    text = repr(name)
    return text if len(text) <= QUOTED_LENGTH else text[:QUOTED_LENGTH] + "..."


def _check_member(member, top):
    """Only plain files and folders inside the connector's own top folder."""
    name = member.name
    parts = name.split("/")
    if (name.startswith("/") or "\\" in name or "\0" in name or ".." in parts
            or parts[0] != top or not (member.isfile() or member.isdir())):
        raise ConnectorError("Connector archive entry {0} is not allowed".format(quote_name(name)))
    if member.size < 0:  # it would take its size off the unpacked total
        raise ConnectorError("Connector archive entry {0} gives a negative size".format(quote_name(name)))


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
                raise ConnectorError("Connector archive entry {0} lies below the file {1}".format(
                    quote_name(member.name), quote_name("/".join(parts[:depth]))))
        last, found = parts[-1], node.get(parts[-1])
        if member.isfile() and len(parts) == 1:
            raise ConnectorError("Connector archive entry {0} is a file, not the connector's folder".format(
                quote_name(member.name)))
        if found is not None and (found is _FILE) != member.isfile():
            raise ConnectorError("Connector archive entry {0} is both a file and a folder".format(
                quote_name(member.name)))
        node[last] = _FILE if member.isfile() else node.get(last, {})


# --- what an info.json may name -----------------------------------------------------------

# The platform's addresses that a connector's playbook collections may name: the
# collection (its "@id"; the deletion takes the last segment for its identifier)
# and its image. An identifier is one plain path segment.
_IDENTIFIER = "[A-Za-z0-9][A-Za-z0-9._~-]*"
COLLECTION_ADDRESS = re.compile("/api/3/workflow_collections/" + _IDENTIFIER)
IMAGE_ADDRESS = re.compile("/api/3/images/" + _IDENTIFIER)


def refused(field, reason):
    return ConnectorError("The archive's info.json is refused: {0}: {1}".format(field, reason))


def check_playbook_collections(collections):
    """Each entry names a collection and an image (or none) by the platform's
    addresses of them, which the connector's deletion asks the platform to delete."""
    if not isinstance(collections, list):
        raise refused("playbook_collections", "Must be a list of collections.")
    for index, entry in enumerate(collections):
        where = "playbook_collections[{0}]".format(index)
        if not isinstance(entry, dict):
            raise refused(where, "Must be an object.")
        address, image = entry.get("@id"), entry.get("image")
        if not (isinstance(address, str) and COLLECTION_ADDRESS.fullmatch(address)):
            raise refused(where, '"@id" must be /api/3/workflow_collections/<identifier>, not {0}.'.format(
                quote_name(address)))
        if image not in (None, "") and not (isinstance(image, str) and IMAGE_ADDRESS.fullmatch(image)):
            raise refused(where, '"image" must be empty or /api/3/images/<identifier>, not {0}.'.format(
                quote_name(image)))


# What reading a damaged archive raises.
READ_ERRORS = (tarfile.TarError, EOFError, OSError, zlib.error)


# Most bytes read for the headers of one entry: its own block and every long
# name, long link and extended (PAX) header before it, room for a path of
# several KB. A header that would take more is refused before it is read.
HEADER_LIMIT = 16 * 1024
# Most bytes the gzip stream may hold after the end of the tar archive in it
# (a tar writer pads its last record with zeros).
TAIL_LIMIT = 1024 * 1024
# Bytes read at a time while the gzip stream is checked.
_CHUNK = 1024 * 1024
_GZIP_MAGIC = b"\x1f\x8b"


class _HeadersTooLarge(Exception):
    """The headers of an entry would take more than `HEADER_LIMIT` bytes."""


class _HeaderRoom:
    """The tar stream as tarfile reads the headers of one entry (the only calls
    it makes are `read` and `tell`): at most `room` bytes, and a read that would
    go beyond them is refused before anything is read."""

    def __init__(self, stream, room):
        self.stream, self.room = stream, room

    def read(self, size):
        if size < 0:  # a negative size in a header: tarfile would read the whole stream
            raise tarfile.ReadError("a header gives a negative size")
        if size > self.room:
            raise _HeadersTooLarge()
        self.room -= size
        return self.stream.read(size)

    def tell(self):
        return self.stream.tell()


class _BoundedTarInfo(tarfile.TarInfo):
    """A tar entry whose headers (a long name or link, extended and global
    headers, sparse maps: whatever tarfile reads before the entry's data) are
    read through one `_HeaderRoom` of `HEADER_LIMIT` bytes."""

    @classmethod
    def fromtarfile(cls, tar):
        if isinstance(tar.fileobj, _HeaderRoom):  # the header after a long name or an extended header
            return super().fromtarfile(tar)
        stream = tar.fileobj
        tar.fileobj = _HeaderRoom(stream, HEADER_LIMIT)
        try:
            return super().fromtarfile(tar)
        finally:
            tar.fileobj = stream


def _check_gzip(raw, start, most):
    """ConnectorError unless the binary file `raw`, from `start` on, holds one
    whole gzip stream and nothing after it: every member's CRC and length right
    (zlib checks both at the member's end), the last one with its trailer, no
    byte after it, and at most `most` bytes once uncompressed. The position of
    `raw` is kept."""
    kept = raw.tell()
    raw.seek(start)
    try:
        inflater, produced, pending = zlib.decompressobj(16 + zlib.MAX_WBITS), 0, b""
        while True:
            if not pending:
                pending = raw.read(_CHUNK)
                if not pending:
                    raise ConnectorError("The archive is damaged: its gzip stream ends before its trailer")
            produced += len(inflater.decompress(pending, _CHUNK))
            if produced > most:
                raise ConnectorError("The archive holds more than {0} bytes after its last entry".format(
                    TAIL_LIMIT))
            pending = inflater.unconsumed_tail
            if not inflater.eof:
                continue
            pending = inflater.unused_data
            while len(pending) < len(_GZIP_MAGIC):
                more = raw.read(_CHUNK)
                if not more:
                    break
                pending += more
            if not pending:
                return
            if not pending.startswith(_GZIP_MAGIC):
                raise ConnectorError("The archive is damaged: bytes follow the end of its gzip stream")
            inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)  # a further member of the stream
    except zlib.error as exc:
        raise ConnectorError("The archive is damaged: {0}".format(exc)) from None
    finally:
        raw.seek(kept)


class ConnectorArchive:
    """The archive of connector `top` read from the binary file `fileobj`,
    with its entries checked; ConnectorError when it cannot be read or taken.
    The entries are checked as their headers are read, so that reading stops
    at the first one refused."""

    def __init__(self, fileobj, top):
        self.top = top
        start = fileobj.tell()
        try:
            self._tar = tarfile.open(fileobj=fileobj, mode="r:gz", tarinfo=_BoundedTarInfo)
        except _HeadersTooLarge:
            raise self._headers_too_large() from None
        except READ_ERRORS as exc:
            raise ConnectorError("The archive cannot be read: {0}".format(exc)) from None
        try:
            self.members = self._checked_members()
            _check_layout(self.members, top)
            # What tarfile read stops at the archive's end: the rest of the
            # stream, and its trailer, are checked here.
            _check_gzip(fileobj, start, self._tar.offset + TAIL_LIMIT)
        except BaseException:
            self._tar.close()
            raise

    def _headers_too_large(self):
        return ConnectorError("Connector archive of {0} holds an entry whose long name or extended header takes "
                              "more than {1} bytes".format(self.top, HEADER_LIMIT))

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
        except _HeadersTooLarge:
            raise self._headers_too_large() from None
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
            raise ConnectorError("Connector archive of {0} cannot be unpacked: {1}".format(
                self.top, _unpack_failure(exc, staging))) from None
        unpacked = os.path.join(staging, self.top)
        if not os.path.isdir(unpacked):
            raise ConnectorError("Connector archive of {0} holds no folder {0}".format(self.top))
        return unpacked


def _unpack_failure(exc, staging):
    """What stopped the unpacking into `staging`, naming the entry (quoted) that
    an OSError names rather than the path it was given."""
    filename = getattr(exc, "filename", None)
    if not isinstance(exc, OSError) or not exc.strerror or not isinstance(filename, str):
        return exc
    return "{0}: {1}".format(exc.strerror, quote_name(os.path.relpath(filename, staging)))

