"""The service's REST views that the command line calls, through Django's test client."""
import json
import os
import tarfile
from unittest import mock

import pytest
from django.db import DatabaseError

from connectors.models import Configuration, Connector, ExecuteAction
from outbox.models import BusMessage
from postman.models import Agent

from .conftest import EXAMPLE, pack, sample_entries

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
    (pack([({"name": "sample/info.json"}, b"[" * 100000)]), "nested more than 100 levels deep"),
], ids=["not-gzip", "plain-tar", "no-info", "other-name", "no-version", "version-climbs", "info-list", "info-broken",
        "info-too-deep"])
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


# --- connector code that fails -----------------------------------------------------------

FAILING_CODE = b'''
from connectors.core.connector import BaseConnector


class Failing(BaseConnector):
    def execute(self, config, operation, params):
        if operation == "lookup":
            return {"region": params["region"]}
        if operation == "connect":
            return {"port": int(config["port"])}
        raise RuntimeError("login refused for " + config["password"])
'''
FAILING_INFO = {"name": "failing", "version": "1.0.0",
                "configuration": {"fields": [{"name": "port", "type": "text"},
                                             {"name": "password", "type": "password"}]},
                "operations": [{"operation": op} for op in ("lookup", "connect", "login")]}


@pytest.fixture
def failing(api):
    archive = pack([({"name": "failing", "type": tarfile.DIRTYPE}, None),
                    ({"name": "failing/info.json"}, json.dumps(FAILING_INFO).encode()),
                    ({"name": "failing/connector.py"}, FAILING_CODE)])
    assert api.post("/integration/import-connector/failing/", archive,
                    content_type="application/octet-stream").status_code == 200
    row = Connector.objects.get(name="failing")
    answer = api.post("/integration/configuration/", {"connector": row.id, "name": "c", "default": True,
                                                      "config": {"port": "eighty", "password": "hunter2"}},
                      format="json")
    assert answer.status_code == 201, answer.content
    return row


@pytest.mark.parametrize("operation,error", [
    ("lookup", "KeyError: 'region'"),
    ("connect", "ValueError: invalid literal for int() with base 10: 'eighty'"),
    ("login", "RuntimeError: login refused for ******"),
], ids=["key-error", "value-error-from-a-stored-value", "password-in-the-error"])
def test_connector_code_that_fails_answers_400_and_logs_its_traceback(api, failing, caplog, operation, error):
    answer = execute(api, connector="failing", operation=operation, params={}, config=None)
    assert answer.status_code == 400
    assert body(answer) == {"message": "Operation {0} failed: {1}".format(operation, error)}
    (record,) = [r for r in caplog.records if r.name == "connectors" and r.levelname == "ERROR"]
    logged = record.getMessage()
    assert logged.startswith("Operation {0} of connector failing v1.0.0 failed: {1}\n".format(operation, error))
    assert "Traceback (most recent call last):" in logged and "connector.py" in logged
    assert "hunter2" not in caplog.text


# --- names and folders -----------------------------------------------------------------------

def import_named(api, name, version="1.0.0", extra=()):
    info = dict(json.loads((EXAMPLE / "info.json").read_text()), name=name, version=version)
    return api.post("/integration/import-connector/{0}/".format(name),
                    pack(sample_entries(top=name, info=info) + list(extra)), content_type="application/octet-stream")


# Names that the bookkeeping of a change in its staging folder uses, or used before.
BOOKKEEPING_NAMES = ["target", "incoming", "previous", "change", "moving", "unpacked"]


@pytest.mark.parametrize("name", BOOKKEEPING_NAMES)
def test_a_connector_named_as_the_bookkeeping_imports_again_and_again(api, node, name):
    for round_ in ("first", "again", "once more"):
        answer = import_named(api, name, extra=[({"name": name + "/round.txt"}, round_.encode())])
        assert (answer.status_code, body(answer)["message"]) == (
            200, "Connector {0} version 1.0.0 imported".format(name))
        installed = folder(node, name + "_1.0.0")
        assert sorted(os.listdir(installed)) == ["connector.py", "info.json", "round.txt"]
        assert open(os.path.join(installed, "round.txt")).read() == round_
        assert sorted(os.listdir(node.CONNECTORS_ROOT)) == [".locks", name + "_1.0.0"]
    assert Connector.objects.filter(name=name).count() == 1


