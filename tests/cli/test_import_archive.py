"""What an import reads of an archive before it takes it: the headers of each
entry up to a small bound (a long name or extended header larger than that is
refused before it is read), the gzip stream to its end (a damaged member, a
missing trailer or bytes after it are refused), and names quoted short in
every refusal, the answer and the log alike."""
import gzip
import io
import os
import tarfile
import tracemalloc

import pytest

from connectors.models import Connector

from .conftest import pack, sample_entries
from .test_rest import IMPORT, body, snapshot

pytestmark = pytest.mark.django_db

BLOCK = tarfile.BLOCKSIZE
HEADERS_TOO_LARGE = ("Import of connector sample failed: Connector archive of sample holds an entry whose long "
                     "name or extended header takes more than 16384 bytes")


def with_checksum(block):
    block = bytearray(block)
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % tarfile.calc_chksums(bytes(block))[0]
    return bytes(block)


def header(name, kind, size, fmt=tarfile.USTAR_FORMAT):
    member = tarfile.TarInfo(name)
    member.type, member.size = kind, size
    return member.tobuf(format=fmt)


def padded(data):
    return data + bytes(-len(data) % BLOCK)


def extension(kind, data):
    """A header of `kind` (a long name, an extended or a global header) with its data."""
    return header("././@LongLink" if kind == tarfile.GNUTYPE_LONGNAME else "pax", kind, len(data)) + padded(data)


def pax_record(key, value):
    """One "<length> key=value\\n" record of an extended header."""
    text = " {0}={1}\n".format(key, value).encode()
    length = len(text) + 1
    while len(str(length)) + len(text) != length:
        length += 1
    return str(length).encode() + text


def raw_archive(*blocks):
    """The example connector, then `blocks` as they are (headers and their data), then the end of the archive."""
    return padded(pack(sample_entries(), gz=False).rstrip(b"\0")) + b"".join(blocks) + bytes(2 * BLOCK)


def entry():
    """A plain file entry, for the headers before it to give its name."""
    return header("sample/placeholder", tarfile.REGTYPE, 1) + padded(b"x")


def sparse_header(extended_blocks):
    """An old GNU sparse file whose map goes on over `extended_blocks` blocks."""
    block = bytearray(header("sample/sparse", tarfile.GNUTYPE_SPARSE, 0, tarfile.GNU_FORMAT))
    block[482] = 1  # the map goes on in the next block
    more = bytearray(BLOCK)
    more[504] = 1
    last = bytes(BLOCK)
    return with_checksum(block) + bytes(more) * (extended_blocks - 1) + last


OVER_THE_BOUND = {
    "gnu-long-name": extension(tarfile.GNUTYPE_LONGNAME, b"sample/" + b"n" * 17000 + b"\0") + entry(),
    "pax-path": extension(tarfile.XHDTYPE, pax_record("path", "sample/" + "p" * 17000)) + entry(),
    "pax-global": extension(tarfile.XGLTYPE, pax_record("comment", "c" * 17000)) + entry(),
    "a-chain-of-small-ones": b"".join(extension(tarfile.XHDTYPE, pax_record("comment", "c" * 400))
                                      for _ in range(40)) + entry(),
    "long-name-and-extended-header": (extension(tarfile.GNUTYPE_LONGNAME, b"sample/" + b"n" * 9000 + b"\0")
                                      + extension(tarfile.XHDTYPE, pax_record("comment", "c" * 9000)) + entry()),
    "sparse-map": sparse_header(40),
    "size-beyond-the-stream": header("././@LongLink", tarfile.GNUTYPE_LONGNAME, 1 << 40, tarfile.GNU_FORMAT),
}


@pytest.mark.parametrize("blocks", OVER_THE_BOUND.values(), ids=OVER_THE_BOUND.keys())
def test_headers_over_the_bound_are_refused_and_nothing_changes(api, imported, node, blocks):
    before = snapshot(node)
    answer = api.post(IMPORT, gzip.compress(raw_archive(blocks)), content_type="application/octet-stream")
    assert (answer.status_code, body(answer)) == (400, {"message": HEADERS_TOO_LARGE})
    assert snapshot(node) == before


