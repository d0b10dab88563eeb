"""Installing a connector package on this node, and the install acknowledgement on the master."""
from unittest import mock

import pytest
from django.db import connection

import connectors.helper as helper
from connectors.core.connector import ConnectorError
from connectors.models import Configuration, Connector

pytestmark = pytest.mark.django_db

NAMES = {"rpm_name": "ordax-connector-abc-1.0.0", "name": "abc", "version": "1.0.0"}


def install(data, request=None):
    return helper.SelfOperations().connector_install(data, request)


@pytest.fixture
def ack():
    with mock.patch("connectors.helper.brodacast_connector_operation_message") as writer:
        yield writer


class TestRefusals:
    @pytest.mark.parametrize("data", [
        {"name": "abc", "version": "1.0.0"},
        {"name": "abc", "version": "1.0.0", "rpm_name": "", "rpm_full_name": ""},
        {},
    ], ids=["absent", "empty", "nothing-at-all"])
    def test_no_package_name(self, data, ack, worker, threads, settings, outbox):
        answer = install(data)
        text = "Invalid Input :: No connector rpm name or rpm_full_name was provided"
        assert (answer.status_code, answer.data) == (400, {"message": text})
        ack.assert_called_once_with(None, "install", "failed", data.get("name"), data.get("version"),
                                    settings.SELF_ID, text)
        assert data["agent"] == settings.SELF_ID and data["category"] == ""
        assert "rpm_name" not in data and "status" not in data
        assert not Connector.objects.exists() and not threads.started and not outbox.audits()

    @pytest.mark.parametrize("data", [
        {"rpm_name": "ordax-connector-abc-1.0.0", "name": "abc"},
        {"rpm_name": "ordax-connector-abc-1.0.0", "name": "", "version": "1.0.0"},
    ], ids=["no-version", "empty-name"])
    def test_no_name_or_version(self, data, ack, worker, threads, outbox):
        answer = install(data)
        assert (answer.status_code, answer.data) == (
            400, {"message": "Invalid Input :: connector name or version was not provided."})
        ack.assert_not_called()
        assert not Connector.objects.exists() and not threads.started and not outbox.audits()

    def test_rejected_input_reaches_the_caller_untouched(self, worker):
        data = {"rpm_name": "-rf", "name": "abc", "version": "1.0.0"}
        with pytest.raises(ConnectorError):
            install(data)
        assert data == {"rpm_name": "-rf", "name": "abc", "version": "1.0.0"}


class TestDuplicates:
    @pytest.mark.parametrize("status,word,text", [
        ("In-Progress", "in-progress",
         "Connector you are trying to install is already in progress state Connector :: abc v1.0.0"),
        ("Completed", "Success",
         "Connector you are trying to install is already installed Connector :: abc v1.0.0"),
    ], ids=["in-progress", "completed"])
    def test_refused_and_reported(self, make_connector, status, word, text, ack, worker, threads, outbox):
        row = make_connector(status=status, label="kept")
        answer = install(dict(NAMES, label="changed"))
        assert (answer.status_code, answer.data) == (200, {"message": text})
        ack.assert_called_once_with(row.id, "install", word)
        row.refresh_from_db()
        assert (row.status, row.label) == (status, "kept")
        assert not threads.started and not outbox.audits()

    @pytest.mark.parametrize("status", ["completed", "failed", ""], ids=["lower-case", "failed", "empty"])
    def test_any_other_status_is_installed_again(self, make_connector, status, ack, worker, threads):
        row = make_connector(status=status)
        answer = install(dict(NAMES))
        threads.join()
        assert answer.status_code == 200
        row.refresh_from_db()
        assert row.status == "In-Progress"
        worker.assert_called_once_with("ordax-connector-abc-1.0.0", row.id, "install", "")
        assert Connector.objects.count() == 1