@pytest.mark.parametrize("name", [".unpack-evil", ".locks", ".hidden"])
def test_a_connector_name_starting_with_a_dot_is_refused(api, node, name):
    answer = import_named(api, name)
    assert (answer.status_code, body(answer)) == (400, {"message": "Import of connector {0} failed: A connector "
                                                                   "name may not start with \".\": {0!r}".format(name)})
    assert not Connector.objects.exists()
    assert not os.path.exists(node.CONNECTORS_ROOT) or os.listdir(node.CONNECTORS_ROOT) == []


REFUSED_LATE = {
    # refused once the archive is unpacked: by the database, in the swap, for a name the bookkeeping used
    "record": ("connectors.utils.insert_connector", DatabaseError("value too long for type character varying"),
               "sample"),
    "swap": ("connectors.utils.folders._swap_in", OSError(28, "No space left on device"), "sample"),
    "bookkeeping-name": ("connectors.utils.insert_connector", DatabaseError("value too long"), "previous"),
}


@pytest.mark.parametrize("failing,error,name", REFUSED_LATE.values(), ids=REFUSED_LATE.keys())
def test_a_failed_import_removes_its_staging_folder_before_it_answers(api, node, failing, error, name):
    info = dict(json.loads((EXAMPLE / "info.json").read_text()), name=name)
    with mock.patch(failing, side_effect=error):
        answer = api.post("/integration/import-connector/{0}/".format(name), pack(sample_entries(name, info)),
                          content_type="application/octet-stream")
    assert answer.status_code == 400, answer.content
    assert os.listdir(node.CONNECTORS_ROOT) == [".locks"]
    assert not Connector.objects.exists()


SHARED_FOLDERS = {
    # the installed connector (name, version), the one imported after it; both are coll_1_0
    "longer-name": (("coll", "1_0"), ("coll_1", "0")),
    "longer-version": (("coll_1", "0"), ("coll", "1_0")),
}


@pytest.mark.parametrize("installed,imported_", SHARED_FOLDERS.values(), ids=SHARED_FOLDERS.keys())
def test_an_import_into_the_folder_of_another_connector_is_refused(api, node, installed, imported_):
    assert import_named(api, *installed).status_code == 200
    before = (sorted(os.listdir(folder(node, "coll_1_0"))), open(folder(node, "coll_1_0") + "/info.json").read(),
              list(Connector.objects.values_list("name", "version", "label")))
    answer = import_named(api, *imported_, extra=[({"name": imported_[0] + "/other.txt"}, b"other")])
    assert (answer.status_code, body(answer)) == (400, {"message": "Import of connector {0} failed: Its folder "
                                                                   "coll_1_0 is the folder of connector {1} version "
                                                                   "{2}".format(imported_[0], *installed)})
    assert (sorted(os.listdir(folder(node, "coll_1_0"))), open(folder(node, "coll_1_0") + "/info.json").read(),
            list(Connector.objects.values_list("name", "version", "label"))) == before
    assert sorted(os.listdir(node.CONNECTORS_ROOT)) == [".locks", "coll_1_0"]
    # The connector of the folder itself imports again as before.
    assert import_named(api, *installed).status_code == 200


# --- archives that cannot be written, or are too large -------------------------------------

