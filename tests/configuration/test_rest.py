"""The configuration REST views hand requests to the operations with the
server's own access information, and the host services behind them."""
import json

import pytest
from answers import checked
from django.contrib.auth import get_user_model
from django.test import Client
from rest_framework.test import APIRequestFactory, force_authenticate

from connectors import views
from connectors.models import Configuration, Connector, Team
from connectors.utils import get_or_create_team_or_role, get_update_list, passwords, update_pwd_field, validate_config
from connectors.core.connector import ConnectorError
from postman.models import Agent

pytestmark = pytest.mark.django_db

FORGED = {"user": "admin", "roles": ["everything"]}


def server_rbac(settings, user=None):
    return {"user": user, "node": settings.SELF_ID}


def send(method, path, body):
    return checked(getattr(Client(), method)(path, data=json.dumps(body), content_type="application/json"))


def test_create_update_delete_carry_the_servers_access_information(connector, outbox, settings):
    body = {"connector": connector.id, "name": "one", "config": {"host": "h", "password": "s3cret"},
            "rbac_info": FORGED}
    created = send("post", "/integration/configuration/?format=json", body)
    assert created.status_code == 201
    row = Configuration.objects.get()
    assert created.json()["config_id"] == row.config_id and "password" not in created.json()["config"]

    updated = send("put", "/integration/configuration/{0}/".format(row.id),
                   {"connector": connector.id, "name": "two", "config": {"host": "h2"}, "rbac_info": FORGED})
    assert updated.status_code == 201 and updated.json()["name"] == "two"

    deleted = send("delete", "/integration/configuration/{0}/".format(row.config_id), {"rbac_info": FORGED})
    assert deleted.status_code == 204 and not Configuration.objects.exists()

    assert [(a[1], a[2], a[5]) for a in outbox.audits()] == [
        ("create_config", "success", server_rbac(settings)),
        ("update_config", "success", server_rbac(settings)),
        ("delete_config", "success", server_rbac(settings))]
    assert all("rbac_info" not in m[4] for m in outbox.messages())


def test_a_client_without_access_information_gets_the_servers_too(connector, outbox, settings):
    send("post", "/integration/configuration/", {"connector": connector.id, "name": "one",
                                                 "config": {"host": "h"}})
    assert outbox.audits()[0][5] == server_rbac(settings)


def test_authenticated_user_is_named(connector, outbox, settings):
    user = get_user_model().objects.create(username="operator")
    request = APIRequestFactory().post("/integration/configuration/", {"connector": connector.id, "name": "one",
                                       "config": {"host": "h"}, "rbac_info": FORGED}, format="json")
    force_authenticate(request, user=user)
    response = views.ConfigurationListView.as_view()(request)
    assert response.status_code == 201
    assert outbox.audits()[0][5] == server_rbac(settings, "operator")


@pytest.mark.parametrize("method,path,body,code", [
    ("post", "/integration/configuration/", ["not", "an", "object"], 400),
    ("put", "/integration/configuration/999/", {"name": "x"}, 404),
    ("delete", "/integration/configuration/no-such-config/", {}, 404),
], ids=["body-not-an-object", "unknown-id", "unknown-config-id"])
def test_refused_requests(local_agent, outbox, method, path, body, code):
    assert send(method, path, body).status_code == code
    assert outbox.messages() == []


def test_connector_id_that_names_no_row(local_agent, outbox):
    response = send("post", "/integration/configuration/", {"connector": "abc", "name": "one"})
    assert response.status_code == 400
    assert outbox.messages()[0][0] == "configure_connector_ack"


def test_agent_without_remote_operation_is_refused(db, full_node, outbox):
    agent = Agent.objects.create(agent_id="agent-7", allow_remote_operation=False)
    connector = Connector.objects.create(name="far", version="1.0.0", agent=agent)
    response = send("post", "/integration/configuration/", {"connector": connector.id, "name": "one"})
    assert response.status_code == 403 and outbox.messages() == []


# --- host services ------------------------------------------------------------------------


