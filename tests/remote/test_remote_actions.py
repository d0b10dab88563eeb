"""Requests the master tracks until the agent answers: connector and agent
health checks, action execution, agent upgrade and log collection."""
import datetime
import json
import logging
import types
from unittest import mock

import pytest
from django.core.exceptions import PermissionDenied
from django.db import DatabaseError
from django.db.models.query import QuerySet
from django.utils import timezone
from rest_framework.response import Response

from connectors.models import Connector, ExecuteAction
from connectors.utils.bus import open_payload

from .remote_support import AGENT_ID, agent_audits, sent

pytestmark = pytest.mark.django_db

WAITING = {"status": "in-progress"}


def earlier_check(connector, config_id="cfg-1", status="finished", result=None, action="health_check"):
    return ExecuteAction.objects.create(action=action, agent=AGENT_ID, connector=connector, configuration=config_id,
                                        remote_status={"status": status}, result=result or {"status": status})


class TestConnectorHealthCheck:
    def check(self, remote, **kwargs):
        kwargs.setdefault("agent", AGENT_ID)
        return remote.connector_health_check("cfg-1", "x", "1.0.0", **kwargs)

    def test_the_first_check_answers_the_new_request_alone(self, remote, connector):
        answer = self.check(remote)
        row = ExecuteAction.objects.get()
        assert (row.action, row.agent, row.connector, row.configuration, row.remote_status) == \
            ("health_check", AGENT_ID, connector, "cfg-1", WAITING)
        assert answer.status_code == 200 and answer.data["id"] == row.id
        assert not {"last_known_health_status", "last_known_health_status_time", "connector_name",
                    "connector_version", "request_id"} & set(answer.data)
        payload = sent()[0].payload
        assert (payload["connector_name"], payload["connector_version"], payload["request_id"]) == \
            ("x", "1.0.0", row.id)

    @pytest.mark.parametrize("status", ["finished", "failed"])
    def test_the_newest_completed_check_is_the_last_known(self, remote, connector, status):
        earlier_check(connector, status="finished", result={"health": "old"})
        done = earlier_check(connector, status=status, result={"health": "latest"})
        earlier_check(connector, status="in-progress", result={"health": "waiting"})
        earlier_check(connector, config_id="cfg-2", result={"health": "other configuration"})
        earlier_check(connector, action="execute_action", result={"health": "other action"})
        answer = self.check(remote)
        assert answer.data["last_known_health_status"] == {"health": "latest"}
        assert answer.data["last_known_health_status_time"] == done.modified

    def test_checks_in_a_row_each_store_and_send(self, remote, connector):
        earlier_check(connector, result={"health": "ok"})
        answers = [self.check(remote), self.check(remote)]
        assert ExecuteAction.objects.count() == 3 and len(sent()) == 2
        assert [a.data["last_known_health_status"] for a in answers] == [{"health": "ok"}] * 2

    @pytest.mark.parametrize("agent", [None, ""], ids=["none", "empty"])
    def test_without_agent_this_node_is_checked(self, remote, make_connector, local_agent, self_id, agent):
        make_connector(on=local_agent)
        self.check(remote, agent=agent)
        assert ExecuteAction.objects.get().agent == self_id and sent()[0].target_agent == self_id

    def test_a_connector_the_agent_does_not_have(self, remote, make_connector, local_agent):
        make_connector(on=local_agent)
        answer = self.check(remote)
        assert (answer.status_code, answer.data) == (404, {"message": "Connector Does not exist"})
        assert (list(ExecuteAction.objects.all()), sent()) == ([], [])

    def test_a_failed_send_leaves_the_request_waiting(self, remote, connector, broken_send):
        broken_send()
        with pytest.raises(RuntimeError):
            self.check(remote)
        assert ExecuteAction.objects.get().remote_status == WAITING


class TestAgentHealthCheck:
    def test_returns_the_stored_request_as_a_dictionary(self, remote, agent):
        answer = remote.agent_health_check({"agent": AGENT_ID, "other": "ignored"})
        row = ExecuteAction.objects.get()
        assert isinstance(answer, dict) and not isinstance(answer, Response)
        assert answer["id"] == row.id and "request_id" not in answer
        assert (row.action, row.agent, row.remote_status, row.connector, row.configuration) == \
            ("health_check", AGENT_ID, WAITING, None, None)
        message, = sent()
        assert (message.action, message.target_agent) == ("agent_health_check", AGENT_ID)
        assert (message.payload["agent"], message.payload["request_id"]) == (AGENT_ID, row.id)

    def test_without_agent_this_node_is_checked(self, remote, local_agent, self_id):
        remote.agent_health_check({})
        assert ExecuteAction.objects.get().agent == self_id

    def test_an_empty_agent_is_stored_and_sent_as_given(self, remote, agent):
        remote.agent_health_check({"agent": ""})
        message, = sent()
        assert (ExecuteAction.objects.get().agent, message.payload["agent"], message.target_agent) == ("", "", None)


