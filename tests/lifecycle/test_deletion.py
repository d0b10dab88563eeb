"""Deleting a connector with everything tied to it, on this node and across the cluster."""
from unittest import mock

import pytest

import connectors.helper as helper
from annotation.models import Annotation
from connectors.models import Connector, Operation

pytestmark = pytest.mark.django_db

LISTING = "Name        : ordax-connector-abc-1.0.0\nVersion     : 1\n"
COLLECTIONS = [
    {"@id": "/api/3/workflow_collections/col-1", "image": "/api/3/images/img-1"},
    {"@id": "/api/3/workflow_collections/col-2", "image": ""},
    {"@id": "/api/3/workflow_collections/col-3", "image": "/api/3/images/img-3"},
]
COMMAND_LINE = ("sudo -u nginx /opt/ordax-integrations/.env/bin/python "
                "/opt/ordax-integrations/integrations/manage.py deleteconnector abc 1.0.0 --zt-propagated")


@pytest.fixture
def platform():
    """The platform API: one mock behind the module's `make_request` and the host's."""
    with mock.patch("integrations.crudhub.make_request", return_value={"ok": True}) as call, \
            mock.patch("connectors.helper.make_request", new=call):
        yield call


@pytest.fixture
def env(monkeypatch, fakebin, platform, root, settings, threads):
    """A full node with the package listed by `rpm` and no VIRTUAL_ENV."""
    monkeypatch.delenv("VIRTUAL_ENV", raising=False)
    settings.LW_AGENT = False
    settings.CONNECTORS_RESERVED = frozenset()
    fakebin.answer("rpm", stdout=LISTING)
    return settings


@pytest.fixture
def connector(make_connector, root):
    row = make_connector(playbook_collections=COLLECTIONS, config_schema={"fields": []},
                         metadata={"rpm_installed": True, "upgrade_in_progress": True,
                                   "is_contain_function": True})
    Annotation.objects.create(name="note", connector=row, operation="run")
    Operation.objects.create(connector=row, operation="run")
    (root / "abc_1.0.0").mkdir()
    (root / "abc_1.0.0" / "info.json").write_text("{}")
    return row


def delete(instance, remove_rpm, **kwargs):
    return helper.SelfOperations().connector_detail_delete(instance, remove_rpm, **kwargs)


class TestRefusals:
    @pytest.mark.parametrize("kwargs", [{}, {"zt_propagated": True}], ids=["local", "propagated"])
    def test_reserved_connector(self, env, connector, kwargs, fakebin, outbox, root):
        env.CONNECTORS_RESERVED = frozenset({"abc"})
        answer = delete(connector, True, **kwargs)
        assert (answer.status_code, answer.data) == (400, {"message": "Cannot delete the reserved connector."})
        assert fakebin.calls() == []
        assert Connector.objects.filter(id=connector.id).exists() and (root / "abc_1.0.0").exists()
        assert not outbox.messages() and not outbox.audits() and not outbox.notifications()

    @pytest.mark.parametrize("version,kwargs", [("1.0.0", {"replace": True}), ("1.0.0_dev2", {})],
                             ids=["replace", "development-version"])
    def test_reserved_name_passes(self, env, make_connector, version, kwargs, threads):
        env.CONNECTORS_RESERVED = frozenset({"abc"})
        row = make_connector(version=version)
        assert delete(row, False, **kwargs).status_code == 204

    def test_system_connector_after_the_package_query(self, env, make_connector, fakebin, outbox):
        row = make_connector(system=True)
        answer = delete(row, True)
        assert (answer.status_code, answer.data) == (400, {"message": "Reserved connector 'abc' cannot be deleted."})
        assert fakebin.calls("rpm") == [["-qia"]]
        assert Connector.objects.filter(id=row.id).exists()
        assert not outbox.messages() and not outbox.audits()
        assert delete(row, False, system_delete=True).status_code == 204


