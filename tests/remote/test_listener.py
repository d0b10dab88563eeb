"""The agent's listener: an instruction stored for this node is handed to the
local executor's operation, with the master's names turned into this node's
rows; a connector archive is unpacked into this node's own folder only."""
import base64
import io
import json
import logging
import tarfile
from unittest import mock

import pytest
from django.db import DatabaseError

from connectors.models import Connector
from connectors.utils import dispatch_instruction
from connector_development.utils import create_tar
from outbox.models import BusMessage

from .remote_support import SCHEMA

pytestmark = pytest.mark.django_db


def instruction(action, payload, target=None, verb="POST"):
    from django.conf import settings

    return BusMessage(action=action, payload=payload, verb=verb, target_agent=target or settings.SELF_ID,
                      remote_method="receiveRemoteConnectorInstructionRequest")


@pytest.fixture
def executor(helper):
    """SelfOperations whose operations only record their calls."""
    calls = mock.Mock()
    with mock.patch.object(helper, "SelfOperations", return_value=calls):
        yield calls


@pytest.fixture
def own(make_connector, local_agent):
    """This node's connector x 1.0.0 and its configuration cfg-1."""
    from connectors.models import Configuration

    row = make_connector(on=local_agent)
    Configuration.objects.create(config_id="cfg-1", name="first", connector=row, agent=local_agent)
    return row


MASTER_CONFIGURATION = {"id": 91, "config_id": "cfg-1", "name": "c1", "default": True, "config": {"host": "h"},
                        "connector": 77, "agent": "elsewhere", "status": 1, "teams": ["t-1"],
                        "remote_status": {"status": "in-progress"}, "connector_name": "x",
                        "connector_version": "1.0.0"}


class TestRouting:
    def test_a_configuration_is_created_for_this_nodes_connector(self, executor, own, self_id):
        dispatch_instruction(instruction("configure_connector", dict(MASTER_CONFIGURATION)))
        data, = executor.create_connector_config.call_args.args
        assert data == {"config_id": "cfg-1", "name": "c1", "default": True, "config": {"host": "h"},
                        "teams": ["t-1"], "connector": own.id, "agent": self_id}

    def test_update_and_removal_find_the_configuration_here(self, executor, own):
        dispatch_instruction(instruction("configuration_update", dict(MASTER_CONFIGURATION), verb="PUT"))
        row, data, partial = executor.update_connector_config.call_args.args
        assert (row.config_id, data["connector"], data["name"], partial) == ("cfg-1", own.id, "c1", True)
        assert "agent" not in data and "remote_status" not in data
        dispatch_instruction(instruction("configuration_removed", {"config_id": "cfg-1", "connector_name": "x",
                                                                   "connector_version": "1.0.0"}))
        removed, = executor.delete_connector_config.call_args.args
        assert removed == row

    def test_install_uninstall_update_and_health_checks(self, executor, own, self_id):
        dispatch_instruction(instruction("install_connector", {"id": 5, "name": "z", "version": "3.0.0",
                                                               "rpm_name": None, "rpm_full_name": "pkg",
                                                               "status": "in-progress", "agent": "elsewhere"}))
        assert executor.connector_install.call_args.args == (
            {"name": "z", "version": "3.0.0", "rpm_name": None, "rpm_full_name": "pkg", "agent": self_id},)
        named = {"connector_name": "x", "connector_version": "1.0.0", "agent_id": "a"}
        dispatch_instruction(instruction("uninstall_connector", dict(named, remove_rpm=True)))
        assert executor.connector_detail_delete.call_args.args == (own, True)
        dispatch_instruction(instruction("update_connector", dict(named, active=False)))
        assert executor.connector_detail_update.call_args.args == ({"active": False}, own, None, True)
        dispatch_instruction(instruction("health_check", {"configuration": "cfg-1", "request_id": 4, **named}))
        call = executor.connector_health_check.call_args
        assert call.args == ("cfg-1", "x", "1.0.0") and call.kwargs == {"agent": self_id, "request_id": 4}
        dispatch_instruction(instruction("agent_health_check", {"agent": self_id, "request_id": 5}))
        assert executor.agent_health_check.call_args.args == ({"agent": self_id, "request_id": 5},)

    def test_the_stored_message_is_not_changed(self, helper, own):
        message = instruction("configure_connector", dict(MASTER_CONFIGURATION))
        with mock.patch.object(helper, "SelfOperations") as made:
            made.return_value.create_connector_config.side_effect = lambda data: data.clear()
            dispatch_instruction(message)
        assert message.payload == MASTER_CONFIGURATION

    @pytest.mark.parametrize("message", [
        instruction("configure_connector", {}, target="agent-9"),
        instruction("execute_action", {}),
        instruction("configure_connector", ["not", "an", "object"]),
    ], ids=["other-agent", "no-local-operation", "not-an-object"])
    def test_refused_instructions_reach_no_operation(self, executor, caplog, message):
        with caplog.at_level(logging.WARNING, logger="connectors"):
            assert dispatch_instruction(message) is None
        assert executor.mock_calls == [] and caplog.records

    @pytest.mark.parametrize("action,payload", [
        ("configuration_update", {"config_id": "missing"}),
        ("configuration_removed", {"config_id": ""}),
        ("uninstall_connector", {"connector_name": "nope", "connector_version": "1"}),
    ])
    def test_rows_this_node_lacks_are_an_error(self, executor, own, action, payload):
        from connectors.core.connector import ConnectorError

        with pytest.raises(ConnectorError):
            dispatch_instruction(instruction(action, payload))
        assert executor.mock_calls == []