@pytest.mark.parametrize("values,error", [
    ({"mode": "basic"}, "Missing required field: Server"),
    ({"host": "h", "mode": "hunter2-secret"}, "Invalid value for field mode"),
], ids=["missing", "not-an-option"])
def test_validation_names_the_field_never_the_value(connector, outbox, caplog, request_factory, values, error):
    from connectors.helper import SelfOperations

    with pytest.raises(ConnectorError, match="^{0}$".format(error)):
        validate_config(dict(values), connector.config_schema)
    data = {"connector": connector.id, "name": "one", "config": values}
    response = SelfOperations().create_connector_config(data, request_factory(data))
    assert response.data == {"message": error}
    assert "hunter2-secret" not in caplog.text
    assert "hunter2-secret" not in json.dumps(outbox.audits())


@pytest.mark.parametrize("new,stored,expected", [
    ({"password": "******"}, {"password": "enc"}, {"password": "enc"}),
    ({"password": "******"}, {}, {}),
    ({"password": None}, {}, {"password": None}),
    ({}, {"password": "enc"}, {"password": "enc"}),
    ({"password": "*a*"}, {"password": "enc"}, {"password": "*a*"}),
    ({"password": "******"}, None, {}),
], ids=["masked", "masked-nothing-stored", "none-nothing-stored", "absent", "stars-and-text", "stored-not-a-dict"])
def test_update_pwd_field(new, stored, expected):
    schema = {"fields": [{"name": "password", "type": "password"}, {"name": "host", "type": "text"}]}
    assert update_pwd_field(new, stored, schema) is new
    assert new == expected


def test_masked_host_field_is_a_value(local_agent):
    values = {"host": "***"}
    update_pwd_field(values, {"host": "old"}, {"fields": [{"name": "host", "type": "text"}]})
    assert values == {"host": "***"}
    assert not passwords.is_masked("") and passwords.is_masked("**")


def test_unlink_matches_by_identifier_or_name(db):
    red, blue, green = (Team.objects.create(name=n) for n in ("red", "blue", "green"))
    current = [red.uuid, blue.uuid, green.uuid]
    assert get_update_list(current, [], ["red", {"uuid": blue.uuid}]) == [green.uuid]
    assert get_update_list(current, [], [{"name": "green"}, "no-such-team"]) == [red.uuid, blue.uuid]
    assert get_update_list([red.uuid], [blue.uuid, red.uuid], [red.uuid]) == [blue.uuid]


UNKNOWN_UUID = "00000000-0000-4000-8000-000000000000"


# Each unlink entry, with the teams named by their names (resolved to identifiers in the
# test), and the team it takes away.
@pytest.mark.parametrize("entry,unlinked", [
    ("red", "red"),
    ("uuid:red", "red"),
    ({"uuid": "uuid:blue"}, "blue"),
    ({"name": "green"}, "green"),
    ({"uuid": UNKNOWN_UUID, "name": "green"}, "green"),
    ({"uuid": "", "name": "red"}, "red"),
    ({"uuid": None, "name": "red"}, "red"),
    ({"uuid": "uuid:blue", "name": "red"}, "blue"),
    ({"uuid": UNKNOWN_UUID, "name": "no-such-team"}, None),
    ("no-such-team", None),
], ids=["name", "identifier", "uuid-entry", "name-entry", "unknown-uuid-then-name", "empty-uuid-then-name",
        "null-uuid-then-name", "known-uuid-before-name", "unknown-both", "unknown-name"])
def test_an_unlink_entry_names_the_team_that_linking_would(db, entry, unlinked):
    teams = {n: Team.objects.create(name=n) for n in ("red", "blue", "green")}

    def resolved(value):
        if isinstance(value, dict):
            return {key: resolved(v) for key, v in value.items()}
        if isinstance(value, str) and value.startswith("uuid:"):
            return teams[value[len("uuid:"):]].uuid
        return value

    entry = resolved(entry)
    current = [team.uuid for team in teams.values()]
    expected = [team.uuid for name, team in teams.items() if name != unlinked]
    assert get_update_list(current, [], [entry]) == expected
    if unlinked:
        # linking resolves the very same entry to the very same team
        assert get_or_create_team_or_role("team", [entry]) == [teams[unlinked].uuid]


def test_validate_config_refuses_values_that_are_not_a_mapping():
    with pytest.raises(ConnectorError):
        validate_config(["host"], {"fields": []})


# --- values of the fields' types ----------------------------------------------------------