class TestPropagated:
    def test_folder_and_package_by_the_keywords(self, env, connector, root, threads, fakebin, outbox):
        other = root / "xyz_2.0"
        other.mkdir()
        with mock.patch("connectors.helper.remove_connector_rpm") as removal:
            assert delete(connector, True, zt_propagated=True, name="xyz", version="2.0") is None
            threads.join()
        assert not other.exists() and (root / "abc_1.0.0").exists()
        removal.assert_called_once_with("xyz", "2.0")
        assert threads.started[0].given == ((), {"target": removal, "args": ("xyz", "2.0")})
        assert Connector.objects.filter(id=connector.id).exists()
        assert not outbox.messages() and not outbox.audits() and fakebin.calls() == []

    @pytest.mark.parametrize("remove_rpm,kwargs,thread", [
        (True, {}, True), (False, {}, False), (True, {"is_rpm_command": True}, False),
    ], ids=["asked", "not-asked", "package-command"])
    def test_missing_folder(self, env, connector, remove_rpm, kwargs, thread, threads, logs):
        with mock.patch("connectors.helper.remove_connector_rpm"):
            delete(connector, remove_rpm, zt_propagated=True, name="gone", version="1", **kwargs)
        assert ("WARNING", "Connector gone folder is not found") in logs()
        assert bool(threads.started) is thread

    @pytest.mark.parametrize("name,version,path", [
        ("..", "1", "{root}/.."), ("abc", "1.0.0", "{outside}"), ("abc", "1.0.0", "{root}"),
    ], ids=["dot-dot", "outside-the-root", "the-root-itself"])
    def test_folder_outside_the_root_is_never_removed(self, env, connector, root, tmp_path, name, version, path,
                                                      logs):
        outside = tmp_path / "outside"
        outside.mkdir()
        target = path.format(root=root, outside=outside)
        with mock.patch("connectors.helper.get_connector_path", return_value=target):
            delete(connector, False, zt_propagated=True, name=name, version=version)
        assert outside.exists() and root.exists() and (root / "abc_1.0.0").exists()
        assert logs("WARNING") == [("WARNING", "Connector {0} version {1} has no folder inside the connectors "
                                               "root, folder not removed".format(name, version))]

    @pytest.mark.parametrize("name,version", [("..", "1"), ("abc", "."), ("a/b", "1"), ("abc", "1\0")],
                             ids=["dot-dot", "dot", "slash", "nul"])
    def test_a_name_that_is_not_one_component_never_reaches_the_path_lookup(self, env, connector, root, name,
                                                                             version, logs):
        with mock.patch("connectors.helper.get_connector_path") as lookup:
            assert delete(connector, False, zt_propagated=True, name=name, version=version) is None
        lookup.assert_not_called()
        assert (root / "abc_1.0.0").exists()
        assert logs("WARNING") == [("WARNING", "Connector {0} version {1} has no folder inside the connectors "
                                               "root, folder not removed".format(name, version))]

    def test_steering_values_logged(self, env, connector, logs):
        with mock.patch("connectors.helper.check_broadcast_to_cluster", return_value=(True, False, "cmd")):
            delete(connector, False, is_rpm_command=False, zt_propagated=True, name="abc", version="1.0.0")
        assert logs("INFO")[0] == ("INFO", "is_rpm_command False, propagated: True, cluster_command cmd")

    @pytest.mark.parametrize("values", [(True, False), (True, False, None, 1)], ids=["two", "four"])
    def test_steering_must_be_three_values(self, env, connector, values, logs, outbox):
        with mock.patch("connectors.helper.check_broadcast_to_cluster", return_value=values), \
                pytest.raises(ValueError):
            delete(connector, True)
        assert logs() == [] and Connector.objects.filter(id=connector.id).exists() and not outbox.messages()


