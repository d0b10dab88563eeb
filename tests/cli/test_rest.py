"""The service's REST views that the command line calls, through Django's test client."""
import json
import os
import tarfile
from unittest import mock

import pytest

from connectors.models import Configuration, Connector, ExecuteAction
from outbox.models import BusMessage
from postman.models import Agent

from .conftest import pack, sample_entries

IMPORT = "/integration/import-connector/sample/"
DETAIL = "/integration/connectors/sample/1.0.0/"
HEALTH = "/integration/connectors/healthcheck/sample/1.0.0/"


def body(answer):
    return json.loads(answer.content)


def folder(node, name="sample_1.0.0"):
    return os.path.join(node.CONNECTORS_ROOT, name)


@pytest.fixture
def configured(api, imported):
    answer = api.post("/integration/configuration/?format=json",
                      {"connector": imported.id, "name": "prod", "default": True, "standalone": True,
                       "config": {"greeting": "Hi", "style": "plain", "verbose": False}}, format="json")
    assert answer.status_code in (200, 201), answer.content
    return Configuration.objects.get(connector=imported, name="prod")


# --- import ------------------------------------------------------------------------------

def test_import_unpacks_and_records_the_connector(api, imported, node):
    assert sorted(os.listdir(folder(node))) == ["connector.py", "info.json"]
    assert imported.status == "Completed" and imported.agent_id == node.SELF_ID
    assert imported.config_schema["fields"][0]["name"] == "greeting"
    assert [op.operation for op in imported.operations.all()] == ["echo", "ping"]


def test_import_again_replaces_the_folder(api, imported, node):
    stale = os.path.join(folder(node), "stale.txt")
    open(stale, "w").close()
    assert api.post(IMPORT, pack(sample_entries()), content_type="application/octet-stream").status_code == 200
    assert not os.path.exists(stale)
    assert Connector.objects.filter(name="sample").count() == 1


LINK_OUT = {"name": "sample/link", "type": tarfile.SYMTYPE, "linkname": "../../outside"}
UNSAFE = {
    "climbs-out": [({"name": "sample/../escaped.txt"}, b"x")],
    "absolute": [({"name": "/tmp/escaped.txt"}, b"x")],
    "symlink-out": [(LINK_OUT, None)],
    "hardlink": [({"name": "sample/hard", "type": tarfile.LNKTYPE, "linkname": "sample/info.json"}, None)],
    "device": [({"name": "sample/dev", "type": tarfile.CHRTYPE}, None)],
    "other-top-folder": [({"name": "other/info.json"}, b"{}")],
}


@pytest.mark.parametrize("extra", UNSAFE.values(), ids=UNSAFE.keys())
def test_import_refuses_an_archive_with_an_entry_outside_the_folder(api, node, extra):
    archive = pack(sample_entries() + extra)
    answer = api.post(IMPORT, archive, content_type="application/octet-stream")
    assert answer.status_code == 400
    assert body(answer)["message"].startswith("Import of connector sample failed: ")
    assert not os.path.exists(folder(node))
    assert not os.path.exists(os.path.join(node.CONNECTORS_ROOT, "escaped.txt"))
    assert not Connector.objects.exists()


@pytest.mark.parametrize("archive,text", [
    (b"not an archive", "cannot be read"),
    (pack(sample_entries(), gz=False), "cannot be read"),
    (pack([({"name": "sample/connector.py"}, b"")]), "holds no sample/info.json"),
    (pack(sample_entries(info={"name": "other", "version": "1.0.0"})), "names connector 'other'"),
    (pack(sample_entries(info={"name": "sample"})), "gives no version"),
    (pack(sample_entries(info={"name": "sample", "version": "../1"})), "single path component"),
    (pack(sample_entries(info=["not", "an", "object"])), "not an object"),
    (pack([({"name": "sample/info.json"}, b"{broken")]), "not JSON"),
], ids=["not-gzip", "plain-tar", "no-info", "other-name", "no-version", "version-climbs", "info-list", "info-broken"])
def test_import_refuses_an_archive_it_cannot_take(api, node, archive, text):
    answer = api.post(IMPORT, archive, content_type="application/octet-stream")
    assert answer.status_code == 400 and text in body(answer)["message"]
    assert not Connector.objects.exists()


