"""The host's package worker, run for real against the stand-in package tools."""
import json
import os
import threading
import time

import pytest

import connectors.helper as helper
from connectors.core.connector import ConnectorError
from connectors.models import Connector
from connectors.utils import packagework
from connectors.views import install_or_remove_connector

pytestmark = pytest.mark.django_db(transaction=True)

INFO = {"name": "abc", "version": "1.0.0", "label": "ABC"}


def eventually(look, what):
    end = time.monotonic() + 60  # only a bound on a hang, never a measure
    while not look():
        assert time.monotonic() < end, "never happened: " + what
        time.sleep(0.02)


def tool_run(verb, package):
    return ["package", verb, "--type", "connector", "--name", package, "--no-interaction"]


@pytest.fixture
def installed_files(root):
    """What the package puts in place: the connector folder with its info record."""
    folder = root / "abc_1.0.0"
    folder.mkdir()
    (folder / "info.json").write_text(json.dumps(INFO))
    return folder


class TestInstall:
    def test_through_the_operation(self, local_agent, fakebin, installed_files, threads, outbox, settings):
        answer = helper.SelfOperations().connector_install(
            {"rpm_name": "ordax-connector-abc-1.0.0", "rpm_full_name": "ordax-connector-abc-1.0.0-1.el9",
             "name": "abc", "version": "1.0.0"})
        threads.join()
        assert answer.data == {"message": "Installing connector abc version 1.0.0"}
        assert fakebin.calls("sudo") == [["ztadm"] + tool_run("install", "ordax-connector-abc-1.0.0-1.el9")]
        assert fakebin.calls("ztadm") == [tool_run("install", "ordax-connector-abc-1.0.0-1.el9")]
        row = Connector.objects.get()
        assert row.status == "Completed"
        assert row.install_result == {"status": "finished",
                                      "message": "Connector package ordax-connector-abc-1.0.0-1.el9 installed"}
        (message,) = outbox.messages("install_connector_ack")
        assert (message.payload["status"], message.payload["info"], message.target_agent) == (
            row.install_result, INFO, settings.SELF_ID)
        # Installed now: the next request is refused as a duplicate.
        again = helper.SelfOperations().connector_install(
            {"rpm_name": "ordax-connector-abc-1.0.0", "name": "abc", "version": "1.0.0"})
        assert again.data == {"message": "Connector you are trying to install is already installed "
                                         "Connector :: abc v1.0.0"}

    def test_failed_install(self, make_connector, fakebin, outbox):
        row = make_connector(status="In-Progress")
        fakebin.answer("ztadm", stderr="package not found\n", exit=3)
        install_or_remove_connector("ordax-connector-abc-1.0.0", row.id, "install")
        row.refresh_from_db()
        failed = helper.REMOTE_STATUS["installation_failed"]
        text = "Connector package install failed: package not found"
        assert (row.status, row.install_result) == (failed, {"status": failed, "message": text})
        (message,) = outbox.messages("install_connector_ack")
        assert message.payload["status"] == {"status": "failed", "message": text}
        assert "info" not in message.payload

    def test_package_name_never_reaches_the_tool_as_an_option(self, make_connector, fakebin, outbox):
        row = make_connector(status="In-Progress")
        install_or_remove_connector("--help", row.id, "install")
        assert fakebin.calls() == []
        row.refresh_from_db()
        assert row.status == helper.REMOTE_STATUS["installation_failed"]


def test_the_status_the_worker_writes_is_recorded_before_it_commits(make_connector, fakebin, outbox, monkeypatch):
    """A row that already showed the work in progress when it was asked for: its
    save recorded no intent, so the worker records its own before it writes the
    status again, and a stop before its run is recorded leaves that intent."""
    from intents import let_go_of_intents

    row = make_connector(status=helper.REMOTE_STATUS["uninstall_in_progress"])
    for intent in let_go_of_intents():
        intent.remove()
    seen = []
    real = packagework.Run.create

    def create(*args, **kwargs):
        seen.append([intent.command for intent in packagework.recorded_intents(row.id)])
        return real(*args, **kwargs)

    monkeypatch.setattr(packagework.Run, "create", create)
    install_or_remove_connector("ordax-connector-abc-1.0.0", row.id, "remove")
    assert seen == [["remove"]]
    assert packagework.recorded_intents(row.id) == [] and not Connector.objects.exists()


class TestRemove:
    def test_removed_row_goes_after_the_acknowledgement(self, make_connector, fakebin, outbox):
        row = make_connector(status=helper.REMOTE_STATUS["uninstall_in_progress"])
        install_or_remove_connector("ordax-connector-abc-1.0.0", row.id, "remove")
        assert fakebin.calls("ztadm") == [tool_run("remove", "ordax-connector-abc-1.0.0")]
        (message,) = outbox.messages("uninstall_connector_ack")
        assert message.payload["status"]["status"] == "finished"
        assert not Connector.objects.exists()

    def test_failed_removal_keeps_the_row(self, make_connector, fakebin, outbox):
        row = make_connector(status=helper.REMOTE_STATUS["uninstall_in_progress"])
        fakebin.answer("sudo", stderr="sudo: a password is required\n", exit=1)
        install_or_remove_connector("ordax-connector-abc-1.0.0", row.id, "remove")
        assert fakebin.calls("ztadm") == []
        row.refresh_from_db()
        assert row.status == helper.REMOTE_STATUS["uninstall_failed"]
        (message,) = outbox.messages("uninstall_connector_ack")
        assert message.payload["status"] == {
            "status": "failed", "message": "Connector package remove failed: sudo: a password is required"}