class TestExecuteAction:
    INPUT = {"connector": "x", "version": "1.0.0", "operation": "ping", "params": {"n": 1}}

    def test_stores_the_request_with_its_input_and_sends_it(self, remote, connector):
        data = dict(self.INPUT, audit=True)
        answer = remote.execute_connector_action("cfg-1", data, AGENT_ID)
        row = ExecuteAction.objects.get()
        assert (row.action, row.agent, row.connector, row.configuration, row.remote_status, row.request_payload) == \
            ("execute_action", AGENT_ID, connector, "cfg-1", "in-progress", data)
        payload = sent()[0].payload
        assert (payload["connector_name"], payload["connector_version"], payload["request_id"]) == \
            ("x", "1.0.0", row.id)
        audit, = agent_audits()
        for body in (answer.data, audit.record["data"]):
            assert body["id"] == row.id
            assert not {"connector_name", "connector_version", "request_id"} & set(body)

    @pytest.mark.parametrize("audit", [None, False, 0, "", "absent"])
    def test_no_audit_unless_the_input_asks(self, remote, connector, audit):
        data = dict(self.INPUT) if audit == "absent" else dict(self.INPUT, audit=audit)
        remote.execute_connector_action("cfg-1", data, AGENT_ID)
        assert agent_audits() == [] and len(sent()) == 1

    def test_the_audit_follows_the_send(self, helper, remote, connector):
        order = mock.Mock()
        with mock.patch.object(helper, "broadcast_message", order.send), \
                mock.patch.object(helper, "publish_audit_and_notify", order.audit):
            remote.execute_connector_action("cfg-1", dict(self.INPUT, audit="yes"), AGENT_ID)
        assert [name for name, _, _ in order.mock_calls] == ["send", "audit"]

    def test_a_connector_only_another_agent_has_stores_nothing(self, remote, connector, make_connector):
        from postman.models import Agent

        make_connector("w", "1.0.0", on=Agent.objects.create(agent_id="agent-2"))
        with pytest.raises(Connector.DoesNotExist):
            remote.execute_connector_action("cfg-1", dict(self.INPUT, connector="w"), AGENT_ID)
        assert (list(ExecuteAction.objects.all()), sent()) == ([], [])

    def test_each_call_is_a_request_of_its_own(self, remote, connector):
        for _ in range(2):
            remote.execute_connector_action("cfg-1", dict(self.INPUT), AGENT_ID)
        assert ExecuteAction.objects.count() == 2 and len(sent()) == 2

    def test_without_agent_row_the_audit_names_the_identifier(self, helper, remote, connector):
        with mock.patch.object(helper, "get_agent_obj", return_value=None):
            remote.execute_connector_action("cfg-1", dict(self.INPUT, audit=True), AGENT_ID)
        assert agent_audits()[0].message == "Executing action [ping] of connector [x] version [1.0.0] on agent " \
                                            "[agent-1]"


class TestAgentUpgrade:
    def test_stores_the_request_and_sends_file_and_key_only_in_the_instruction(self, remote, agent, settings):
        settings.RELEASE_VERSION = "7.2.1"
        answer = remote.agent_upgrade(AGENT_ID, b"dXBncmFkZQ==", "key-for-the-agent")
        row = ExecuteAction.objects.get()
        assert (row.action, row.agent, row.remote_status) == ("agent_upgrade_request", AGENT_ID, "in-progress")
        assert answer.status_code == 200 and answer.data["id"] == row.id
        assert not {"request_id", "upgrade_file_content", "hkey", "master_version", "name"} & set(answer.data)
        message, = sent()
        assert message.verb is None
        # the key travels to the agent, but the outbox keeps it encrypted
        assert message.payload["hkey"] != "key-for-the-agent"
        assert "key-for-the-agent" not in json.dumps(message.payload)
        payload = open_payload(message)
        assert (payload["request_id"], payload["upgrade_file_content"], payload["hkey"], payload["action"],
                payload["master_version"], payload["name"]) == \
            (row.id, "dXBncmFkZQ==", "key-for-the-agent", "agent_upgrade_request", "7.2.1", "Agent One")

    def test_upgrades_in_a_row_are_all_recorded(self, remote, agent):
        for _ in range(2):
            remote.agent_upgrade(AGENT_ID, b"", "k")
        assert ExecuteAction.objects.count() == 2

    def test_an_unknown_agent(self, remote, agent):
        answer = remote.agent_upgrade("agent-9", b"", "k")
        assert (answer.status_code, answer.data) == (404, {"message": "Agent does not exist"})
        assert (list(ExecuteAction.objects.all()), sent()) == ([], [])


