"""Configurations of connectors on a remote agent: create (or send again),
update and delete, each stored here in progress and sent to the agent."""
import logging
from unittest import mock

import pytest
from django.db import DatabaseError
from rest_framework.exceptions import ValidationError

from connectors.models import Configuration, Connector, Team
from connectors.utils.passwords import MARKER

from .remote_support import AGENT_ID, AGENT_NAME, agent_audits, sent, store_json

pytestmark = pytest.mark.django_db

IN_PROGRESS = "Connector Installation in Progress, please try once ack recieved"
INSTALL_FAILED = "Connector installation failed on agent, please retry the installation"
PUBLISHED = {"status": "in-progress", "message": "Configuration has been published to agent agent-1"}


def request_data(**extra):
    data = {"name": "c1", "connector_name": "x", "connector_version": "1.0.0", "agent": AGENT_ID,
            "config": {"host": "h1", "password": "secret"}}
    data.update(extra)
    return data


def nothing_happened():
    return (not Configuration.objects.exists(), sent(), agent_audits()) == (True, [], [])


class TestCreate:
    def test_stores_in_progress_sends_and_answers_the_stored_configuration(self, remote, connector):
        data = request_data(default=True)
        answer = remote.create_connector_config(data)
        row = Configuration.objects.get()
        assert answer.status_code == 200
        assert answer.data["config_id"] == row.config_id and len(row.config_id) == 36
        assert (row.name, row.default, row.connector, row.agent_id) == ("c1", True, connector, AGENT_ID)
        assert row.remote_status == PUBLISHED
        assert row.config["password"].startswith(MARKER)
        # The caller's dictionary holds the encrypted values too.
        assert data["config"] is not None and data["config"]["password"] == row.config["password"]
        assert "connector_name" not in answer.data
        message, = sent()
        assert (message.payload["connector_name"], message.payload["connector_version"]) == ("x", "1.0.0")
        assert message.payload["config"]["password"] == row.config["password"]
        audit, = agent_audits()
        assert audit.record["status"] == "success" and audit.record["data"]["config"]["password"].startswith(MARKER)

    def test_every_new_configuration_gets_an_identifier_of_its_own(self, remote, connector):
        first = remote.create_connector_config(request_data()).data["config_id"]
        second = remote.create_connector_config(request_data(name="c2")).data["config_id"]
        assert first != second and {len(first), len(second)} == {36}

    @pytest.mark.parametrize("where", [{"connector_name": "nope"}, {"connector_version": "9"},
                                       {"agent": "agent-2"}], ids=["name", "version", "agent"])
    def test_a_connector_the_agent_does_not_have(self, remote, connector, make_connector, where):
        from postman.models import Agent

        make_connector(on=Agent.objects.create(agent_id="agent-3", allow_remote_operation=True))
        data = request_data(teams=["red"], **where)
        answer = remote.create_connector_config(data)
        assert (answer.status_code, answer.data) == (404, {"message": "Connector Does not exist"})
        assert "teams" not in data
        assert nothing_happened()

    @pytest.mark.parametrize("status,message", [
        ("in-progress", IN_PROGRESS), ("deletion-in-progress", IN_PROGRESS), ("failed", INSTALL_FAILED),
    ])
    def test_refused_while_the_connector_is_not_installed(self, remote, make_connector, status, message):
        make_connector(status=status)
        answer = remote.create_connector_config(request_data())
        assert (answer.status_code, answer.data) == (400, {"message": message})
        assert nothing_happened()

    @pytest.mark.parametrize("stored", [{"status": "In-Progress"}, {"status": "finished"}, {}, None, ["failed"],
                                        "failed"],
                             ids=["other-case", "finished", "empty", "none", "list", "text"])
    def test_other_stored_statuses_pass_the_guard(self, remote, make_connector, stored):
        store_json(make_connector(), "remote_status", stored)
        assert remote.create_connector_config(request_data()).status_code == 200

    def test_teams_are_resolved_and_linked(self, remote, connector, teams):
        data = request_data(teams=["red", "new team"])
        remote.create_connector_config(data)
        row = Configuration.objects.get()
        assert sorted(t.name for t in row.teams.all()) == ["new team", "red"]
        assert "teams" not in data and "teams" not in agent_audits()[0].record["data"]

    @pytest.mark.parametrize("given", [{}, {"teams": []}], ids=["absent", "empty"])
    def test_no_teams_gives_no_team_ids(self, helper, remote, connector, given):
        with mock.patch.object(helper, "get_or_create_team_or_role") as resolve:
            remote.create_connector_config(request_data(**given))
        resolve.assert_not_called()
        assert not Configuration.objects.get().teams.exists()

    def test_a_given_identifier_that_matches_no_row_is_used(self, remote, connector):
        remote.create_connector_config(request_data(config_id="chosen-id"))
        assert Configuration.objects.get().config_id == "chosen-id"

    def test_an_existing_configuration_is_overwritten_with_the_request(self, remote, connector, configuration):
        data = request_data(config_id="cfg-1", name="renamed")
        remote.create_connector_config(data)
        row = Configuration.objects.get()
        assert (row.id, row.name, row.remote_status) == (configuration.id, "renamed", PUBLISHED)
        assert row.config["password"].startswith(MARKER)

    def test_a_failed_publication_is_sent_again_as_stored(self, helper, remote, connector, make_configuration):
        stored = {"host": "h0", "password": MARKER + "stored-cipher"}
        row = make_configuration(config=stored, remote_status={"status": "failed", "message": "agent said no"})
        data = request_data(config_id="cfg-1", name="ignored", default=True, teams=["red"],
                            remote_status={"status": "failed"})
        with mock.patch.object(helper, "encrypt_password") as encrypt:
            answer = remote.create_connector_config(data)
        encrypt.assert_not_called()
        row.refresh_from_db()
        assert answer.status_code == 200
        assert (row.name, row.default, row.config, row.remote_status) == ("first", False, stored, PUBLISHED)
        assert not row.teams.exists()
        assert sent()[0].payload["config"] == stored
        # Neither the caller's clear text nor anything but the stored values reaches the audit.
        assert data["config"]["password"] == "secret"
        assert agent_audits()[0].record["data"]["config"] == stored

    @pytest.mark.parametrize("owner", ["connector", "agent"])
    def test_a_configuration_of_another_connector_or_agent_is_refused(self, remote, connector, make_connector,
                                                                     make_configuration, owner):
        from postman.models import Agent

        if owner == "connector":
            other = make_configuration(config_id="theirs", on=make_connector("other", "1.0.0"))
        else:
            elsewhere = Agent.objects.create(agent_id="agent-2", allow_remote_operation=True)
            other = make_configuration(config_id="theirs", agent_row=elsewhere)
        before = Configuration.objects.values().get(id=other.id)
        answer = remote.create_connector_config(request_data(config_id="theirs", remote_status={"status": "failed"}))
        assert (answer.status_code, answer.data) == (
            400, {"message": "connector configuration failed: configuration theirs belongs to another connector"})
        assert Configuration.objects.values().get(id=other.id) == before
        assert (sent(), agent_audits()) == ([], [])

    def test_a_refused_configuration_makes_no_teams(self, remote, connector, teams):
        answer = remote.create_connector_config(request_data(config_id="", teams=["red", "brand-new"]))
        assert answer.status_code == 400
        assert sorted(Team.objects.values_list("name", flat=True)) == ["blue", "green", "red"]

    @pytest.mark.parametrize("names,named", [
        ({"agent": "agent-2"}, "agent agent-2"),
        ({"connector_name": "other", "connector_version": "2.0.0"}, "connector_name other"),
    ], ids=["agent", "connector"])
    def test_the_row_given_by_its_id_decides_the_connector(self, remote, connector, make_connector, names, named):
        from postman.models import Agent

        make_connector("other", "2.0.0", on=Agent.objects.create(agent_id="agent-2", allow_remote_operation=True))
        make_connector(on=Agent.objects.get(agent_id="agent-2"))
        answer = remote.create_connector_config(dict(request_data(connector=connector.id), **names))
        assert (answer.status_code, answer.data) == (400, {
            "message": "Invalid Input :: the request names {0}, but the configuration's connector is x version "
                       "1.0.0 on agent agent-1".format(named)})
        assert nothing_happened()

    def test_the_row_given_by_its_id_gives_the_names_left_out(self, remote, connector):
        data = {"connector": connector.id, "name": "c1", "config": {"host": "h1"}}
        answer = remote.create_connector_config(data)
        assert answer.status_code == 200
        row = Configuration.objects.get()
        assert (row.connector, row.agent_id, row.remote_status) == (connector, AGENT_ID, PUBLISHED)
        assert agent_audits()[0].message == "Configuration connector [x] version [1.0.0] on agent [{0}]".format(
            AGENT_NAME)

    def test_an_empty_identifier_is_handed_to_the_serializer(self, remote, connector):
        answer = remote.create_connector_config(request_data(config_id=""))
        assert answer.status_code == 400
        assert answer.data["message"].startswith("connector configuration failed: ")
        assert "config_id" in answer.data["message"]
        assert not Configuration.objects.exists() and sent() == []
        assert agent_audits()[0].record["status"] == "failed"

    def test_a_failed_send_leaves_the_row_failed_and_answers_400(self, remote, connector, broken_send):
        broken_send()
        answer = remote.create_connector_config(request_data())
        failure = "connector configuration failed: bus is down"
        assert (answer.status_code, answer.data) == (400, {"message": failure})
        assert Configuration.objects.get().remote_status == {"status": "failed", "message": failure}
        audit, = agent_audits()
        assert audit.record["status"] == "failed"

    def test_a_failed_store_of_the_failed_status_is_logged_and_the_answer_stands(
            self, remote, connector, broken_send, failing_status_store, caplog):
        broken_send()
        locked = DatabaseError("database is locked")
        failing_status_store(Configuration, locked)
        with caplog.at_level(logging.ERROR, logger="connectors"):
            answer = remote.create_connector_config(request_data())
        assert (answer.status_code, answer.data) == (400, {"message": "connector configuration failed: bus is down"})
        assert Configuration.objects.get().remote_status == PUBLISHED
        assert agent_audits()[0].record["status"] == "failed"
        record, = caplog.records
        assert (record.levelname, record.getMessage()) == (
            "ERROR", "Failed storing the failed status of the configuration for connector: x, version: 1.0.0, "
                     "agent: agent-1")
        assert record.exc_info[1] is locked

    def test_a_failed_audit_is_logged_and_the_answer_stands(self, remote, connector, broken_audit, caplog):
        with caplog.at_level(logging.ERROR, logger="connectors"):
            answer = remote.create_connector_config(request_data())
        assert answer.status_code == 200 and len(sent()) == 1
        record, = caplog.records
        assert record.getMessage() == ("Failed auditing configuration add operation for connector: x, "
                                       "version: 1.0.0, agent: agent-1")
        assert record.exc_info is not None
        assert "secret" not in caplog.text

    def test_an_agent_without_row_is_named_by_its_identifier(self, helper, remote, connector):
        with mock.patch.object(helper, "get_agent_obj", return_value=None):
            remote.create_connector_config(request_data())
        assert sent()[0].target_agent is None
        assert agent_audits()[0].message == "Configuration connector [x] version [1.0.0] on agent [agent-1]"


