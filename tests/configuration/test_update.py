"""Updating a configuration on the node that holds its connector: passwords,
listener copies, teams, default flags, the save, the acknowledgement, the
answer and the audit."""
import json
import logging
from unittest import mock

import pytest
from django.db import IntegrityError

import connectors.helper as helper
from connectors.core.connector import ConnectorError
from connectors.models import Configuration, Connector, Team
from connectors.utils import encrypt_password, passwords
from postman.models import Agent

pytestmark = pytest.mark.django_db

RBAC = {"user": "u-1"}


@pytest.fixture
def stored(connector):
    values = encrypt_password(connector.config_schema, {"host": "h", "password": "old-secret", "mode": "basic"})
    row = Configuration.objects.create(config_id="c-1", name="one", connector=connector, agent=connector.agent,
                                       config=values)
    Connector.objects.filter(id=connector.id).update(config_count=1)
    return row


def update(row, data, partial=False, request=None):
    return helper.SelfOperations().update_connector_config(row, data, partial, request)


def payload(connector, **extra):
    data = {"connector": connector.id, "name": "two", "config": {"host": "h2", "password": "new-secret"}}
    data.update(extra)
    return data


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "connectors" and r.levelno >= logging.ERROR]


def assert_no_clear_password(outbox):
    stored = json.dumps([outbox.messages(), outbox.audits(), outbox.notifications()])
    assert "old-secret" not in stored and "new-secret" not in stored


def test_success_saves_acknowledges_and_audits(connector, stored, outbox, sent, request_factory, caplog):
    data = payload(connector, config_id="from-request", rbac_info=RBAC, teams=None,
                   status={"forged": True}, remote_status={"status": "forged"})
    config = data["config"]
    response = update(stored, data, request=request_factory(data, method="put"))

    assert response.status_code == 201
    body = response.data
    assert list(body) == ["id", "config_id", "name", "default", "config", "connector", "agent", "status",
                          "remote_status", "teams"]
    assert body["config"] == {"host": "h2"}, "no password value, no schema"
    assert body["status"] == {"status": "finished", "message": "Configuration two has been updated successfully"}
    stored.refresh_from_db()
    assert (stored.name, stored.config_id, stored.status, stored.remote_status) == ("two", "from-request", 1, {})
    assert stored.config == {"host": "h2", "password": config["password"]}
    assert passwords.is_encrypted(config["password"]) and data["config"] is config

    # The payload, marked for storage, as the caller sees it.
    assert "teams" not in data and (data["status"], data["agent"], data["remote_status"]) == (
        1, "self-node-0001", {})

    (ack, action, method, verb, target), _ = sent.call_args
    assert ack is body, "the acknowledgement is the answer's body"
    assert (action, method, verb, target) == ("configuration_update_ack", "receiveRemoteConnectorInstructionRequest",
                                              "PUT", connector.agent)
    assert outbox.messages()[0][4]["config"] == {"host": "h2"}
    assert "connector_name" not in outbox.messages()[0][4]

    assert connector.listener.calls() == [(
        "on_update_config",
        [{"host": "h", "password": "old-secret", "mode": "basic", "config_id": "c-1", "name": "one"},
         {"host": "h2", "password": "new-secret", "config_id": "from-request", "name": "two"},
         True])]
    connector.refresh_from_db()
    assert connector.config_count == 1, "an update counts nothing"
    assert outbox.audits() == [(json.loads(json.dumps(body)), "update_config", "success", "Connector",
                                "Config [two] Updated In Connector [sample] Version [1.0.0]", RBAC)]
    assert outbox.notifications() == []
    assert errors(caplog) == []
    assert_no_clear_password(outbox)


@pytest.mark.parametrize("given,expected", [
    ("absent", "old-secret"), (None, "old-secret"), ("********", "old-secret"), ("*", "old-secret"),
    ("new-secret", "new-secret"),
], ids=["absent", "none", "masked", "one-star", "new"])
def test_password_left_out_or_masked_keeps_the_stored_one(connector, stored, given, expected):
    config = {"host": "h2"}
    if given != "absent":
        config["password"] = given
    assert update(stored, payload(connector, config=config)).status_code == 201
    new_values = connector.listener.calls()[0][1][1]
    assert new_values["password"] == expected
    stored.refresh_from_db()
    assert passwords.decrypt_password(dict(stored.config), connector.config_schema)["password"] == expected


