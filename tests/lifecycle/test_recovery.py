"""A service started again after it stopped during package work: this node's
rows left in progress fail with a reason, leftovers of unfinished unpacks go."""
import contextlib
import os
import pathlib
import threading
from unittest import mock

import pytest
from django.core.management import CommandError, call_command
from intents import let_go_of_intents

import connectors.helper as helper
from connectors.models import Connector
from connectors.utils import folders

pytestmark = pytest.mark.django_db

INSTALL_STOPPED = "Connector package install failed: the service stopped during the install"
REMOVE_STOPPED = "Connector package remove failed: the service stopped during the uninstall"


@pytest.fixture
def left(make_connector, remote_agent, settings):
    """Rows as a service stopped during its work leaves them: the intents their
    saves recorded let go, and one row without any (as a service that recorded
    none left it)."""
    rows = {
        "installing": make_connector(name="a", status="In-Progress"),
        "uninstalling": make_connector(name="b", status="deletion-in-progress"),
        "installing-without-agent": make_connector(name="f", status="In-Progress", agent=None),
        "installed": make_connector(name="c", status="Completed"),
        "remote-installing": make_connector(name="d", status="In-Progress", agent=remote_agent,
                                            remote_status={"status": "in-progress"}),
        "remote-uninstalling": make_connector(name="e", status="deletion-in-progress", agent=remote_agent),
    }
    for intent in let_go_of_intents():
        if intent.row == rows["installing-without-agent"].id:
            intent.remove()
    return rows


def state(row):
    row.refresh_from_db()
    return row.status, row.install_result


def test_rows_of_this_node_left_in_progress_fail_with_a_reason(left, outbox, logs, root, settings):
    call_command("recover")
    assert {key: state(row) for key, row in left.items()} == {
        "installing": ("failed", {"status": "failed", "message": INSTALL_STOPPED}),
        "uninstalling": ("failed", {"status": "failed", "message": REMOVE_STOPPED}),
        "installing-without-agent": ("failed", {"status": "failed", "message": INSTALL_STOPPED}),
        "installed": ("Completed", {}),
        "remote-installing": ("In-Progress", {}),
        "remote-uninstalling": ("deletion-in-progress", {}),
    }
    assert logs("ERROR") == [
        ("ERROR", "Connector a v1.0.0 was left 'In-Progress': " + INSTALL_STOPPED),
        ("ERROR", "Connector b v1.0.0 was left 'deletion-in-progress': " + REMOVE_STOPPED),
        ("ERROR", "Connector f v1.0.0 was left 'In-Progress': " + INSTALL_STOPPED)]
    assert not list((settings.VAR_DIR / "package-work").glob("*.intent"))
    # The master hears of the stopped work as it would have from the worker; the
    # row without an agent has no one to tell.
    assert [(m.action, m.target_agent, m.payload["name"], m.payload["status"]) for m in outbox.messages()] == [
        ("install_connector_ack", settings.SELF_ID, "a", {"status": "failed", "message": INSTALL_STOPPED}),
        ("uninstall_connector_ack", settings.SELF_ID, "b", {"status": "failed", "message": REMOVE_STOPPED})]


def test_a_later_install_proceeds(left, worker, threads, root):
    call_command("recover")
    answer = helper.SelfOperations().connector_install({"rpm_name": "ordax-connector-a", "name": "a",
                                                        "version": "1.0.0"})
    assert answer.data == {"message": "Installing connector a version 1.0.0"}
    assert state(left["installing"])[0] == "In-Progress"
    assert worker.call_args.args[:3] == ("ordax-connector-a", left["installing"].id, "install")


def test_a_failing_acknowledgement_does_not_stop_the_recovery(left, logs, root):
    with mock.patch("connectors.helper.brodacast_connector_operation_message", side_effect=RuntimeError("bus")):
        call_command("recover")
    assert state(left["installing"])[0] == state(left["uninstalling"])[0] == "failed"
    assert [r.getMessage() for r in logs.records() if r.levelname == "ERROR" and r.exc_info] == [
        "Failed reporting the stopped package install of connector a v1.0.0: bus",
        "Failed reporting the stopped package remove of connector b v1.0.0: bus"]


def left_change(root, name, folder="sample_1.0.0", change="change", **entries):
    """The staging folder .unpack-`name` of a change of `folder` as a stopped
    process leaves it: its note of the folder's name under `change` (None: not
    written yet), and each of `entries` ("previous", "incoming", "unpacked"...)
    a folder holding an info.json of that text, or for "moving" a file."""
    staging = root / (".unpack-" + name)
    staging.mkdir()
    if change is not None:
        (staging / change).write_text(folder)
    for entry, text in entries.items():
        if entry == "moving":
            (staging / entry).write_text("")
            continue
        (staging / entry).mkdir(parents=True)
        (staging / entry / "info.json").write_text(text)
    return staging


