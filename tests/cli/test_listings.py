"""Listings: a connector's operations and configurations, and every connector."""
import json

import pytest
import requests

import sdk_utils.run as run

DETAIL = "/integration/connectors/sample/1.0.0/"
LISTING = "/integration/connectors/"
HEADING = "The following operations are supported on the connector {0}:\n"


@pytest.fixture
def record(service):
    def serve(**members):
        service.on("POST", DETAIL, body=members)
    return serve


@pytest.mark.parametrize("members,text", [
    ({}, HEADING.format("sample")),
    ({"operations": []}, HEADING.format("sample")),
    ({"operations": [{"operation": "a"}, {"operation": "b", "title": "B"}]}, HEADING.format("sample") + "a\nb\n"),
], ids=["no-operations-member", "empty", "two-in-order"])
def test_operation_list(record, members, text):
    record(name="from-record", **members)
    assert run.list_op("sample", "1.0.0") == text


@pytest.mark.parametrize("operations,error", [
    (None, TypeError), ([{"title": "x"}], KeyError), ([{"operation": 5}], TypeError), (["a"], TypeError),
], ids=["null", "no-operation", "not-text", "not-a-mapping"])
def test_operation_list_that_cannot_be_made(record, operations, error):
    record(operations=operations)
    with pytest.raises(error):
        run.list_op("sample", "1.0.0")


CONFIG_TABLE = ("id    name    default\n"
                "----  ------  ---------\n"
                "3     prod    True\n"
                "None  1.10    False\n"
                "x-9   0       False")


def test_configuration_table(record):
    record(configuration=[{"id": 3, "name": "prod", "default": True},
                          {"id": None, "name": "1.10", "default": None},
                          {"id": "x-9", "name": "0", "default": 0}])
    assert run.list_configs("sample", "1.0.0") == CONFIG_TABLE


@pytest.mark.parametrize("default,shown", [(True, "True"), (1, "True"), ("no", "True"), ([0], "True"),
                                           (False, "False"), (None, "False"), ("", "False"), ({}, "False")])
def test_default_column_follows_truth(record, default, shown):
    record(configuration=[{"id": 1, "name": "c", "default": default}])
    assert run.list_configs("sample", "1.0.0").splitlines()[-1].split()[-1] == shown


def test_a_connector_without_configurations(record):
    record(configuration=[])
    assert run.list_configs("sample", "1.0.0") == "id    name    default\n----  ------  ---------"


@pytest.mark.parametrize("members,error", [
    ({}, KeyError), ({"configuration": [{"id": 1, "name": "c"}]}, KeyError),
    ({"configuration": [{"default": 1, "name": "c"}]}, KeyError), ({"configuration": None}, TypeError),
], ids=["no-configuration", "no-default", "no-id", "null"])
def test_configuration_table_that_cannot_be_made(record, members, error):
    record(**members)
    with pytest.raises(error):
        run.list_configs("sample", "1.0.0")


def test_an_unknown_connector(service):
    assert run.list_op("sample", "1.0.0") == "Failed to get connector data"
    assert run.list_configs("sample", "1.0.0") == "Failed to get connector data"


CONNECTOR_TABLE = ("  id  name    version    status\n"
                   "----  ------  ---------  -----------\n"
                   "   3  sample  1.10       Completed\n"
                   "  12  007     2.0        In-Progress")


def test_connector_table_keeps_versions_and_names_as_text(service):
    service.on("GET", LISTING, body={"data": [
        {"id": 3, "name": "sample", "version": "1.10", "status": "Completed", "label": "ignored"},
        {"id": 12, "name": "007", "version": "2.0", "status": "In-Progress"}], "total": 2})
    assert run.list_connectors() == CONNECTOR_TABLE
    assert service.requests[0]["method"] == "GET"
    assert service.requests[0]["target"] == LISTING + "?format=json"


def test_connector_table_without_connectors(service):
    service.on("GET", LISTING, body={"data": []})
    assert run.list_connectors() == "id    name    version    status\n----  ------  ---------  --------"


@pytest.mark.parametrize("status", [400, 404, 500])
def test_connector_listing_without_success(service, status):
    service.on("GET", LISTING, status=status, body=b"oops")
    assert run.list_connectors() == "Failed to get connectors data."


@pytest.mark.parametrize("body,error", [
    (b"<html>", json.JSONDecodeError), (b"\xff", UnicodeDecodeError), (b"{}", KeyError),
    (b'{"data": [{"id": 1, "name": "a", "version": "1"}]}', KeyError), (b'{"data": null}', TypeError),
], ids=["not-json", "not-utf8", "no-data", "no-status", "null-data"])
def test_connector_listing_that_cannot_be_read(service, body, error):
    service.on("GET", LISTING, body=body)
    with pytest.raises(error):
        run.list_connectors()


def test_listing_with_nothing_listening(nothing_listening):
    with pytest.raises(requests.ConnectionError):
        run.list_connectors()


# Texts of the service that would steer a terminal: an erase, an OSC title, a carriage
# return, a C1 control sequence introducer, DEL, a line break inside a name.
STEERING = ["\x1b[2J", "\x1b]0;owned\x07x", "1.0\r", "\x9b31m", "a\x7f", "a\nb"]
SHOWN = ["\\x1b[2J", "\\x1b]0;owned\\x07x", "1.0\\x0d", "\\x9b31m", "a\\x7f", "a\\x0ab"]


def test_listings_show_control_characters_as_escapes(service, record):
    from tabulate import tabulate

    service.on("GET", LISTING, body={"data": [
        {"id": index, "name": text, "version": text, "status": text} for index, text in enumerate(STEERING)]})
    assert run.list_connectors() == tabulate(
        [["id", "name", "version", "status"]] + [[str(index), text, text, text] for index, text in enumerate(SHOWN)],
        headers="firstrow", disable_numparse=[1, 2, 3])
    record(configuration=[{"id": text, "name": text, "default": True} for text in STEERING],
           operations=[{"operation": text} for text in STEERING])
    assert run.list_configs("sample", "1.0.0") == tabulate(
        [["id", "name", "default"]] + [[text, text, "True"] for text in SHOWN], headers="firstrow",
        disable_numparse=[1])
    assert run.list_op("sample", "1.0.0") == HEADING.format("sample") + "".join(text + "\n" for text in SHOWN)