TYPED_SCHEMA = {"fields": [
    {"name": "host", "title": "Server", "type": "text", "required": True},
    {"name": "password", "title": "Password", "type": "password"},
    {"name": "port", "title": "Port", "type": "integer"},
    {"name": "ratio", "title": "Ratio", "type": "decimal"},
    {"name": "verbose", "title": "Verbose", "type": "checkbox"},
    {"name": "strict", "title": "Strict", "type": "boolean"},
    {"name": "notes", "title": "Notes", "type": "textarea"},
    {"name": "style", "title": "Style", "type": "select", "options": ["plain", "shout"],
     "onchange": {"shout": [{"name": "marks", "title": "Exclamation marks", "type": "integer"}]}},
    {"name": "tags", "title": "Tags", "type": "multiselect", "options": ["red", "green"]},
    {"name": "level", "title": "Level", "type": "select", "options": [{"value": 1, "label": "one"}]},
]}

WRONG = {
    "integer-word": ({"port": "hunter2"}, "Port", "a whole number"),
    "integer-blanks": ({"port": "  "}, "Port", "a whole number"),
    "integer-fraction": ({"port": 1.5}, "Port", "a whole number"),
    "integer-boolean": ({"port": True}, "Port", "a whole number"),
    "integer-list": ({"port": [8]}, "Port", "a whole number"),
    "decimal-word": ({"ratio": "hunter2"}, "Ratio", "a number"),
    "decimal-nan": ({"ratio": "nan"}, "Ratio", "a number"),
    "decimal-infinite": ({"ratio": "1e999"}, "Ratio", "a number"),
    "decimal-boolean": ({"ratio": False}, "Ratio", "a number"),
    "checkbox-word": ({"verbose": "maybe"}, "Verbose", "true or false"),
    "checkbox-number": ({"verbose": 1}, "Verbose", "true or false"),
    "boolean-text": ({"strict": "true"}, "Strict", "true or false"),
    "text-object": ({"host": {"hunter2": 1}}, "Server", "text"),
    "password-object": ({"password": {"hunter2": 1}}, "Password", "text"),
    "dependent-field": ({"style": "shout", "marks": "hunter2"}, "Exclamation marks", "a whole number"),
    "select-not-an-option": ({"style": "hunter2"}, "Style", None),
    "select-empty-list": ({"style": []}, "Style", None),
    "select-empty-object": ({"style": {}}, "Style", None),
    "select-list-of-an-option": ({"style": ["plain"]}, "Style", None),
    "select-number": ({"style": 0}, "Style", None),
    "multiselect-text": ({"tags": "red"}, "Tags", "a list of its options"),
    "multiselect-object": ({"tags": {"red": True}}, "Tags", "a list of its options"),
    "multiselect-not-an-option": ({"tags": ["red", "hunter2"]}, "Tags", None),
    "multiselect-nested": ({"tags": [["red"]]}, "Tags", None),
    "multiselect-null-item": ({"tags": [None]}, "Tags", None),
}


def _with_host(values):
    return {"host": "h", **values}


@pytest.mark.parametrize("values,title,expected", WRONG.values(), ids=WRONG.keys())
def test_a_value_not_of_its_fields_type_is_refused_naming_the_field(typed, outbox, caplog, values, title,
                                                                    expected):
    message = "Invalid value for field {0}".format(title) + (": it must be " + expected if expected else "")
    with pytest.raises(ConnectorError, match="^{0}$".format(message)):
        validate_config(_with_host(values), TYPED_SCHEMA)

    created = send("post", "/integration/configuration/", {"connector": typed.id, "name": "one",
                                                           "config": _with_host(values)})
    assert (created.status_code, created.json()) == (400, {"message": message})
    assert not Configuration.objects.exists()

    row = Configuration.objects.create(connector=typed, agent=typed.agent, name="kept", config={"host": "h"})
    updated = send("put", "/integration/configuration/{0}/".format(row.id),
                   {"connector": typed.id, "name": "renamed", "config": _with_host(values)})
    assert (updated.status_code, updated.json()) == (400, {"message": message})
    row.refresh_from_db()
    assert (row.name, row.config) == ("kept", {"host": "h"})
    assert "hunter2" not in caplog.text and "hunter2" not in json.dumps(outbox.audits())