class TestStarted:
    @pytest.mark.django_db(transaction=True)
    def test_new_row_saved_before_the_worker_starts(self, local_agent, worker, threads, outbox, settings):
        seen = []
        def look(*args):
            seen.append(Connector.objects.get(id=args[1]).status)
            connection.close()
        worker.side_effect = look
        data = {"rpm_name": "ordax-connector-abc-1.0.0", "rpm_full_name": "ordax-connector-abc-1.0.0-1.el9",
                "name": "abc", "version": "1.0.0", "category": ["Network", "IT"], "label": "ABC"}
        answer = install(data)
        threads.join()
        assert (answer.status_code, answer.data) == (200, {"message": "Installing connector abc version 1.0.0"})
        row = Connector.objects.get()
        assert (row.name, row.version, row.agent_id, row.category, row.label, row.status) == (
            "abc", "1.0.0", settings.SELF_ID, "Network,IT", "ABC", "In-Progress")
        assert seen == ["In-Progress"]
        worker.assert_called_once_with("ordax-connector-abc-1.0.0", row.id, "install",
                                       "ordax-connector-abc-1.0.0-1.el9")
        (thread,) = threads.started
        assert thread.given == ((), {"target": worker, "args": ("ordax-connector-abc-1.0.0", row.id, "install",
                                                                   "ordax-connector-abc-1.0.0-1.el9")})
        assert "rpm_name" not in data and data["status"] == "In-Progress" and data["agent"] == settings.SELF_ID
        (audit,) = outbox.audits()
        assert (audit.operation, audit.outcome, audit.model, audit.message, audit.rbac_info) == (
            "install_start", "started", "Connector", "Connector [abc] Version [1.0.0] Install Started", {})
        assert audit.data == data

    @pytest.mark.parametrize("names,first,fourth", [
        ({"rpm_full_name": "ordax-connector-abc-1.0.0-1"}, "", "ordax-connector-abc-1.0.0-1"),
        ({"rpm_name": "ordax-connector-abc-1.0.0"}, "ordax-connector-abc-1.0.0", ""),
    ], ids=["full-name-only", "name-only"])
    def test_one_package_name_is_enough(self, local_agent, names, first, fourth, worker, threads):
        install(dict(names, name="abc", version="1.0.0"))
        threads.join()
        worker.assert_called_once_with(first, Connector.objects.get().id, "install", fourth)

    @pytest.mark.parametrize("given,saved", [
        ({}, ""), ({"category": ["a", "b"]}, "a,b"), ({"category": "x, y"}, "x, y"), ({"category": []}, ""),
    ], ids=["absent", "list", "text", "empty-list"])
    def test_category(self, local_agent, given, saved, worker, threads):
        data = dict(NAMES, **given)
        install(data)
        assert data["category"] == saved
        assert Connector.objects.get().category == saved

    def test_agent_named_in_the_request(self, remote_agent, make_connector, worker, threads):
        local = make_connector(status="Completed")
        answer = install(dict(NAMES, agent="agent-7"))
        threads.join()
        assert answer.status_code == 200
        row = Connector.objects.exclude(id=local.id).get()
        assert (row.agent_id, row.status) == ("agent-7", "In-Progress")

    @pytest.mark.parametrize("body,expected", [
        ({"rbac_info": {"user": "u1", "teams": ["t"]}}, {"user": "u1", "teams": ["t"]}),
        ({}, {}),
    ], ids=["given", "absent"])
    def test_access_control_from_the_request(self, local_agent, rest_request, body, expected, worker, threads,
                                             outbox):
        install(dict(NAMES), rest_request(data=body))
        assert outbox.audits()[0].rbac_info == expected

    def test_failed_audit_is_logged_and_answered(self, local_agent, worker, threads, logs):
        with mock.patch("connectors.helper.audit_connector_functions", side_effect=RuntimeError("store down")):
            answer = install(dict(NAMES))
        assert answer.status_code == 200
        assert logs("ERROR") == [
            ("ERROR", "Failed auditing start installation for connector: abc, version: 1.0.0")]
        assert logs.records()[-1].exc_info[1].args == ("store down",)