UNWRITABLE = {
    "top-is-a-file": ([({"name": "sample"}, b"x")],
                      "Connector archive entry 'sample' is a file, not the connector's folder"),
    "below-a-file": (sample_entries() + [({"name": "sample/notes"}, b"x"), ({"name": "sample/notes/more"}, b"y")],
                     "Connector archive entry 'sample/notes/more' lies below the file 'sample/notes'"),
    "file-over-folder": (sample_entries() + [({"name": "sample/lib", "type": tarfile.DIRTYPE}, None),
                                             ({"name": "sample/lib"}, b"x")],
                         "Connector archive entry 'sample/lib' is both a file and a folder"),
    "file-over-implied-folder": (sample_entries() + [({"name": "sample/lib/a.py"}, b"x"),
                                                     ({"name": "sample/lib"}, b"x")],
                                 "Connector archive entry 'sample/lib' is both a file and a folder"),
    "folder-over-file": (sample_entries() + [({"name": "sample/lib"}, b"x"),
                                             ({"name": "sample/lib", "type": tarfile.DIRTYPE}, None)],
                         "Connector archive entry 'sample/lib' is both a file and a folder"),
}


@pytest.mark.parametrize("entries,reason", UNWRITABLE.values(), ids=UNWRITABLE.keys())
def test_an_archive_whose_entries_cannot_be_written_is_refused_before_writing(api, node, entries, reason):
    answer = api.post(IMPORT, pack(entries), content_type="application/octet-stream")
    assert answer.status_code == 400
    assert body(answer) == {"message": "Import of connector sample failed: " + reason}
    assert not os.path.exists(node.CONNECTORS_ROOT)
    assert not Connector.objects.exists()


def test_an_archive_larger_than_the_request_body_limit_is_imported(api, node, settings):
    big = os.urandom(3 * 1024 * 1024)
    archive = pack(sample_entries() + [({"name": "sample/data.bin"}, big)])
    assert len(archive) > settings.DATA_UPLOAD_MAX_MEMORY_SIZE
    answer = api.post(IMPORT, archive, content_type="application/octet-stream")
    assert answer.status_code == 200, answer.content
    with open(os.path.join(folder(node), "data.bin"), "rb") as handle:
        assert handle.read() == big


@pytest.mark.parametrize("over,status", [(0, 200), (1, 413)], ids=["at-the-limit", "one-byte-over"])
def test_the_archive_size_limit(api, node, settings, sample_archive, over, status):
    settings.CONNECTOR_ARCHIVE_MAX_SIZE = len(sample_archive) - over
    answer = api.post(IMPORT, sample_archive, content_type="application/octet-stream")
    assert answer.status_code == status
    if status == 413:
        assert body(answer) == {"message": "Import of connector sample failed: the archive is larger than "
                                           "{0} bytes (CONNECTOR_ARCHIVE_MAX_SIZE)".format(len(sample_archive) - 1)}
        assert not os.path.exists(node.CONNECTORS_ROOT) and not Connector.objects.exists()


def test_the_archive_size_limit_holds_for_a_body_that_declares_no_length(api, node, settings, sample_archive):
    from connectors import rest

    settings.CONNECTOR_ARCHIVE_MAX_SIZE = len(sample_archive) - 1
    request = mock.Mock(META={}, stream=mock.Mock(read=mock.Mock(side_effect=[sample_archive[:100],
                                                                             sample_archive[100:], b""])))
    assert rest._receive_archive(request) is None
    settings.CONNECTOR_ARCHIVE_MAX_SIZE = len(sample_archive)
    request.stream.read.side_effect = [sample_archive[:100], sample_archive[100:], b""]
    with rest._receive_archive(request) as spool:
        assert spool.read() == sample_archive


@pytest.mark.parametrize("over,status", [(0, 200), (1, 400)], ids=["at-the-limit", "one-byte-over"])
def test_the_unpacked_size_limit(api, node, settings, over, status):
    zeros = bytes(2 * 1024 * 1024)
    entries = sample_entries() + [({"name": "sample/zeros.bin"}, zeros)]
    total = sum(len(content) for _, content in entries if content is not None)
    settings.CONNECTOR_UNPACKED_MAX_SIZE = total - over
    archive = pack(entries)
    assert len(archive) < 100 * 1024
    answer = api.post(IMPORT, archive, content_type="application/octet-stream")
    assert answer.status_code == status
    if status == 400:
        assert body(answer) == {"message": "Import of connector sample failed: Connector archive of sample "
                                           "unpacks to more than {0} bytes "
                                           "(CONNECTOR_UNPACKED_MAX_SIZE)".format(total - 1)}
        assert not os.path.exists(node.CONNECTORS_ROOT) and not Connector.objects.exists()


