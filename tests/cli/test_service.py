"""Starting, stopping and restarting the services through (a stand-in) systemctl."""
import pytest

import sdk_utils.run as run

LINES = {
    "stop": (["stop", "ordax-integrations-agent", "postgresql-14"], "service stopped successfully"),
    "start": (["start", "postgresql-14", "ordax-integrations-agent"], "service started successfully"),
    "restart": (["restart", "postgresql-14", "ordax-integrations-agent"], "service restarted successfully"),
}


@pytest.mark.parametrize("action", LINES)
def test_each_action_runs_its_line(systemctl, action):
    argv, message = LINES[action]
    assert run.service_operation(action) == message
    assert systemctl() == [argv]


def test_extra_arguments_are_ignored(systemctl):
    assert run.service_operation("start", "x", 2, now=True, unit="other") == "service started successfully"
    assert systemctl() == [LINES["start"][0]]


@pytest.mark.parametrize("action", ["Stop", "START", "reload", "", " start", None, 1],
                         ids=["capital", "upper", "other", "empty", "blank", "none", "number"])
def test_anything_else_runs_nothing(systemctl, action):
    assert run.service_operation(action) == "Invalid operation, please check help for usage"
    assert systemctl() == []


@pytest.mark.parametrize("action,status", [("restart", 1), ("stop", 5), ("start", 4)])
def test_a_failing_systemctl_is_reported(systemctl, monkeypatch, capfd, action, status):
    monkeypatch.setenv("FAKE_SYSTEMCTL_EXIT", str(status))
    monkeypatch.setenv("FAKE_SYSTEMCTL_STDERR", "Access denied\n")
    got = run.service_operation(action)
    assert got == "service {0} failed (exit status {1})".format(action, status)
    assert "Access denied" in capfd.readouterr().err
    assert systemctl() == [LINES[action][0]]


def test_systemctl_output_goes_to_the_callers_output(systemctl, monkeypatch, capfd):
    monkeypatch.setenv("FAKE_SYSTEMCTL_STDOUT", "unit started\n")
    assert run.service_operation("start") == "service started successfully"
    assert capfd.readouterr().out == "unit started\n"


def test_no_systemctl_at_all(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert run.service_operation("stop") == "service stop failed (exit status 127)"
