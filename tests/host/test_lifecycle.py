"""Host services of the connector lifecycle that the operations lean on."""
import os
import subprocess
import sys
import tarfile
import types
from unittest import mock

import pytest

from connectors.core.connector import BaseConnector, ConnectorError
from connectors.models import Configuration, Connector, IngestionSetting, Team
from connectors.utils import (
    get_configuration,
    get_connector_instance,
    get_connector_path,
    get_ingestion_settings,
    get_or_create_team_or_role,
    get_update_list,
    insert_connector,
    validate_config,
    validate_connector_operation_input,
)
from connector_development.utils import create_tar
from postman.models import Agent


@pytest.mark.parametrize("name,version", [
    ("..", "1.0"), ("a/b", "1.0"), ("abc", "../1.0"), ("", "1.0"), (None, "1.0"), ("abc", None),
    ("abc", "1\x00"), ("a\\b", "1"),
], ids=["dotdot", "slash-name", "slash-version", "empty-name", "none-name", "none-version", "nul",
        "backslash"])
def test_connector_path_refuses_what_is_not_one_component(name, version):
    with pytest.raises(ValueError):
        get_connector_path(name, version)


def test_connector_path_layout(settings, tmp_path):
    settings.CONNECTORS_ROOT = str(tmp_path)
    assert get_connector_path("abc", "1.0.0") == str(tmp_path / "abc_1.0.0")
    assert get_connector_path("abc", "") == str(tmp_path / "abc_")


@pytest.mark.parametrize("data", [
    ["not", "a", "dict"], {"name": "../x"}, {"version": "1/2"}, {"rpm_name": "-rf"},
    {"rpm_full_name": "pkg name"}, {"rpm_name": "a/b"}, {"agent": 7},
], ids=["not-dict", "name-path", "version-path", "option-like-package", "blank-in-package",
        "path-package", "agent-not-text"])
def test_operation_input_refused(data):
    with pytest.raises(ConnectorError):
        validate_connector_operation_input(data)


def test_operation_input_accepted_leaves_missing_values_to_the_operation():
    validate_connector_operation_input({})
    validate_connector_operation_input({"name": "abc", "version": "", "agent": None,
                                        "rpm_name": "ordax-connector-abc-1.0.0",
                                        "rpm_full_name": "ordax-connector-abc-1.0.0-1.x86_64.rpm"})


SCHEMA = {"fields": [
    {"name": "host", "title": "Host", "type": "text", "required": True},
    {"name": "mode", "type": "select", "options": ["basic", "token"], "required": False,
     "onchange": {"token": [{"name": "token", "title": "Token", "required": True}]}},
]}


@pytest.mark.parametrize("values,error", [
    ({"host": "h"}, None),
    ({"host": "h", "mode": "basic"}, None),
    ({}, "Missing required field: Host"),
    ({"host": ""}, "Missing required field: Host"),
    ({"host": "h", "mode": "other"}, "Invalid value for field mode"),
    ({"host": "h", "mode": "token"}, "Missing required field: Token"),
], ids=["minimal", "option", "missing", "empty", "not-an-option", "dependent-missing"])
def test_validate_config(values, error):
    if error is None:
        validate_config(values, SCHEMA)
    else:
        with pytest.raises(ConnectorError, match="^" + error + "$"):
            validate_config(values, SCHEMA)


@pytest.mark.django_db
def test_teams_by_name_or_identifier_and_update_list():
    red = Team.objects.create(name="red")
    ids = get_or_create_team_or_role("team", ["red", red.uuid, "green"])
    green = Team.objects.get(name="green")
    assert ids == [red.uuid, green.uuid]
    assert get_update_list([red.uuid], [green.uuid, red.uuid], ["red"]) == [green.uuid]
    assert get_update_list([red.uuid, green.uuid], [], [green.uuid]) == [red.uuid]
    with pytest.raises(ConnectorError):
        get_or_create_team_or_role("role", ["admin"])


@pytest.fixture
def local_connector(db, settings, tmp_path):
    settings.CONNECTORS_ROOT = str(tmp_path / "connectors")
    agent = Agent.objects.local()
    row = Connector.objects.create(name="abc", version="1.0.0", agent=agent,
                                   config_schema={"fields": [{"name": "password", "type": "password"}]})
    return row