def branched():
    """The example connector with one more folder and a file three folders below
    its own: five entries, the deepest of four path components."""
    return sample_entries() + [({"name": "sample/lib", "type": tarfile.DIRTYPE}, None),
                               ({"name": "sample/lib/util/deep.py"}, b"x = 1\n")]


COUNTED = {"CONNECTOR_ARCHIVE_MAX_ENTRIES": (5, "Connector archive of sample holds more than 4 entries "
                                                "(CONNECTOR_ARCHIVE_MAX_ENTRIES)"),
           "CONNECTOR_ARCHIVE_MAX_DEPTH": (4, "Connector archive of sample holds entries deeper than 3 levels "
                                              "(CONNECTOR_ARCHIVE_MAX_DEPTH)")}


@pytest.mark.parametrize("setting", COUNTED, ids=["entries", "depth"])
@pytest.mark.parametrize("over,status", [(0, 200), (1, 400)], ids=["at-the-limit", "one-over"])
def test_the_entry_count_and_depth_limits(api, node, settings, setting, over, status):
    measured, refusal = COUNTED[setting]
    setattr(settings, setting, measured - over)
    answer = api.post(IMPORT, pack(branched()), content_type="application/octet-stream")
    assert answer.status_code == status
    if status == 400:
        assert body(answer) == {"message": "Import of connector sample failed: " + refusal}
        assert not os.path.exists(node.CONNECTORS_ROOT) and not Connector.objects.exists()


@pytest.mark.parametrize("setting", COUNTED, ids=["entries", "depth"])
def test_an_archive_is_read_no_further_than_the_entry_over_a_limit(api, node, settings, setting):
    """What follows the entry over the limit is never read: here a tail that
    cannot be read at all."""
    measured, refusal = COUNTED[setting]
    setattr(settings, setting, measured - 1)
    archive = pack(branched() + [({"name": "sample/data.bin"}, os.urandom(1024 * 1024))])
    answer = api.post(IMPORT, archive[:-64 * 1024], content_type="application/octet-stream")
    assert (answer.status_code, body(answer)) == (400, {"message": "Import of connector sample failed: " + refusal})
    assert not os.path.exists(node.CONNECTORS_ROOT) and not Connector.objects.exists()


def test_an_archive_of_folders_nested_deeper_than_the_default_limit_is_refused(api, node):
    path, entries = "sample", sample_entries()
    for _ in range(1500):
        path += "/d"
        entries.append(({"name": path, "type": tarfile.DIRTYPE}, None))
    archive = pack(entries)
    assert len(archive) < 64 * 1024
    answer = api.post(IMPORT, archive, content_type="application/octet-stream")
    assert (answer.status_code, body(answer)) == (400, {
        "message": "Import of connector sample failed: Connector archive of sample holds entries deeper than 64 "
                   "levels (CONNECTOR_ARCHIVE_MAX_DEPTH)"})
    assert not os.path.exists(node.CONNECTORS_ROOT) and not Connector.objects.exists()


# --- a refused re-import leaves the installed connector as it was --------------------------

def snapshot(node):
    """The installed folder (every path with its bytes and mode), the
    connector row, its operations and the connectors root's entries."""
    from django.forms.models import model_to_dict

    files = {}
    for top, dirs, names in os.walk(folder(node)):
        for entry in dirs + names:
            path = os.path.join(top, entry)
            content = None if os.path.isdir(path) else open(path, "rb").read()
            files[os.path.relpath(path, folder(node))] = (content, os.stat(path).st_mode)
    row = Connector.objects.get(name="sample")
    return (files, model_to_dict(row), list(row.operations.values_list("operation", "title")),
            sorted(os.listdir(node.CONNECTORS_ROOT)))


