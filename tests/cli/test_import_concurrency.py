"""Imports and deletions of one connector sent at the same moment, each in a
thread with a database connection of its own: they take turns, so that
afterwards each installed folder and its row describe the same archive (or
both are gone) and nothing is left in staging, while imports of other folders
do not wait for them."""
import json
import os
import threading
from unittest import mock

import pytest
from django.db import connection
from django.test import Client
from racing import Turns, at_once, held_then_waited_for

from connectors.models import Connector
from connectors.utils import folders

from .conftest import EXAMPLE, pack, sample_entries

pytestmark = pytest.mark.django_db(transaction=True)

THREADS = 8


def archive(round_, index, version, **changes):
    """The example connector as `version`, told apart from the others by its
    label, its operations' titles and a file of its own."""
    info = json.loads((EXAMPLE / "info.json").read_text())
    mark = "{0}.{1}".format(round_, index)
    info.update(version=version, label="Sample " + mark, **changes)
    for operation in info["operations"]:
        operation["title"] += " " + mark
    return pack(sample_entries(info=info) + [({"name": "sample/mark-{0}.txt".format(mark)}, mark.encode())])


def send(body):
    answer = Client().post("/integration/import-connector/sample/", body, content_type="application/octet-stream")
    return answer.status_code, json.loads(answer.content)["message"]


def installed(root, version):
    """What the row of `version` says and what its folder holds, side by side."""
    folder = os.path.join(root, "sample_" + version)
    with open(os.path.join(folder, "info.json"), encoding="utf-8") as handle:
        info = json.load(handle)
    (row,) = Connector.objects.filter(name="sample", version=version)
    return ((row.label, sorted(row.operations.values_list("title", flat=True))),
            (info["label"], sorted(op["title"] for op in info["operations"])),
            sorted(name for name in os.listdir(folder) if name.startswith("mark-")))


REFUSED_BY_THE_DATABASE = "value too long for type character varying(1024)"


def refusing_the_marked(insert_connector):
    """insert_connector, refused by the database for an info.json marked "refuse"."""
    from django.db import DatabaseError

    def insert(info, *args, **kwargs):
        if info.get("refuse"):
            raise DatabaseError(REFUSED_BY_THE_DATABASE)
        return insert_connector(info, *args, **kwargs)
    return insert


@pytest.mark.parametrize("versions", [["1.0.0"], ["1.0.0", "2.0.0"]], ids=["one-version", "two-versions"])
def test_racing_imports_leave_each_folder_and_its_row_alike(full_node, versions):
    import connectors.utils

    root = full_node.CONNECTORS_ROOT
    for round_ in ("first", "again"):  # into an empty root, then over the installed folders
        bodies = [(versions[i % len(versions)], archive(round_, i, versions[i % len(versions)]))
                  for i in range(THREADS)]
        # One that the database refuses, while it holds its turn.
        bodies.append(("refused", archive(round_, THREADS, versions[0], refuse=True)))
        with mock.patch.object(connectors.utils, "insert_connector",
                               refusing_the_marked(connectors.utils.insert_connector)):
            answers = at_once(lambda item: send(item[1]), bodies)
        assert answers == [(200, "Connector sample version {0} imported".format(version))
                           for version, _ in bodies[:-1]] + [
            (400, "Import of connector sample failed: " + REFUSED_BY_THE_DATABASE)]
        for version in versions:
            row, folder, marks = installed(root, version)
            assert row == folder
            assert marks == ["mark-{0}.txt".format(row[0].split()[-1])]
        assert sorted(name for name in os.listdir(root) if name != folders.LOCKS) == [
            "sample_" + version for version in versions]


def test_an_import_waits_for_its_folder_only(full_node):
    """While the lock of sample 1.0.0 is held elsewhere, an import of sample
    2.0.0 goes through and one of sample 1.0.0 waits until it is let go."""
    root = full_node.CONNECTORS_ROOT
    done = []
    with folders.folder_lock(os.path.join(root, "sample_1.0.0")):
        assert send(archive("other", 0, "2.0.0")) == (200, "Connector sample version 2.0.0 imported")
        waiting = threading.Thread(target=lambda: (done.append(send(archive("held", 0, "1.0.0"))),
                                                   connection.close()))
        waiting.start()
        waiting.join(timeout=1)
        assert waiting.is_alive() and done == []
    waiting.join(timeout=60)
    assert done == [(200, "Connector sample version 1.0.0 imported")]
    assert installed(root, "1.0.0")[0][0] == "Sample held.0"


# --- a deletion and an import of the same version ------------------------------------------

DETAIL = "/integration/connectors/sample/1.0.0/"


def delete_sample():
    answer = Client().delete(DETAIL)
    return answer.status_code, answer.content.decode()