class TestUpdate:
    def link(self, configuration, *teams):
        configuration.teams.set(teams)

    def test_stores_the_change_in_progress_and_sends_the_whole_configuration(self, remote, configuration):
        data = {"name": "renamed", "config": {"host": "h2", "password": "pw"},
                "remote_status": {"status": "finished", "message": "from the caller"}}
        answer = remote.update_connector_config(configuration, data)
        configuration.refresh_from_db()
        assert answer.status_code == 200 and answer.data["name"] == "renamed"
        assert configuration.remote_status == {"status": "in-progress"}
        assert configuration.config["password"].startswith(MARKER)
        assert data["remote_status"] == {"status": "in-progress"}
        payload = sent()[0].payload
        assert payload["config_id"] == "cfg-1" and payload["default"] is False
        assert (payload["connector_name"], payload["connector_version"]) == ("x", "1.0.0")
        assert "connector_name" not in answer.data
        assert agent_audits()[0].record["data"]["config"]["password"].startswith(MARKER)

    @pytest.mark.parametrize("partial", [False, True])
    def test_fields_left_out_keep_their_values(self, remote, configuration, partial):
        remote.update_connector_config(configuration, {"default": True}, partial)
        configuration.refresh_from_db()
        assert (configuration.name, configuration.default, configuration.config) == ("first", True, {"host": "h1"})

    def test_without_values_the_encryption_gets_none(self, helper, remote, configuration):
        with mock.patch.object(helper, "encrypt_password") as encrypt:
            remote.update_connector_config(configuration, {"name": "n"})
        encrypt.assert_called_once_with(configuration.connector.config_schema, None)

    @pytest.mark.parametrize("change,linked,expected", [
        ({}, ["red"], ["red"]),
        ({"__link": {"teams": ["green"]}}, ["red"], ["red", "green"]),
        ({"teams": ["blue"]}, ["red"], ["blue"]),
        ({"teams": []}, ["red", "green"], []),
        ({"teams": ["blue"], "__link": {"teams": ["green"]}}, ["red"], ["blue", "green"]),
        ({"__unlink": {"teams": ["red"]}}, ["red", "green"], ["green"]),
        # Unlinking every team computes an empty list: no team_ids, the links stay.
        ({"__unlink": {"teams": ["red"]}}, ["red"], ["red"]),
        ({"__link": {}}, ["red"], ["red"]),
    ], ids=["untouched", "link", "replace", "replace-empty", "replace-and-link", "unlink", "unlink-all",
            "link-without-teams"])
    def test_teams(self, remote, configuration, teams, change, linked, expected):
        by_name = {t.name: t for t in teams}
        self.link(configuration, *(by_name[n] for n in linked))
        data = dict(change, name="n")
        remote.update_connector_config(configuration, data)
        assert [t.name for t in configuration.teams.order_by("id")] == sorted(expected, key=list(by_name).index)
        assert not {"teams", "__link", "__unlink"} & set(data)

    def test_unlink_entries_go_unresolved_to_the_update_list(self, helper, remote, configuration, teams):
        self.link(configuration, teams[0])
        with mock.patch.object(helper, "get_update_list", wraps=helper.get_update_list) as update_list, \
                mock.patch.object(helper, "get_or_create_team_or_role",
                                  wraps=helper.get_or_create_team_or_role) as resolve:
            remote.update_connector_config(configuration, {"__link": {"teams": ["green"]},
                                                           "__unlink": {"teams": ["red"]}})
        resolve.assert_called_once_with("team", ["green"])
        update_list.assert_called_once_with([teams[0].uuid], [teams[1].uuid], ["red"])

    def test_a_refused_change_keeps_the_team_links(self, remote, configuration, teams):
        self.link(configuration, teams[0])
        with pytest.raises(ValidationError):
            remote.update_connector_config(configuration, {"teams": ["blue"], "name": None})
        configuration.refresh_from_db()
        assert [t.name for t in configuration.teams.all()] == ["red"]
        assert configuration.remote_status["status"] == "finished"
        assert (sent(), agent_audits()) == ([], [])

    @pytest.mark.parametrize("named", ["other", "same", "same-as-text"])
    def test_a_configuration_stays_with_its_connector(self, remote, make_connector, connector, configuration,
                                                      named):
        other = make_connector(name="y")
        target = {"other": other.id, "same": connector.id, "same-as-text": str(connector.id)}[named]
        data = {"name": "renamed", "connector": target, "teams": ["red"]}
        answer = remote.update_connector_config(configuration, data)
        stored = Configuration.objects.get()
        if named == "other":
            assert (answer.status_code, answer.data) == (
                400, {"message": "A configuration cannot move to another connector"})
            assert (stored.connector_id, stored.name) == (connector.id, "first")
            assert (sent(), agent_audits()) == ([], []) and "teams" in data
        else:
            assert answer.status_code == 200 and (stored.connector_id, stored.name) == (connector.id, "renamed")

    def test_a_link_that_is_not_a_mapping_is_refused(self, remote, configuration):
        data = {"name": "renamed", "__link": ["red"]}
        answer = remote.update_connector_config(configuration, data)
        assert (answer.status_code, answer.data) == (400, {
            "message": "Invalid Input :: __link must be an object whose teams are a list of team names or "
                       "identifiers, each a non-empty text"})
        assert "__link" not in data
        assert Configuration.objects.get().name == configuration.name
        assert (sent(), agent_audits()) == ([], [])

    def test_a_failed_send_leaves_the_change_stored_without_audit(self, remote, configuration, broken_send):
        broken_send()
        with pytest.raises(RuntimeError, match="bus is down"):
            remote.update_connector_config(configuration, {"name": "renamed"})
        configuration.refresh_from_db()
        assert (configuration.name, configuration.remote_status) == ("renamed", {"status": "in-progress"})
        assert agent_audits() == []


