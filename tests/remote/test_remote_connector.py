"""Connectors on a remote agent: install (a package, or this node's own folder
packed into the instruction), update and uninstall."""
import base64
import io
import logging
import tarfile
from unittest import mock

import pytest
from django.db import DatabaseError
from rest_framework.exceptions import ValidationError

from connectors.models import Connector

from .remote_support import AGENT_ID, agent_audits, sent, store_json

pytestmark = pytest.mark.django_db

PACKAGE = "ordax-connector-z-3.0.0"


@pytest.fixture
def own_copy(local_agent, make_connector, tmp_path, settings):
    """This node's own connector y 2.0.0 and its folder."""
    settings.CONNECTORS_ROOT = str(tmp_path / "connectors")
    folder = tmp_path / "connectors" / "y_2.0.0"
    (folder / "code").mkdir(parents=True)
    (folder / "info.json").write_text('{"name": "y", "version": "2.0.0"}')
    (folder / "code" / "connector.py").write_text("# connector code\n")

    def make(**fields):
        fields.setdefault("metadata", {"rpm_installed": False})
        return make_connector("y", "2.0.0", on=local_agent, **fields)
    return make


def install(remote, **data):
    data.setdefault("agent", AGENT_ID)
    return remote.connector_install(data)


def agent_row(name):
    return Connector.objects.get(name=name, agent=AGENT_ID)


class TestPackageInstall:
    def test_stores_the_row_in_progress_and_sends_the_package(self, remote, agent):
        answer = install(remote, name="z", version="3.0.0", rpm_full_name=PACKAGE, tags=["a"])
        row = agent_row("z")
        assert (row.label, row.rpm_name, row.rpm_full_name, row.status, row.remote_status, row.tags) == \
            ("z", "", PACKAGE, "in-progress", {"status": "in-progress"}, ["a"])
        assert answer.status_code == 200 and answer.data["id"] == row.id
        message, = sent()
        assert message.action == "install_connector"
        # The stored row has "" for a missing package name; the instruction has None.
        assert (message.payload["rpm_name"], message.payload["rpm_full_name"]) == (None, PACKAGE)
        audit, = agent_audits()
        assert (audit.operation, audit.message) == ("Install", "Installing connector [z] version [3.0.0] on agent "
                                                               "[Agent One]")

    def test_without_agent_the_connector_is_this_nodes(self, remote, local_agent, self_id):
        remote.connector_install({"name": "z", "version": "3.0.0", "rpm_full_name": PACKAGE})
        assert Connector.objects.get(name="z").agent_id == self_id
        assert sent()[0].target_agent == self_id

    @pytest.mark.parametrize("action,word,operation", [
        ("upgrade", "Updating", "Upgrade"), ("Upgrade", "Installing", None), ("install", "Installing", "Install"),
    ])
    def test_the_action_names_the_audit(self, remote, agent, action, word, operation):
        install(remote, name="z", version="3.0.0", rpm_full_name=PACKAGE, _action=action)
        audit, = agent_audits()
        assert audit.operation == operation
        assert audit.message == "{0} connector [z] version [3.0.0] on agent [Agent One]".format(word)

    @pytest.mark.parametrize("status,message", [
        ("in-progress", "Connector you are trying to install is already in progress"),
        ("deletion-in-progress", "Connector you are trying to install is already in progress"),
        ("finished", "Connector you are trying to install is already installed Connector :: x v1.0.0"),
    ])
    def test_an_install_under_way_or_done_is_answered_as_such(self, remote, make_connector, status, message):
        row = make_connector(status=status)
        answer = install(remote, name="x", version="1.0.0", rpm_full_name=PACKAGE)
        assert (answer.status_code, answer.data) == (200, {"message": message})
        assert agent_row("x").remote_status == row.remote_status
        assert (sent(), agent_audits()) == ([], [])

    @pytest.mark.parametrize("stored", [{"status": "failed"}, {"status": "In-Progress"}, {}, ["finished"], None],
                             ids=["failed", "other-case", "empty", "not-a-record", "none"])
    def test_any_other_status_is_installed_again_in_place(self, remote, make_connector, stored):
        row = make_connector()
        store_json(row, "remote_status", stored)
        install(remote, name="x", version="1.0.0", rpm_full_name=PACKAGE)
        again = agent_row("x")
        assert (again.id, again.status, again.remote_status) == (row.id, "in-progress", {"status": "in-progress"})
        assert len(sent()) == 1

    def test_invalid_values_store_and_send_nothing(self, remote, agent):
        with pytest.raises(ValidationError):
            install(remote, name=None, version="3.0.0", rpm_full_name=PACKAGE)
        assert (list(Connector.objects.all()), sent(), agent_audits()) == ([], [], [])

    def test_a_failed_send_leaves_the_row_failed_without_audit(self, remote, agent, broken_send):
        broken_send()
        with pytest.raises(RuntimeError, match="bus is down"):
            install(remote, name="z", version="3.0.0", rpm_full_name=PACKAGE)
        assert agent_row("z").remote_status == {"status": "failed"}
        assert agent_audits() == []

    def test_a_failed_audit_leaves_the_instruction_sent(self, remote, agent, broken_audit):
        with pytest.raises(RuntimeError, match="audit store is down"):
            install(remote, name="z", version="3.0.0", rpm_full_name=PACKAGE)
        assert agent_row("z").remote_status == {"status": "in-progress"} and len(sent()) == 1