def test_unfinished_changes_are_settled_and_their_staging_folders_removed(root, logs):
    (root / "kept_1.0.0").mkdir()
    left_change(root, "abc", **{"unpacked/sample": "{}"})  # an import stopped while it unpacked
    left_change(root, "def", previous="installed")  # a deletion stopped before its commit
    left_change(root, "ghi", change=None)  # stopped as its staging folder was made
    (root / ".unpack-jkl").write_text("a file, not a staging folder")
    # Of the layout before: the folder's name under "target", the unpacked folder at the top.
    left_change(root, "mno", folder="older_1.0.0", change="target", previous="older", sample="{}")

    call_command("recover")
    assert sorted(p.name for p in root.iterdir()) == [".locks", ".unpack-jkl", "kept_1.0.0", "older_1.0.0",
                                                      "sample_1.0.0"]
    assert (root / "sample_1.0.0" / "info.json").read_text() == "installed"
    assert (root / "older_1.0.0" / "info.json").read_text() == "older"
    assert len([line for line in logs("WARNING") if "did not finish" in line[1] or "not begun" in line[1]]) == 4


def test_an_undone_change_whose_removal_stopped_midway_leaves_the_installed_folder(root, monkeypatch):
    """A change that did not commit was undone, and the removal of its staging
    folder stopped after "incoming" had gone: "moving" alone must not make the
    installed folder pass for the change's own."""
    (root / "sample_1.0.0").mkdir()
    (root / "sample_1.0.0" / "info.json").write_text("installed")
    staging = left_change(root, "abc", moving="", incoming="undone import")
    removed = []
    real = folders.remove_tree

    def stopping_after_incoming(path):
        if removed and os.path.basename(removed[-1]) == "incoming":
            raise KeyboardInterrupt("stopped")  # the process dies here
        real(path)
        removed.append(path)

    monkeypatch.setattr(folders, "remove_tree", stopping_after_incoming)
    with contextlib.suppress(KeyboardInterrupt):
        folders._remove_staging(str(staging))
    monkeypatch.setattr(folders, "remove_tree", real)

    folders.settle_unfinished_changes(str(root))
    assert sorted(p.name for p in root.iterdir()) == [".locks", "sample_1.0.0"]
    assert (root / "sample_1.0.0" / "info.json").read_text() == "installed"


def test_a_folder_set_aside_by_the_layout_before_is_kept_while_another_stands_in_its_place(root, logs):
    (root / "sample_1.0.0").mkdir()
    left_change(root, "def", change="target", previous="installed")
    assert folders.settle_unfinished_changes(str(root)) == []
    assert sorted(p.name for p in root.iterdir()) == [".locks", ".unpack-def", "sample_1.0.0"]
    assert [r.getMessage().split(":")[0] for r in logs.records() if r.exc_info] == [
        "Failed settling the staging folder {0}".format(root / ".unpack-def")]


def test_a_change_noted_before_notes_named_their_root_keeps_what_stands(root):
    from connectors.models import CommittedFolderChange

    (root / "sample_1.0.0").mkdir()
    (root / "sample_1.0.0" / "info.json").write_text("imported")
    left_change(root, "def", change="target", previous="installed")
    CommittedFolderChange.objects.create(staging=".unpack-def")  # node and root empty, as migrated
    assert folders.settle_unfinished_changes(str(root)) == [str(root / ".unpack-def")]
    assert sorted(p.name for p in root.iterdir()) == [".locks", "sample_1.0.0"]
    assert (root / "sample_1.0.0" / "info.json").read_text() == "imported"
    assert not CommittedFolderChange.objects.exists()


def test_the_staging_folder_of_a_running_change_stays(root):
    staging = folders._Staging(str(root / "sample_1.0.0"))
    (pathlib.Path(staging.path) / "previous").mkdir()  # set aside, not committed
    staging.moved = True
    assert folders.settle_unfinished_changes(str(root)) == []
    assert sorted(p.name for p in root.iterdir()) == [".locks", pathlib.Path(staging.path).name]
    # Its end never throws away a folder it set aside without committing: the recovery puts it back.
    staging.drop()
    assert sorted(p.name for p in root.iterdir()) == [".locks", pathlib.Path(staging.path).name]
    assert folders.settle_unfinished_changes(str(root)) == [staging.path]
    assert sorted(p.name for p in root.iterdir()) == [".locks", "sample_1.0.0"]