class TestDelete:
    def test_marks_the_row_sends_and_answers_it_rendered(self, remote, configuration):
        answer = remote.delete_connector_config(configuration)
        row = Configuration.objects.get()
        assert row.remote_status == {"status": "deletion-in-progress"}
        assert answer.status_code == 200
        assert (answer.data["config_id"], answer.data["remote_status"]) == ("cfg-1", row.remote_status)
        payload = {"config_id": "cfg-1", "connector_name": "x", "connector_version": "1.0.0"}
        assert sent()[0].payload == payload
        assert agent_audits()[0].record == {"data": payload, "status": "Success"}

    def test_a_second_delete_is_sent_again(self, remote, configuration):
        remote.delete_connector_config(configuration)
        assert remote.delete_connector_config(configuration).status_code == 200
        assert len(sent()) == 2

    def test_only_the_remote_status_is_written(self, remote, configuration):
        Configuration.objects.filter(id=configuration.id).update(name="changed meanwhile")
        remote.delete_connector_config(configuration)
        assert Configuration.objects.get().name == "changed meanwhile"

    def test_a_failed_send_leaves_the_row_marked_without_audit(self, remote, configuration, broken_send):
        broken_send()
        with pytest.raises(RuntimeError):
            remote.delete_connector_config(configuration)
        assert Configuration.objects.get().remote_status == {"status": "deletion-in-progress"}
        assert agent_audits() == []


