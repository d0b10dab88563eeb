"""On a full node that is not the active primary, configuration changes of a
connector with notification-based ingestion go to the primary, over real HTTP."""
import json
import logging
from unittest import mock

import pytest
from django.test import Client

import connectors.helper as helper
from connectors.models import Configuration, Connector
from connectors.utils import get_response_primary, is_active_primary

pytestmark = pytest.mark.django_db

NOTIFIED = {"ingestion_modes": ["notification_based", "polling"]}


@pytest.fixture
def notified(connector):
    Connector.objects.filter(id=connector.id).update(metadata=NOTIFIED)
    connector.refresh_from_db()
    return connector


@pytest.fixture
def stored(notified):
    row = Configuration.objects.create(config_id="c-1", name="one", connector=notified, agent=notified.agent,
                                       config={"host": "h"})
    Connector.objects.filter(id=notified.id).update(config_count=1)
    return row


def nothing_happened_here(outbox, connector, configurations):
    assert outbox.messages() == [] and outbox.audits() == [] and outbox.notifications() == []
    assert connector.listener.calls() == []
    assert list(Configuration.objects.values_list("config_id", flat=True)) == configurations


def rest(method, path, body=None):
    kwargs = {"content_type": "application/json"}
    if body is not None:
        kwargs["data"] = json.dumps(body)
    return getattr(Client(), method)(path, **kwargs)


@pytest.mark.parametrize("answer_status", [200, 400], ids=["primary-accepts", "primary-refuses"])
def test_create_goes_to_the_primary_as_received(notified, primary, outbox, answer_status):
    primary.answer_status = answer_status
    primary.answer_body = {"message": "from the primary"}
    body = {"connector": notified.id, "name": "one", "config": {"host": "h", "password": "s3cret"},
            "rbac_info": {"user": "forged"}}
    response = rest("post", "/integration/configuration/?format=json", body)
    assert (response.status_code, response.json()) == (200, {"message": "from the primary"})
    (verb, path, headers, sent_body), = primary.requests
    assert (verb, path) == ("POST", "/integration/configuration/?format=json")
    assert headers["Content-Type"] == "application/json"
    # As received: no identifier made, nothing encrypted, the client's access information left out.
    assert json.loads(sent_body) == {"connector": notified.id, "name": "one",
                                     "config": {"host": "h", "password": "s3cret"}}
    nothing_happened_here(outbox, notified, [])


def test_update_goes_to_the_primary_with_its_team_changes(notified, stored, primary, outbox):
    body = {"connector": stored.connector_id, "name": "renamed", "config": {"host": "h2"}, "teams": ["red"],
            "__link": {"teams": ["blue"]}, "__unlink": {"teams": ["green"]}}
    response = rest("put", "/integration/configuration/{0}/".format(stored.id), body)
    assert (response.status_code, response.json()) == (200, {"answered": "by the primary"})
    (verb, path, _, sent_body), = primary.requests
    assert (verb, path) == ("PUT", "/integration/configuration/{0}/".format(stored.id))
    assert json.loads(sent_body) == body
    stored.refresh_from_db()
    assert (stored.name, stored.config) == ("one", {"host": "h"})
    nothing_happened_here(outbox, notified, ["c-1"])


def test_delete_goes_to_the_primary_without_a_body(notified, stored, primary, outbox):
    response = rest("delete", "/integration/configuration/c-1/")
    assert response.status_code == 200
    (verb, path, headers, sent_body), = primary.requests
    assert (verb, path, sent_body) == ("DELETE", "/integration/configuration/c-1/", None)
    assert "Content-Type" not in headers
    nothing_happened_here(outbox, notified, ["c-1"])
    notified.refresh_from_db()
    assert notified.config_count == 1


@pytest.mark.parametrize("metadata,is_primary", [
    (NOTIFIED, True),
    ({"ingestion_modes": ["polling"]}, False),
    ({}, False),
], ids=["this-node-is-primary", "no-notification-ingestion", "no-ingestion-modes"])
def test_runs_locally(connector, primary, request_factory, metadata, is_primary, settings):
    if is_primary:
        settings.HA_PRIMARY_NODE_ID = settings.SELF_ID
    Connector.objects.filter(id=connector.id).update(metadata=metadata)
    data = {"connector": connector.id, "name": "one", "config": {"host": "h"}}
    assert helper.SelfOperations().create_connector_config(data, request_factory(data)).status_code == 201
    assert primary.requests == []