@pytest.mark.parametrize("name", ["..", ".", "a%5Cb"], ids=["dotdot", "dot", "backslash"])
def test_import_refuses_a_name_that_is_not_one_component(api, node, sample_archive, name):
    answer = api.post("/integration/import-connector/{0}/".format(name), sample_archive,
                      content_type="application/octet-stream")
    assert answer.status_code == 400 and "single path component" in body(answer)["message"]
    assert not os.path.exists(node.CONNECTORS_ROOT) or os.listdir(node.CONNECTORS_ROOT) == []


# --- detail and listing ------------------------------------------------------------------

def test_the_connector_record(api, configured):
    record = body(api.post(DETAIL + "?format=json"))
    assert record["id"] == configured.connector_id
    assert [f["name"] for f in record["config_schema"]["fields"]] == ["greeting", "style", "verbose"]
    assert [op["operation"] for op in record["operations"]] == ["echo", "ping"]
    assert record["operations"][0]["parameters"][0]["name"] == "text"
    assert record["configuration"] == [{"id": configured.id, "config_id": configured.config_id, "name": "prod",
                                        "default": True}]


def test_a_record_without_an_info_file_lists_the_operation_rows(api, imported, node):
    os.remove(os.path.join(folder(node), "info.json"))
    operations = body(api.post(DETAIL))["operations"]
    assert operations == [{"operation": "echo", "title": "Echo a text with the greeting", "parameters": []},
                          {"operation": "ping", "title": "Answer pong", "parameters": []}]


def test_an_unknown_connector_is_404(api):
    assert api.post(DETAIL).status_code == 404
    assert api.delete(DETAIL).status_code == 404


def test_this_nodes_row_comes_before_another_agents(api, imported):
    remote = Agent.objects.create(agent_id="agent-2", name="two", allow_remote_operation=True)
    Connector.objects.create(name="sample", version="1.0.0", agent=remote)
    assert body(api.post(DETAIL))["id"] == imported.id


def test_the_listing(api, imported):
    listing = body(api.get("/integration/connectors/?format=json"))
    assert [(c["id"], c["name"], c["version"], c["status"]) for c in listing["data"]] == \
        [(imported.id, "sample", "1.0.0", "Completed")]


# --- deletion --------------------------------------------------------------------------

def test_delete_goes_through_the_executor_with_the_servers_access_info(api, imported, node):
    import connectors.helper as helper

    chosen, deletions = [], []
    real = helper.identify_executable_class

    def spy(agent):
        chosen.append(agent)
        executor = real(agent)
        deletions.append(mock.Mock(wraps=executor.connector_detail_delete))
        executor.connector_detail_delete = deletions[-1]
        return executor

    with mock.patch.object(helper, "identify_executable_class", spy):
        answer = api.delete(DETAIL + "?zt_propagated=true&system_delete=true&replace=true&is_rpm_command=true",
                            {"rbac_info": {"user": "intruder"}, "zt_propagated": True, "replace": True},
                            format="json")
    assert answer.status_code == 204
    assert [a.agent_id for a in chosen] == [node.SELF_ID]
    ((args, kwargs),) = deletions[0].call_args_list
    assert (args[0].name, args[0].version, args[1]) == ("sample", "1.0.0", False)
    assert list(kwargs) == ["request"]
    assert kwargs["request"].data["rbac_info"] == {"user": None, "node": node.SELF_ID}
    assert not Connector.objects.exists() and not os.path.exists(folder(node))


def test_a_system_connector_is_not_deleted_whatever_the_request_says(api, imported):
    Connector.objects.filter(id=imported.id).update(system=True)
    answer = api.delete(DETAIL + "?system_delete=true", {"system_delete": True}, format="json")
    assert answer.status_code == 400
    assert body(answer) == {"message": "Reserved connector 'sample' cannot be deleted."}
    assert Connector.objects.filter(id=imported.id).exists()