class TestHandOver:
    def test_installed_package_goes_to_the_uninstall(self, env, connector, rest_request, outbox):
        with mock.patch.object(helper.SelfOperations, "connector_delete", return_value="uninstall answer") as fake:
            answer = delete(connector, True, request=rest_request(data={"rbac_info": {"user": "u"}}))
        assert answer == "uninstall answer"
        fake.assert_called_once_with({"name": "abc", "version": "1.0.0", "rpm_name": "ordax-connector-abc-1.0.0",
                                      "agent": env.SELF_ID}, rbac_info={"user": "u"})
        assert list(fake.call_args.args[0]) == ["name", "version", "rpm_name", "agent"]
        assert Connector.objects.filter(id=connector.id).exists()
        assert not outbox.messages() and not outbox.audits()

    def test_the_uninstall_answers(self, env, connector, worker, threads):
        answer = delete(connector, True, request={"rbac_info": {"user": "u"}})
        threads.join()
        assert (answer.status_code, answer.data) == (200, {"message": "Uninstalling connector abc version 1.0.0"})
        worker.assert_called_once_with("ordax-connector-abc-1.0.0", connector.id, "remove")

    def test_keyword_wins_over_the_steering_value(self, env, connector):
        with mock.patch("connectors.helper.check_broadcast_to_cluster", return_value=(True, False, None)), \
                mock.patch.object(helper.SelfOperations, "connector_delete", return_value="handed") as fake:
            assert delete(connector, True, is_rpm_command=False) == "handed"
            fake.assert_called_once()

    @pytest.mark.parametrize("version,package", [("1.0.0", "ordax-connector-abc-1.0.0"),
                                                 ("", "ordax-connector-abc")], ids=["versioned", "no-version"])
    def test_package_name(self, env, make_connector, version, package):
        row = make_connector(version=version)
        with mock.patch("connectors.helper.get_remove_rpm", return_value=False) as check:
            delete(row, "yes")
        check.assert_called_once_with("yes", package)