@pytest.mark.parametrize("operation", ["create", "update", "delete"])
def test_light_weight_agent_never_forwards(stored, primary, request_factory, settings, operation):
    settings.LW_AGENT = True
    ops = helper.SelfOperations()
    with mock.patch("connectors.helper.is_active_primary") as asked:
        if operation == "create":
            data = {"connector": stored.connector_id, "name": "two", "config": {"host": "h"}}
            response = ops.create_connector_config(data, request_factory(data))
        elif operation == "update":
            data = {"connector": stored.connector_id, "name": "two", "config": {"host": "h"}}
            response = ops.update_connector_config(stored, data, request=request_factory(data, method="put"))
        else:
            response = ops.delete_connector_config(stored, request_factory(method="delete"))
    assert response.status_code in (201, 204)
    asked.assert_not_called()
    assert primary.requests == []


def test_multi_configuration_refusal_comes_before_forwarding(stored, primary, request_factory, outbox):
    Connector.objects.filter(id=stored.connector_id).update(
        metadata=dict(NOTIFIED, multi_configuration_allowed=False))
    data = {"connector": stored.connector_id, "name": "two"}
    response = helper.SelfOperations().create_connector_config(data, request_factory(data))
    assert response.status_code == 400
    assert primary.requests == []
    assert outbox.messages()[0][4]["status"]["status"] == "failed"


@pytest.mark.parametrize("uri", ["http://elsewhere.invalid/integration/configuration/",
                                 "//elsewhere.invalid/integration/configuration/", "integration/configuration/"],
                         ids=["scheme-and-host", "leading-slashes", "relative"])
def test_a_uri_that_is_not_a_path_is_refused(notified, primary, outbox, request_factory, caplog, uri):
    data = {"connector": notified.id, "name": "one", "config": {"host": "h", "password": "s3cret"}}
    request = request_factory(data)
    request.META["REQUEST_URI"] = uri
    response = helper.SelfOperations().create_connector_config(data, request)
    assert response.status_code == 400
    assert response.data == {"message": "Configuration failed for connector sample version 1.0.0"}
    assert primary.requests == []
    assert "not a platform API path" in caplog.text
    assert not Configuration.objects.exists()
    assert "s3cret" not in json.dumps(outbox.messages())


def test_create_without_a_request_on_a_forwarding_node_fails(notified, primary, outbox):
    data = {"connector": notified.id, "name": "one", "config": {"host": "h"}}
    response = helper.SelfOperations().create_connector_config(data)
    assert response.status_code == 400
    assert primary.requests == [] and not Configuration.objects.exists()


@pytest.mark.parametrize("operation,first_error", [
    ("create", "'list' object has no attribute 'get'"),
    ("update", "'list' object has no attribute 'get'"),
    ("delete", "primary unknown"),
])
def test_order_of_the_two_reads(stored, request_factory, caplog, operation, first_error):
    """Create and update read the ingestion modes first, delete asks for the primary first."""
    Connector.objects.filter(id=stored.connector_id).update(metadata=["not", "a", "mapping"])
    ops = helper.SelfOperations()
    with mock.patch("connectors.helper.is_active_primary", side_effect=RuntimeError("primary unknown")):
        if operation == "create":
            data = {"connector": stored.connector_id, "name": "two"}
            response = ops.create_connector_config(data, request_factory(data))
        elif operation == "update":
            data = {"connector": stored.connector_id, "name": "two"}
            response = ops.update_connector_config(stored, data, request=request_factory(data))
        else:
            response = ops.delete_connector_config(stored, request_factory())
    assert response.status_code == 400
    logged = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert logged[0].endswith(first_error)


@pytest.mark.parametrize("answer", [(True,), (False, "p", "extra"), None], ids=["one", "three", "none"])
def test_primary_answer_that_is_not_a_pair_fails_the_operation(notified, request_factory, answer):
    data = {"connector": notified.id, "name": "one", "config": {"host": "h"}}
    with mock.patch("connectors.helper.is_active_primary", return_value=answer):
        response = helper.SelfOperations().create_connector_config(data, request_factory(data))
    assert response.status_code == 400


def test_is_active_primary_follows_the_settings(settings):
    settings.HA_PRIMARY_NODE_ID = ""
    assert is_active_primary() == (True, settings.SELF_ID)
    settings.HA_PRIMARY_NODE_ID = settings.SELF_ID
    assert is_active_primary() == (True, settings.SELF_ID)
    settings.HA_PRIMARY_NODE_ID = "primary-node"
    assert is_active_primary() == (False, "primary-node")


def test_get_response_primary_reaches_only_the_configured_primary(primary, settings):
    primary.answer_status = 503
    assert get_response_primary("primary-node", "/integration/x/?a=1", "PUT", '{"k": 1}') == {
        "answered": "by the primary"}
    assert primary.requests[0][:2] == ("PUT", "/integration/x/?a=1")
    with pytest.raises(ValueError):
        get_response_primary("another-node", "/integration/x/", "GET")
    settings.HA_PRIMARY_URL = "file:///etc"
    with pytest.raises(ValueError):
        get_response_primary("primary-node", "/integration/x/", "GET")
    assert len(primary.requests) == 1
