"""The connector catalogue read from the package server over verified HTTPS."""
from unittest import mock

import pytest
import requests

import postman.utils.helper as helper

from loading import load_fails_like, loads_without_sending


ALL = "/connectors/info/connectors-all.json"
REPO_CATALOGUE = "/connectors/info/connectors.json"
MIGRATION = "/connectors/info/migrate_connectors_to_python39.json"
LOADERS = {
    "load_connectors_json": ALL,
    "load_connectors_repo_name": REPO_CATALOGUE,
    "load_connectors_to_migrate": MIGRATION,
}
STRICT = ["load_connectors_repo_name", "load_connectors_to_migrate"]


# --- the module frame ---------------------------------------------------------------

def test_load_binds_the_imports_then_the_functions_in_order():
    from django.conf import settings

    import connectors.core.connector
    import integrations.crudhub

    names = [n for n in vars(helper) if not n.startswith("__")]
    assert names == ["requests", "settings", "make_request", "logger", "load_connectors_json",
                     "load_connectors_repo_name", "load_connectors_to_migrate", "get_self_node"]
    assert helper.requests is requests
    assert helper.settings is settings
    assert helper.make_request is integrations.crudhub.make_request
    assert helper.logger is connectors.core.connector.logger


LOAD_FAILURES = {
    "no-http-client": ("sys.modules['requests'] = None", "import requests", "integrations.crudhub"),
    "no-crudhub": ("sys.modules['integrations.crudhub'] = None",
                   "from integrations.crudhub import make_request", "connectors.core.connector"),
    "no-make-request": ("import integrations.crudhub; del integrations.crudhub.make_request",
                        "from integrations.crudhub import make_request", "connectors.core.connector"),
    "no-logger-module": ("sys.modules['connectors.core.connector'] = None",
                         "from connectors.core.connector import logger", None),
}


@pytest.mark.parametrize("setup,statement,not_attempted", LOAD_FAILURES.values(), ids=LOAD_FAILURES.keys())
def test_a_missing_import_fails_the_load_and_stops_it(setup, statement, not_attempted):
    load_fails_like('postman.utils.helper', setup, statement, not_attempted)


def test_nothing_is_fetched_at_load():
    loads_without_sending('postman.utils.helper')


@pytest.mark.parametrize("name", list(LOADERS) + ["get_self_node"])
def test_functions_take_no_arguments(name):
    function = getattr(helper, name)
    with pytest.raises(TypeError) as positional:
        function(1)
    assert str(positional.value) == "{0}() takes 0 positional arguments but 1 was given".format(name)
    with pytest.raises(TypeError) as keyword:
        function(path="/x")
    assert str(keyword.value) == "{0}() got an unexpected keyword argument 'path'".format(name)


# --- fetching ----------------------------------------------------------------------

@pytest.mark.parametrize("name,path", LOADERS.items(), ids=LOADERS.keys())
def test_each_loader_gets_its_file_over_https_with_a_timeout_and_verification(package_server, name, path):
    package_server.serve_json(path, {} if name != "load_connectors_to_migrate" else [])
    with mock.patch.object(helper, "requests", wraps=requests) as client:
        getattr(helper, name)()
    client.get.assert_called_once_with("https://" + package_server.address + path, timeout=60, verify=True)
    (request,) = package_server.requests
    assert request["path"] == path
    assert "Authorization" not in request["headers"] and "Cookie" not in request["headers"]


@pytest.mark.parametrize("value", [
    {"fortinet": {"name": "fortinet", "version": "1.0.0"}},
    [{"name": "a"}, {"name": "b"}],
    42, "text", None,
], ids=["object", "array", "number", "text", "null"])
def test_full_catalogue_is_returned_as_parsed(package_server, value):
    package_server.serve_json(ALL, value)
    assert helper.load_connectors_json() == value


def test_every_call_fetches_anew_from_the_current_server(package_server, second_server, settings):
    package_server.serve_json(ALL, {"first": 1})
    assert helper.load_connectors_json() == {"first": 1}
    package_server.serve_json(ALL, {"second": 2})
    assert helper.load_connectors_json() == {"second": 2}
    assert len(package_server.requests) == 2
    second_server.serve_json(ALL, {"other": True})
    settings.PRODUCT_YUM_SERVER = second_server.address
    assert helper.load_connectors_json() == {"other": True}
    assert len(package_server.requests) == 2


# --- the repository catalogue and the migration map ---------------------------------------

@pytest.mark.parametrize("catalogue,names", [
    ({"x1": {"name": "cyops-utils"}, "x2": {"name": "cyops-utils"}, "x3": {"name": "smtp"}},
     ["cyops-utils", "cyops-utils", "smtp"]),
    ({"b": {"name": "second-key-first"}, "a": {"name": "first-key-second"}},
     ["second-key-first", "first-key-second"]),
    ({"x": {"version": "1.0.0"}, "y": {"name": "y"}}, [None, "y"]),
    ({}, []),
], ids=["duplicate-names", "file-order-not-key-order", "entry-without-name", "empty-object"])
def test_repository_names(package_server, catalogue, names):
    package_server.serve_json(REPO_CATALOGUE, catalogue)
    got = helper.load_connectors_repo_name()
    assert got == names and type(got) is list
    assert helper.load_connectors_repo_name() is not got