@pytest.fixture
def refusing_agent(db):
    return Agent.objects.create(agent_id="agent-9", name="nine", allow_remote_operation=False)


def test_a_connector_on_an_agent_that_refuses_remote_operations(api, refusing_agent):
    from connectors.errors.error_constants import zt_integration_16

    Connector.objects.create(name="sample", version="1.0.0", agent=refusing_agent)
    for answer in (api.delete(DETAIL), api.get(HEALTH + "?config=c"),
                   api.post("/integration/execute/", {"operation": "echo", "params": {}, "connector": "sample",
                                                      "version": "1.0.0", "config": None}, format="json")):
        assert answer.status_code == 403 and body(answer) == {"message": zt_integration_16}
    assert Connector.objects.count() == 1


# --- health check ------------------------------------------------------------------------

@pytest.mark.parametrize("query", ["?config=prod", "?config={config_id}", ""], ids=["by-name", "by-id", "default"])
def test_health_check_by_configuration_name_or_id(api, configured, query):
    answer = api.get(HEALTH + query.format(config_id=configured.config_id))
    report = body(answer)
    assert answer.status_code == 200, report
    assert report["status"] == "Available" and report["config_id"] == configured.config_id
    assert BusMessage.objects.filter(action="health_check_ack").count() == 1


def test_health_check_of_an_unknown_configuration_or_connector(api, configured):
    answer = api.get(HEALTH + "?config=missing")
    assert answer.status_code == 400 and body(answer)["config_id"] == "missing"
    answer = api.get("/integration/connectors/healthcheck/sample/9.9.9/?config=prod")
    assert answer.status_code == 400
    assert body(answer)["status"]["message"] == "Connector sample with version 9.9.9 not found"


# --- execution ---------------------------------------------------------------------------

def execute(api, **fields):
    request = {"operation": "echo", "params": {"text": "world"}, "connector": "sample", "version": "1.0.0",
               "config": "prod"}
    request.update(fields)
    return api.post("/integration/execute/", json.dumps(request), content_type="application/json")


def test_execute_runs_the_connectors_code(api, configured):
    answer = execute(api)
    assert answer.status_code == 200
    assert body(answer) == {"status": "Success", "data": {"text": "Hi, world"}}
    assert body(execute(api, operation="ping", params={}, config=None)) == {"status": "Success",
                                                                           "data": {"pong": True}}


@pytest.mark.parametrize("fields,status,text", [
    ({"operation": "fly"}, 400, "has no operation fly"),
    ({"connector": None}, 400, "Invalid Input"),
    ({"params": "text=x"}, 400, "Invalid Input"),
    ({"config": 5}, 400, "Invalid Input"),
    ({"config": "missing"}, 400, "Configuration missing not found"),
    ({"version": "9.9.9"}, 404, ""),
], ids=["unknown-operation", "no-connector", "params-not-object", "config-not-text", "unknown-config",
        "unknown-version"])
def test_execute_refusals(api, configured, fields, status, text):
    answer = execute(api, **fields)
    assert answer.status_code == status
    assert status == 404 or text in body(answer)["message"]


def test_execute_on_a_remote_agent_asks_the_agent(api, db, node):
    remote = Agent.objects.create(agent_id="agent-2", name="two", allow_remote_operation=True)
    row = Connector.objects.create(name="sample", version="1.0.0", agent=remote)
    answer = execute(api, rbac_info={"user": "intruder"})
    assert answer.status_code == 200
    (record,) = ExecuteAction.objects.all()
    assert record.connector_id == row.id and record.agent == "agent-2" and record.configuration == "prod"
    assert record.request_payload["operation"] == "echo" and "rbac_info" not in record.request_payload
    assert BusMessage.objects.filter(action="execute_action", target_agent="agent-2").count() == 1
