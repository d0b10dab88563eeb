"""Creating a configuration on the node that holds its connector: the stored
row, the listener, the count, the acknowledgement, the answer and the audit."""
import json
import logging
import re
from unittest import mock

import pytest

import connectors.helper as helper
from connectors.core.connector import ConnectorError
from connectors.models import Configuration, Connector, Team
from connectors.utils import passwords
from postman.models import Agent

pytestmark = pytest.mark.django_db

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
SERIALIZED = ["id", "config_id", "name", "default", "config", "connector", "agent", "status", "remote_status",
              "teams"]
RBAC = {"user": "u-1", "teams": ["t-1"]}


def payload(connector, **extra):
    data = {"connector": connector.id, "name": "one", "config": {"host": "h", "password": "s3cret"}}
    data.update(extra)
    return data


def create(data, request=None):
    return helper.SelfOperations().create_connector_config(data, request)


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "connectors" and r.levelno >= logging.ERROR]


def assert_no_clear_password(outbox, clear="s3cret"):
    stored = json.dumps([outbox.messages(), outbox.audits(), outbox.notifications()])
    assert clear not in stored


def test_success_stores_acknowledges_audits_and_answers(connector, outbox, sent, request_factory, caplog):
    data = payload(connector, rbac_info=RBAC)
    config = data["config"]
    response = create(data, request_factory(data))

    assert response.status_code == 201
    body = response.data
    # `status` replaces the serialized row's status in its place.
    assert list(body) == SERIALIZED + ["connector_name", "connector_version"]
    row = Configuration.objects.get()
    assert body["config"] == {"host": "h"}, "the answer carries no password value"
    assert (body["connector_name"], body["connector_version"]) == ("sample", "1.0.0")
    assert body["status"] == {"status": "finished",
                              "message": "Connector sample version 1.0.0 as been configured successfully"}
    assert list(body["status"]) == ["status", "message"]

    # The caller's payload is changed in place: an identifier, encrypted values.
    assert UUID4.match(data["config_id"]) and row.config_id == data["config_id"] == body["config_id"]
    assert data["config"] is config and passwords.is_encrypted(config["password"])
    assert row.config == {"host": "h", "password": config["password"]}
    assert (row.name, row.default, row.agent_id, row.connector_id) == ("one", False, "self-node-0001", connector.id)

    # The acknowledgement payload is the answer's body, sent before the passwords left it.
    (ack, action, method, verb, target), _ = sent.call_args
    assert ack is body and target == connector.agent
    assert outbox.messages() == [("configure_connector_ack", "receiveRemoteConnectorInstructionRequest", "POST",
                                  "self-node-0001", dict(json.loads(json.dumps(body)),
                                                         config={"host": "h", "password": config["password"]}))]
    assert list(outbox.messages()[0][4]) == list(body)

    assert connector.listener.calls() == [
        ("on_add_config", [{"host": "h", "password": "s3cret", "config_id": data["config_id"], "name": "one"},
                           True])]
    connector.refresh_from_db()
    assert connector.config_count == 1

    assert outbox.audits() == [(json.loads(json.dumps(body)), "create_config", "success", "Connector",
                                "Config [one] Added To Connector [sample] Version [1.0.0]", RBAC)]
    assert outbox.notifications() == [({"name": "sample", "version": "1.0.0"}, "Create Configuration", "Connector",
                                       "ordax.crudhub.datanotify", "key.api.notify", None)]
    assert list(outbox.notifications()[0][0]) == ["name", "version"]
    assert errors(caplog) == []
    assert_no_clear_password(outbox)


@pytest.mark.parametrize("given,kept", [(None, False), ("", False), ("my-config-1", True)],
                         ids=["absent", "empty", "given"])
def test_configuration_identifier(connector, given, kept):
    data = payload(connector)
    if given is not None:
        data["config_id"] = given
    response = create(data)
    assert response.status_code == 201
    listener_config = connector.listener.calls()[0][1][0]
    assert data["config_id"] == response.data["config_id"] == listener_config["config_id"]
    assert (data["config_id"] == given) if kept else UUID4.match(data["config_id"])