def test_the_recovery_waits_for_a_change_of_the_folder(root):
    left_change(root, "def", previous="installed")
    cleared = []
    with folders.folder_lock(str(root / "sample_1.0.0")):
        recovery = threading.Thread(target=lambda: cleared.append(folders.settle_unfinished_changes(str(root))))
        recovery.start()
        recovery.join(timeout=1)
        assert recovery.is_alive() and cleared == []
    recovery.join(timeout=60)
    assert cleared == [[str(root / ".unpack-def")]]
    assert sorted(p.name for p in root.iterdir()) == [".locks", "sample_1.0.0"]
    assert (root / "sample_1.0.0" / "info.json").read_text() == "installed"


@pytest.fixture
def served(root):
    """ServingServer(address) as runserver makes it; every one made is closed
    and the service lock it took left at the end."""
    from django.core.servers.basehttp import WSGIRequestHandler

    from connectors.management.commands.runserver import ServingServer
    from connectors.utils import service

    made = []

    def make(address):
        made.append(ServingServer(address, WSGIRequestHandler))
        return made[-1]

    # The serving threads open connections of their own; the test's stays.
    with mock.patch("connectors.utils.service.connections") as connections:
        make.connections = connections
        yield make
    for server in made:
        server.server_close()
    while service._held:
        service._held.pop().release()


def test_runserver_recovers_once_its_port_is_bound_and_before_it_serves(left, served):
    from connectors.utils.service import ServiceLock

    server = served(("127.0.0.1", 0))
    assert state(left["installing"]) == ("failed", {"status": "failed", "message": INSTALL_STOPPED})
    served.connections.close_all.assert_called_once_with()
    # It holds the node's service lock for as long as it runs.
    assert not ServiceLock().take_alone()
    with pytest.raises(CommandError, match="A service of this node is running"):
        call_command("recover")
    assert server.socket.getsockname()[1] != 0


def test_a_runserver_whose_port_is_taken_changes_nothing(left, served):
    import socket

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with pytest.raises(OSError):
            served(taken.getsockname())
    assert state(left["installing"]) == ("In-Progress", {})


# --- an import stopped at any moment, then the next start ----------------------------------

def archive_file(path, **changes):
    """A connector archive of the example connector with `changes` to its
    info.json and a file new.txt, written to `path`."""
    import io
    import json
    import tarfile

    from stopping import EXAMPLE, sample_info

    with tarfile.open(path, "w:gz") as tar:
        tar.add(EXAMPLE, arcname="sample", filter=lambda member: None if member.name.endswith("info.json")
                else member)
        for name, content in (("info.json", json.dumps(sample_info(**changes)).encode()), ("new.txt", b"new")):
            member = tarfile.TarInfo("sample/" + name)
            member.size = len(content)
            tar.addfile(member, io.BytesIO(content))
    return str(path)


IMPORT_STOPS = {
    # moment, whether an earlier import is installed, whether the folders move by renames, the label of
    # what stands after the start
    "new-folder-marked": ("marked", True, False, "Old"),
    "new-folder-exchanged-not-committed": ("exchanged", True, False, "Old"),
    "first-folder-in-place-not-committed": ("swapped", False, False, None),
    "committed-before-the-clean-up": ("committed", True, False, "New"),
    "cleaned-up": ("cleaned-up", True, False, "New"),
    "by-renames-old-folder-set-aside": ("set-aside", True, True, "Old"),
    "by-renames-new-folder-in-place-not-committed": ("swapped", True, True, "Old"),
    "by-renames-committed-before-the-clean-up": ("committed", True, True, "New"),
}


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("moment,installed,renames,label", IMPORT_STOPS.values(), ids=IMPORT_STOPS.keys())
def test_an_import_stopped_at_any_moment_leaves_the_folder_of_the_committed_row(root, tmp_path, logs, moment,
                                                                                installed, renames, label):
    import json

    from stopping import FOLDER, install_sample, stop_at

    from connectors.models import CommittedFolderChange

    if installed:
        install_sample(root, label="Old")
    stop_at("import", moment, archive_file(tmp_path / "new.tgz", label="New"), renames=renames)
    call_command("recover")
    rows = list(Connector.objects.filter(name="sample", version="1.0.0"))
    if label is None:
        assert rows == [] and sorted(p.name for p in root.iterdir()) == [".locks"]
    else:
        info = json.loads((root / FOLDER / "info.json").read_text())
        assert ([row.label for row in rows], info["label"]) == ([label], label)
        assert (root / FOLDER / "new.txt").exists() is (label == "New")
        assert sorted(p.name for p in root.iterdir()) == [".locks", FOLDER]
    assert not CommittedFolderChange.objects.exists()
    assert [line for line in logs() if line[0] == "ERROR"] == []