def test_configuration_by_id_default_or_all(local_connector, monkeypatch):
    from cryptography.fernet import Fernet
    from connectors.utils import encrypt_password

    monkeypatch.setenv("CONNECTORS_SECRET_KEY", Fernet.generate_key().decode("ascii"))
    values = encrypt_password(local_connector.config_schema, {"password": "s3cret", "host": "h"})
    Configuration.objects.create(config_id="c1", name="one", connector=local_connector, config=values)
    Configuration.objects.create(config_id="c2", name="two", default=True, connector=local_connector,
                                 config={"host": "h2"})
    assert get_configuration(conn_id=local_connector.id, config_id="c1", decrypt=True,
                             config_schema=local_connector.config_schema) == {
        "password": "s3cret", "host": "h", "config_id": "c1", "name": "one"}
    assert get_configuration(conn_id=local_connector.id, config_id="get_default_config")["name"] == "two"
    listed = get_configuration(conn_id=local_connector.id, decrypt=True, convert_to_dict=True,
                               config_schema=local_connector.config_schema)
    assert [item["config_id"] for item in listed] == ["c1", "c2"] and listed[0]["password"] == "s3cret"
    with pytest.raises(ConnectorError):
        get_configuration(conn_id=local_connector.id, config_id="nope")


def test_connector_instance_from_its_folder(local_connector):
    assert type(get_connector_instance("abc", "1.0.0", local_connector)) is BaseConnector
    folder = get_connector_path("abc", "1.0.0")
    os.makedirs(folder)
    with open(os.path.join(folder, "connector.py"), "w") as handle:
        handle.write("from connectors.core.connector import BaseConnector\n"
                     "class Abc(BaseConnector):\n"
                     "    def verify_health(self, config, active):\n"
                     "        return {'status': 'Available', 'row': self.row.id}\n")
    instance = get_connector_instance("abc", "1.0.0", local_connector)
    assert instance.verify_health({}, True) == {"status": "Available", "row": local_connector.id}


def test_insert_connector_creates_refreshes_and_restores(db):
    agent = Agent.objects.create(agent_id="agent-1")
    status = {"status": "finished", "message": "installed"}
    info = {"name": "abc", "version": "2.0.0", "agent": "agent-1", "remote_status": status,
            "label": "ABC", "category": ["x", "y"], "configuration": {"fields": []},
            "ingestion_modes": ["notification_based"], "operations": [{"operation": "run"}]}
    IngestionSetting.objects.create(previous_config_id="cfg-1", name="kept")
    config = [{"config_id": "cfg-1", "name": "one", "default": True, "config": {"host": "h"},
               "status": 1, "teams": []}]
    row = insert_connector(info, config=config, rpm_installed=True, raise_exception=True,
                           restore_ingestion_mapping=True)
    assert (row.agent, row.label, row.category, row.remote_status, row.status, row.config_count) == (
        agent, "ABC", "x,y", status, "Completed", 1)
    assert row.metadata == {"ingestion_modes": ["notification_based"], "rpm_installed": True}
    assert list(row.operations.values_list("operation", flat=True)) == ["run"]
    kept = IngestionSetting.objects.get()
    assert (kept.configuration_id, kept.previous_config_id) == ("cfg-1", None)
    again = insert_connector(dict(info, label="ABC 2"), config=config, raise_exception=True)
    assert again.id == row.id and Connector.objects.count() == 1 and Configuration.objects.count() == 1
    assert again.metadata["rpm_installed"] is True


def test_insert_connector_failure_is_all_or_nothing(db):
    Agent.objects.create(agent_id="agent-1")
    info = {"name": "abc", "version": "1.0", "agent": "agent-1"}
    with pytest.raises(ConnectorError):
        insert_connector(info, config=[{"name": "no id"}], raise_exception=True)
    assert not Connector.objects.exists()
    assert insert_connector(dict(info, agent="unknown-agent"), raise_exception=False) is None


def test_ingestion_settings_retained_only_on_upgrade(local_connector):
    cfg = Configuration.objects.create(config_id="c1", name="one", connector=local_connector)
    setting = IngestionSetting.objects.create(configuration=cfg, name="feed")
    assert get_ingestion_settings(local_connector, False) == []
    assert get_ingestion_settings(local_connector, None) == []
    assert get_ingestion_settings(local_connector, True) == [setting]
    assert setting.configuration_id == "c1"