class TestCascade:
    def test_everything_goes(self, env, connector, make_connector, root, platform, outbox, threads):
        dev = make_connector(version="1.0.0_dev", development=True, installed=True)
        with mock.patch("connectors.helper.on_connector_delete") as hook, \
                mock.patch("connectors.helper.remove_connector_rpm") as removal:
            answer = delete(connector, False)
            threads.join()
        assert (answer.status_code, answer.data) == (204, None)
        hook.assert_called_once_with("abc", "1.0.0", [])
        assert platform.call_args_list == [
            mock.call("/api/workflow-collections/col-1/", "DELETE"),
            mock.call("/api/workflow-collections/col-2/", "DELETE"),
            mock.call("/api/workflow-collections/col-3/", "DELETE"),
            mock.call("/api/3/images/img-1", "DELETE", env.APPLIANCE_PUBLIC_KEY),
            mock.call("/api/3/images/img-3", "DELETE", env.APPLIANCE_PUBLIC_KEY),
            mock.call("/api/functions/connector/abc/1.0.0/", "DELETE"),
        ]
        assert not Connector.objects.filter(id=connector.id).exists()
        assert not Annotation.objects.exists() and not (root / "abc_1.0.0").exists()
        dev.refresh_from_db()
        assert dev.installed is False
        removal.assert_not_called()  # remove_rpm false
        (command,) = outbox.cluster_commands()
        assert (command.payload, command.handler_type, command.handler_name) == (
            {"command": COMMAND_LINE}, "custom", "cmd_handler")
        (message,) = outbox.messages()
        assert (message.action, message.remote_method, message.verb, message.target_agent) == (
            "uninstall_connector_ack", "receiveRemoteConnectorInstructionRequest", "GET", env.SELF_ID)
        assert list(message.payload) == ["name", "version", "agent", "upgrade_in_progress", "_status", "status"]
        assert message.payload == {"name": "abc", "version": "1.0.0", "agent": env.SELF_ID,
                                   "upgrade_in_progress": True, "_status": True,
                                   "status": {"status": "finished", "message": "connector delete successful"}}
        (audit,) = outbox.audits()
        assert (audit.operation, audit.outcome, audit.model, audit.message) == (
            "uninstall_complete", "success", "Connector", "Connector [abc] Version [1.0.0] Uninstalled")
        assert list(audit.data) == ["name", "version", "agent", "delete_sp", "status"]
        assert audit.data == {"name": "abc", "version": "1.0.0", "agent": env.SELF_ID, "delete_sp": False,
                              "status": 204}
        (note,) = outbox.notifications()
        assert (note.record, note.operation, note.model, note.exchange, note.routing_key, note.message) == (
            audit.data, "Uninstall", "Connector", "ordax.crudhub.datanotify", "key.api.notify", None)

    def test_bare_connector(self, env, make_connector, platform, logs, outbox):
        row = make_connector()
        answer = delete(row, False)
        assert answer.status_code == 204
        assert platform.call_args_list == []  # no collections, no functions
        assert ("WARNING", "Error while removing connector abc from annotation(s): 'NoneType' object has no "
                           "attribute 'operation'") in logs()
        assert ("WARNING", "Connector abc folder is not found") in logs()
        assert outbox.messages()[0].payload["upgrade_in_progress"] is False

    def test_a_version_that_is_not_one_component_keeps_the_deletion_going(self, env, make_connector, root,
                                                                          platform, logs, outbox):
        row = make_connector(version="..")
        assert delete(row, False).status_code == 204
        assert not Connector.objects.filter(id=row.id).exists() and root.exists()
        assert ("WARNING", "Connector abc version .. has no folder inside the connectors root, folder not "
                           "removed") in logs()
        assert outbox.messages()[0].payload["status"]["status"] == "finished"

    def test_collections_call_with_an_empty_list(self, env, make_connector):
        with mock.patch("connectors.helper.delete_workflow_collections") as collections:
            delete(make_connector(), False)
        collections.assert_called_once_with([])

    def test_image_outside_the_platform_is_not_requested(self, env, make_connector, platform, logs):
        row = make_connector(playbook_collections=[
            {"@id": "/c/col-1", "image": "https://elsewhere.example/x"},
            {"@id": "/c/col-2", "image": "//elsewhere.example/x"},
            {"@id": "/c/col-3", "image": "/api/3/images/img-3"},
        ])
        assert delete(row, False).status_code == 204
        images = [c.args[0] for c in platform.call_args_list if len(c.args) == 3]
        assert images == ["/api/3/images/img-3"]
        warnings = [m for level, m in logs("WARNING") if m.startswith("Error while deleting associated Playbook")]
        assert len(warnings) == 2 and "https://elsewhere.example/x" in warnings[0]

    def test_failing_collection_step_is_passed_over(self, env, connector, platform, logs):
        platform.side_effect = [None, RuntimeError("platform down"), None, None, None]
        assert delete(connector, False).status_code == 204
        assert ("WARNING", "Error while deleting associated Playbook Collection : platform down") in logs()

    def test_failing_hook_is_passed_over(self, env, connector, logs):
        with mock.patch("connectors.helper.on_connector_delete", side_effect=RuntimeError("hook")):
            assert delete(connector, False).status_code == 204
        assert ("ERROR", "Error : hook") in logs()

    def test_failing_function_removal(self, env, connector, outbox, root, logs):
        with mock.patch("connectors.helper.delete_functions_associated_with_connector",
                        side_effect=RuntimeError("functions")):
            answer = delete(connector, False)
        text = "Error while deleting connector abcv1.0.0 ERROR:: functions"
        assert (answer.status_code, answer.data) == (400, {"message": text})
        assert ("ERROR", text) in logs()
        assert Connector.objects.filter(id=connector.id).exists() and (root / "abc_1.0.0").exists()
        (message,) = outbox.messages()
        assert message.payload["_status"] is False
        assert message.payload["status"] == {"status": "failure", "message": "connector delete failed"}
        (audit,) = outbox.audits()
        assert (audit.operation, audit.outcome, audit.message) == (
            "uninstall_failed", "failed", "Connector [abc] Version [1.0.0] Uninstall Failed ")
        assert audit.data == {"name": "abc", "version": "1.0.0", "agent": env.SELF_ID, "delete_sp": False,
                              "status": 400, "data": {"message": text}}
        assert outbox.notifications()[0].operation == "Uninstall Failed"

    def test_a_failing_success_acknowledgement_is_followed_by_the_failure_one(self, env, connector, outbox):
        from connectors import utils

        sent = []

        def broadcast(payload, *rest):
            sent.append(payload["_status"])
            if payload["_status"]:
                raise ConnectionError("bus down")
            return utils.broadcast_message(payload, *rest)

        with mock.patch("connectors.helper.broadcast_message", side_effect=broadcast):
            answer = delete(connector, False)
        assert (answer.status_code, answer.data) == (400, {"message": "Error while deleting connector abcv1.0.0 "
                                                                      "ERROR:: bus down"})
        assert sent == [True, False]
        assert [m.payload["status"]["status"] for m in outbox.messages()] == ["failure"]
        assert outbox.audits()[0].operation == "uninstall_failed"

    def test_failing_propagation(self, env, connector, outbox):
        with mock.patch("connectors.helper.sync_ha_nodes", side_effect=OSError("node down")):
            answer = delete(connector, False)
        assert answer.data == {"message": "Error while deleting connector abcv1.0.0 ERROR:: Failed to publish "
                                          "connector delete to cluster"}
        assert not Connector.objects.filter(id=connector.id).exists()
        assert outbox.messages()[0].payload["_status"] is False

    def test_cluster_command(self, env, connector, platform, outbox, logs):
        with mock.patch("connectors.helper.check_broadcast_to_cluster", return_value=(False, False, "remove abc")):
            assert delete(connector, False).status_code == 204
        assert platform.call_args_list[-1] == mock.call(
            "/api/auth/clustercommand/", "POST", {"commandId": "connector-remove", "command": "remove abc"})
        assert ("INFO", "result for publish of connector command: {'ok': True}") in logs()
        assert not outbox.cluster_commands()

    def test_cluster_command_keyword(self, env, connector, platform, outbox):
        assert delete(connector, False, cluster_command="remove abc").status_code == 204
        assert platform.call_args_list[-1].args[:2] == ("/api/auth/clustercommand/", "POST")
        assert not outbox.cluster_commands()

    @pytest.mark.parametrize("kwargs", [{"is_rpm_command": True}, {"replace": True}], ids=["package", "replace"])
    def test_nothing_propagated(self, env, connector, kwargs, outbox):
        assert delete(connector, False, **kwargs).status_code == 204
        assert not outbox.cluster_commands()

    def test_command_line_fields_are_quoted(self, env, make_connector, monkeypatch, outbox):
        monkeypatch.setenv("VIRTUAL_ENV", "/opt/my env")
        row = make_connector(name="a b;c", version="1.0")
        assert delete(row, False).status_code == 204
        assert outbox.cluster_commands()[0].command == (
            "sudo -u nginx '/opt/my env/bin/python' /opt/ordax-integrations/integrations/manage.py "
            "deleteconnector 'a b;c' 1.0 --zt-propagated")

    def test_light_weight_agent(self, env, connector, platform, outbox, threads):
        env.LW_AGENT = True
        with mock.patch("connectors.helper.remove_connector_rpm") as removal:
            assert delete(connector, True).status_code == 204
            threads.join()
        removal.assert_called_once_with("abc", "1.0.0")
        assert platform.call_args_list == [] and not outbox.cluster_commands()
        assert outbox.audits()[0].data["delete_sp"] is True

    def test_connector_without_agent_sends_nothing(self, env, make_connector, outbox, logs):
        row = make_connector(agent=None)
        answer = delete(row, False)
        assert answer.status_code == 400
        assert "'NoneType' object has no attribute 'agent_id'" in answer.data["message"]
        assert not outbox.messages() and not outbox.audits()
        assert ("ERROR", "Failed auditing deletion of connector: abc, version: 1.0.0") in logs()

    def test_failing_audit_leaves_the_answer(self, env, connector, logs):
        with mock.patch("connectors.helper.publish_audit_and_notify", side_effect=RuntimeError("bus")):
            assert delete(connector, False).status_code == 204
        assert ("ERROR", "Failed auditing deletion of connector: abc, version: 1.0.0") in logs()

    def test_access_control_and_shared_default(self, env, make_connector, rest_request, outbox):
        delete(make_connector(), False, request={"rbac_info": {"user": "a"}})
        delete(make_connector(), False, request=rest_request(data={"rbac_info": {"user": "b"}}))
        delete(make_connector(), False)
        assert [a.rbac_info for a in outbox.audits()] == [{"user": "a"}, {"user": "b"}, {}]