def test_without_values_nothing_of_them_changes(connector, stored):
    Connector.objects.filter(id=connector.id).update(config_schema={"fields": [
        {"name": "password", "type": "password"}]})
    before = dict(stored.config)
    data = {"connector": connector.id, "name": "renamed"}
    assert update(stored, data).status_code == 201
    assert "config" not in data
    stored.refresh_from_db()
    assert (stored.name, stored.config) == ("renamed", before)
    new_values = connector.listener.calls()[0][1][1]
    assert new_values == {"password": "old-secret", "config_id": None, "name": "renamed"}


@pytest.fixture
def teams(stored):
    red, blue, green = (Team.objects.create(name=n) for n in ("red", "blue", "green"))
    stored.teams.set([red, blue])
    return {"red": red.uuid, "blue": blue.uuid, "green": green.uuid}


@pytest.mark.parametrize("changes,expected,reads_current,resolves,sets_team_ids", [
    ({}, ["red", "blue"], False, [], False),
    ({"teams": None}, ["red", "blue"], False, [], False),
    ({"teams": []}, [], False, [["team", []]], False),
    ({"teams": ["green"]}, ["green"], False, [["team", ["green"]]], True),
    ({"__link": {"teams": ["green"]}}, ["red", "blue", "green"], True, [["team", ["green"]]], True),
    ({"__unlink": {"teams": ["red"]}}, ["blue"], True, [], True),
    ({"__link": {}, "__unlink": {"teams": []}}, ["red", "blue"], False, [], False),
    ({"teams": ["green"], "__link": {"teams": ["red"]}, "__unlink": {"teams": ["green"]}}, ["red"], False,
     [["team", ["green"]], ["team", ["red"]]], True),
], ids=["none-given", "teams-none", "teams-empty", "teams-given", "link-only", "unlink-only", "empty-changes",
        "teams-link-unlink"])
def test_teams(connector, stored, teams, changes, expected, reads_current, resolves, sets_team_ids):
    data = payload(connector, **json.loads(json.dumps(changes)))
    with mock.patch("connectors.helper.get_or_create_team_or_role",
                    wraps=helper.get_or_create_team_or_role) as resolve, \
            mock.patch("connectors.helper.get_update_list", wraps=helper.get_update_list) as update_list, \
            mock.patch("connectors.helper.ConnectorConfigurationSerializer",
                       wraps=helper.ConnectorConfigurationSerializer) as serializer:
        response = update(stored, data, partial=False)
    assert response.status_code == 201
    assert [list(call.args) for call in resolve.call_args_list] == resolves
    if reads_current:
        assert update_list.call_args.args[0] == [teams["red"], teams["blue"]]
    assert sorted(response.data["teams"]) == sorted(teams[n] for n in expected)
    assert not {"teams", "__link", "__unlink"} & set(data)
    assert ("team_ids" in data) is sets_team_ids
    assert serializer.call_args.kwargs["partial"] is (not sets_team_ids), "no team ids: a partial update"


def test_partial_stays_false_when_teams_are_given(connector, stored, teams):
    with mock.patch("connectors.helper.ConnectorConfigurationSerializer",
                    wraps=helper.ConnectorConfigurationSerializer) as serializer:
        update(stored, payload(connector, teams=["red"]), partial=False)
    assert serializer.call_args.kwargs["partial"] is False


def test_link_change_that_is_not_a_mapping_fails(connector, stored, teams, outbox):
    data = payload(connector, __link=["green"])
    response = update(stored, data)
    assert response.data == {"message": "Invalid Input :: __link must be an object whose teams are a list of team "
                                        "names or identifiers, each a non-empty text"}
    assert "__link" not in data


def test_fresh_teams_are_answered_for_a_prefetched_row(connector, stored, teams):
    row = Configuration.objects.prefetch_related("teams").get(id=stored.id)
    assert len(row.teams.all()) == 2
    response = update(row, payload(connector, teams=["green"]))
    assert response.data["teams"] == [teams["green"]]
    assert row._prefetched_objects_cache == {}