def test_a_header_that_gives_a_negative_size_is_refused(api, node):
    negative = header("././@LongLink", tarfile.GNUTYPE_LONGNAME, -BLOCK, tarfile.GNU_FORMAT)
    answer = api.post(IMPORT, gzip.compress(raw_archive(negative, bytes(BLOCK))),
                      content_type="application/octet-stream")
    assert (answer.status_code, body(answer)) == (400, {
        "message": "Import of connector sample failed: The archive cannot be read: a header gives a negative size"})
    assert not Connector.objects.exists()


def test_an_entry_that_gives_a_negative_size_is_refused(api, node, settings):
    """A file whose size field is negative would take its size off the unpacked
    total, letting the next files through beyond the limit."""
    settings.CONNECTOR_UNPACKED_MAX_SIZE = 128 * BLOCK
    negative = header("sample/negative.bin", tarfile.REGTYPE, -256 * BLOCK, tarfile.GNU_FORMAT)
    big = header("sample/big.bin", tarfile.REGTYPE, 160 * BLOCK) + bytes(160 * BLOCK)
    answer = api.post(IMPORT, gzip.compress(raw_archive(negative, big)), content_type="application/octet-stream")
    assert (answer.status_code, body(answer)) == (400, {
        "message": "Import of connector sample failed: Connector archive entry 'sample/negative.bin' gives a "
                   "negative size"})
    assert not Connector.objects.exists()


def test_a_long_name_of_many_megabytes_is_refused_without_being_read(api, node, caplog):
    """The name is never read: the memory the import takes stays far below the name's size."""
    name = b"sample/" + b"n" * (32 * 1024 * 1024)
    archive = gzip.compress(raw_archive(extension(tarfile.GNUTYPE_LONGNAME, name + b"\0"), entry()))
    assert len(archive) < 256 * 1024
    tracemalloc.start()
    try:
        answer = api.post(IMPORT, archive, content_type="application/octet-stream")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert (answer.status_code, body(answer)) == (400, {"message": HEADERS_TOO_LARGE})
    assert peak < 8 * 1024 * 1024
    assert len(caplog.text) < 2000


# A path of 3,000 characters: 15 folders of 200, in the two forms of a long name.
LONG_PATH = "sample/" + "/".join(["d" * 199 + str(index % 10) for index in range(15)]) + "/deep.txt"


@pytest.mark.parametrize("fmt", [tarfile.GNU_FORMAT, tarfile.PAX_FORMAT], ids=["gnu", "pax"])
def test_a_path_of_a_few_kilobytes_is_taken(api, node, fmt):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=fmt) as tar:
        for fields, content in sample_entries() + [({"name": LONG_PATH}, b"deep")]:
            member = tarfile.TarInfo(fields.pop("name"))
            member.type = fields.get("type", tarfile.REGTYPE)
            member.size = len(content or b"")
            tar.addfile(member, io.BytesIO(content or b""))
    answer = api.post(IMPORT, buffer.getvalue(), content_type="application/octet-stream")
    assert answer.status_code == 200, body(answer)
    installed = os.path.join(node.CONNECTORS_ROOT, "sample_1.0.0", LONG_PATH.split("/", 1)[1])
    with open(installed, "rb") as handle:
        assert handle.read() == b"deep"


# --- names quoted short ------------------------------------------------------------------

LONG = "n" * 10000
QUOTED = {
    "not-allowed": ([({"name": "/" + LONG}, b"x")], "Connector archive entry '/" + "n" * 198 + "... is not allowed"),
    "below-a-file": (sample_entries() + [({"name": "sample/" + LONG}, b"x"), ({"name": "sample/" + LONG + "/y"}, b"y")],
                     "Connector archive entry 'sample/" + "n" * 192 + "... lies below the file 'sample/"),
    "cannot-be-unpacked": (sample_entries() + [({"name": "sample/" + "n" * 1000}, b"x")],
                           "Connector archive of sample cannot be unpacked: File name too long: 'sample/"
                           + "n" * 192 + "..."),
}