# --- a deletion stopped at any moment, then the next start ---------------------------------

DELETION_STOPS = {
    # moment, more folders nested in the connector's folder, whether row and folder stay
    "folder-set-aside": ("set-aside", 0, True),
    "row-deleted-not-committed": ("row-deleted", 0, True),
    "removing-the-folder": ("removing", 0, False),
    "removing-a-deep-folder": ("removing", 1500, False),
}


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("moment,depth,kept", DELETION_STOPS.values(), ids=DELETION_STOPS.keys())
def test_a_deletion_stopped_at_any_moment_leaves_row_and_folder_together(root, logs, moment, depth, kept):
    from django.core.management import call_command
    from stopping import FOLDER, contents, install_sample, stop_at

    from connectors.models import CommittedFolderChange

    install_sample(root, files=200, depth=depth)
    before = contents(root / FOLDER) if kept else None
    stop_at("delete", moment)
    call_command("recover")
    assert Connector.objects.filter(name="sample", version="1.0.0").exists() is kept
    assert sorted(p.name for p in root.iterdir()) == ([".locks", FOLDER] if kept else [".locks"])
    if kept:
        assert contents(root / FOLDER) == before
    assert not CommittedFolderChange.objects.exists()
    assert [line for line in logs() if line[0] == "ERROR"] == []


