"""The host's package worker, run for real against the stand-in package tools."""
import json

import pytest

import connectors.helper as helper
from connectors.models import Connector
from connectors.views import install_or_remove_connector

pytestmark = pytest.mark.django_db(transaction=True)

INFO = {"name": "abc", "version": "1.0.0", "label": "ABC"}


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