class TestLogCollect:
    NOW = datetime.datetime(2024, 5, 1, 12, 0, tzinfo=datetime.timezone.utc)

    @pytest.fixture
    def clock(self, helper):
        """The module's timezone, its now() fixed at NOW."""
        frozen = types.SimpleNamespace(now=lambda: self.NOW, timedelta=timezone.timedelta)
        with mock.patch.object(helper, "timezone", frozen):
            yield

    def collection(self, minutes_ago, agent_id=AGENT_ID, action="collect_app_log", status="in-progress"):
        row = ExecuteAction.objects.create(action=action, agent=agent_id, remote_status={"status": status})
        ExecuteAction.objects.filter(id=row.id).update(modified=self.NOW - datetime.timedelta(minutes=minutes_ago))
        return row

    def test_starts_a_collection(self, remote, agent, clock):
        answer = remote.agent_log_collect(agent)
        assert (answer.status_code, answer.data) == (200, {"message": "Agent log collect initiated"})
        row = ExecuteAction.objects.get()
        assert (row.action, row.agent, row.remote_status, row.result) == \
            ("collect_app_log", AGENT_ID, WAITING, {"message": "log collect in progress"})
        message, = sent()
        assert (message.verb, message.payload["request_id"], message.payload["action"]) == \
            (None, row.id, "collect_app_log")

    @pytest.mark.parametrize("minutes_ago,refused", [(14, True), (15, False), (16, False)])
    def test_one_collection_per_agent_in_fifteen_minutes(self, remote, agent, clock, minutes_ago, refused):
        earlier = self.collection(minutes_ago)
        answer = remote.agent_log_collect(agent)
        if refused:
            assert (answer.status_code, answer.data) == (
                400, {"message": "log collect in progress with request ID: {0}".format(earlier.id)})
            assert ExecuteAction.objects.count() == 1 and sent() == []
        else:
            assert answer.status_code == 200 and ExecuteAction.objects.count() == 2

    @pytest.mark.parametrize("status", ["finished", "failed"])
    def test_a_settled_collection_blocks_as_well(self, remote, agent, clock, status):
        self.collection(5, status=status)
        assert remote.agent_log_collect(agent).status_code == 400

    def test_other_agents_and_other_actions_do_not_block(self, remote, agent, clock):
        self.collection(1, agent_id="agent-2")
        self.collection(1, action="agent_upgrade_request")
        assert remote.agent_log_collect(agent).status_code == 200

    def test_the_refusal_names_the_first_blocking_request(self, remote, agent, clock):
        first = self.collection(10)
        self.collection(2)
        assert remote.agent_log_collect(agent).data["message"].endswith(": {0}".format(first.id))

    def test_a_denied_send_removes_the_request(self, remote, agent, clock, broken_send):
        denied = PermissionDenied("agent refuses log collection")
        broken_send(denied)
        with pytest.raises(PermissionDenied) as raised:
            remote.agent_log_collect(agent)
        assert raised.value is not denied and str(raised.value) == "agent refuses log collection"
        assert not ExecuteAction.objects.exists()
        mock.patch.stopall()
        assert remote.agent_log_collect(agent).status_code == 200

    def test_another_failed_send_keeps_the_request_blocking(self, remote, agent, clock, broken_send):
        broken_send(RuntimeError("bus is down"))
        with pytest.raises(RuntimeError):
            remote.agent_log_collect(agent)
        kept = ExecuteAction.objects.get()
        mock.patch.stopall()
        assert remote.agent_log_collect(agent).data == {
            "message": "log collect in progress with request ID: {0}".format(kept.id)}

    def test_a_failed_removal_of_a_denied_request_is_logged_and_the_denial_stands(
            self, remote, agent, clock, broken_send, caplog):
        broken_send(PermissionDenied("agent refuses log collection"))
        locked = DatabaseError("database is locked")
        with mock.patch.object(QuerySet, "delete", autospec=True, side_effect=locked), \
                caplog.at_level(logging.ERROR, logger="connectors"):
            with pytest.raises(PermissionDenied, match="^agent refuses log collection$"):
                remote.agent_log_collect(agent)
        kept = ExecuteAction.objects.get()
        record, = caplog.records
        assert (record.levelname, record.getMessage()) == (
            "ERROR", "Failed removing the refused log collection request {0} of agent agent-1".format(kept.id))
        assert record.exc_info[1] is locked