def test_without_values_or_name_in_the_listener_copy(connector):
    data = {"connector": connector.id, "name": "bare"}
    Connector.objects.filter(id=connector.id).update(config_schema={"fields": []})
    assert create(data).status_code == 201
    assert "config" not in data
    assert Configuration.objects.get().config == {}
    assert connector.listener.calls()[0][1][0] == {"config_id": data["config_id"], "name": "bare"}


def test_listener_copy_replaces_stored_config_id_and_name_and_gets_none_without_name(connector):
    Connector.objects.filter(id=connector.id).update(config_schema={"fields": []})
    data = {"connector": connector.id, "config": {"config_id": "inner", "name": "inner", "x": 1}}
    response = create(data)
    # The record's name is "" without one, which the serializer refuses.
    assert response.status_code == 400
    assert response.data == {"message": "Bad request data for configuration create, This field may not be blank."}


@pytest.mark.parametrize("names", [
    {"agent": "self-node-0001"},
    {"connector_name": "sample", "connector_version": "1.0.0", "agent": "self-node-0001"},
], ids=["agent", "all-names"])
def test_names_of_the_connector_and_its_agent_are_taken(connector, names):
    assert create(payload(connector, **names)).status_code == 201
    assert Configuration.objects.get().agent_id == "self-node-0001"


@pytest.mark.parametrize("names,named", [
    ({"agent": "agent-x"}, "agent agent-x"),
    ({"agent": None}, "agent None"),
    ({"agent": "self-node-0001", "connector_name": "other"}, "connector_name other"),
    ({"connector_version": "2.0.0"}, "connector_version 2.0.0"),
    ({"connector_version": 1}, "connector_version 1"),
], ids=["other-agent", "no-agent", "other-name", "other-version", "version-not-text"])
def test_names_of_another_connector_or_agent_are_refused(connector, outbox, names, named):
    Agent.objects.create(agent_id="agent-x")
    Connector.objects.create(name="other", version="2.0.0", agent=Agent.objects.get(agent_id="agent-x"))
    data = payload(connector, default=True, **names)
    response = create(data)
    message = ("Invalid Input :: the request names {0}, but the configuration's connector is sample version 1.0.0 "
               "on agent self-node-0001".format(named))
    assert (response.status_code, response.data) == (400, {"message": message})
    assert not Configuration.objects.exists() and connector.listener.calls() == []
    (action, _, _, target, ack), = outbox.messages()
    assert (action, target, ack["status"]) == ("configure_connector_ack", "self-node-0001",
                                               {"status": "failed", "message": message})
    assert_no_clear_password(outbox)


def test_default_clears_other_defaults_of_the_connector_on_its_agent(connector):
    other_agent = Agent.objects.create(agent_id="agent-x")
    here = Configuration.objects.create(config_id="c-here", name="here", default=True, connector=connector,
                                        agent=connector.agent)
    there = Configuration.objects.create(config_id="c-there", name="there", default=True, connector=connector,
                                         agent=other_agent)
    assert create(payload(connector, default=True)).status_code == 201
    here.refresh_from_db(), there.refresh_from_db()
    assert (here.default, there.default) == (False, True)
    assert Configuration.objects.get(name="one").default is True


# `default` as the serializer reads it: text "false" is false and leaves the others be.
DEFAULT_READINGS = [(True, True), ("true", True), ("1", True), (False, False), ("false", False), ("0", False)]
DEFAULT_IDS = ["true", "text-true", "text-1", "false", "text-false", "text-0"]


@pytest.mark.parametrize("given,becomes", DEFAULT_READINGS, ids=DEFAULT_IDS)
def test_default_as_the_serializer_reads_it(connector, given, becomes):
    Configuration.objects.create(config_id="c-here", name="here", default=True, connector=connector,
                                 agent=connector.agent)
    assert create(payload(connector, default=given)).status_code == 201
    assert dict(Configuration.objects.values_list("name", "default")) == {"here": not becomes, "one": becomes}