def stopped_state(root):
    """The labels of sample 1.0.0's rows and of its folder's info.json (None: no folder), and
    what the connectors root holds besides."""
    import json

    from stopping import FOLDER

    from connectors.models import CommittedFolderChange

    rows = [row.label for row in Connector.objects.filter(name="sample", version="1.0.0")]
    info = root / FOLDER / "info.json"
    label = json.loads(info.read_text())["label"] if info.exists() else None
    others = sorted(p.name for p in root.iterdir() if p.name not in (".locks", FOLDER))
    return rows, label, others, CommittedFolderChange.objects.count()


def work_args(work, tmp_path, label):
    return [archive_file(tmp_path / (label + ".tgz"), label=label)] if work == "import" else []


NEXT_CHANGES = {
    # the change stopped (work, moment, moves by renames), the next change of the same folder in
    # another process (work, moment it is stopped at or None), the label that stands in the end (None:
    # neither row nor folder)
    "import-not-committed-then-deletion": (("import", "exchanged", False), ("delete", None), None),
    "import-not-committed-then-import": (("import", "exchanged", False), ("import", None), "Next"),
    "import-marked-then-deletion": (("import", "marked", False), ("delete", None), None),
    "import-committed-then-deletion": (("import", "committed", False), ("delete", None), None),
    "import-committed-then-import": (("import", "committed", False), ("import", None), "Next"),
    "deletion-not-committed-then-import": (("delete", "set-aside", False), ("import", None), "Next"),
    "deletion-not-committed-then-deletion": (("delete", "row-deleted", False), ("delete", None), None),
    "deletion-committed-then-import": (("delete", "removing", False), ("import", None), "Next"),
    "by-renames-import-not-committed-then-deletion": (("import", "swapped", True), ("delete", None), None),
    "by-renames-import-set-aside-then-import": (("import", "set-aside", True), ("import", None), "Next"),
    "two-imports-not-committed": (("import", "exchanged", False), ("import", "exchanged"), "Old"),
    "import-not-committed-then-deletion-not-committed": (("import", "exchanged", False), ("delete", "row-deleted"),
                                                         "Old"),
    "import-not-committed-then-import-committed": (("import", "exchanged", False), ("import", "committed"),
                                                   "Next"),
    "deletion-not-committed-then-import-not-committed": (("delete", "set-aside", False), ("import", "exchanged"),
                                                         "Old"),
    # The next change is stopped while it settles the first.
    "import-not-committed-then-import-stopped-settling": (("import", "exchanged", False), ("import", "settled"),
                                                          "Old"),
    "by-renames-import-not-committed-then-deletion-stopped-undoing": (("import", "swapped", True),
                                                                      ("delete", "undoing"), "Old"),
}


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("stopped,next_change,label", NEXT_CHANGES.values(), ids=NEXT_CHANGES.keys())
def test_the_next_change_of_a_folder_settles_what_a_stopped_one_left(root, tmp_path, logs, stopped, next_change,
                                                                     label):
    """No start in between: the next change of the folder settles the stopped one by its own note
    before it makes its own, so that a start after it has nothing of the first to undo."""
    from stopping import finish, install_sample, stop_at

    install_sample(root, files=40, label="Old")
    (work, moment, renames), (next_work, next_moment) = stopped, next_change
    stop_at(work, moment, *work_args(work, tmp_path, "New"), renames=renames)
    if next_moment is None:
        finish(next_work, *work_args(next_work, tmp_path, "Next"))
        # Settled and done before any start.
        assert stopped_state(root) == ([label] if label else [], label, [], 0)
    else:
        stop_at(next_work, next_moment, *work_args(next_work, tmp_path, "Next"))
        if next_moment not in ("settled", "undoing"):
            # The first is settled: only the staging folder of the one stopped last is left.
            assert len(stopped_state(root)[2]) == 1
    call_command("recover")
    assert stopped_state(root) == ([label] if label else [], label, [], 0)
    assert [line for line in logs() if line[0] == "ERROR"] == []