class TestUnexpectedErrors:
    def test_rejected_fields_answer_400_with_the_logged_text(self, local_agent, ack, worker, threads, outbox,
                                                             logs):
        answer = install(dict(NAMES, active="not a flag"))
        (line,) = logs("ERROR")
        assert line[1].startswith("Error while installing the connector rpm Error :: ")
        assert "active" in line[1]
        assert (answer.status_code, answer.data) == (400, {"message": line[1]})
        assert not Connector.objects.exists() and not threads.started and not outbox.audits()
        ack.assert_not_called()  # no row: nothing to report

    @pytest.mark.parametrize("before,after", [
        ("failed", "failed"), ("", ""), (None, "failed"),
    ], ids=["failed-row", "empty-status-row", "new-row"])
    def test_thread_that_does_not_start_gives_the_row_its_status_back(self, make_connector, before, after,
                                                                      worker, ack, outbox):
        if before is not None:
            make_connector(status=before)
        with mock.patch("connectors.helper.Thread") as thread:
            thread.return_value.start.side_effect = RuntimeError("can't start new thread")
            answer = install(dict(NAMES))
        text = "Error while installing the connector rpm Error :: can't start new thread"
        assert (answer.status_code, answer.data) == (400, {"message": text})
        row = Connector.objects.get()
        assert row.status == after
        ack.assert_called_once_with(row.id, "install", "failed", message="can't start new thread")
        assert not outbox.audits()
        ack.reset_mock()
        with mock.patch("connectors.helper.Thread"):
            assert install(dict(NAMES)).data == {"message": "Installing connector abc version 1.0.0"}

    def test_missing_worker_leaves_a_created_row_failed(self, local_agent, ack):
        with mock.patch("connectors.views.install_or_remove_connector", new=None), \
                mock.patch("connectors.helper.Thread", side_effect=TypeError("no target")):
            answer = install(dict(NAMES))
        assert answer.status_code == 400
        assert Connector.objects.get().status == helper.REMOTE_STATUS["installation_failed"]

    def test_failing_duplicate_report_is_reported_as_failure(self, make_connector, ack, worker, threads, logs):
        row = make_connector(status="Completed")
        ack.side_effect = [FileNotFoundError("info.json"), None]
        answer = install(dict(NAMES))
        assert answer.data == {"message": "Error while installing the connector rpm Error :: info.json"}
        assert ack.call_args_list == [mock.call(row.id, "install", "Success"),
                                      mock.call(row.id, "install", "failed", message="info.json")]
        assert Connector.objects.get().status == "Completed" and not threads.started


ACK = {"name": "abc", "version": "1.0.0", "agent": "agent-7", "command": "install", "rpm_installed": True}


def install_ack(data, status):
    return helper.SelfOperations().connector_install_ack(data, status)


def published(outbox):
    (note,) = outbox.notifications()
    assert (note.operation, note.model, note.exchange, note.routing_key) == (
        "Install", "Connector", "texchange.ordax.integration", "key.integration.notify")
    assert list(note.record) == ["data", "status", "message", "agent_id"]
    assert note.record["message"] == note.message
    return note