def archive(entries):
    """A base64 gzip tar of (name, text or None for a folder, type) entries."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, text, kind in entries:
            member = tarfile.TarInfo(name)
            member.type = kind
            data = (text or "").encode()
            if kind == tarfile.REGTYPE:
                member.size = len(data)
            elif kind == tarfile.SYMTYPE:
                member.linkname = "/etc/passwd"
            tar.addfile(member, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


class TestCustomInstall:
    @pytest.fixture
    def roots(self, settings, tmp_path):
        settings.CONNECTORS_ROOT = str(tmp_path / "here")
        return tmp_path

    def master_archive(self, roots, **info):
        folder = roots / "master" / "y_2.0.0"
        folder.mkdir(parents=True)
        (folder / "info.json").write_text(json.dumps(dict({"name": "y", "version": "2.0.0", "label": "Why",
                                                           "configuration": SCHEMA}, **info)))
        with open(create_tar(str(folder), "y"), "rb") as handle:
            return base64.b64encode(handle.read()).decode("ascii")

    def install(self, file_content, filename="y_2.0.0"):
        return dispatch_instruction(instruction("install_custom_connector", {
            "name": "y", "version": "2.0.0", "file_content": file_content, "filename": filename}))

    def acknowledgement(self):
        message, = BusMessage.objects.filter(action="install_connector_ack")
        return message.payload

    def test_unpacks_records_and_acknowledges(self, local_agent, roots, self_id):
        self.install(self.master_archive(roots))
        info = json.loads((roots / "here" / "y_2.0.0" / "info.json").read_text())
        assert info["label"] == "Why"
        row = Connector.objects.get(name="y")
        assert (row.agent_id, row.status, row.label, row.config_schema) == (self_id, "Completed", "Why", SCHEMA)
        assert row.metadata["rpm_installed"] is False
        ack = self.acknowledgement()
        assert ack["status"]["status"] == "finished" and ack["info"]["label"] == "Why"

    def test_a_second_install_replaces_the_folder(self, local_agent, roots):
        stale = roots / "here" / "y_2.0.0" / "stale.txt"
        stale.parent.mkdir(parents=True)
        stale.write_text("old")
        self.install(self.master_archive(roots))
        assert not stale.exists()

    @pytest.mark.parametrize("entries", [
        [("y", None, tarfile.DIRTYPE), ("y/../../escaped.txt", "x", tarfile.REGTYPE)],
        [("/tmp/absolute.txt", "x", tarfile.REGTYPE)],
        [("y", None, tarfile.DIRTYPE), ("y/link", None, tarfile.SYMTYPE)],
        [("other/info.json", "{}", tarfile.REGTYPE)],
    ], ids=["parent-path", "absolute-path", "link", "other-top-folder"])
    def test_unsafe_archives_are_refused_and_reported(self, local_agent, roots, entries):
        self.install(archive(entries))
        assert not (roots / "escaped.txt").exists() and not (roots / "here" / "y_2.0.0").exists()
        ack = self.acknowledgement()
        assert ack["status"]["status"] == "failed" and "is not allowed" in ack["status"]["message"]
        assert Connector.objects.get(name="y").status == "failed"

    def test_the_archive_does_not_make_a_system_connector(self, local_agent, roots):
        content = self.master_archive(roots, system=True)
        self.install(content)
        assert Connector.objects.get(name="y").system is False
        assert self.acknowledgement()["status"]["status"] == "finished"

    @pytest.mark.parametrize("collections,kept", [
        ([{"@id": "/api/3/workflow_collections/c-1", "image": "/api/3/images/i-1"}], True),
        ([{"@id": "/api/3/users/admin/", "image": None}], False),
        ([{"@id": "/api/3/workflow_collections/c-1", "image": "/api/3/users/admin/"}], False),
    ], ids=["platform-addresses", "other-collection-address", "other-image-address"])
    def test_playbook_collections_are_taken_only_at_the_platform_s_addresses(self, local_agent, roots,
                                                                             collections, kept):
        self.install(self.master_archive(roots, playbook_collections=collections))
        status = self.acknowledgement()["status"]
        assert status["status"] == ("finished" if kept else "failed"), status
        assert Connector.objects.filter(name="y", status="failed").exists() is not kept
        assert (roots / "here" / "y_2.0.0").exists() is kept

    def test_a_damaged_archive_is_refused_and_reported(self, local_agent, roots):
        content = base64.b64decode(self.master_archive(roots))
        self.install(base64.b64encode(content + b"trailing bytes").decode("ascii"))
        assert not (roots / "here" / "y_2.0.0").exists()
        assert self.acknowledgement()["status"] == {
            "status": "failed", "message": "Connector y v2.0.0 install from the master's archive failed: The "
                                           "archive is damaged: bytes follow the end of its gzip stream"}

    def test_an_install_into_the_folder_of_another_connector_is_refused(self, local_agent, roots):
        from connectors.core.connector import ConnectorError
        from connectors.utils import insert_connector

        insert_connector({"name": "coll", "version": "1_0", "label": "Coll", "agent": local_agent.agent_id},
                         rpm_installed=False, raise_exception=True)
        installed = roots / "here" / "coll_1_0"
        installed.mkdir(parents=True)
        (installed / "info.json").write_text("coll 1_0")
        packed = roots / "master" / "coll_1_0"
        packed.mkdir(parents=True)
        (packed / "info.json").write_text(json.dumps({"name": "coll_1", "version": "0"}))
        with open(create_tar(str(packed), "coll_1"), "rb") as handle:
            content = base64.b64encode(handle.read()).decode("ascii")
        with pytest.raises(ConnectorError, match="^Its folder coll_1_0 is the folder of connector coll version 1_0$"):
            dispatch_instruction(instruction("install_custom_connector", {
                "name": "coll_1", "version": "0", "file_content": content, "filename": "coll_1_0"}))
        assert list(Connector.objects.values_list("name", "version", "label")) == [("coll", "1_0", "Coll")]
        assert [p.name for p in installed.iterdir()] == ["info.json"]
        assert (installed / "info.json").read_text() == "coll 1_0"
        assert not BusMessage.objects.exists()

    def test_content_that_is_not_base64_is_reported(self, local_agent, roots):
        self.install("%%% not base64 %%%")
        assert "is not base64" in self.acknowledgement()["status"]["message"]

    @pytest.fixture
    def working(self, local_agent, roots):
        """This node's connector y 2.0.0 as an earlier install left it: its row and folder."""
        from connectors.utils import insert_connector

        folder = roots / "here" / "y_2.0.0"
        folder.mkdir(parents=True)
        (folder / "info.json").write_text(json.dumps({"name": "y", "version": "2.0.0", "label": "Working"}))
        (folder / "old.txt").write_text("old")
        return insert_connector({"name": "y", "version": "2.0.0", "label": "Working", "agent": local_agent.agent_id},
                                rpm_installed=False, raise_exception=True)

    def state(self, roots):
        """The row of y 2.0.0 (label, status, install result), what its folder holds
        and what else the connectors root holds besides the folders' locks."""
        from django.forms.models import model_to_dict

        folder = roots / "here" / "y_2.0.0"
        files = sorted(p.name for p in folder.iterdir()) if folder.exists() else None
        rows = [model_to_dict(row, fields=["label", "status", "install_result", "config_schema"])
                for row in Connector.objects.filter(name="y")]
        return rows, files, sorted(p.name for p in (roots / "here").iterdir() if p.name != ".locks")

    FAILURES = {
        "recording": ("connectors.utils.instructions.insert_connector",
                      {"side_effect": DatabaseError("recording failed")}, "recording failed"),
        "swap": ("connectors.utils.folders._swap_in",
                 {"side_effect": OSError(28, "No space left on device")},
                 "The connector's folder cannot be put in place: No space left on device"),
    }

    @pytest.mark.parametrize("target,fails,reason", FAILURES.values(), ids=FAILURES.keys())
    def test_a_failing_install_leaves_the_working_folder_and_row(self, working, roots, target, fails, reason):
        before = self.state(roots)
        with mock.patch(target, **fails):
            self.install(self.master_archive(roots))
        assert self.state(roots) == before
        ack = self.acknowledgement()
        assert ack["status"] == {"status": "failed", "message": "Connector y v2.0.0 install from the master's "
                                                                 "archive failed: " + reason}

    def test_a_failing_first_install_leaves_a_failed_row_and_no_folder(self, local_agent, roots):
        with mock.patch("connectors.utils.instructions.insert_connector",
                        side_effect=DatabaseError("recording failed")):
            self.install(self.master_archive(roots))
        message = "Connector y v2.0.0 install from the master's archive failed: recording failed"
        assert self.state(roots) == ([{"label": "y", "status": "failed", "config_schema": {},
                                       "install_result": {"status": "failed", "message": message}}], None, [])
        assert self.acknowledgement()["status"] == {"status": "failed", "message": message}

    @pytest.mark.django_db(transaction=True)
    def test_an_install_takes_its_turn_with_the_other_changes_of_its_folder(self, working, roots):
        from racing import Turns, in_thread

        from connectors.utils import folders

        content, turns = self.master_archive(roots), Turns()
        before = self.state(roots)
        with mock.patch.object(folders, "fcntl", turns), folders.folder_lock(str(roots / "here" / "y_2.0.0")):
            turns.watched, _ = in_thread(lambda: self.install(content))
            turns.watched.start()
            assert turns.waiting.wait(timeout=60)
            assert self.state(roots)[:2] == before[:2]
        turns.watched.join(timeout=60)
        assert self.state(roots) == ([{"label": "Why", "status": "Completed", "config_schema": SCHEMA,
                                       "install_result": {}}], ["info.json"], ["y_2.0.0"])

    def test_the_folder_must_be_the_connectors_own(self, local_agent, roots):
        from connectors.core.connector import ConnectorError

        with pytest.raises(ConnectorError, match="is not of its folder"):
            self.install(self.master_archive(roots), filename="../../elsewhere")
        assert not Connector.objects.exists() and not BusMessage.objects.exists()


class TestCreateTar:
    def test_packs_the_folder_as_a_gzip_archive_under_the_name(self, tmp_path):
        folder = tmp_path / "x_1.0.0"
        (folder / "sub").mkdir(parents=True)
        (folder / "sub" / "a.txt").write_text("a")
        path = create_tar(str(folder), "x")
        assert path.endswith("/x.tgz")
        with open(path, "rb") as handle:
            assert handle.read(2) == b"\x1f\x8b"
        with tarfile.open(path, "r:gz") as tar:
            assert set(tar.getnames()) == {"x", "x/sub", "x/sub/a.txt"}
        (folder / "sub" / "a.txt").write_text("changed")
        with tarfile.open(create_tar(str(folder), "x"), "r:gz") as tar:
            assert tar.extractfile("x/sub/a.txt").read() == b"changed"

    @pytest.mark.parametrize("name", ["", "..", "a/b", "a\\b", None])
    def test_a_name_that_is_not_one_path_component(self, tmp_path, name):
        with pytest.raises(ValueError):
            create_tar(str(tmp_path), name)

    def test_nothing_to_pack(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            create_tar(str(tmp_path / "missing"), "x")