def together(root):
    """Whether sample 1.0.0's row and folder are both there (describing the same
    archive) or both gone, and nothing else is left in the connectors root."""
    from connectors.models import CommittedFolderChange

    there = Connector.objects.filter(name="sample", version="1.0.0").exists()
    assert os.path.isdir(os.path.join(root, "sample_1.0.0")) is there
    if there:
        row, folder, marks = installed(root, "1.0.0")
        assert row == folder and marks == ["mark-{0}.txt".format(row[0].split()[-1])]
    assert sorted(name for name in os.listdir(root) if name != folders.LOCKS) == (["sample_1.0.0"] if there else [])
    assert not CommittedFolderChange.objects.exists()
    return there


ROUNDS = 40


def test_a_deletion_racing_a_reimport_leaves_row_and_folder_together(full_node):
    root = full_node.CONNECTORS_ROOT
    for round_ in range(ROUNDS):
        if not Connector.objects.filter(name="sample").exists():
            assert send(archive(round_, "installed", "1.0.0"))[0] == 200
        body = archive(round_, 0, "1.0.0")
        answers = at_once(lambda work: work(), [delete_sample, lambda: send(body)])
        assert answers == [(204, ""), (200, "Connector sample version 1.0.0 imported")], round_
        together(root)


@pytest.mark.parametrize("first", ["import", "deletion"])
def test_a_deletion_and_an_import_take_turns(full_node, first):
    """The first holds its turn midway, between writing the row and the
    commit; the second waits for it, then finds what the first committed."""
    from connectors.utils import lifecycle

    root = full_node.CONNECTORS_ROOT
    assert send(archive("turns", "installed", "1.0.0"))[0] == 200
    body = archive("turns", 0, "1.0.0")
    works = {"import": lambda: send(body), "deletion": delete_sample}
    midway, go, turns = threading.Event(), threading.Event(), Turns()

    def holding(real):
        def hold(*args, **kwargs):
            result = real(*args, **kwargs)
            if threading.current_thread() is turns.holder:
                midway.set()
                go.wait(timeout=60)
            return result
        return hold

    held = {"import": mock.patch.object(lifecycle, "_insert_connector", holding(lifecycle._insert_connector)),
            "deletion": mock.patch.object(Connector, "delete", holding(Connector.delete))}[first]
    # The unlinking from annotations writes, and on SQLite would wait for the import's transaction.
    with held, mock.patch.object(folders, "fcntl", turns), \
            mock.patch("connectors.helper.remove_connector_from_annotation"):
        waited, first_answer, second_answer = held_then_waited_for(
            works[first], works["deletion" if first == "import" else "import"], turns, midway, go)
    assert waited
    assert sorted(first_answer + second_answer) == [(200, "Connector sample version 1.0.0 imported"), (204, "")]
    assert together(root) is (first == "deletion")


# --- the connector's code loaded while it is imported again ---------------------------------

def load_sample():
    """What a request that runs the connector loads: its own class, from its folder."""
    from connectors.utils import get_connector_instance

    loaded = get_connector_instance("sample", "1.0.0", None)
    # The connector's own object, behind the wrapper that runs its code.
    return type(getattr(loaded, "_LoadedConnector__instance", loaded)).__name__


def test_the_connector_loads_after_every_move_of_a_reimport(full_node):
    """The place of the folder always holds the old folder or the new one."""
    from connectors.utils import folders

    assert send(archive("moves", "installed", "1.0.0"))[0] == 200
    loaded, real_replace, real_exchange = [], os.replace, folders._exchange

    def replace(*args, **kwargs):
        real_replace(*args, **kwargs)
        loaded.append(("rename", load_sample()))

    def exchange(*args):
        done = real_exchange(*args)
        loaded.append(("exchange", load_sample()))
        return done

    with mock.patch.object(folders.os, "replace", replace), mock.patch.object(folders, "_exchange", exchange):
        assert send(archive("moves", 0, "1.0.0")) == (200, "Connector sample version 1.0.0 imported")
    assert ("exchange", "SampleConnector") in loaded
    assert {name for _, name in loaded} == {"SampleConnector"}
    assert installed(full_node.CONNECTORS_ROOT, "1.0.0")[0][0] == "Sample moves.0"


LOADERS = 4
REIMPORTS = 30


def test_loaders_racing_reimports_always_find_the_connector(full_node):
    assert send(archive("race", "installed", "1.0.0"))[0] == 200
    done, loads = threading.Event(), []

    def importing():
        try:
            return [send(archive("race", index, "1.0.0"))[0] for index in range(REIMPORTS)]
        finally:
            done.set()

    def loading():
        found = []
        while not done.is_set():
            found.append(load_sample())
        loads.extend(found)
        return set(found)

    answers = at_once(lambda work: work(), [importing] + [loading] * LOADERS)
    assert answers[0] == [200] * REIMPORTS
    assert answers[1:] == [{"SampleConnector"}] * LOADERS
    assert loads
    together(full_node.CONNECTORS_ROOT)
