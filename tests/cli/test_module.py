"""The command line's module: its load sequence, its functions with the
interpreter's argument binding, and the local API address builder."""
import collections
import inspect
import json
import os
import tarfile
import urllib.parse

import pytest
import requests
import tabulate as tabulate_module

import sdk_utils.run as run

from binding import assert_binds_like_python
from loading import load_fails_like, loads_without_sending


IMPORTED = ["config_util", "get_input", "expand_string", "messages", "os", "tabulate", "join", "abspath",
            "dirname", "pardir", "remove", "json", "tarfile", "requests", "SDK_PORT"]
FUNCTIONS = [
    ("create_tar", "path, name"),
    ("get_url", "prefix='', params={}, method=None"),
    ("get_connector_detail", "name, version"),
    ("register", "name, path=None, bundle=None"),
    ("export_connector", "name, version"),
    ("check_health", "name, version, config"),
    ("get_config_inputs", "config_fields, config_data"),
    ("configure", "name, version, default=False"),
    ("remove_connector", "name, version"),
    ("get_params", "params, op_input"),
    ("execute", "name, version, config, operation"),
    ("list_op", "name, version"),
    ("list_configs", "name, version"),
    ("list_connectors", ""),
    ("service_operation", "action, *args, **kwargs"),
]


def test_the_ten_imports_then_the_functions_in_order():
    import integrations.settings
    import sdk_utils.messages
    import sdk_utils.sdkutil

    names = [n for n in vars(run) if not n.startswith("__")]
    assert names == IMPORTED + [name for name, _ in FUNCTIONS]
    assert run.config_util is sdk_utils.sdkutil.config_util
    assert run.get_input is sdk_utils.sdkutil.get_input
    assert run.expand_string is sdk_utils.sdkutil.expand_string
    assert run.messages is sdk_utils.messages
    assert run.os is os and run.json is json and run.tarfile is tarfile and run.requests is requests
    assert run.tabulate is tabulate_module.tabulate
    assert (run.join, run.abspath, run.dirname) == (os.path.join, os.path.abspath, os.path.dirname)
    assert (run.pardir, run.remove) == ("..", os.remove)
    assert run.SDK_PORT == integrations.settings.SDK_PORT


LOAD_FAILURES = {
    "no-sdkutil": ("sys.modules['sdk_utils.sdkutil'] = None",
                   "from sdk_utils.sdkutil import config_util", "tabulate"),
    "no-expand-string": ("import sdk_utils.sdkutil as s; del s.expand_string",
                         "from sdk_utils.sdkutil import expand_string", "tabulate"),
    "no-messages": ("import sdk_utils; sys.modules['sdk_utils.messages'] = None",
                    "from sdk_utils import messages", "tabulate"),
    "no-table-library": ("sys.modules['tabulate'] = None", "from tabulate import tabulate", "tarfile"),
    "no-http-client": ("sys.modules['requests'] = None", "import requests", None),
    "no-port-setting": ("import integrations.settings as s; del s.SDK_PORT",
                        "from integrations.settings import SDK_PORT", None),
}


@pytest.mark.parametrize("setup,statement,not_attempted", LOAD_FAILURES.values(), ids=LOAD_FAILURES.keys())
def test_a_missing_import_fails_the_load_and_stops_it(setup, statement, not_attempted):
    load_fails_like('sdk_utils.run', setup, statement, not_attempted)


def test_nothing_is_sent_at_load():
    loads_without_sending('sdk_utils.run')


CALL_SHAPES = [((), {}), ((1,), {}), ((1, 2), {}), ((1, 2, 3), {}), ((1, 2, 3, 4, 5), {}),
               ((), {"name": 1}), ((1,), {"name": 2}), ((), {"bogus": 1}), ((1, 2), {"version": 3}),
               ((), {"params": 1, "op_input": 2, "extra": 3})]