def example_info(**changes):
    info = json.loads((EXAMPLE / "info.json").read_text())
    info.update(changes)
    return info


REFUSED = {
    "active-maybe": (example_info(active="maybe"),
                     "The archive's info.json is refused: active: Must be a valid boolean."),
    "label-null": (example_info(label=None), "The archive's info.json is refused: label: This field may not be null."),
    "category-not-text": (example_info(category=["Utilities", 5]),
                          "The archive's info.json is refused: category: Must be a text or a list of texts."),
}


@pytest.mark.parametrize("info,reason", REFUSED.values(), ids=REFUSED.keys())
def test_a_refused_reimport_leaves_the_folder_and_row_as_they_were(api, imported, node, info, reason):
    before = snapshot(node)
    entries = sample_entries(info=info) + [({"name": "sample/new.txt"}, b"new")]
    answer = api.post(IMPORT, pack(entries), content_type="application/octet-stream")
    assert answer.status_code == 400
    assert body(answer) == {"message": "Import of connector sample failed: " + reason}
    assert snapshot(node) == before


def test_a_reimport_over_a_folder_of_any_depth_removes_the_one_it_replaced(api, imported, node):
    from stopping import nest

    nest(folder(node), 1500)
    answer = api.post(IMPORT, pack(sample_entries() + [({"name": "sample/new.txt"}, b"new")]),
                      content_type="application/octet-stream")
    assert answer.status_code == 200, answer.content
    assert sorted(os.listdir(folder(node))) == ["connector.py", "info.json", "new.txt"]
    assert sorted(os.listdir(node.CONNECTORS_ROOT)) == [".locks", "sample_1.0.0"]


def failing_rename(node):
    real = os.replace

    def failing(source, target):
        if target == folder(node) and not source.endswith("previous"):
            raise OSError(28, "No space left on device")
        return real(source, target)
    return failing


SWAP_FAILURES = {
    # the swap in one exchange, or by two renames where the filesystem cannot exchange
    "exchange": {"_exchange": lambda node: mock.Mock(side_effect=OSError(28, "No space left on device"))},
    "renames": {"_exchange": lambda node: mock.Mock(return_value=False), "os.replace": failing_rename},
}


@pytest.mark.parametrize("failing", SWAP_FAILURES.values(), ids=SWAP_FAILURES.keys())
def test_a_reimport_whose_folder_cannot_be_put_in_place_leaves_everything(api, imported, node, failing):
    import contextlib

    before = snapshot(node)
    with contextlib.ExitStack() as patches:
        for name, make in failing.items():
            patches.enter_context(mock.patch("connectors.utils.folders." + name, make(node)))
        answer = api.post(IMPORT, pack(sample_entries() + [({"name": "sample/new.txt"}, b"new")]),
                          content_type="application/octet-stream")
    assert answer.status_code == 400
    assert body(answer) == {"message": "Import of connector sample failed: The connector's folder cannot be "
                                       "put in place: No space left on device"}
    assert snapshot(node) == before


def test_a_reimport_whose_record_fails_to_commit_puts_the_old_folder_back(api, imported, node):
    import contextlib

    from django.db import DatabaseError, transaction

    before = snapshot(node)
    real_atomic, opened = transaction.atomic, []

    @contextlib.contextmanager
    def failing_at_commit(*args, **kwargs):
        outermost = not opened
        opened.append(kwargs)
        with real_atomic(*args, **kwargs):
            yield
            if outermost:
                raise DatabaseError("commit failed")

    changed = example_info(label="Changed", operations=[{"operation": "only", "parameters": []}])
    with mock.patch.object(transaction, "atomic", failing_at_commit):
        answer = api.post(IMPORT, pack(sample_entries(info=changed) + [({"name": "sample/new.txt"}, b"new")]),
                          content_type="application/octet-stream")
    assert answer.status_code == 400
    assert body(answer) == {"message": "Import of connector sample failed: commit failed"}
    assert snapshot(node) == before