# values given -> values stored (None: as given)
RIGHT = {
    "numbers": ({"port": 8080, "ratio": 0.25, "marks": 3}, None),
    "numbers-as-text": ({"port": " 8080", "ratio": "2.5e-3", "style": "shout", "marks": "3"},
                        {"port": 8080, "ratio": 0.0025, "style": "shout", "marks": 3}),
    "whole-numbers-as-text": ({"port": "-45", "ratio": "45", "marks": "+7", "style": "shout"},
                              {"port": -45, "ratio": 45.0, "marks": 7, "style": "shout"}),
    "whole-decimal-and-integral-float": ({"ratio": 2, "port": 80.0}, None),
    "booleans": ({"verbose": True, "strict": False}, None),
    "empty-optional-values": ({"port": "", "ratio": None, "verbose": None, "password": ""}, None),
    "select-and-other-types": ({"style": "plain", "notes": {"any": ["value"]}}, None),
    "dependent-field-not-chosen": ({"style": "plain", "marks": "many"}, None),
    "integer-of-more-digits-than-converted": ({"port": "9" * 5000}, None),
    "text-number": ({"host": 5, "notes": "45"}, None),
    "text-decimal": ({"host": 2.5}, None),
    "multiselect-options": ({"tags": ["green", "red"]}, None),
    "multiselect-nothing-chosen": ({"tags": [], "style": ""}, None),
    "select-with-options-not-texts": ({"level": 1}, None),
}


def _stored_types(values):
    return {name: type(value).__name__ for name, value in values.items()}


@pytest.mark.parametrize("given,stored", RIGHT.values(), ids=RIGHT.keys())
def test_values_of_their_fields_types_are_stored_numbers_as_numbers(typed, given, stored):
    stored = _with_host(given if stored is None else stored)
    created = send("post", "/integration/configuration/", {"connector": typed.id, "name": "one",
                                                           "config": _with_host(given)})
    assert created.status_code == 201, created.content
    row = Configuration.objects.get()
    assert row.config == stored and _stored_types(row.config) == _stored_types(stored)

    updated = send("put", "/integration/configuration/{0}/".format(row.id),
                   {"connector": typed.id, "name": "one", "config": _with_host(given)})
    assert updated.status_code == 201, updated.content
    row.refresh_from_db()
    assert row.config == stored and _stored_types(row.config) == _stored_types(stored)


def test_values_the_master_hands_on_are_taken_by_the_agent(typed, with_listener, outbox, settings):
    """Encrypted passwords and numbers as text, as the agent gets them in the master's
    instructions: stored as numbers and as the master's encrypted password, handed to
    the connector's listeners in clear."""
    from connectors.utils import dispatch_instruction
    from outbox.models import BusMessage

    settings.LW_AGENT = True
    listener = with_listener(typed).listener

    def instruct(action, values):
        payload = {"id": 91, "config_id": "cfg-m", "name": "from the master", "default": True, "config": values,
                   "connector": 77, "agent": typed.agent.agent_id, "status": 1, "teams": [],
                   "remote_status": {"status": "in-progress"}, "connector_name": "typed",
                   "connector_version": "1.0.0"}
        dispatch_instruction(BusMessage(action=action, payload=json.loads(json.dumps(payload)),
                                        verb="POST" if action == "configure_connector" else "PUT",
                                        target_agent=typed.agent.agent_id,
                                        remote_method="receiveRemoteConnectorInstructionRequest"))
        return Configuration.objects.get(config_id="cfg-m")

    first = passwords.encrypt_value("s3cret")
    row = instruct("configure_connector", {"host": "h", "password": first, "port": "8080", "style": "shout",
                                           "marks": "2"})
    assert row.config == {"host": "h", "password": first, "port": 8080, "style": "shout", "marks": 2}
    assert _stored_types(row.config) == {"host": "str", "password": "str", "port": "int", "style": "str",
                                         "marks": "int"}

    second = passwords.encrypt_value("n3wer")
    row = instruct("configuration_update", {"host": "h", "password": second, "port": "-45", "ratio": "2.5e-3"})
    assert row.config == {"host": "h", "password": second, "port": -45, "ratio": 0.0025}

    (added, _), (old, new, _) = [args for hook, args in listener.calls()]
    assert (added["password"], added["port"], added["marks"]) == ("s3cret", 8080, 2)
    assert (old["password"], new["password"], new["port"]) == ("s3cret", "n3wer", -45)
    acknowledged = [(m[0], m[4]["status"]["status"]) for m in outbox.messages()]
    assert acknowledged == [("configure_connector_ack", "finished"), ("configuration_update_ack", "finished")]


@pytest.fixture
def typed(local_agent):
    return Connector.objects.create(name="typed", version="1.0.0", agent=local_agent, config_schema=TYPED_SCHEMA,
                                    metadata={}, active=True)