def test_teams_are_resolved_once_and_linked(connector):
    red = Team.objects.create(name="red")
    with mock.patch("connectors.helper.get_or_create_team_or_role",
                    wraps=helper.get_or_create_team_or_role) as resolve:
        data = payload(connector, teams=["red", "blue"])
        response = create(data)
    resolve.assert_called_once_with("team", ["red", "blue"])
    blue = Team.objects.get(name="blue")
    assert response.data["teams"] == [red.uuid, blue.uuid]
    assert data["teams"] == ["red", "blue"], "teams stay in the payload"


@pytest.mark.parametrize("teams", [None, []], ids=["absent", "empty"])
def test_no_teams_no_team_ids(connector, teams):
    data = payload(connector) if teams is None else payload(connector, teams=teams)
    with mock.patch("connectors.helper.ConnectorConfigurationSerializer",
                    wraps=helper.ConnectorConfigurationSerializer) as serializer:
        assert create(data).status_code == 201
    record = serializer.call_args.kwargs["data"]
    assert list(record) == ["config_id", "name", "default", "config", "connector", "agent"]
    assert record["agent"] == "self-node-0001" and record["name"] == "one"


def test_record_keys_in_order_with_teams(connector):
    with mock.patch("connectors.helper.ConnectorConfigurationSerializer",
                    wraps=helper.ConnectorConfigurationSerializer) as serializer:
        create(payload(connector, teams=["red"], default=True))
    record = serializer.call_args.kwargs["data"]
    assert list(record) == ["config_id", "name", "default", "config", "connector", "agent", "team_ids"]
    assert record["team_ids"] == [Team.objects.get(name="red").uuid]


@pytest.mark.parametrize("metadata,count,refused", [
    ({}, 3, False),
    ({"multi_configuration_allowed": False}, 0, False),
    ({"multi_configuration_allowed": False}, 1, True),
    ({"multi_configuration_allowed": None}, 2, True),
    ({"multi_configuration_allowed": True}, 2, False),
], ids=["unset", "single-first", "single-second", "none-second", "multi"])
def test_multi_configuration_rule(connector, outbox, request_factory, caplog, metadata, count, refused):
    Connector.objects.filter(id=connector.id).update(metadata=metadata, config_count=count)
    data = payload(connector)
    response = create(data, request_factory(data))
    if not refused:
        assert response.status_code == 201
        return
    assert response.status_code == 400
    assert response.data == {"message": "Configuration failed for connector sample version 1.0.0"}
    assert errors(caplog) == ['Configuration failed for connector sample version 1.0.0 ERROR:: '
                              'Connector "sample" does not support more than one configuration']
    (action, _, verb, target, ack), = outbox.messages()
    assert (action, verb, target) == ("configure_connector_ack", "POST", None)
    assert ack["status"] == {"status": "failed", "message": "Configuration failed for connector sample version 1.0.0"}
    assert "config_id" not in data and not Configuration.objects.exists()
    # The schema is known: the values go out encrypted.
    assert passwords.is_encrypted(ack["config"]["password"])
    assert outbox.audits()[0][1:3] == ("create_config", "failed")
    assert outbox.notifications() == []


def test_single_configuration_stored_meanwhile_refuses_this_one(connector, outbox, request_factory, caplog):
    """Another create stored the connector's only configuration after this one's first
    look at the count: the count is looked at again under the connector's lock."""
    Connector.objects.filter(id=connector.id).update(metadata={"multi_configuration_allowed": False})
    real = helper.validate_config

    def meanwhile(values, schema):
        Configuration.objects.create(config_id="c-first", name="first", connector=connector, agent=connector.agent)
        Connector.objects.filter(id=connector.id).update(config_count=1)
        return real(values, schema)

    data = payload(connector)
    with mock.patch("connectors.helper.validate_config", side_effect=meanwhile):
        response = create(data, request_factory(data))
    assert (response.status_code, response.data) == (
        400, {"message": "Configuration failed for connector sample version 1.0.0"})
    assert errors(caplog) == ['Configuration failed for connector sample version 1.0.0 ERROR:: '
                              'Connector "sample" does not support more than one configuration']
    assert list(Configuration.objects.values_list("config_id", flat=True)) == ["c-first"]
    connector.refresh_from_db()
    assert connector.config_count == 1
    (action, _, verb, _, ack), = outbox.messages()
    assert (action, verb, ack["status"]["status"]) == ("configure_connector_ack", "POST", "failed")
    assert connector.listener.calls() == []
    assert_no_clear_password(outbox)