@pytest.mark.parametrize("catalogue,error", [
    ([], AttributeError), ([{"name": "a"}], AttributeError), (7, AttributeError), (None, AttributeError),
    ({"x": "not-an-entry"}, AttributeError), ({"x": ["name"]}, AttributeError),
], ids=["empty-array", "array", "number", "null", "text-entry", "list-entry"])
def test_repository_catalogue_of_the_wrong_shape(package_server, catalogue, error):
    package_server.serve_json(REPO_CATALOGUE, catalogue)
    with pytest.raises(error):
        helper.load_connectors_repo_name()


def test_migration_map_keeps_the_later_entry_in_the_first_place(package_server):
    first, other, second = {"name": "a", "n": 1}, {"name": "b"}, {"name": "a", "n": 2}
    package_server.serve_json(MIGRATION, [first, other, second, {"version": "9"}])
    got = helper.load_connectors_to_migrate()
    assert got == {"a": second, "b": other, None: {"version": "9"}}
    assert list(got) == ["a", "b", None]


@pytest.mark.parametrize("content", [[], {}], ids=["empty-list", "empty-object"])
def test_empty_migration_files(package_server, content):
    package_server.serve_json(MIGRATION, content)
    assert helper.load_connectors_to_migrate() == {}


@pytest.mark.parametrize("content,error", [
    ({"a": {"name": "a"}}, AttributeError), (None, TypeError), (3, TypeError), (["a"], AttributeError),
], ids=["object-with-members", "null", "number", "text-element"])
def test_migration_list_of_the_wrong_shape(package_server, content, error):
    package_server.serve_json(MIGRATION, content)
    with pytest.raises(error):
        helper.load_connectors_to_migrate()


# --- failures, each in its loader's style ------------------------------------------------

def general(name):
    """Calls the full-catalogue loader; returns the error it carries."""
    with pytest.raises(Exception) as caught:
        helper.load_connectors_json()
    assert type(caught.value) is Exception
    (inner,) = caught.value.args
    assert str(caught.value) == str(inner)
    assert caught.value.__context__ is inner
    return inner


@pytest.mark.parametrize("status,kind,body", [
    (404, "application/json", b'{"detail": "not found"}'),
    (404, "text/html", b"<html>gone</html>"),
    (500, "application/json", b"{}"),
    (503, "text/plain", b"busy"),
], ids=["404-json", "404-html", "500-json", "503-text"])
def test_an_error_status_is_an_error(package_server, status, kind, body):
    for path in LOADERS.values():
        package_server.files[path] = (status, kind, body)
    inner = general("load_connectors_json")
    assert isinstance(inner, requests.HTTPError) and inner.response.status_code == status
    for name in STRICT:
        with pytest.raises(requests.HTTPError) as caught:
            getattr(helper, name)()
        assert caught.value.response.status_code == status


def test_a_path_the_server_lacks_is_its_404(package_server):
    with pytest.raises(requests.HTTPError, match="404"):
        helper.load_connectors_to_migrate()


def test_a_body_that_is_not_json(package_server):
    for path in LOADERS.values():
        package_server.files[path] = (200, "text/html", b"<html>maintenance</html>")
    assert isinstance(general("load_connectors_json"), requests.exceptions.JSONDecodeError)
    for name in STRICT:
        with pytest.raises(requests.exceptions.JSONDecodeError):
            getattr(helper, name)()


def test_a_certificate_nobody_trusted_is_refused(untrusted_server):
    assert isinstance(general("load_connectors_json"), requests.exceptions.SSLError)
    for name in STRICT:
        with pytest.raises(requests.exceptions.SSLError):
            getattr(helper, name)()
    assert untrusted_server.requests == []


def test_an_unreachable_server(unreachable):
    assert isinstance(general("load_connectors_json"), requests.ConnectionError)
    for name in STRICT:
        with pytest.raises(requests.ConnectionError):
            getattr(helper, name)()


@pytest.mark.parametrize("value,error", [(None, TypeError), (8443, TypeError)], ids=["none", "number"])
def test_a_setting_that_is_not_text(settings, value, error):
    settings.PRODUCT_YUM_SERVER = value
    assert isinstance(general("load_connectors_json"), error)
    for name in STRICT:
        with pytest.raises(error):
            getattr(helper, name)()


def test_a_missing_setting(settings):
    del settings.PRODUCT_YUM_SERVER
    assert isinstance(general("load_connectors_json"), AttributeError)
    for name in STRICT:
        with pytest.raises(AttributeError):
            getattr(helper, name)()


def test_errors_outside_the_general_class_pass_unchanged(settings):
    settings.PRODUCT_YUM_SERVER = "127.0.0.1:9"
    stop = KeyboardInterrupt()
    with mock.patch.object(helper, "requests") as client:
        client.get.side_effect = stop
        for name in LOADERS:
            with pytest.raises(KeyboardInterrupt) as caught:
                getattr(helper, name)()
            assert caught.value is stop