def test_default_clears_the_connectors_defaults_on_its_agent(connector, stored):
    other_agent = Agent.objects.create(agent_id="agent-x")
    Configuration.objects.filter(id=stored.id).update(default=True)
    sibling = Configuration.objects.create(config_id="c-2", name="sibling", default=True, connector=connector,
                                           agent=connector.agent)
    elsewhere = Configuration.objects.create(config_id="c-3", name="elsewhere", default=True, connector=connector,
                                             agent=other_agent)
    assert update(stored, payload(connector, default=True)).status_code == 201
    flags = dict(Configuration.objects.values_list("config_id", "default"))
    assert flags == {"c-1": True, sibling.config_id: False, elsewhere.config_id: True}


@pytest.mark.parametrize("given,becomes", [(True, True), ("true", True), (False, False), ("false", False)],
                         ids=["true", "text-true", "false", "text-false"])
def test_default_as_the_serializer_reads_it(connector, stored, given, becomes):
    Configuration.objects.create(config_id="c-2", name="sibling", default=True, connector=connector,
                                 agent=connector.agent)
    assert update(stored, payload(connector, default=given)).status_code == 201
    assert dict(Configuration.objects.values_list("config_id", "default")) == {"c-1": becomes, "c-2": not becomes}


@pytest.mark.parametrize("named,answer", [("other", 400), ("same-as-text", 201)])
def test_a_configuration_stays_with_its_connector(connector, stored, outbox, named, answer):
    other = Connector.objects.create(name="other", version="1.0.0", agent=connector.agent,
                                     config_schema=connector.config_schema, metadata={}, active=True)
    Configuration.objects.create(config_id="c-2", name="other's", default=True, connector=other,
                                 agent=connector.agent)
    target = other.id if named == "other" else str(connector.id)
    response = update(stored, dict(payload(connector, default=True), connector=target))
    assert response.status_code == answer
    flags = dict(Configuration.objects.values_list("config_id", "connector_id"))
    assert flags == {"c-1": connector.id, "c-2": other.id}
    assert Configuration.objects.get(config_id="c-2").default is True, "the other connector's default stays"
    if answer == 400:
        assert response.data == {"message": "A configuration cannot move to another connector"}
        (action, _, _, _, ack), = outbox.messages()
        assert (action, ack["status"]) == ("configuration_update_ack", {"status": "failed",
                                                                         "message": response.data["message"]})
        assert Configuration.objects.get(config_id="c-1").name == "one"
    counts = dict(Connector.objects.values_list("name", "config_count"))
    assert counts == {"sample": 1, "other": 0}


def test_refused_update_keeps_default_flags_team_links_and_stored_values(connector, stored, teams, outbox,
                                                                         request_factory, caplog):
    sibling = Configuration.objects.create(config_id="c-2", name="sibling", default=True, connector=connector,
                                           agent=connector.agent)
    before = dict(stored.config)
    data = payload(connector, name="x" * 300, default=True, teams=["green"], rbac_info=RBAC)
    response = update(stored, data, request=request_factory(data))
    assert (response.status_code, response.data) == (
        400, {"message": "Configuration failed for connector sample version 1.0.0"})
    assert "Ensure this field has no more than 255 characters." in errors(caplog)[0]
    sibling.refresh_from_db()
    stored.refresh_from_db()
    assert sibling.default is True
    assert sorted(stored.teams.values_list("name", flat=True)) == ["blue", "red"]
    assert (stored.name, stored.config) == ("one", before)
    # The failed acknowledgement reports the stored row; the caller's payload carries it too.
    (action, _, verb, target, ack), = outbox.messages()
    assert (action, verb, target) == ("configuration_update_ack", "PUT", "self-node-0001")
    assert (ack["config_id"], ack["name"], ack["agent"], ack["config"]) == ("c-1", "one", "self-node-0001", before)
    assert ack["status"] == {"status": "failed", "message": response.data["message"]}
    assert (data["name"], data["config"], data["status"]) == ("one", before, ack["status"])
    assert outbox.audits() == [(response.data, "update_config", "failed", "Connector",
                                "Config [one] Updated In Connector [sample] Version [1.0.0]", RBAC)]
    assert connector.listener.calls() == []