def test_unknown_connector(local_agent, outbox, request_factory, caplog):
    data = {"connector": 999, "name": "one", "config": {"host": "h", "password": "s3cret"}}
    response = create(data, request_factory(data))
    assert response.status_code == 400
    assert response.data == {"message": "Connector with id 999 does not exist"}
    assert not Configuration.objects.exists()
    # Sent with no agent row; the unknown schema leaves no values to send.
    assert outbox.messages() == [("configure_connector_ack", "receiveRemoteConnectorInstructionRequest", "POST",
                                  None, {"connector": 999, "name": "one", "config": {},
                                         "status": {"status": "failed",
                                                    "message": "Connector with id 999 does not exist"}})]
    assert data["config"] == {} and "config_id" not in data
    # No audit entry: the audit message needs the connector; its failure is logged.
    assert outbox.audits() == [] and outbox.notifications() == []
    assert errors(caplog) == ["Connector with id 999 does not exist",
                              "Failed auditing configuration add operation for connector: None, version: None"]
    audit_failure = caplog.records[-1]
    assert audit_failure.exc_info and audit_failure.exc_info[0] is UnboundLocalError
    assert_no_clear_password(outbox)


def test_lookup_error_uses_none_for_the_connector(local_agent, outbox, caplog):
    with mock.patch("connectors.helper.Connector") as model:
        model.DoesNotExist = Connector.DoesNotExist
        model.objects.filter.side_effect = RuntimeError("database gone")
        response = create({"connector": 1, "name": "one"})
    assert response.data == {"message": "Configuration failed for connector None version None"}
    assert errors(caplog)[0] == "Configuration failed for connector None version None ERROR:: database gone"
    assert outbox.messages()[0][3] is None


def test_refused_values_are_encrypted_before_the_failed_acknowledgement(connector, outbox, caplog):
    data = payload(connector, config={"password": "s3cret"}, default=True)
    response = create(data)
    assert response.status_code == 400
    assert response.data == {"message": "Missing required field: Server"}
    assert errors(caplog)[0] == "Missing required field: Server"
    ack = outbox.messages()[0][4]
    assert passwords.is_encrypted(ack["config"]["password"]) and ack["config"] == data["config"]
    assert UUID4.match(ack["config_id"]), "the identifier was completed before validation"
    assert list(ack) == ["connector", "name", "config", "default", "config_id", "status"]
    assert_no_clear_password(outbox)


@pytest.mark.parametrize("text,message", [
    ("{'name': [ErrorDetail(string='Too long.', code='max_length')]}",
     "Bad request data for configuration create, Too long."),
    ("string='at the start' and more", "Bad request data for configuration create, at the start"),
    ("a string='no closing quote", "Bad request data for configuration create, no closing quot"),
    ("string=", "Bad request data for configuration create, "),
    ("UNIQUE constraint failed: connectors_configuration.config_id",
     "Bad request data for configuration createError:: Data missing or Unique constraint violated"),
], ids=["field-message", "marker-first", "no-closing-quote", "marker-at-end", "no-marker"])
def test_refused_record_message(connector, outbox, text, message):
    class Refusing:
        def __init__(self, data):
            self.data = data

        def is_valid(self, raise_exception=False):
            raise Exception(text)

    with mock.patch("connectors.helper.ConnectorConfigurationSerializer", Refusing):
        response = create(payload(connector))
    assert (response.status_code, response.data) == (400, {"message": message})
    assert outbox.messages()[0][4]["status"] == {"status": "failed", "message": message}


