"""Every answer of the service is JSON: a result or an error text that cannot be
written as JSON answers 400 saying so (never the value), Django's own answers (no
such path, a refused Host header) are JSON, and a full disk while an archive arrives
answers 507 with the half-written upload removed at once (on a stand-in that fails
as a full disk does and, where the system lets the test mount one, on a small file
system)."""
import errno
import json
import os
import subprocess
import tempfile
from unittest import mock

import pytest
from answers import checked
from django.test import Client

from connectors.models import Configuration

from .conftest import pack

UNSENDABLE = "The result of the operation cannot be sent: it cannot be written as JSON"

# A connector whose operations answer what JSON cannot carry.
CODE = '''
from connectors.core.connector import BaseConnector, ConnectorError


class Hostile(BaseConnector):
    def verify_health(self, config, active):
        return {"status": "Available", "load": float(config.get("load") or "nan")}

    def execute(self, config, operation, params):
        if operation == "fine":
            return {"fine": True}
        if operation == "nan":
            return {"ratio": float("nan"), "secret": "hunter2"}
        if operation == "object":
            return {"when": object(), "secret": "hunter2"}
        if operation == "deep":
            value = "hunter2"
            for _ in range(100000):
                value = [value]
            return value
        if operation == "surrogate":
            raise ConnectorError("hunter2 cannot be read: \\udc80")
        raise RuntimeError("hunter2 \\ud800")
'''
OPERATIONS = ["fine", "nan", "object", "deep", "surrogate", "crash"]


@pytest.fixture
def hostile(api):
    """The connector "hostile" 1.0.0 imported, with a default configuration."""
    import tarfile

    info = {"name": "hostile", "version": "1.0.0", "label": "Hostile",
            "configuration": {"fields": [{"name": "load", "title": "Load", "type": "text"}]},
            "operations": [{"operation": name, "title": name, "parameters": []} for name in OPERATIONS]}
    entries = [({"name": "hostile", "type": tarfile.DIRTYPE}, None),
               ({"name": "hostile/info.json"}, json.dumps(info).encode()),
               ({"name": "hostile/connector.py"}, CODE.encode())]
    answer = api.post("/integration/import-connector/hostile/", pack(entries),
                      content_type="application/octet-stream")
    assert answer.status_code == 200, answer.content
    created = api.post("/integration/configuration/", {"connector": answer.json()["id"], "name": "prod",
                                                       "default": True, "config": {}}, format="json")
    assert created.status_code == 201, created.content
    return Configuration.objects.get(name="prod")


def execute(operation):
    return checked(Client(raise_request_exception=False).post(
        "/integration/execute/", data=json.dumps({"connector": "hostile", "version": "1.0.0",
                                                  "operation": operation}),
        content_type="application/json"))


@pytest.mark.parametrize("operation", ["nan", "object", "deep", "surrogate", "crash"])
def test_a_result_that_cannot_be_written_as_json_answers_400_without_it(hostile, caplog, operation):
    answer = execute(operation)
    assert (answer.status_code, answer.json()) == (400, {"message": UNSENDABLE})
    assert "cannot be written as JSON" in caplog.text
    # the service goes on answering
    assert (execute("fine").status_code, execute("fine").json()) == (200, {"status": "Success",
                                                                            "data": {"fine": True}})


@pytest.mark.parametrize("method, path, headers, code, message", [
    ("get", "/integration/no-such-thing/", {}, 404, "Not found"),
    ("post", "/integration/connectors/sample/1.0.0/more/", {}, 404, "Not found"),
    ("delete", "/integration/", {}, 404, "Not found"),
    ("get", "/elsewhere/", {}, 404, "Not found"),
    ("get", "/integration/connectors/", {"HTTP_HOST": "elsewhere.example"}, 400,
     "Bad request: the Host header names a host this service does not answer for (INTEGRATIONS_ALLOWED_HOSTS)"),
    ("post", "/integration/configuration/", {"HTTP_HOST": "bad host\x7f"}, 400,
     "Bad request: the Host header names a host this service does not answer for (INTEGRATIONS_ALLOWED_HOSTS)"),
], ids=["unknown-path", "below-a-view", "the-root", "outside-the-service", "other-host", "malformed-host"])
def test_djangos_own_answers_are_json(db, method, path, headers, code, message):
    answer = checked(getattr(Client(raise_request_exception=False), method)(path, **headers))
    assert (answer.status_code, answer.json()) == (code, {"message": message})


_TemporaryFile = tempfile.TemporaryFile


class FailingDisk:
    """Stand-in for the upload spool on a file system whose writes fail with
    `error` once `room` bytes are written (ENOSPC: it is full), as the system's
    do. Records the spools it made."""

    def __init__(self, room, error=errno.ENOSPC):
        self.room, self.error = room, error
        self.spools = []

    def __call__(self, *args, **kwargs):
        spool = Spool(_TemporaryFile(*args, **kwargs), self)
        self.spools.append(spool)
        return spool


