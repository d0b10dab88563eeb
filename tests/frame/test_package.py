"""The connector's operating-system package: the installed-package query and the removal."""
import json
import logging
import os
import stat
import sys
from unittest import mock

import pytest

import connectors.helper as helper

TOOL = """#!{python}
import json, os, sys
name = os.path.basename(sys.argv[0])
with open(os.environ["TOOL_LOG"], "a") as log:
    log.write(json.dumps({{"argv": [name] + sys.argv[1:], "stdin": sys.stdin.read()}}) + "\\n")
if name == "sudo":
    os.execvp(sys.argv[1], sys.argv[1:])
sys.stdout.write(os.environ.get(name.upper() + "_STDOUT", ""))
sys.stderr.write(os.environ.get(name.upper() + "_STDERR", ""))
sys.exit(int(os.environ.get(name.upper() + "_EXIT", "0")))
"""


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """sudo, rpm and ztadm on PATH, each recording its argument vector; `tools.calls()` reads them."""
    folder = tmp_path / "bin"
    folder.mkdir()
    for name in ("sudo", "rpm", "ztadm"):
        path = folder / name
        path.write_text(TOOL.format(python=sys.executable))
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    log = tmp_path / "calls.jsonl"
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("TOOL_LOG", str(log))

    class Tools:
        folder_ = folder

        @staticmethod
        def calls():
            return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

        @staticmethod
        def answer(name, stdout="", stderr="", exit=0):
            monkeypatch.setenv(name.upper() + "_STDOUT", stdout)
            monkeypatch.setenv(name.upper() + "_STDERR", stderr)
            monkeypatch.setenv(name.upper() + "_EXIT", str(exit))

    return Tools


LISTING = "Name        : ordax-connector-abc-1.0.0\nName        : ordax-connector-abcdef-2.0.0\n"


class TestInstalledQuery:
    @pytest.mark.parametrize("remove_rpm", [False, None, 0, ""], ids=["false", "none", "zero", "empty"])
    def test_a_false_request_is_handed_back_without_a_query(self, tools, remove_rpm):
        assert helper.get_remove_rpm(remove_rpm, "ordax-connector-abc-1.0.0") is remove_rpm
        assert tools.calls() == []

    @pytest.mark.parametrize("rpm_name,expected", [
        ("ordax-connector-abc-1.0.0", "yes"),
        ("ordax-connector-abcdef", "yes"),        # a leading part of a longer name counts
        ("ordax-connector-ABC-1.0.0", False),     # case matters
        ("ordax-connector-xyz-1.0.0", False),
    ])
    def test_the_name_is_searched_in_the_listing(self, tools, rpm_name, expected):
        tools.answer("rpm", stdout=LISTING)
        assert helper.get_remove_rpm("yes", rpm_name) == expected
        assert tools.calls() == [{"argv": ["rpm", "-qia"], "stdin": ""}]

    def test_a_failed_query_answers_false(self, tools):
        tools.answer("rpm", stdout=LISTING, exit=1)
        assert helper.get_remove_rpm(True, "ordax-connector-abc-1.0.0") is False

    def test_a_name_that_is_not_text_reaches_the_caller(self, tools):
        tools.answer("rpm", stdout=LISTING)
        with pytest.raises(TypeError):
            helper.get_remove_rpm(True, 42)


REMOVAL = ["sudo", "ztadm", "package", "remove", "--type", "connector", "--name"]


class TestRemoval:
    def removal_calls(self, tools):
        return [c["argv"] for c in tools.calls() if c["argv"][0] == "sudo"]

    def test_the_argument_vector(self, tools, caplog):
        tools.answer("ztadm", stdout="removed\n")
        with caplog.at_level(logging.INFO, logger="connectors"):
            assert helper.remove_connector_rpm("abc", "1.0.0") is None
        assert self.removal_calls(tools) == [REMOVAL + ["ordax-connector-abc-1.0.0", "--no-interaction"]]
        assert [c["stdin"] for c in tools.calls()] == ["", ""]
        assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
            ("INFO", "Connector abc v1.0.0 rpm removed successfully OUTPUT :: b'removed\\n'")]

    def test_shell_characters_stay_inside_one_argument(self, tools):
        helper.remove_connector_rpm("a b;$(touch x)", "1 && rm -rf /")
        assert self.removal_calls(tools)[0][7] == "ordax-connector-a b;$(touch x)-1 && rm -rf /"

    @pytest.mark.parametrize("answer,expected", [
        ({}, []),
        ({"stderr": "locked\n", "stdout": "partial\n"},
         [("ERROR", "Error while removing the connector rpm Error :: b'locked\\n'")]),
        ({"stdout": "not installed\n", "exit": 3},
         [("ERROR", "Error while removing the connector rpm Error :: exit status 3 OUTPUT :: "
                    "b'not installed\\n'")]),
    ], ids=["silent-success", "error-output", "exit-status"])
    def test_outcomes_in_the_log(self, tools, caplog, answer, expected):
        tools.answer("ztadm", **answer)
        with caplog.at_level(logging.INFO, logger="connectors"):
            assert helper.remove_connector_rpm("abc", "1.0.0") is None
        assert [(r.levelname, r.getMessage()) for r in caplog.records] == expected

    def test_a_missing_sudo_is_one_error_line(self, tools, caplog, monkeypatch):
        monkeypatch.setenv("PATH", str(tools.folder_ / "nowhere"))
        with caplog.at_level(logging.INFO, logger="connectors"):
            assert helper.remove_connector_rpm("abc", "1.0.0") is None
        assert len(caplog.records) == 1
        assert caplog.records[0].getMessage().startswith(
            "Error while removing the connector rpm Error :: [Errno 2] No such file or directory")

    def test_a_name_that_is_not_text_fails_before_anything_runs(self, tools):
        with mock.patch("connectors.helper.logger") as logger:
            with pytest.raises(TypeError):
                helper.remove_connector_rpm(None, "1.0.0")
        assert tools.calls() == []
        assert logger.mock_calls == []