class TestCustomInstall:
    def test_this_nodes_folder_travels_packed_in_the_instruction(self, remote, agent, own_copy):
        own_copy()
        answer = install(remote, name="y", version="2.0.0", rpm_full_name="")
        message, = sent()
        assert message.action == "install_custom_connector"
        assert message.payload["filename"] == "y_2.0.0"
        archive = base64.b64decode(message.payload["file_content"], validate=True)
        assert archive[:2] == b"\x1f\x8b"
        with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
            names = set(tar.getnames())
            assert tar.extractfile("y/code/connector.py").read() == b"# connector code\n"
        assert {"y", "y/info.json", "y/code", "y/code/connector.py"} <= names
        for seen in (answer.data, agent_audits()[0].record["data"]):
            assert not {"file_content", "filename"} & set(seen)

    def test_the_archive_is_handed_over_as_base64_bytes(self, helper, remote, agent, own_copy):
        own_copy()
        handed = []
        with mock.patch.object(helper, "broadcast_message", side_effect=lambda payload, *rest: handed.append(
                payload["file_content"])):
            install(remote, name="y", version="2.0.0")
        content, = handed
        assert isinstance(content, bytes) and b"\n" not in content

    @pytest.mark.parametrize("metadata,action", [
        ({"rpm_installed": False}, "install_custom_connector"),
        ({}, "install_custom_connector"),
        (None, "install_custom_connector"),
        ({"rpm_installed": True}, "install_connector"),
    ], ids=["not-from-package", "no-key", "metadata-none", "from-package"])
    def test_the_kind_follows_this_nodes_copy(self, remote, agent, own_copy, metadata, action):
        store_json(own_copy(), "metadata", metadata)
        install(remote, name="y", version="2.0.0")
        assert sent()[0].action == action

    def test_a_named_package_is_a_package_install_whatever_the_copy(self, remote, agent, own_copy):
        own_copy()
        install(remote, name="y", version="2.0.0", rpm_full_name="ordax-connector-y-2.0.0")
        assert sent()[0].action == "install_connector"

    def test_no_copy_here_refuses_before_storing_anything(self, remote, agent):
        answer = install(remote, name="y", version="2.0.0")
        assert (answer.status_code, answer.data) == (404, {"message": "Connector Does not exist"})
        assert (list(Connector.objects.all()), sent(), agent_audits()) == ([], [], [])

    def test_a_failed_packing_leaves_the_row_failed(self, helper, remote, agent, own_copy):
        own_copy()
        with mock.patch.object(helper, "create_tar", side_effect=OSError("disk full")):
            with pytest.raises(OSError, match="disk full"):
                install(remote, name="y", version="2.0.0")
        assert agent_row("y").remote_status == {"status": "failed"}
        assert (sent(), agent_audits()) == ([], [])

    @pytest.mark.parametrize("kind", ["custom-packing", "package-send"])
    def test_a_failed_store_of_the_failed_status_is_logged_and_the_error_stands(
            self, helper, remote, agent, own_copy, failing_status_store, caplog, kind):
        own_copy()
        locked = DatabaseError("database is locked")
        failing_status_store(Connector, locked)
        if kind == "custom-packing":
            breaks, extra = mock.patch.object(helper, "create_tar", side_effect=OSError("disk full")), {}
        else:
            breaks, extra = mock.patch.object(helper, "broadcast_message", side_effect=OSError("disk full")), \
                {"rpm_full_name": "ordax-connector-y-2.0.0"}
        with breaks, caplog.at_level(logging.ERROR, logger="connectors"):
            with pytest.raises(OSError, match="disk full"):
                install(remote, name="y", version="2.0.0", **extra)
        assert agent_row("y").remote_status == {"status": "in-progress"}
        assert (sent(), agent_audits()) == ([], [])
        record, = caplog.records
        assert (record.levelname, record.getMessage()) == (
            "ERROR", "Failed storing the failed installation status of connector: y, version: 2.0.0, agent: agent-1")
        assert record.exc_info[1] is locked