def test_update_of_a_row_deleted_meanwhile_stores_nothing(connector, stored, teams, outbox, request_factory,
                                                          caplog):
    """The view loaded the row; another request deleted it before this update ran."""
    Configuration.objects.create(config_id="c-2", name="sibling", default=True, connector=connector,
                                 agent=connector.agent)
    Connector.objects.filter(id=connector.id).update(config_count=2)
    deleted = helper.SelfOperations().delete_connector_config(Configuration.objects.get(id=stored.id),
                                                              request_factory(method="delete"))
    assert deleted.status_code == 204
    data = payload(connector, default=True, teams=["green"], rbac_info=RBAC)
    response = update(stored, data, request=request_factory(data, method="put"))
    assert (response.status_code, response.data) == (404, {"message": "No matching config by id c-1 exists."})
    assert list(Configuration.objects.values_list("config_id", "default")) == [("c-2", True)]
    connector.refresh_from_db()
    assert connector.config_count == 1
    assert [m[0] for m in outbox.messages()] == ["configuration_removed_ack"]
    assert [a[1] for a in outbox.audits()] == ["delete_config"]
    assert [call[0] for call in connector.listener.calls()] == ["on_delete_config"]
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "connectors"] == [
        ("WARNING", "No matching config by id c-1 exists.")]


def test_save_that_fails_after_writing_reports_the_stored_row(connector, stored, teams, outbox, request_factory,
                                                              caplog):
    class LinksRefused(helper.ConnectorConfigurationSerializer):
        def update(self, instance, validated_data):
            super().update(instance, validated_data)  # the row is written, then its team links fail
            raise IntegrityError("FOREIGN KEY constraint failed")

    sibling = Configuration.objects.create(config_id="c-2", name="sibling", default=True, connector=connector,
                                           agent=connector.agent)
    before = dict(stored.config)
    data = payload(connector, default=True, teams=["green"], rbac_info=RBAC)
    with mock.patch("connectors.helper.ConnectorConfigurationSerializer", LinksRefused):
        response = update(stored, data, request=request_factory(data, method="put"))

    message = "Configuration failed for connector sample version 1.0.0"
    assert (response.status_code, response.data) == (400, {"message": message})
    assert errors(caplog) == [message + " ERROR:: FOREIGN KEY constraint failed"]
    assert stored.name == "one", "the save wrote the row read under the lock, not the caller's copy"
    row = Configuration.objects.get(id=stored.id)
    assert (row.name, row.config, row.default) == ("one", before, False)
    assert sorted(row.teams.values_list("name", flat=True)) == ["blue", "red"]
    sibling.refresh_from_db()
    assert sibling.default is True
    # The failed acknowledgement, the caller's payload and the audit tell the row as stored.
    (action, _, verb, target, ack), = outbox.messages()
    assert (action, verb, target) == ("configuration_update_ack", "PUT", "self-node-0001")
    assert (ack["config_id"], ack["name"], ack["agent"], ack["config"]) == ("c-1", "one", "self-node-0001", before)
    assert ack["status"] == {"status": "failed", "message": message}
    assert (data["name"], data["config"]) == ("one", before)
    assert outbox.audits() == [(response.data, "update_config", "failed", "Connector",
                                "Config [one] Updated In Connector [sample] Version [1.0.0]", RBAC)]
    assert connector.listener.calls() == []
    assert_no_clear_password(outbox)


# the listener's error -> the refusal's message, then the error's text as logged
LISTENER_FAILURES = {
    "connector-error": ("ConnectorError", "remote side refused", "remote side refused", None),
    "other-error": ("RuntimeError", "remote side refused", "Configuration failed for connector sample version 1.0.0",
                    "remote side refused"),
    "connector-error-naming-passwords": ("ConnectorError", "Login refused for new-secret, was old-secret",
                                         "Login refused for ******, was ******", None),
    "other-error-naming-passwords": ("RuntimeError", "Login refused for new-secret, was old-secret",
                                     "Configuration failed for connector sample version 1.0.0",
                                     "Login refused for ******, was ******"),
}