WHILE_STOPPED = {
    # the change stopped (work, moment), whether the import of "Next" started meanwhile waits for it
    # (it holds the folder's lock) or goes by (it has committed and lets go of the lock)
    "import-marked": ("import", "marked", True),
    "import-exchanged-not-committed": ("import", "exchanged", True),
    "deletion-set-aside": ("delete", "set-aside", True),
    "deletion-row-deleted-not-committed": ("delete", "row-deleted", True),
    "import-committed-clean-up-stopped": ("import", "committed", False),
    "deletion-committed-removal-stopped": ("delete", "removing", False),
}


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("work,moment,waits", WHILE_STOPPED.values(), ids=WHILE_STOPPED.keys())
def test_an_import_started_while_another_change_of_its_folder_is_killed_stands(root, tmp_path, logs, work, moment,
                                                                              waits):
    """The import runs in another process from the moment the change is held; the change is
    killed once the import waits for it, or once the import is done: the import's connector stands,
    then and after the next start."""
    from stopping import install_sample, start, stop_at

    install_sample(root, files=40, label="Old")
    started = []

    def meanwhile():
        started.append(start("import", *work_args("import", tmp_path, "Next")))
        if waits:
            started[0].waits_for_a_lock()
        else:
            started[0].end()

    stop_at(work, moment, *work_args(work, tmp_path, "New"), meanwhile=meanwhile)
    if waits:
        started[0].end()
        assert stopped_state(root) == (["Next"], "Next", [], 0)
    else:  # the staging folder of the killed change is left for the next change or start
        assert stopped_state(root)[:2] == (["Next"], "Next") and len(stopped_state(root)[2]) == 1
    call_command("recover")
    assert stopped_state(root) == (["Next"], "Next", [], 0)
    assert [line for line in logs() if line[0] == "ERROR"] == []


ELSEWHERE = {
    "another-connectors-root": "root",
    # The other node's folder has the same path on its own disk.
    "another-node": "node",
}


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("elsewhere", ELSEWHERE.values(), ids=ELSEWHERE.keys())
def test_a_recovery_elsewhere_on_the_same_database_keeps_this_roots_notes(root, tmp_path, settings, elsewhere):
    from stopping import install_sample, stop_at

    from connectors.utils import folders

    install_sample(root, label="Old")
    stop_at("import", "committed", archive_file(tmp_path / "new.tgz", label="New"))
    other = tmp_path / "elsewhere"
    other.mkdir()
    real_place = folders._place
    with mock.patch.object(settings, "CONNECTORS_ROOT", str(other)), \
            mock.patch.object(folders, "_place", (lambda where: {"node": "another-node", "root": str(root)})
                              if elsewhere == "node" else real_place):
        call_command("recover")
    assert stopped_state(root)[3] == 1
    call_command("recover")
    assert stopped_state(root) == (["New"], "New", [], 0)


# --- every step of the recovery on its own -------------------------------------------------

def test_a_leftover_of_any_depth_is_removed_and_the_rest_still_recovers(left, root, logs):
    from stopping import nest

    (root / ".unpack-deep" / "sample").mkdir(parents=True)
    nest(root / ".unpack-deep" / "sample", 1500)
    call_command("recover")
    assert list(root.iterdir()) == []
    assert state(left["installing"]) == ("failed", {"status": "failed", "message": INSTALL_STOPPED})
    assert [r for r in logs.records() if r.exc_info] == []


FAILING_STEPS = {
    "connector-folders": ("connectors.utils.recovery.settle_unfinished_changes", "the connector folders"),
    "package-work": ("connectors.utils.recovery.fail_unfinished_package_work", "the package work left in progress"),
}


@pytest.mark.parametrize("failing,what", FAILING_STEPS.values(), ids=FAILING_STEPS.keys())
def test_a_failing_step_is_logged_and_the_others_still_run(left, root, logs, failing, what):
    (root / ".unpack-abc").mkdir()
    with mock.patch(failing, side_effect=RuntimeError("broken")):
        call_command("recover")
    assert (root / ".unpack-abc").exists() is (what == "the connector folders")
    assert state(left["installing"])[0] == ("In-Progress" if what.startswith("the package") else "failed")
    assert [(r.getMessage(), bool(r.exc_info)) for r in logs.records() if r.levelname == "ERROR"
            and "Recovery" in r.getMessage()] == [("Recovery of {0} failed: broken".format(what), True)]


def test_a_staging_folder_that_cannot_be_settled_leaves_the_others_cleared(root, logs):
    (root / ".locks").write_text("a file where the locks' folder belongs")
    left_change(root, "abc", previous="installed")  # to be put back: needs the folder's lock
    left_change(root, "def", change=None, sample="{}")
    assert folders.settle_unfinished_changes(str(root)) == [str(root / ".unpack-def")]
    assert sorted(p.name for p in root.iterdir()) == [".locks", ".unpack-abc"]
    assert [r.getMessage().split(":")[0] for r in logs.records() if r.exc_info] == [
        "Failed settling the staging folder {0}".format(root / ".unpack-abc")]