def test_real_refusal_keeps_default_flags_and_team_links(connector, outbox, request_factory):
    """The default clearing and the team creation are undone with the refused row."""
    previous = Configuration.objects.create(config_id="taken", name="previous", default=True, connector=connector,
                                            agent=connector.agent)
    data = payload(connector, config_id="taken", default=True, teams=["brand-new"])
    response = create(data, request_factory(data))
    assert response.data == {"message": "Bad request data for configuration create, "
                                        "configuration with this config id already exists."}
    previous.refresh_from_db()
    assert previous.default is True
    assert not Team.objects.filter(name="brand-new").exists()
    connector.refresh_from_db()
    assert connector.config_count == 0
    assert outbox.audits()[0][:3] == ({"message": response.data["message"]}, "create_config", "failed")


def test_listener_failure_answers_207_and_is_otherwise_a_success(connector, outbox, caplog):
    connector.listener.fail("on_add_config", text="cannot reach the server")
    data = payload(connector)
    response = create(data, None)
    assert response.status_code == 207
    assert response.data["config"] == {"host": "h"} and response.data["status"]["status"] == "finished"
    assert errors(caplog)[0] == ("Configuration add listener for the connector sample failed with Error :: "
                                 "cannot reach the server")
    connector.refresh_from_db()
    assert connector.config_count == 1
    assert [m[4]["status"]["status"] for m in outbox.messages()] == ["finished"]


@pytest.mark.parametrize("listener_fails", [False, True], ids=["listener-ok", "listener-failed"])
def test_failure_after_the_success_acknowledgement_sends_a_second_one(connector, outbox, listener_fails):
    if listener_fails:
        connector.listener.fail("on_add_config")
    with mock.patch("connectors.helper.omit_password", side_effect=ConnectorError("omit broke")):
        data = payload(connector)
        response = create(data)
    assert (response.status_code, response.data) == (400, {"message": "omit broke"})
    assert [(m[0], m[4]["status"]) for m in outbox.messages()] == [
        ("configure_connector_ack", {"status": "finished",
                                     "message": "Connector sample version 1.0.0 as been configured successfully"}),
        ("configure_connector_ack", {"status": "failed", "message": "omit broke"})]
    assert outbox.messages()[1][4]["config_id"] == data["config_id"]
    assert_no_clear_password(outbox)


@pytest.mark.parametrize("code", ["this is not python\n", "raise RuntimeError('broken at import')\n"],
                         ids=["syntax", "raises"])
def test_a_connector_whose_code_cannot_be_loaded_stores_nothing(connector, outbox, code):
    kept = Configuration.objects.create(config_id="c-kept", name="kept", default=True, connector=connector,
                                        agent=connector.agent)
    Connector.objects.filter(id=connector.id).update(config_count=1)
    connector.listener.folder.joinpath("connector.py").write_text(code)
    data = payload(connector, default=True, teams=["brand-new"])
    response = create(data)
    assert response.status_code == 400
    assert response.data["message"].startswith("Cannot load connector sample v1.0.0: ")
    # Neither the row nor its count, its default flag or its teams: the answer tells what is stored.
    assert list(Configuration.objects.values_list("config_id", "default")) == [(kept.config_id, True)]
    connector.refresh_from_db()
    assert connector.config_count == 1
    assert not Team.objects.exists()
    (action, _, _, target, ack), = outbox.messages()
    assert (action, target) == ("configure_connector_ack", "self-node-0001")
    assert ack["status"] == {"status": "failed", "message": response.data["message"]}
    assert ack["config_id"] == data["config_id"] and "connector_name" not in ack
    assert_no_clear_password(outbox)


def test_database_refusal_is_logged_with_its_own_text(connector, outbox, request_factory, caplog):
    class Meanwhile(helper.ConnectorConfigurationSerializer):
        def save(self, **kwargs):
            # another create with the same identifier got in after this one was validated
            Configuration.objects.create(config_id="c-race", name="other", connector=connector, agent=connector.agent)
            return super().save(**kwargs)

    with mock.patch("connectors.helper.ConnectorConfigurationSerializer", Meanwhile):
        data = payload(connector, config_id="c-race")
        response = create(data, request_factory(data))
    assert (response.status_code, response.data) == (400, {
        "message": "Bad request data for configuration createError:: Data missing or Unique constraint violated"})
    logged, answered = errors(caplog)
    prefix = "Configuration c-race of connector sample version 1.0.0 could not be stored ERROR:: "
    assert logged.startswith(prefix) and "unique" in logged[len(prefix):].lower()
    assert answered == response.data["message"]
    connector.refresh_from_db()
    assert connector.config_count == 0 and not Configuration.objects.exists()


