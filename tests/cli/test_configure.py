"""Configuring a connector interactively, asking for a configuration's health,
and running a connector's operation."""
import json
from unittest import mock

import pytest
import requests

import sdk_utils.messages as messages
import sdk_utils.run as run

from .conftest import CONFIGURATION, DETAIL, EXECUTE, HEALTH, field

REQUIRED = "{0} is a required, non-editable field, but no value is provided"

RECORD = {
    "id": 7, "name": "sample", "version": "1.0.0",
    "config_schema": {"fields": [field("server", value="https://h"), field("verify", type="checkbox")]},
    "operations": [
        {"operation": "echo", "parameters": [field("text", required=True)]},
        {"operation": "echo", "parameters": [field("second-entry")]},
        {"operation": "ping", "parameters": []},
    ],
}


@pytest.fixture
def registered(service):
    service.on("POST", DETAIL, body=RECORD)
    return service


def requests_to(service, path):
    return [r for r in service.requests if r["path"] == path]


# --- configure -------------------------------------------------------------------------

def test_configure_an_unknown_connector(service, console, capsys):
    answers = console("never")
    assert run.configure("sample", "1.0.0") is None
    assert answers.asked == [] and capsys.readouterr().out == ""
    assert [r["path"] for r in service.requests] == [DETAIL]


def test_configure_creates_checks_and_reports(registered, console, capsys):
    registered.on("POST", CONFIGURATION, status=201, body={"config_id": "c-1"})
    registered.on("GET", HEALTH, body=b'{"status": "Available"}')
    answers = console("prod", "", "T")
    got = run.configure("sample", "1.0.0")
    assert got == messages.CONFIGURE_COMPLETE.format("sample", "1.0.0", "prod")
    assert answers.asked[0] == ("get_input", "Name for the configuration: ", "<not given>")
    (posted,) = requests_to(registered, CONFIGURATION)
    assert posted["target"] == CONFIGURATION + "?format=json"
    assert posted["headers"]["Content-Type"] == "application/json"
    body = json.loads(posted["body"])
    assert list(body) == ["connector", "name", "default", "config", "standalone"]
    assert body == {"connector": 7, "name": "prod", "default": False,
                    "config": {"server": "https://h", "verify": True}, "standalone": True}
    (health,) = requests_to(registered, HEALTH)
    assert health["method"] == "GET" and health["target"] == HEALTH + "?format=json&config=prod"
    assert capsys.readouterr().out == '{"status": "Available"}\n'


def test_configure_as_default_and_with_an_odd_name(registered, console):
    registered.on("POST", CONFIGURATION)
    console("my conf&x=1", "", "f")
    run.configure("sample", "1.0.0", default=True)
    assert json.loads(requests_to(registered, CONFIGURATION)[0]["body"])["default"] is True
    (health,) = requests_to(registered, HEALTH)
    assert health["target"] == HEALTH + "?format=json&config=my%20conf%26x%3D1"
    assert health["query"] == [("format", "json"), ("config", "my conf&x=1")]


def test_configure_sends_its_request_as_the_part_says(registered, console):
    registered.on("POST", CONFIGURATION)
    console("prod", "", "t")
    with mock.patch.object(run, "requests", wraps=requests) as client:
        run.configure("sample", "1.0.0")
    ((method, url), kwargs) = client.request.call_args
    assert (method, url) == ("post", "http://127.0.0.1:{0}{1}?format=json".format(registered.port, CONFIGURATION))
    assert kwargs["verify"] is False and kwargs["json"]["standalone"] is True


def test_a_refused_configuration_prints_the_body_and_fails(registered, console, capsys):
    registered.on("POST", CONFIGURATION, status=400, body=b'{"message": "name taken"}')
    console("prod", "", "t")
    assert run.configure("sample", "1.0.0") == messages.CONFIGURE_FAILED.format("prod")
    assert capsys.readouterr().out == "b'{\"message\": \"name taken\"}'\n"
    assert requests_to(registered, HEALTH) == []


def test_a_prompter_refusal_sends_nothing(registered, console, capsys):
    answers = console("prod", "", "maybe")
    assert run.configure("sample", "1.0.0") == \
        "Invalid input for 'Verify'. Provide a valid boolean input (t/true/f/false)."
    assert len(answers.asked) == 3
    assert requests_to(registered, CONFIGURATION) == [] and capsys.readouterr().out == ""


