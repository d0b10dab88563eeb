"""Updating a connector's details on this node, and the update acknowledgement on the master."""
import json
from unittest import mock

import pytest

import connectors.helper as helper
from connectors.models import Connector

pytestmark = pytest.mark.django_db

FAILED_BODY = {"message": "Error occurred while updating the connector, please check the logs"}
SCHEMA = {"fields": [{"name": "password", "type": "password"}, {"name": "host", "type": "text"}]}


def update(data, instance, request=None, partial=False):
    return helper.SelfOperations().connector_detail_update(data, instance, request, partial)


@pytest.fixture
def sent():
    with mock.patch("connectors.helper.broadcast_message") as send:
        yield send


@pytest.fixture
def hooks():
    with mock.patch("connectors.helper.get_configuration", return_value=["configs"]) as configs, \
            mock.patch("connectors.helper.on_active_status_update") as hook:
        yield configs, hook


@pytest.fixture
def primary():
    """This node is not the active primary; the primary answers "from primary"."""
    with mock.patch("connectors.helper.is_active_primary", return_value=(False, "node-2")) as ask, \
            mock.patch("connectors.helper.get_response_primary", return_value={"from": "primary"}) as forward:
        yield ask, forward


@pytest.fixture
def notified(make_connector):
    return make_connector(active=True, label="old", metadata={"ingestion_modes": ["notification_based"]})


def acknowledged(sent, row):
    (call,) = sent.call_args_list
    payload, action, method, verb, target = call.args
    assert (action, method, verb, target) == ("update_connector_ack", "receiveRemoteConnectorInstructionRequest",
                                              "PUT", row.agent)
    return payload


class TestUpdate:
    @pytest.mark.parametrize("extra", [{}, {"active": True}], ids=["no-flag", "same-flag"])
    def test_details_without_a_flag_change(self, notified, extra, sent, hooks, primary):
        answer = update(dict(extra, label="new"), notified, partial=True)
        notified.refresh_from_db()
        assert notified.label == "new"
        payload = acknowledged(sent, notified)
        assert answer.status_code == 200 and answer.data is payload
        assert payload["label"] == "new" and payload["id"] == notified.id
        assert payload["status"] == {"status": "finished",
                                     "message": "Connector abc version 1.0.0 has been updated successfully"}
        primary[0].assert_not_called()
        hooks[1].assert_not_called()

    def test_success_payload_carries_no_password(self, make_connector, sent):
        row = make_connector(config_schema=SCHEMA)
        with mock.patch("connectors.helper.ConnectorDetailSerializer") as serializer:
            serializer.return_value.data = {"config_schema": SCHEMA, "config": {"password": "s3cret", "host": "h"}}
            answer = update({"label": "x"}, row)
        assert answer.data["config"] == {"host": "h"}
        assert acknowledged(sent, row)["config"] == {"host": "h"}

    @pytest.mark.parametrize("lw_agent,is_primary,modes", [
        (True, False, ["notification_based"]), (False, True, ["notification_based"]), (False, False, []),
    ], ids=["light-weight-agent", "active-primary", "no-notification-ingestion"])
    def test_flag_change_made_here(self, make_connector, settings, lw_agent, is_primary, modes, sent, hooks,
                                   primary):
        settings.LW_AGENT = lw_agent
        primary[0].return_value = (is_primary, "node-2")
        row = make_connector(active=True, metadata={"ingestion_modes": modes} if modes else {})
        answer = update({"active": False}, row, partial=True)
        assert answer.status_code == 200
        row.refresh_from_db()
        assert row.active is False
        configs, hook = hooks
        configs.assert_called_once_with(conn_id=row.id, decrypt=True, config_schema=row.config_schema,
                                        convert_to_dict=True)
        assert list(configs.call_args.kwargs) == ["conn_id", "decrypt", "config_schema", "convert_to_dict"]
        hook.assert_called_once_with("abc", "1.0.0", True, False, ["configs"])
        assert primary[0].call_count == (0 if lw_agent else 1)
        primary[1].assert_not_called()

    def test_flag_change_goes_to_the_primary(self, notified, settings, sent, hooks, primary, rest_request):
        settings.LW_AGENT = False
        data = {"active": False, "label": "new"}
        answer = update(data, notified, rest_request(meta={"REQUEST_URI": "/integration/connectors/7/"}), True)
        assert (answer.status_code, answer.data) == (200, {"from": "primary"})
        primary[1].assert_called_once_with("node-2", "/integration/connectors/7/", "PUT", json.dumps(data))
        notified.refresh_from_db()
        assert (notified.active, notified.label) == (True, "old")
        sent.assert_not_called()
        hooks[1].assert_not_called()

    def test_text_flag_counts_as_a_change(self, make_connector, settings, sent, hooks):
        settings.LW_AGENT = True
        row = make_connector(active=True)
        assert update({"active": "true"}, row, partial=True).status_code == 200
        hooks[1].assert_called_once_with("abc", "1.0.0", True, "true", ["configs"])


