"""Packing a connector folder, importing it into the service, exporting an
installed connector and removing a connector."""
import io
import tarfile
import types
from unittest import mock

import pytest
import requests

import sdk_utils.run as run

IMPORT_PATH = "/integration/import-connector/sample/"


@pytest.fixture
def connector_folder(tmp_path):
    """A developer's connector folder named differently from the connector."""
    folder = tmp_path / "work" / "my-sample-dev"
    (folder / "images").mkdir(parents=True)
    (folder / "info.json").write_text('{"name": "sample", "version": "1.0.0"}')
    (folder / "connector.py").write_text("# code\n")
    (folder / "images" / "logo.png").write_bytes(b"\x89PNG")
    return folder


def members(archive):
    source = {"fileobj": io.BytesIO(archive)} if isinstance(archive, bytes) else {"name": str(archive)}
    with tarfile.open(mode="r:gz", **source) as tar:
        return sorted(tar.getnames())


PACKED = ["sample", "sample/connector.py", "sample/images", "sample/images/logo.png", "sample/info.json"]


# --- create_tar -------------------------------------------------------------------------

def test_packs_under_the_connector_name_into_the_archive_folder(app, connector_folder, capsys):
    got = run.create_tar(str(connector_folder), "sample")
    archive = app / "sdk_utils" / "temp" / "sample.tgz"
    assert got == str(archive)
    assert capsys.readouterr().out == "Creating tar at {0}\n".format(archive)
    assert members(archive) == PACKED
    with open(archive, "rb") as handle:
        assert handle.read(2) == b"\x1f\x8b"  # gzip


def test_a_second_archive_of_the_same_name_replaces_the_first(app, connector_folder, tmp_path):
    single = tmp_path / "one.txt"
    single.write_text("x")
    run.create_tar(str(connector_folder), "sample")
    run.create_tar(str(single), "sample")
    assert members(app / "sdk_utils" / "temp" / "sample.tgz") == ["sample"]


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "../evil", "a\\b", "nul\x00x", "/abs"],
                         ids=["empty", "dot", "dotdot", "slash", "climb", "backslash", "nul", "absolute"])
def test_a_name_that_is_not_one_path_component_touches_nothing(app, connector_folder, capsys, name):
    with pytest.raises(ValueError, match="single path component"):
        run.create_tar(str(connector_folder), name)
    assert capsys.readouterr().out == ""
    assert list((app / "sdk_utils" / "temp").iterdir()) == []
    assert sorted(p.name for p in app.iterdir()) == ["connectors", "sdk_utils"]


def test_a_name_that_is_not_text(app, connector_folder):
    with pytest.raises(TypeError, match="must be text"):
        run.create_tar(str(connector_folder), 5)


def test_a_missing_folder_leaves_no_archive(app, tmp_path):
    with pytest.raises(FileNotFoundError):
        run.create_tar(str(tmp_path / "absent"), "sample")
    assert list((app / "sdk_utils" / "temp").iterdir()) == []


def test_a_failure_while_adding_removes_the_partial_archive(app, connector_folder, monkeypatch):
    class FailingTar(tarfile.TarFile):
        def addfile(self, tarinfo, fileobj=None):
            if tarinfo.name.endswith("logo.png"):
                raise OSError(5, "Input/output error")
            super().addfile(tarinfo, fileobj)

    monkeypatch.setattr(run, "tarfile", types.SimpleNamespace(open=FailingTar.open))
    with pytest.raises(OSError, match="Input/output error"):
        run.create_tar(str(connector_folder), "sample")
    assert list((app / "sdk_utils" / "temp").iterdir()) == []


def test_without_an_archive_folder(app, connector_folder):
    (app / "sdk_utils" / "temp").rmdir()
    with pytest.raises(FileNotFoundError):
        run.create_tar(str(connector_folder), "sample")


# --- register ---------------------------------------------------------------------------

@pytest.mark.parametrize("path,bundle", [(None, None), ("", ""), ("", None)], ids=["none", "empty", "mixed"])
def test_register_needs_a_folder_or_an_archive(service, app, path, bundle):
    got = run.register("sample", path, bundle)
    assert got == "Missing argument: Provide one of the two inputs - bundle, path."
    assert service.requests == []
    assert list((app / "sdk_utils" / "temp").iterdir()) == []


@pytest.mark.parametrize("status,result", [(200, "Successfully imported connector"),
                                           (400, b'{"message": "bad archive"}')], ids=["accepted", "refused"])
@pytest.mark.parametrize("suffix", ["/", "//", "/\\"], ids=["slash", "slashes", "slash-backslash"])
def test_register_a_folder_packs_sends_and_removes_the_archive(service, app, connector_folder, capsys,
                                                               status, result, suffix):
    service.on("POST", IMPORT_PATH, status=status, body=b'{"message": "bad archive"}')
    got = run.register("sample", str(connector_folder) + suffix)
    assert got == result
    archive = app / "sdk_utils" / "temp" / "sample.tgz"
    assert capsys.readouterr().out == "Creating tar at {0}\n".format(archive)
    assert not archive.exists()
    (request,) = service.requests
    assert request["method"] == "POST" and request["target"] == IMPORT_PATH
    assert members(request["body"]) == PACKED