@pytest.mark.parametrize("entries, start", QUOTED.values(), ids=QUOTED.keys())
def test_a_refusal_quotes_a_couple_of_hundred_characters_of_a_name(api, node, caplog, entries, start):
    answer = api.post(IMPORT, pack(entries), content_type="application/octet-stream")
    message = body(answer)["message"]
    assert answer.status_code == 400
    assert message.startswith("Import of connector sample failed: " + start)
    assert len(message) < 600
    (logged,) = [record.getMessage() for record in caplog.records if record.name == "connectors"]
    assert message.split(": ", 1)[1] in logged and len(logged) < 600
    assert not Connector.objects.exists()


def test_an_info_json_naming_another_connector_at_length_is_quoted_short(api, node):
    answer = api.post(IMPORT, pack(sample_entries(info={"name": LONG, "version": "1.0.0"})),
                      content_type="application/octet-stream")
    assert (answer.status_code, body(answer)) == (400, {
        "message": "Import of connector sample failed: The archive's info.json names connector '" + "n" * 199
                   + "..., not 'sample'"})


# --- the gzip stream ---------------------------------------------------------------------

MARK = b"MARK-the-bytes-of-a-member"


def tar_bytes():
    return pack(sample_entries() + [({"name": "sample/notes.txt"}, MARK)], gz=False)


def member_byte_changed():
    # Stored (uncompressed) deflate blocks: the changed byte decompresses, only the CRC tells.
    archive = bytearray(gzip.compress(tar_bytes(), compresslevel=0))
    archive[archive.index(MARK) + 5] ^= 0x20
    return bytes(archive)


def whole():
    return gzip.compress(tar_bytes())


DAMAGED_BY = "The archive is damaged: "
DAMAGED = {
    "member-byte-changed": (member_byte_changed,
                            DAMAGED_BY + "Error -3 while decompressing data: incorrect data check"),
    "no-trailer": (lambda: whole()[:-8], DAMAGED_BY + "its gzip stream ends before its trailer"),
    "half-a-trailer": (lambda: whole()[:-4], DAMAGED_BY + "its gzip stream ends before its trailer"),
    "length-wrong": (lambda: whole()[:-4] + (len(tar_bytes()) + 1).to_bytes(4, "little"),
                     DAMAGED_BY + "Error -3 while decompressing data: incorrect length check"),
    "bytes-after-it": (lambda: whole() + b"trailing bytes", DAMAGED_BY + "bytes follow the end of its gzip stream"),
    "zeros-after-it": (lambda: whole() + bytes(64), DAMAGED_BY + "bytes follow the end of its gzip stream"),
    "a-cut-member-after-it": (lambda: whole() + gzip.compress(b"more")[:-8],
                              DAMAGED_BY + "its gzip stream ends before its trailer"),
    "megabytes-after-the-tar": (lambda: gzip.compress(tar_bytes() + bytes(2 * 1024 * 1024)),
                                "The archive holds more than 1048576 bytes after its last entry"),
}


@pytest.mark.parametrize("archive, reason", DAMAGED.values(), ids=DAMAGED.keys())
def test_a_damaged_archive_is_refused_before_anything_is_swapped_in(api, imported, node, archive, reason):
    before = snapshot(node)
    answer = api.post(IMPORT, archive(), content_type="application/octet-stream")
    assert (answer.status_code, body(answer)) == (400, {"message": "Import of connector sample failed: " + reason})
    assert snapshot(node) == before


@pytest.mark.parametrize("archive", [
    whole,
    lambda: whole() + gzip.compress(b""),
    lambda: gzip.compress(tar_bytes()[:5000]) + gzip.compress(tar_bytes()[5000:]),
], ids=["one-member", "an-empty-member-after-it", "split-over-two-members"])
def test_a_whole_gzip_stream_of_one_or_more_members_is_taken(api, node, archive):
    answer = api.post(IMPORT, archive(), content_type="application/octet-stream")
    assert answer.status_code == 200, body(answer)
    with open(os.path.join(node.CONNECTORS_ROOT, "sample_1.0.0", "notes.txt"), "rb") as handle:
        assert handle.read() == MARK