def test_a_refusal_among_dependent_fields_sends_nothing(service, console):
    dependent = {"shout": [field("marks", title="Marks", required=True)]}
    service.on("POST", DETAIL, body=dict(RECORD, config_schema={"fields": [
        field("style", type="select", options=["plain", "shout"], onchange=dependent), field("after")]}))
    answers = console("prod", "shout", "", "asked all the same")
    assert run.configure("sample", "1.0.0") == REQUIRED.format("Marks")
    assert len(answers.asked) == 4
    assert requests_to(service, CONFIGURATION) == []


def test_a_health_answer_that_is_not_utf8_keeps_the_success(registered, console, capsys):
    registered.on("POST", CONFIGURATION)
    registered.on("GET", HEALTH, status=500, body=b"bad \xff byte")
    console("prod", "", "t")
    assert run.configure("sample", "1.0.0") == messages.CONFIGURE_COMPLETE.format("sample", "1.0.0", "prod")
    assert capsys.readouterr().out == "bad \ufffd byte\n"


@pytest.mark.parametrize("record,error", [
    ({"config_schema": {"fields": []}}, KeyError), ({"id": 1}, KeyError), ({"id": 1, "config_schema": {}}, KeyError),
], ids=["no-id", "no-schema", "no-fields"])
def test_configure_with_a_record_it_cannot_read(service, console, record, error):
    service.on("POST", DETAIL, body=record)
    answers = console("prod")
    with pytest.raises(error):
        run.configure("sample", "1.0.0")
    assert answers.asked == []


# --- check_health -------------------------------------------------------------------

@pytest.mark.parametrize("status", [200, 404, 500])
def test_check_health_returns_the_body_whatever_the_status(service, status):
    service.on("GET", HEALTH, status=status, body=b"\x00raw answer")
    assert run.check_health("sample", "1.0.0", "c1") == b"\x00raw answer"
    assert service.requests[0]["target"] == HEALTH + "?format=json&config=c1"


# --- execute -----------------------------------------------------------------------

def test_execute_an_unknown_connector_or_operation(registered, console):
    console()
    assert run.execute("sample", "9.9.9", "prod", "echo") == "Unsupported operation."
    assert run.execute("sample", "1.0.0", "prod", "missing") == "Unsupported operation."
    assert requests_to(registered, EXECUTE) == []


def test_execute_uses_the_first_entry_and_posts_json_text(registered, console):
    registered.on("POST", EXECUTE, status=500, body=b'{"message": "it broke"}')
    answers = console("hello")
    with mock.patch.object(run, "requests", wraps=requests) as client:
        got = run.execute("sample", "1.0.0", "prod", "echo")
    assert got == b'{"message": "it broke"}'
    assert answers.prompts == ["Text: "]
    (posted,) = requests_to(registered, EXECUTE)
    assert posted["target"] == EXECUTE
    assert posted["headers"]["Content-Type"] == "application/json"
    body = json.loads(posted["body"])
    assert list(body) == ["operation", "params", "connector", "version", "config"]
    assert body == {"operation": "echo", "params": {"text": "hello"}, "connector": "sample",
                    "version": "1.0.0", "config": "prod"}
    (_, kwargs) = client.post.call_args_list[-1]
    assert kwargs["timeout"] == 30 and isinstance(kwargs["data"], str)


def test_execute_without_parameters_asks_nothing(registered, console):
    registered.on("POST", EXECUTE, body=b'{"data": {"pong": true}}')
    answers = console()
    assert run.execute("sample", "1.0.0", None, "ping") == b'{"data": {"pong": true}}'
    assert answers.asked == []
    assert json.loads(requests_to(registered, EXECUTE)[0]["body"])["params"] == {}


def test_execute_sends_nothing_after_a_refusal(registered, console):
    console("")
    assert run.execute("sample", "1.0.0", "prod", "echo") == REQUIRED.format("Text")
    assert requests_to(registered, EXECUTE) == []


def test_execute_with_a_record_it_cannot_read(service, console):
    service.on("POST", DETAIL, body={"id": 1})
    with pytest.raises(KeyError):
        run.execute("sample", "1.0.0", "prod", "echo")
    service.on("POST", DETAIL, body={"operations": [{"parameters": []}]})
    with pytest.raises(KeyError):
        run.execute("sample", "1.0.0", "prod", "echo")