class TestFakebin:
    def test_records_and_answers(self, fakebin, tmp_path):
        import subprocess

        fakebin.answer("rpm", stdout="listing", stderr="warning", exit=4)
        done = subprocess.run(["rpm", "-qia", "a b"], capture_output=True, text=True)
        assert (done.stdout, done.stderr, done.returncode) == ("listing", "warning", 4)
        done = subprocess.run(["sudo", "-n", "-u", "nginx", "--", "rpm", "-q"], capture_output=True, text=True)
        assert done.returncode == 4
        assert fakebin.calls() == [["-qia", "a b"], ["-n", "-u", "nginx", "--", "rpm", "-q"], ["-q"]]


class TestTurns:
    def test_a_worker_whose_row_is_deleted_while_it_waits_for_its_turn_runs_no_tool(
            self, make_connector, fakebin, outbox, logs, settings, tmp_path):
        settings.VAR_DIR = tmp_path / "var"
        row = make_connector(status="In-Progress")
        row_id = row.id
        deleting = packagework.PackageTurn(row_id)  # as a deletion holds it while it decides
        deleting.take()
        worker = threading.Thread(target=install_or_remove_connector, args=("ordax-connector-abc-1.0.0", row_id,
                                                                            "install"))
        worker.start()
        waits = ("INFO", "Connector row {0} waits for its turn at the package tool".format(row_id))
        eventually(lambda: waits in logs(), "the worker waits for its turn")
        row.delete()
        deleting.leave()
        worker.join(60)
        assert not worker.is_alive()
        assert fakebin.calls() == [] and outbox.messages() == []
        assert ("WARNING", "Connector row {0} is gone: its package install does not run".format(row_id)) in logs()
        assert [p.name for p in (tmp_path / "var" / "package-work").iterdir()] == ["{0}.lock".format(row_id)]

    def test_a_process_forked_while_a_turn_is_held_does_not_keep_it(self, settings, tmp_path):
        """As a server's worker forked after its master's start-up recovery
        began waiting for a tool in a row's turn."""
        settings.VAR_DIR = tmp_path / "var"
        held = packagework.PackageTurn(7)
        held.take()
        (started, tell_started), (ended, tell_ended) = os.pipe(), os.pipe()
        child = os.fork()
        if child == 0:  # says it runs, then holds still until the test ends it
            os.write(tell_started, b"x")
            os.read(ended, 1)
            os._exit(0)
        try:
            os.read(started, 1)
            held.leave()
            other = packagework.PackageTurn(7)
            assert other.take(wait=False), "the forked process still holds the turn"
            other.leave()
        finally:
            os.write(tell_ended, b"x")
            os.waitpid(child, 0)
            for fd in (started, tell_started, ended, tell_ended):
                os.close(fd)


ABC = "ordax-connector-abc-1.0.0"


@pytest.mark.parametrize("installed,package,expected", [
    ([ABC + "_dev 1.0.0 1 noarch"], ABC, False),
    ([ABC + " 1.0.0 1 noarch"], ABC, True),
    ([ABC + " 2.0.0 1 x86_64"], ABC + "-2.0.0-1.x86_64.rpm", True),
    ([ABC + " 1.0.0 1 x86_64"], ABC + "-2.0.0-1.x86_64.rpm", False),
    ([ABC + " 2.0.0 1 x86_64"], ABC + "-2.0.0-1", True),
    ([ABC + " 2.0.0 1 x86_64"], ABC + "-2.0.0-1.noarch.rpm", False),
    ([], ABC, False),
], ids=["a-longer-name-is-another-package", "by-name", "by-file-name", "file-name-of-another-version",
        "by-name-version-release", "file-name-of-another-architecture", "none-installed"])
def test_a_run_is_settled_by_the_exact_name_of_its_package(fakebin, monkeypatch, tmp_path, installed, package,
                                                           expected):
    listing = tmp_path / "packages"
    listing.write_text("".join(line + "\n" for line in installed))
    monkeypatch.setenv("FAKE_PACKAGES", str(listing))
    assert packagework.package_installed(package) is expected


def test_a_package_named_only_in_another_package_s_text_is_not_installed(fakebin):
    fakebin.answer("rpm", stdout="Name        : other\nVersion     : 1\nSummary     : replaces {0}\n"
                                 "Description :\nName        : {0}-notes\n".format(ABC))
    assert packagework.package_installed(ABC) is False


def test_a_failing_package_query_is_an_error(fakebin):
    fakebin.answer("rpm", stderr="error: rpmdb open failed\n", exit=1)
    with pytest.raises(ConnectorError, match="rpmdb open failed"):
        packagework.package_installed(ABC)