@pytest.mark.parametrize("kind,text,message,logged", LISTENER_FAILURES.values(), ids=LISTENER_FAILURES.keys())
def test_listener_failure_fails_the_update_after_the_save(connector, stored, outbox, caplog, kind, text, message,
                                                         logged):
    connector.listener.fail("on_update_config", kind, text)
    response = update(stored, payload(connector))
    assert (response.status_code, response.data) == (400, {"message": message})
    stored.refresh_from_db()
    assert stored.name == "two"
    (_, _, _, _, ack), = outbox.messages()
    assert (ack["name"], ack["config"], ack["status"]) == ("two", stored.config, {"status": "failed",
                                                                                  "message": message})
    assert passwords.is_encrypted(ack["config"]["password"])
    assert errors(caplog)[0] == (message if logged is None else message + " ERROR:: " + logged)
    assert "new-secret" not in caplog.text and "old-secret" not in caplog.text
    assert_no_clear_password(outbox)


def test_unknown_connector(connector, stored, outbox, request_factory, caplog):
    data = dict(payload(connector), connector=424242)
    response = update(stored, data, request=request_factory(data))
    assert (response.status_code, response.data) == (400, {"message": "Connector with id 424242 does not exist"})
    (action, _, _, target, ack), = outbox.messages()
    assert target == "self-node-0001" and ack["config"] == stored.config
    assert "new-secret" not in json.dumps(ack)
    assert outbox.audits() == []
    assert errors(caplog) == ["Connector with id 424242 does not exist",
                              "Failed auditing configuration add operation for connector: None, version: None"]


def test_configuration_without_an_agent_row(connector, stored, outbox):
    Configuration.objects.filter(id=stored.id).update(agent=None)
    stored.refresh_from_db()
    response = update(stored, payload(connector))
    assert response.status_code == 400
    (action, _, _, target, ack), = outbox.messages()
    assert target is None and ack["agent"] is None


def test_success_send_failure_is_followed_by_the_failed_acknowledgement(connector, stored, outbox):
    from connectors import utils

    calls = []

    def flaky(*args):
        calls.append(args)
        if len(calls) == 1:
            raise RuntimeError("bus refused")
        return utils.broadcast_message(*args)

    with mock.patch("connectors.helper.broadcast_message", side_effect=flaky):
        response = update(stored, payload(connector))
    assert response.status_code == 400
    assert [m[4]["status"]["status"] for m in outbox.messages()] == ["failed"]
    stored.refresh_from_db()
    assert stored.name == "two"


def test_failed_acknowledgement_error_reaches_the_caller(connector, stored, outbox):
    with mock.patch("connectors.helper.broadcast_message", side_effect=RuntimeError("bus down")):
        with pytest.raises(RuntimeError, match="bus down"):
            update(stored, payload(connector), request=None)
    assert outbox.audits() == []


def test_empty_connector_error_text(connector, stored, outbox):
    with mock.patch("connectors.helper.validate_config", side_effect=ConnectorError("")):
        response = update(stored, payload(connector))
    assert (response.status_code, response.data) == (400, {"message": ""})
    assert outbox.messages()[0][4]["status"] == {"status": "failed", "message": ""}


def test_light_weight_agent(connector, stored, outbox, settings):
    settings.LW_AGENT = True
    assert update(stored, payload(connector)).status_code == 201
    assert len(outbox.messages()) == 1 and outbox.audits() == []


def test_audit_without_a_name_and_audit_failure(connector, stored, outbox, request_factory, caplog):
    data = {"connector": connector.id, "config": {"host": "h3"}}
    assert update(stored, data, request=request_factory(data)).status_code == 201
    assert outbox.audits()[0][4] == "Config [None] Updated In Connector [sample] Version [1.0.0]"
    with mock.patch("connectors.helper.audit_connector_functions", side_effect=RuntimeError("audit down")):
        response = update(stored, {"connector": connector.id, "name": "n", "config": {"host": "h"}},
                          request=request_factory({}))
    assert response.status_code == 201 and len(outbox.audits()) == 1
    assert errors(caplog) == ["Failed auditing configuration add operation for connector: sample, version: 1.0.0"]