@pytest.mark.parametrize("kwargs", [{}, {"zt_propagated": True, "name": "abc", "version": "1.0.0"}],
                         ids=["cascade", "propagated"])
def test_a_folder_of_any_depth_is_removed(env, connector, root, kwargs):
    from stopping import nest

    nest(root / "abc_1.0.0", 1500)
    answer = delete(connector, False, **kwargs)
    assert answer is None if kwargs else answer.status_code == 204
    assert sorted(p.name for p in root.iterdir()) == [".locks"]


@pytest.mark.django_db(transaction=True)
def test_two_deletions_of_one_connector_take_turns_and_the_second_finds_it_gone(env, connector, outbox, tmp_path):
    """The first holds the row's package turn midway (in the connector's delete
    hook); the second waits for it, then answers that the connector is gone."""
    import threading

    from racing import Turns, held_then_waited_for

    from connectors.utils import packagework

    env.VAR_DIR = tmp_path / "var"
    midway, go, turns = threading.Event(), threading.Event(), Turns()

    def hook(name, version, configurations):
        if threading.current_thread() is turns.holder:
            midway.set()
            go.wait(timeout=60)

    def deletion():
        return delete(Connector.objects.get(pk=connector.pk), False)

    with mock.patch("connectors.helper.on_connector_delete", side_effect=hook), \
            mock.patch.object(packagework, "fcntl", turns):
        waited, first, second = held_then_waited_for(deletion, deletion, turns, midway, go)
    assert waited
    assert first[0].status_code == 204
    assert (second[0].status_code, second[0].data) == (404, {"message": "Connector abc version 1.0.0 not found"})
    assert not Connector.objects.exists()
    assert [m.payload["status"] for m in outbox.messages("uninstall_connector_ack")] == [
        {"status": "finished", "message": "connector delete successful"}]