@pytest.mark.parametrize("name,params", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_argument_errors_are_the_interpreters(name, params):
    assert_binds_like_python(getattr(run, name), name, params, CALL_SHAPES)


def test_signatures_that_inspect_can_read():
    assert str(inspect.signature(run.register)) == "(name, path=None, bundle=None)"
    assert str(inspect.signature(run.configure)) == "(name, version, default=False)"
    assert str(inspect.signature(run.service_operation)) == "(action, *args, **kwargs)"


# --- get_url ---------------------------------------------------------------------------

BASE = "http://127.0.0.1:8123"


@pytest.fixture
def port(monkeypatch):
    monkeypatch.setattr(run, "SDK_PORT", "8123")


@pytest.mark.parametrize("args,kwargs,address", [
    ((), {}, "/integration/?format=json"),
    (("/connectors",), {}, "/integration/connectors/?format=json"),
    (("/execute/",), {"method": "post"}, "/integration/execute/"),
    (("/execute/",), {"method": "POST"}, "/integration/execute/"),
    (("/import-connector/x/",), {"method": "PoSt"}, "/integration/import-connector/x/"),
    (("/connectors",), {"method": "GET"}, "/integration/connectors/?format=json"),
    (("/connectors",), {"method": "DELETE"}, "/integration/connectors/?format=json"),
    (("/connectors",), {"method": ""}, "/integration/connectors/?format=json"),
    (("/connectors/healthcheck/n/1.0.0", {"config": "c1"}), {},
     "/integration/connectors/healthcheck/n/1.0.0/?format=json&config=c1"),
    (("/c", {"b": "2", "a": "1"}), {}, "/integration/c/?format=json&b=2&a=1"),
    (("/c",), {"params": {"config": "my config"}}, "/integration/c/?format=json&config=my%20config"),
    (("/c",), {"params": {"config": "a&b=c#d"}}, "/integration/c/?format=json&config=a%26b%3Dc%23d"),
    (("/c",), {"params": {"k y": "v/1", "plain_name-1.0": "v"}},
     "/integration/c/?format=json&k%20y=v%2F1&plain_name-1.0=v"),
    (("/c",), {"params": {"config": "über"}}, "/integration/c/?format=json&config=%C3%BCber"),
], ids=["defaults", "listing", "post-lower", "post", "post-mixed", "get", "delete", "empty-method",
        "health-check", "two-in-order", "blank-encoded", "ampersand-encoded", "keys-encoded", "non-ascii"])
def test_addresses(port, args, kwargs, address):
    assert run.get_url(*args, **kwargs) == BASE + address


def test_the_shared_default_mapping_stays_empty(port):
    first = run.get_url("/connectors")
    assert run.get_url("/connectors") == first == BASE + "/integration/connectors/?format=json"


def test_the_defaults_are_the_ones_the_interpreter_reports(port):
    prefix, params, method = run.get_url.__defaults__
    assert (prefix, params, method) == ("", {}, None)
    assert inspect.signature(run.get_url).parameters["params"].default is params
    params["config"] = "shown"  # the very mapping every call without `params` reads
    try:
        assert run.get_url("/connectors").endswith("?format=json&config=shown")
    finally:
        params.clear()


def test_the_port_is_read_at_every_call(monkeypatch):
    monkeypatch.setattr(run, "SDK_PORT", "1")
    assert run.get_url().startswith("http://127.0.0.1:1/")
    monkeypatch.setattr(run, "SDK_PORT", "2")
    assert run.get_url().startswith("http://127.0.0.1:2/")


@pytest.mark.parametrize("args,error", [
    ((5,), TypeError), (("/c", {"k": 1}), TypeError), (("/c", {1: "v"}), TypeError),
    (("/c", {"k": b"v"}), TypeError), (("/c", ["pair"]), AttributeError), (("/c", {}, 7), AttributeError),
], ids=["prefix-number", "value-number", "key-number", "value-bytes", "params-list", "method-number"])
def test_pieces_that_are_not_text(port, args, error):
    with pytest.raises(error):
        run.get_url(*args)


# The builder's steps in Python, against the module's names with `quote` beside them.
PYTHON_GET_URL = """
def get_url(prefix='', params={}, method=None):
    url = "http://127.0.0.1:" + SDK_PORT + "/integration" + prefix
    if not method or method.upper() != "POST":
        url = url + "/?format=json"
    for key, value in params.items():
        if not isinstance(key, str):
            "" + key
        if not isinstance(value, str):
            "" + value
        url = url + "&" + quote(key, safe="") + "=" + quote(value, safe="")
    return url
"""


def outcome(call):
    try:
        return "text", call()
    except Exception as e:
        return type(e).__name__, str(e)


def same_as_python(*args, **kwargs):
    namespace = dict(vars(run), quote=urllib.parse.quote)
    exec(PYTHON_GET_URL, namespace)
    expected = outcome(lambda: namespace["get_url"](*args, **kwargs))
    assert outcome(lambda: run.get_url(*args, **kwargs)) == expected
    return expected


class Loud(str):
    """Text whose own methods say something else: quote() calls its encode()."""

    def encode(self, *args):
        return b"LOUD/1"

    def upper(self):
        return "POST"


class Tail(str):
    """Text that answers `+` from either side."""

    def __radd__(self, other):
        return Tail(str.__add__(other, "<") + self)

    def __add__(self, other):
        return Tail(str.__add__(self, ">") + other)


ASCII = "".join(chr(i) for i in range(128))


@pytest.mark.parametrize("text", [
    "plain-name_1.0~x", "", "a b", "a&b=c#d?e/f%g+h;i:j@k,l$m!n*o'p(q)r", ASCII, "über", "ÿ", "日本語", "😀 emoji",
    "e\u0301", "\x00nul", "\ud800", "lone \udfff end", "\ud83d\ude00", "\U0010ffff", Loud("x"), Tail("t"),
], ids=["unreserved", "empty", "blank", "reserved", "all-ascii", "latin1-2-bytes", "latin1-ff", "cjk-3-bytes",
        "astral-4-bytes", "combining", "nul", "surrogate", "trailing-surrogate", "surrogate-pair", "last-code-point",
        "subclass-encode", "subclass-add"])
def test_keys_and_values_are_encoded_as_quote_encodes_them(port, text):
    for params in ({"k": text}, {text: "v"}):
        same_as_python("/c", params)


def test_a_lone_surrogate_is_the_encoders_error(port):
    assert same_as_python("/c", {"k": "a\ud800"}) == (
        "UnicodeEncodeError", "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed")


@pytest.mark.parametrize("args,kwargs", [
    (("/c", {"a": "1", "b": "x y"}), {}),
    (("/c", {"k%d" % i: "v %d" % i for i in range(30)}), {}),
    (("/ü/日/😀", {"a": "1"}), {}),
    ((Tail("/p"),), {}),
    (("/c", {"a": "1"}), {"method": "poſt"}),
    (("/c", {"a": "1"}), {"method": "PoST"}),
    (("/c", {"a": "1"}), {"method": "POSTS"}),
    (("/c", {"a": "1"}), {"method": Loud("get")}),
    (("/c", collections.OrderedDict(b="2", a="1")), {}),
    (("/c", {"a": b"bytes"}), {}),
    (("/c", {1: "v"}), {}),
    (("/c", [("a", "1")]), {}),
], ids=["two-pairs", "thirty-pairs", "wide-prefix", "prefix-subclass", "method-long-s", "method-mixed-case", "method-longer", "method-subclass",
        "dict-subclass", "bytes-value", "number-key", "pairs-list"])
def test_addresses_are_what_the_python_steps_give(port, args, kwargs):
    same_as_python(*args, **kwargs)


@pytest.mark.parametrize("port_value", [Tail("80"), 8000, "", "80\u20ac"], ids=["subclass", "number", "empty",
                                                                                  "non-latin1"])
def test_any_port_is_joined_as_the_python_steps_join_it(monkeypatch, port_value):
    monkeypatch.setattr(run, "SDK_PORT", port_value)
    same_as_python("/c", {"a": "1"})


def test_a_port_that_is_not_text(monkeypatch):
    monkeypatch.setattr(run, "SDK_PORT", 8000)
    with pytest.raises(TypeError):
        run.get_url()


# --- get_connector_detail ------------------------------------------------------------------

def test_detail_of_a_registered_connector(service):
    record = {"id": 4, "name": "sample", "version": "1.0.0", "operations": [], "zz": None, "aa": 1}
    service.on("POST", "/integration/connectors/sample/1.0.0/", body=record)
    registered, got = run.get_connector_detail("sample", "1.0.0")
    assert registered is True and got == record and list(got) == list(record)
    (request,) = service.requests
    assert request["target"] == "/integration/connectors/sample/1.0.0/?format=json"
    assert request["method"] == "POST" and request["body"] == b""


@pytest.mark.parametrize("status", [404, 400, 500])
def test_detail_without_success_is_not_registered(service, status):
    service.on("POST", "/integration/connectors/x/1/", status=status, body={"message": "no"})
    assert run.get_connector_detail("x", "1") == (False, None)


def test_detail_path_segments_are_encoded(service):
    run.get_connector_detail("a b/../c", "1.0?x=1")
    assert service.requests[0]["target"] == "/integration/connectors/a%20b%2F..%2Fc/1.0%3Fx%3D1/?format=json"


@pytest.mark.parametrize("body,error", [(b"not json", json.JSONDecodeError),
                                        (b"\xff\xfe", UnicodeDecodeError)], ids=["not-json", "not-utf8"])
def test_a_success_body_that_cannot_be_read(service, body, error):
    service.on("POST", "/integration/connectors/x/1/", body=body)
    with pytest.raises(error):
        run.get_connector_detail("x", "1")


def test_nothing_listening(nothing_listening):
    with pytest.raises(requests.ConnectionError):
        run.get_connector_detail("x", "1")