class TestUpdate:
    @pytest.mark.parametrize("stored", [{"status": "in-progress"}, {"status": "failed"}, {"status": "Finished"},
                                        {}, None, "finished"],
                             ids=["in-progress", "failed", "other-case", "empty", "none", "text"])
    def test_refused_until_the_installation_finished(self, remote, connector, request_obj, stored):
        connector.remote_status = stored
        data = {"label": "new"}
        answer = remote.connector_detail_update(data, connector, request_obj)
        assert (answer.status_code, answer.data) == (400, {"message": "Connector Installation Failed or Ack not "
                                                                      "received"})
        assert data == {"label": "new"} and agent_row("x").label == "x"
        assert sent() == []

    def test_saves_the_change_and_sends_it_named(self, helper, remote, connector, request_obj):
        data = {"label": "new", "connector_name": "mine", "rbac_info": {"user": "u"}}
        with mock.patch.object(helper, "ConnectorDetailSerializer", wraps=helper.ConnectorDetailSerializer) as made:
            answer = remote.connector_detail_update(data, connector, request_obj, True)
        assert made.call_args.kwargs["data"] is data and made.call_args.kwargs["partial"] is True
        assert (answer.status_code, answer.data) == (200, None)
        assert agent_row("x").label == "new"
        expected = {"label": "new", "connector_name": "x", "connector_version": "1.0.0", "agent_id": AGENT_ID}
        assert data == expected and sent()[0].payload == expected
        assert agent_audits()[0].record == {"data": expected, "status": "Success"}

    def test_without_partial_it_is_a_full_update(self, remote, connector, request_obj):
        with pytest.raises(ValidationError):
            remote.connector_detail_update({"label": "new"}, connector, request_obj)
        assert sent() == []

    def test_a_failed_send_leaves_the_change_stored(self, remote, connector, request_obj, broken_send):
        broken_send()
        with pytest.raises(RuntimeError):
            remote.connector_detail_update({"label": "new"}, connector, request_obj, True)
        assert agent_row("x").label == "new" and agent_audits() == []


class TestUninstall:
    @pytest.mark.parametrize("remove_rpm", [True, False, None])
    def test_sends_marks_and_answers_204(self, remote, connector, remove_rpm):
        answer = remote.connector_detail_delete(connector, remove_rpm)
        assert (answer.status_code, answer.data) == (204, None)
        assert agent_row("x").remote_status == {"status": "deletion-in-progress"}
        payload = {"connector_name": "x", "connector_version": "1.0.0", "agent_id": AGENT_ID,
                   "remove_rpm": remove_rpm}
        assert sent()[0].payload == payload
        assert agent_audits()[0].record == {"data": payload, "status": "Success"}

    @pytest.mark.parametrize("status", ["in-progress", "failed", "deletion-in-progress"])
    def test_no_guard_stops_a_repeated_uninstall(self, remote, make_connector, status):
        row = make_connector(status=status)
        assert remote.connector_detail_delete(row, True, "extra", request=None, replace=True).status_code == 204
        assert len(sent()) == 1

    def test_a_failed_send_changes_nothing(self, remote, connector, broken_send):
        broken_send()
        with pytest.raises(RuntimeError):
            remote.connector_detail_delete(connector, True)
        assert agent_row("x").remote_status == {"status": "finished", "message": "earlier"}
        assert agent_audits() == []

    def test_the_instruction_goes_out_even_when_the_store_fails(self, remote, connector):
        connector.save = mock.Mock(side_effect=RuntimeError("database is locked"))
        with pytest.raises(RuntimeError, match="database is locked"):
            remote.connector_detail_delete(connector, True)
        assert sent()[0].action == "uninstall_connector" and agent_audits() == []
        assert agent_row("x").remote_status == {"status": "finished", "message": "earlier"}

    def test_a_failed_audit_comes_after_the_send_and_the_store(self, remote, connector, broken_audit):
        with pytest.raises(RuntimeError):
            remote.connector_detail_delete(connector, True)
        assert agent_row("x").remote_status == {"status": "deletion-in-progress"} and len(sent()) == 1

    def test_only_the_remote_status_is_written(self, remote, connector):
        Connector.objects.filter(id=connector.id).update(label="changed meanwhile")
        remote.connector_detail_delete(connector, True)
        assert agent_row("x").label == "changed meanwhile"