def test_count_is_raised_in_the_database(connector):
    """A count change made meanwhile by another request is not lost."""
    real = helper.validate_config

    def meanwhile(values, schema):
        Connector.objects.filter(id=connector.id).update(config_count=5)
        return real(values, schema)

    with mock.patch("connectors.helper.validate_config", side_effect=meanwhile):
        assert create(payload(connector)).status_code == 201
    connector.refresh_from_db()
    assert connector.config_count == 6


def test_empty_connector_error_text_is_still_a_failure(connector, outbox):
    with mock.patch("connectors.helper.validate_config", side_effect=ConnectorError("")):
        response = create(payload(connector), None)
    assert (response.status_code, response.data) == (400, {"message": ""})
    assert outbox.messages()[0][4]["status"] == {"status": "failed", "message": ""}


def test_light_weight_agent_acknowledges_without_audit(connector, outbox, settings):
    settings.LW_AGENT = True
    with mock.patch("connectors.helper.is_active_primary") as primary:
        response = create(payload(connector))
    assert response.status_code == 201
    primary.assert_not_called()
    assert len(outbox.messages()) == 1
    assert outbox.audits() == [] and outbox.notifications() == []


@pytest.mark.parametrize("failure", ["audit", "no-request"])
def test_audit_failure_changes_nothing_of_the_answer(connector, outbox, request_factory, caplog, failure):
    data = payload(connector)
    request = request_factory(data)
    if failure == "no-request":
        request = None
        response = create(data, request)
    else:
        with mock.patch("connectors.helper.audit_connector_functions", side_effect=RuntimeError("audit down")):
            response = create(data, request)
    assert response.status_code == 201
    assert outbox.audits() == [] and outbox.notifications() == []
    assert errors(caplog) == ["Failed auditing configuration add operation for connector: sample, version: 1.0.0"]
    assert caplog.records[-1].exc_info is not None


def test_payload_that_is_not_a_dictionary_reaches_the_caller(connector, outbox):
    with pytest.raises(AttributeError):
        create(["not", "a", "dict"])
    assert outbox.messages() == []


@pytest.mark.parametrize("kind", ["ConnectorError", "RuntimeError"])
def test_a_listener_error_naming_the_password_is_logged_masked(connector, outbox, caplog, kind):
    connector.listener.fail("on_add_config", kind, "Login refused for password s3cret")
    response = create(payload(connector))
    assert response.status_code == 207
    assert errors(caplog)[0] == ("Configuration add listener for the connector sample failed with Error :: "
                                 "Login refused for password ******")
    assert "s3cret" not in caplog.text
    assert_no_clear_password(outbox)


def test_values_that_arrive_stored_reach_the_listener_in_clear(connector, outbox):
    """As the master hands a configuration on to the agent that holds its connector."""
    stored = passwords.encrypt_value("s3cret")
    response = create(payload(connector, config={"host": "h", "password": stored}))
    assert response.status_code == 201
    assert Configuration.objects.get().config["password"] == stored
    ((hook, (values, active)),) = connector.listener.calls()
    assert (hook, values["password"]) == ("on_add_config", "s3cret")


def test_a_value_that_cannot_be_decrypted_is_refused_when_it_arrives(connector, outbox):
    response = create(payload(connector, config={"host": "h", "password": passwords.MARKER + "forged"}))
    assert (response.status_code, response.data) == (400, {"message": "A password value could not be decrypted"})
    assert not Configuration.objects.exists() and connector.listener.calls() == []
    assert [m[4]["status"]["status"] for m in outbox.messages()] == ["failed"]