@pytest.fixture
def remote_typed(db, full_node):
    agent = Agent.objects.create(agent_id="agent-3", name="three", allow_remote_operation=True)
    return Connector.objects.create(name="typed", version="1.0.0", agent=agent, config_schema=TYPED_SCHEMA,
                                    remote_status={"status": "finished"})


def test_a_configuration_for_a_remote_agent_is_checked_before_it_is_stored_or_sent(remote_typed, outbox):
    message = {"message": "Invalid value for field Verbose: it must be true or false"}
    names = {"connector_name": "typed", "connector_version": "1.0.0", "agent": "agent-3"}
    created = send("post", "/integration/configuration/", {"connector": remote_typed.id, "name": "one",
                                                           "config": {"verbose": "maybe"}, **names})
    assert (created.status_code, created.json()) == (400, message)
    assert not Configuration.objects.exists() and outbox.messages() == []

    row = Configuration.objects.create(connector=remote_typed, agent=remote_typed.agent, name="kept",
                                       config={"verbose": True})
    updated = send("patch", "/integration/configuration/{0}/".format(row.id),
                   {"connector": remote_typed.id, "config": {"verbose": "maybe"}})
    assert (updated.status_code, updated.json()) == (400, message)
    row.refresh_from_db()
    assert row.config == {"verbose": True} and outbox.messages() == []

    # Required fields are the agent's to check: the master sends what it may.
    good = send("post", "/integration/configuration/", {"connector": remote_typed.id, "name": "two",
                                                        "config": {"port": "8080"}, **names})
    assert good.status_code == 200, good.content
    assert [m[0] for m in outbox.messages()] == ["configure_connector"]


# --- values in the stored form ---------------------------------------------------------------

def _with_password(connector, name, clear):
    values = passwords.encrypt_password(connector.config_schema, {"host": "h", "password": clear})
    return Configuration.objects.create(connector=connector, agent=connector.agent, name=name, config_id=name,
                                        config=values)


def _clear(row):
    row.refresh_from_db()
    return passwords.decrypt_password(dict(row.config), row.connector.config_schema)


@pytest.fixture(params=["local", "remote"])
def holder(request, connector, remote_typed):
    """A connector on this node or on a remote agent, with two configurations of its own."""
    row = connector if request.param == "local" else remote_typed
    names = {} if request.param == "local" else {"connector_name": "typed", "connector_version": "1.0.0",
                                                  "agent": "agent-3"}
    return row, names, _with_password(row, "theirs", "their-Hunter2"), _with_password(row, "mine", "my-Swordfish")


# the field given a value in the stored form, and that value
PLANTED = {
    "another-configurations-password": ("password", lambda theirs: theirs.config["password"]),
    "one-that-cannot-be-decrypted": ("password", lambda theirs: passwords.MARKER + "Zm9yZ2Vk"),
    "into-another-field": ("host", lambda theirs: theirs.config["password"]),
}


@pytest.mark.parametrize("field,planted", PLANTED.values(), ids=PLANTED.keys())
@pytest.mark.parametrize("operation", ["create", "update"])
def test_a_value_in_the_stored_form_is_refused(holder, outbox, field, planted, operation):
    connector, names, theirs, mine = holder
    values = {"host": "h2", "password": "given", field: planted(theirs)}
    if operation == "create":
        answer = send("post", "/integration/configuration/", {"connector": connector.id, "name": "new",
                                                              "config": values, **names})
    else:
        answer = send("put", "/integration/configuration/{0}/".format(mine.id), {"connector": connector.id,
                                                                                 "config": values})
    assert (answer.status_code, answer.json()) == (400, {"message": (
        "Invalid value for field {0}: a value in the stored form cannot be given; give the value itself".format(
            field))})
    assert Configuration.objects.count() == 2 and outbox.messages() == []
    assert _clear(mine) == {"host": "h", "password": "my-Swordfish"}


def test_an_update_may_give_back_its_own_stored_password(holder, outbox):
    connector, names, theirs, mine = holder
    answer = send("put", "/integration/configuration/{0}/".format(mine.id),
                  {"connector": connector.id, "config": {"host": "h2", "password": mine.config["password"]}})
    assert answer.status_code in (200, 201), answer.content
    assert passwords.MARKER not in answer.content.decode() and "Swordfish" not in answer.content.decode()
    assert _clear(mine) == {"host": "h2", "password": "my-Swordfish"}