class TestInstallAcknowledgement:
    def test_finished_creates_the_master_copy(self, remote_agent, outbox):
        info = {"name": "abc", "version": "1.0.0", "label": "ABC", "operations": [{"operation": "run"}]}
        config = [{"config_id": "c-1", "name": "one", "default": True, "config": {"host": "h"}}]
        status = {"status": "finished", "message": "Connector package installed"}
        data = dict(ACK, info=info, config=config, status=status)
        assert install_ack(data, status) is None
        row = Connector.objects.get(agent="agent-7")
        assert (row.label, row.status, row.remote_status, row.metadata["rpm_installed"]) == (
            "ABC", "Completed", status, True)
        assert Configuration.objects.get().config_id == "c-1"
        note = published(outbox)
        assert note.message == "Installed  connector abc version 1.0.0 on agent agent-7"
        assert note.record["data"]["info"]["remote_status"] == status
        assert note.record["data"]["info"]["agent"] == "agent-7"
        assert (note.record["status"], note.record["agent_id"]) == (status, "agent-7")

    def test_finished_hands_over_its_arguments(self, outbox):
        status = {"status": "finished", "message": "m"}
        data = {"name": "abc", "version": "1.0.0", "agent": "agent-7"}
        with mock.patch("connectors.helper.insert_connector") as insert:
            install_ack(data, status)
        insert.assert_called_once_with({"remote_status": status, "agent": "agent-7"}, config=[],
                                       rpm_installed=None, raise_exception=True, restore_ingestion_mapping=True)
        assert insert.call_args.args[0]["remote_status"] is status
        assert "info" not in published(outbox).record["data"]

    def test_failing_insert_is_logged_and_still_notified(self, outbox, logs):
        status = {"status": "finished", "message": "m"}
        with mock.patch("connectors.helper.insert_connector", side_effect=ValueError("bad info")):
            install_ack(dict(ACK, info={"name": "abc"}), status)
        assert logs("ERROR") == [("ERROR", "Error occurred while updating the remote connector abc of agent "
                                           "agent-7 ERROR:: bad info")]
        assert published(outbox).record["status"] == status

    @pytest.mark.parametrize("stored,reported,expected", [
        ({"status": "in-progress", "message": "x"}, "failed", "install-failed"),
        ({}, "failed", "failed"),
        ({"status": "finished", "message": "x"}, "failed", "failed"),
        ({"status": "in-progress", "message": "x"}, "disconnected", "disconnected"),
    ], ids=["in-progress-becomes-installation-failed", "empty", "finished-before", "other-outcome"])
    def test_other_outcomes_are_stored_on_the_row(self, make_connector, remote_agent, stored, reported, expected,
                                                  outbox):
        row = make_connector(agent=remote_agent, remote_status=stored, metadata={"rpm_installed": False})
        status = {"status": reported, "message": "from the agent"}
        with mock.patch.dict(helper.REMOTE_STATUS, {"installation_failed": "install-failed"}):
            install_ack(dict(ACK), status)
        row.refresh_from_db()
        assert row.remote_status == {"status": expected, "message": "from the agent"} == status
        assert row.metadata == {"rpm_installed": True}
        assert published(outbox).record["status"] == status

    @pytest.mark.parametrize("payload,metadata,expected", [
        ({"rpm_installed": None}, {"rpm_installed": True}, {"rpm_installed": None}),
        ({}, {"rpm_installed": True}, {"rpm_installed": True}),
        ({}, {}, {"rpm_installed": None}),
    ], ids=["none-given", "absent-keeps", "absent-everywhere"])
    def test_package_flag(self, make_connector, remote_agent, payload, metadata, expected, outbox):
        row = make_connector(agent=remote_agent, metadata=metadata)
        data = {"name": "abc", "version": "1.0.0", "agent": "agent-7", **payload}
        install_ack(data, {"status": "failed", "message": "m"})
        row.refresh_from_db()
        assert row.metadata == expected
        published(outbox)

    def test_without_agent_the_local_row_is_used(self, make_connector, outbox, settings):
        row = make_connector()
        install_ack({"name": "abc", "version": "1.0.0"}, {"status": "failed", "message": "m"})
        row.refresh_from_db()
        assert row.remote_status == {"status": "failed", "message": "m"}
        note = published(outbox)
        assert note.message == "Installed  connector abc version 1.0.0 on agent None"
        assert note.record["agent_id"] is None

    def test_unknown_connector_is_only_a_warning(self, remote_agent, outbox, logs):
        assert install_ack(dict(ACK), {"status": "failed", "message": "m"}) is None
        assert [level for level, _ in logs()] == ["WARNING"]
        assert "abc" in logs()[0][1] and "agent-7" in logs()[0][1]
        assert not outbox.notifications()