class Spool:
    def __init__(self, file, disk):
        self.file, self.disk = file, disk

    def __getattr__(self, name):
        return getattr(self.file, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.file.close()

    def write(self, data):
        if len(data) > self.disk.room:
            raise OSError(self.disk.error, os.strerror(self.disk.error))
        self.disk.room -= len(data)
        return self.file.write(data)


def test_a_full_disk_while_an_archive_arrives_answers_507_and_frees_the_spool(api, node, sample_archive, caplog):
    big = pack([({"name": "sample/noise.bin"}, os.urandom(3 * 1024 * 1024))])
    full = FailingDisk(room=1024 * 1024)
    with mock.patch("integrations.protocol.tempfile.TemporaryFile", full):
        answer = api.post("/integration/import-connector/sample/", big, content_type="application/octet-stream")
    assert (answer.status_code, answer.json()) == (507, {"message": "Insufficient storage"})
    assert [spool.closed for spool in full.spools] == [True]
    assert "No space left on device" in caplog.text
    # with room again, the next import goes through
    answer = api.post("/integration/import-connector/sample/", sample_archive, content_type="application/octet-stream")
    assert answer.status_code == 200, answer.content


@pytest.fixture
def small_file_system(tmp_path):
    """A file system of 512 KB of the test's own (tmpfs), where the system lets
    the test mount one; skipped elsewhere."""
    folder = tmp_path / "small"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(folder)],
                             capture_output=True, check=False)
    if mounted.returncode != 0:
        pytest.skip("no file system can be mounted here: " + mounted.stderr.decode(errors="replace").strip())
    try:
        yield str(folder)
    finally:
        # lazily: a file left open there must not keep the file system mounted
        subprocess.run(["umount", "--lazy", str(folder)], check=True)


def test_a_full_file_system_while_an_archive_arrives_gets_its_space_back(api, node, small_file_system):
    node.FILE_UPLOAD_TEMP_DIR = small_file_system
    free = os.statvfs(small_file_system).f_bfree
    big = pack([({"name": "sample/noise.bin"}, os.urandom(2 * 1024 * 1024))])
    answer = api.post("/integration/import-connector/sample/", big, content_type="application/octet-stream")
    assert (answer.status_code, answer.json()) == (507, {"message": "Insufficient storage"})
    assert os.statvfs(small_file_system).f_bfree == free


def test_any_failure_while_an_archive_arrives_frees_the_spool_and_answers_json(db, node, sample_archive):
    broken = FailingDisk(room=0, error=errno.EIO)
    with mock.patch("integrations.protocol.tempfile.TemporaryFile", broken):
        answer = Client(raise_request_exception=False).post(
            "/integration/import-connector/sample/", sample_archive, content_type="application/octet-stream")
    assert (answer.status_code, answer["Content-Type"], answer.json()) == (500, "application/json",
                                                                          {"message": "Server error"})
    assert [spool.closed for spool in broken.spools] == [True]


def test_a_full_disk_while_an_archive_is_unpacked_answers_507_and_leaves_the_installed_connector(
        api, node, imported, sample_archive, caplog):
    import pathlib
    import tarfile

    root = pathlib.Path(node.CONNECTORS_ROOT)
    before = sorted(p.relative_to(root).as_posix() for p in (root / "sample_1.0.0").rglob("*"))
    full = OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    with mock.patch.object(tarfile.TarFile, "makefile", side_effect=full):
        answer = api.post("/integration/import-connector/sample/", sample_archive,
                          content_type="application/octet-stream")
    assert (answer.status_code, answer.json()) == (507, {"message": "Insufficient storage"})
    assert "No space left on device" in caplog.text
    assert sorted(p.name for p in root.iterdir()) == [".locks", "sample_1.0.0"]
    assert sorted(p.relative_to(root).as_posix() for p in (root / "sample_1.0.0").rglob("*")) == before


@pytest.mark.parametrize("method,path,code,location", [
    ("get", "/integration/connectors", 301, "/integration/connectors/"),
    ("get", "/integration/connectors?format=json", 301, "/integration/connectors/?format=json"),
    ("post", "/integration/configuration", 308, "/integration/configuration/"),
    ("delete", "/integration/connectors/sample/1.0.0", 308, "/integration/connectors/sample/1.0.0/"),
], ids=["get", "get-with-query", "post-keeps-its-body", "delete"])
@pytest.mark.parametrize("debug", [False, True], ids=["served", "debug"])
def test_an_address_without_its_trailing_slash_is_redirected_in_json(db, settings, method, path, code, location,
                                                                     debug):
    settings.DEBUG = debug
    answer = getattr(Client(raise_request_exception=False), method)(path)
    assert (answer.status_code, answer["Content-Type"], answer["Location"], answer.json()) == (
        code, "application/json", location, {"message": "Moved to " + location})