class TestRowDeletedMeanwhile:
    """The view loaded the row; the agent's removal acknowledgement deleted it before
    the operation ran: the row is not stored again and nothing is sent."""

    @pytest.fixture
    def gone(self, helper, connector, configuration):
        Connector.objects.filter(id=connector.id).update(config_count=1)
        helper.SelfOperations().delete_connector_config_ack({"config_id": "cfg-1", "agent": AGENT_ID},
                                                            {"status": "finished"})
        assert not Configuration.objects.exists()
        return configuration

    @pytest.mark.parametrize("operation", [
        lambda remote, row: remote.update_connector_config(row, {"name": "renamed", "teams": ["purple"],
                                                                 "config": {"host": "h2", "password": "pw"}}),
        lambda remote, row: remote.delete_connector_config(row),
    ], ids=["update", "delete"])
    def test_answers_404_and_stores_nothing(self, remote, connector, gone, caplog, operation):
        with caplog.at_level(logging.WARNING, logger="connectors"):
            answer = operation(remote, gone)
        assert (answer.status_code, answer.data) == (404, {"message": "No matching config by id cfg-1 exists."})
        assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
            ("WARNING", "No matching config by id cfg-1 exists.")]
        assert nothing_happened()
        assert not Team.objects.filter(name="purple").exists()
        connector.refresh_from_db()
        assert connector.config_count == 0