def test_register_a_folder_prefers_it_to_an_archive(service, app, connector_folder, tmp_path):
    bundle = tmp_path / "other.tgz"
    bundle.write_bytes(b"not sent")
    service.on("POST", IMPORT_PATH)
    assert run.register("sample", str(connector_folder), str(bundle)) == "Successfully imported connector"
    assert members(service.requests[0]["body"]) == PACKED
    assert bundle.read_bytes() == b"not sent"


@pytest.mark.parametrize("status", [201, 409])
def test_register_an_archive_sends_it_and_leaves_it(service, app, tmp_path, status):
    bundle = tmp_path / "sample.tgz"
    bundle.write_bytes(b"archive bytes")
    service.on("POST", IMPORT_PATH, status=status, body=b"already there")
    got = run.register("sample", bundle=str(bundle))
    assert got == ("Successfully imported connector" if status < 400 else b"already there")
    assert service.requests[0]["body"] == b"archive bytes"
    assert bundle.read_bytes() == b"archive bytes"


def test_register_removes_its_archive_when_the_request_fails(nothing_listening, app, connector_folder):
    with pytest.raises(requests.ConnectionError):
        run.register("sample", str(connector_folder))
    assert list((app / "sdk_utils" / "temp").iterdir()) == []


def test_register_an_archive_that_cannot_be_opened(service, tmp_path):
    with pytest.raises(FileNotFoundError):
        run.register("sample", bundle=str(tmp_path / "absent.tgz"))
    assert service.requests == []


@pytest.mark.parametrize("name", ["../x", "a/b", ".."])
def test_register_refuses_a_name_before_any_file_is_touched(service, app, connector_folder, tmp_path, name):
    bundle = tmp_path / "b.tgz"
    bundle.write_bytes(b"x")
    for path, archive in [(str(connector_folder), None), (None, str(bundle))]:
        with pytest.raises(ValueError, match="single path component"):
            run.register(name, path, archive)
    assert service.requests == []
    assert list((app / "sdk_utils" / "temp").iterdir()) == []


# --- export_connector -------------------------------------------------------------------

def test_export_packs_the_installed_folder_under_the_name_alone(service, app, capsys):
    installed = app / "connectors" / "sample_1_0_0"
    installed.mkdir()
    (installed / "info.json").write_text("{}")
    archive = app / "sdk_utils" / "temp" / "sample.tgz"
    assert run.export_connector("sample", "1.0.0") == "exported connector to {0}".format(archive)
    assert capsys.readouterr().out == "Creating tar at {0}\n".format(archive)
    assert members(archive) == ["sample", "sample/info.json"]
    assert service.requests == []


def test_export_of_a_connector_not_installed_here(app):
    with pytest.raises(FileNotFoundError):
        run.export_connector("sample", "2.0.0")
    assert list((app / "sdk_utils" / "temp").iterdir()) == []


@pytest.mark.parametrize("name,version", [("sample", "../../etc"), ("../sample", "1.0.0"), ("sample", "")],
                         ids=["version-climbs", "name-climbs", "empty-version"])
def test_export_refuses_a_name_or_version_that_is_not_one_component(app, name, version):
    with pytest.raises(ValueError, match="single path component"):
        run.export_connector(name, version)


# --- remove_connector -------------------------------------------------------------------

@pytest.fixture
def clean_up(monkeypatch):
    fake = mock.Mock()
    monkeypatch.setattr(run, "config_util", fake)
    return fake.remove_connector


def test_remove_deletes_then_cleans_up(service, clean_up):
    service.on("DELETE", "/integration/connectors/sample/1.0.0/", status=204)
    assert run.remove_connector("sample", "1.0.0") == "Successfully removed connector"
    (request,) = service.requests
    assert request["method"] == "DELETE"
    assert request["target"] == "/integration/connectors/sample/1.0.0/?format=json"
    clean_up.assert_called_once_with("sample", "1.0.0")


def test_remove_of_a_connector_the_service_lacks(service, clean_up):
    assert run.remove_connector("sample", "9.9.9") == b'{"message": "Not found."}'
    clean_up.assert_not_called()


def test_a_failing_clean_up_reaches_the_caller_after_the_removal(service, clean_up):
    service.on("DELETE", "/integration/connectors/sample/1.0.0/", status=200)
    clean_up.side_effect = PermissionError("locked")
    with pytest.raises(PermissionError):
        run.remove_connector("sample", "1.0.0")
    assert len(service.requests) == 1


def test_remove_refuses_a_name_that_is_not_one_component(service, clean_up):
    with pytest.raises(ValueError):
        run.remove_connector("a/b", "1.0.0")
    assert service.requests == []
    clean_up.assert_not_called()