def test_create_tar_writes_a_gzip_archive_under_the_name(settings, tmp_path):
    settings.VAR_DIR = tmp_path / "var"
    folder = tmp_path / "some_folder"
    (folder / "sub").mkdir(parents=True)
    (folder / "info.json").write_text("{}")
    (folder / "sub" / "code.py").write_text("x = 1\n")
    archive = create_tar(str(folder), "abc")
    assert archive == str(tmp_path / "var" / "archives" / "abc.tgz")
    with open(archive, "rb") as handle:
        assert handle.read(2) == b"\x1f\x8b"
    with tarfile.open(archive, "r:gz") as tar:
        assert sorted(tar.getnames()) == ["abc", "abc/info.json", "abc/sub", "abc/sub/code.py"]
    assert create_tar(str(folder), "abc") == archive
    assert os.listdir(tmp_path / "var" / "archives") == ["abc.tgz"]
    with pytest.raises(ValueError):
        create_tar(str(folder), "../abc")


@pytest.fixture
def worker(local_connector):
    """The package worker with the acknowledgement writer and the package tool stubbed."""
    from connectors import views

    from connectors.utils import packagework

    module = types.ModuleType("connectors.helper")
    module.brodacast_connector_operation_message = mock.Mock()
    run = mock.Mock()  # run(argv, **how it is started): the tool's CompletedProcess
    real_popen = subprocess.Popen

    def popen(argv, **kwargs):
        result = run(argv, **kwargs)
        kwargs["stdout"].write(result.stdout)
        kwargs["stderr"].write(result.stderr)
        return real_popen(["sh", "-c", "exit {0}".format(result.returncode)])

    with mock.patch.dict(sys.modules, {"connectors.helper": module}), \
            mock.patch.object(packagework.subprocess, "Popen", popen):
        yield types.SimpleNamespace(run=run, ack=module.brodacast_connector_operation_message,
                                    call=views.install_or_remove_connector, row=local_connector)


def finished(returncode=0, stdout=b"", stderr=b""):
    return subprocess.CompletedProcess([], returncode, stdout, stderr)


def test_worker_installs_by_argument_vector(worker):
    worker.run.return_value = finished(stdout=b"ok")
    worker.call("ordax-connector-abc", worker.row.id, "install", "ordax-connector-abc-1.0.0-1.rpm")
    (argv,), kwargs = worker.run.call_args
    assert argv == ["sudo", "ztadm", "package", "install", "--type", "connector", "--name",
                    "ordax-connector-abc-1.0.0-1.rpm", "--no-interaction"]
    assert kwargs["stdin"] is subprocess.DEVNULL and "shell" not in kwargs
    worker.row.refresh_from_db()
    assert (worker.row.status, worker.row.install_result["status"]) == ("Completed", "finished")
    (conn_id, command, outcome), kwargs = worker.ack.call_args
    assert (conn_id, command, outcome) == (worker.row.id, "install", "Success")


@pytest.mark.parametrize("result,reason", [
    (finished(returncode=1, stderr=b"no such package"), "no such package"),
    (finished(returncode=2, stdout=b"half done"), "exit status 2, output: half done"),
    (FileNotFoundError("sudo"), "sudo"),
], ids=["stderr", "exit-status", "tool-missing"])
def test_worker_reports_a_failed_install(worker, result, reason):
    worker.run.side_effect = [result] if not isinstance(result, Exception) else result
    worker.call("ordax-connector-abc", worker.row.id, "install")
    worker.row.refresh_from_db()
    assert worker.row.status == "failed" and reason in worker.row.install_result["message"]
    (conn_id, command, outcome), kwargs = worker.ack.call_args
    assert (command, outcome) == ("install", "failed") and reason in kwargs["message"]


def test_worker_removes_then_drops_the_row(worker):
    worker.run.return_value = finished()
    worker.call("ordax-connector-abc-1.0.0", worker.row.id, "remove")
    (argv,), _ = worker.run.call_args
    assert argv[3] == "remove" and argv[7] == "ordax-connector-abc-1.0.0"
    assert worker.ack.call_args.args == (worker.row.id, "remove", "Success")
    assert not Connector.objects.filter(id=worker.row.id).exists()


def test_worker_refuses_an_option_as_package_name(worker):
    worker.call("--force", worker.row.id, "remove")
    worker.run.assert_not_called()
    assert worker.ack.call_args.args[2] == "failed"