class TestFailures:
    def failed(self, sent, row, logs, text):
        payload = acknowledged(sent, row)
        assert payload["status"] == {"status": "failed",
                                     "message": "Error occurred while updating the connector ERROR :: " + text}
        assert logs("ERROR") == [("ERROR", payload["status"]["message"])]
        return payload

    def test_forwarding_without_a_request(self, notified, settings, sent, primary, logs):
        settings.LW_AGENT = False
        data = {"active": False}
        answer = update(data, notified)
        assert (answer.status_code, answer.data) == (400, FAILED_BODY)
        assert self.failed(sent, notified, logs, "'NoneType' object has no attribute 'META'") is data

    @pytest.mark.parametrize("result,text", [
        (("only",), "not enough values to unpack (expected 2, got 1)"),
        ((False, "n", "x"), "too many values to unpack (expected 2)"),
    ], ids=["one", "three"])
    def test_primary_answer_must_be_two_values(self, notified, settings, sent, primary, logs, result, text):
        settings.LW_AGENT = False
        primary[0].return_value = result
        assert update({"active": False}, notified).status_code == 400
        self.failed(sent, notified, logs, text)

    def test_rejected_data_saves_nothing_and_sends_no_password(self, make_connector, sent, logs):
        row = make_connector(label="old")
        data = {"label": "new", "active": "not a flag", "config_schema": SCHEMA,
                "config": {"password": "s3cret", "host": "h"}}
        answer = update(data, row)
        assert (answer.status_code, answer.data) == (400, FAILED_BODY)
        row.refresh_from_db()
        assert row.label == "old"
        payload = acknowledged(sent, row)
        assert payload is data and data["config"] == {"host": "h"}
        assert "active" in payload["status"]["message"]
        assert "s3cret" not in logs()[0][1]

    def test_failing_hook_keeps_the_save(self, make_connector, settings, sent, hooks, logs):
        settings.LW_AGENT = True
        hooks[1].side_effect = RuntimeError("hook broke")
        row = make_connector(active=True)
        assert update({"active": False}, row, partial=True).status_code == 400
        row.refresh_from_db()
        assert row.active is False
        self.failed(sent, row, logs, "hook broke")

    def test_failing_success_send_is_followed_by_the_failure_send(self, make_connector, sent, logs):
        row = make_connector()
        sent.side_effect = [RuntimeError("bus down"), None]
        assert update({"label": "x"}, row, partial=True).status_code == 400
        assert [c.args[0]["status"]["status"] for c in sent.call_args_list] == ["finished", "failed"]

    def test_failing_failure_send_reaches_the_caller(self, make_connector, sent):
        sent.side_effect = RuntimeError("bus down")
        with pytest.raises(RuntimeError, match="bus down"):
            update({"label": "x"}, make_connector(), partial=True)
        assert sent.call_count == 2

    def test_unreadable_agent_reaches_the_caller(self, sent, logs):
        class Broken:
            @property
            def agent(self):
                raise LookupError("no agent")
        with pytest.raises(LookupError):
            update({"label": "x"}, Broken())
        sent.assert_not_called()
        assert logs() == []


ACK = {"name": "abc", "version": "1.0.0", "agent": "agent-7", "label": "new", "status": {"status": "x"}}


def update_ack(data, status):
    return helper.SelfOperations().connector_update_ack(data, status)


class TestUpdateAcknowledgement:
    def test_status_stored_on_the_first_row(self, make_connector, remote_agent, outbox):
        first = make_connector(agent=remote_agent, label="old")
        second = make_connector(agent=remote_agent, label="old")
        data, status = dict(ACK), {"status": "finished", "message": "updated"}
        assert update_ack(data, status) is None
        first.refresh_from_db()
        second.refresh_from_db()
        assert (first.remote_status, first.label, second.remote_status) == (status, "old", {})
        assert data == {"label": "new", "status": {"status": "x"}}
        (note,) = outbox.notifications()
        assert (note.operation, note.model, note.exchange, note.routing_key, note.message) == (
            "Update", "Connector", "texchange.ordax.integration", "key.integration.notify",
            "Updated  connector abc version 1.0.0 on agent agent-7")
        assert note.record == {"data": data, "status": status, "message": note.message, "agent_id": "agent-7"}
        assert list(note.record) == ["data", "status", "message", "agent_id"]

    @pytest.mark.parametrize("data,text", [
        (dict(ACK), "Connector abc version 1.0.0 on agent agent-7 has already been deleted"),
        ({"label": "x"}, "Connector None version None on agent None has already been deleted"),
    ], ids=["gone", "nothing-named"])
    def test_no_row_is_only_a_warning(self, remote_agent, data, text, outbox, logs):
        assert update_ack(data, {"status": "failed", "message": "m"}) is None
        assert logs() == [("WARNING", text)]
        assert not outbox.notifications()
        assert not {"name", "version", "agent"} & set(data)

    def test_failing_save_is_logged_and_still_notified(self, make_connector, remote_agent, outbox, logs):
        make_connector(agent=remote_agent)
        with mock.patch.object(Connector, "save", side_effect=RuntimeError("locked")):
            update_ack(dict(ACK), {"status": "failed", "message": "m"})
        assert logs("ERROR") == [
            ("ERROR", "Error while deleting the connector abc v1.0.0 on  agent agent-7 Error:: locked")]
        assert len(outbox.notifications()) == 1