class TestPasswords:
    """What the master answers and sends of a remote configuration's passwords."""

    @pytest.fixture
    def protected(self, make_configuration):
        from connectors.utils import encrypt_password

        from .remote_support import SCHEMA

        return make_configuration(config=encrypt_password(SCHEMA, {"host": "h1", "password": "old-Hunter2"}))

    @staticmethod
    def clear(row):
        from connectors.utils import decrypt_password

        from .remote_support import SCHEMA

        row.refresh_from_db()
        return decrypt_password(dict(row.config), SCHEMA)

    ANSWERS = {
        "create": lambda remote, row: remote.create_connector_config(request_data()),
        "create-again-as-stored": lambda remote, row: remote.create_connector_config(
            request_data(config_id=row.config_id, remote_status={"status": "failed"})),
        "create-over-the-stored": lambda remote, row: remote.create_connector_config(
            request_data(config_id=row.config_id)),
        "update": lambda remote, row: remote.update_connector_config(row, {"config": {"host": "h2",
                                                                                      "password": "new"}}),
        "update-keeping-the-password": lambda remote, row: remote.update_connector_config(row, {"name": "n"}),
        "delete": lambda remote, row: remote.delete_connector_config(row),
    }

    @pytest.mark.parametrize("operation", ANSWERS.values(), ids=ANSWERS.keys())
    def test_no_answer_carries_a_password(self, remote, protected, operation):
        answer = operation(remote, protected)
        assert answer.status_code == 200, answer.data
        assert "password" not in answer.data["config"] and answer.data["config"]["host"]
        assert MARKER not in repr(answer.data)
        # The agent still gets the stored values (a removal sends none), and the row keeps them.
        (message,) = sent()
        values = message.payload.get("config", {"password": MARKER})
        assert values["password"].startswith(MARKER)
        assert Configuration.objects.get(config_id=answer.data["config_id"]).config["password"].startswith(MARKER)

    @pytest.mark.parametrize("given", [{"password": "******"}, {"password": "*"}, {"password": None}, {}],
                             ids=["masked", "one-star", "none", "left-out"])
    def test_an_update_without_the_password_keeps_the_stored_one(self, remote, protected, given):
        stored = protected.config["password"]
        answer = remote.update_connector_config(protected, {"config": {"host": "h2", **given}})
        assert answer.status_code == 200
        assert self.clear(protected) == {"host": "h2", "password": "old-Hunter2"}
        assert protected.config["password"] == stored
        assert sent()[0].payload["config"]["password"] == stored
        assert agent_audits()[0].record["data"]["config"]["password"] == stored

    def test_an_update_with_a_password_encrypts_the_new_one(self, remote, protected):
        remote.update_connector_config(protected, {"config": {"host": "h2", "password": "new-Swordfish"}})
        assert self.clear(protected) == {"host": "h2", "password": "new-Swordfish"}
        assert "new-Swordfish" not in repr([m.payload for m in sent()] + [a.record for a in agent_audits()])
