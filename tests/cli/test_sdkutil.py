"""The host's console helpers, messages and local clean-up of the command line."""
import builtins
import os

import pytest

import sdk_utils.messages as messages
import sdk_utils.run as run
from sdk_utils import sdkutil


@pytest.fixture
def typed(monkeypatch, capsys):
    def script(*lines):
        prompts = []
        pending = list(lines)

        def fake_input(prompt=""):
            prompts.append(prompt)
            if not pending:
                raise EOFError
            return pending.pop(0)
        monkeypatch.setattr(builtins, "input", fake_input)
        return prompts
    return script


@pytest.mark.parametrize("val_type,lines,value", [
    (None, ["abc"], "abc"), (None, [""], ""), ("text", [" x "], " x "), ("integer", ["42"], 42),
    ("integer", [""], ""), ("decimal", ["2.5"], 2.5), ("boolean", ["t"], "t"), (5, ["7"], "7"),
], ids=["plain", "enter", "text", "integer", "integer-enter", "decimal", "boolean-stays-text", "odd-type"])
def test_get_input(typed, val_type, lines, value):
    prompts = typed(*lines)
    kwargs = {} if val_type is None else {"val_type": val_type}
    got = sdkutil.get_input("Port: ", **kwargs)
    assert got == value and type(got) is type(value)
    assert prompts == ["Port: "]


def test_get_input_asks_again_for_a_number(typed, capsys):
    prompts = typed("ten", "10")
    assert sdkutil.get_input("Port: ", val_type="integer") == 10
    assert prompts == ["Port: ", "Port: "]
    assert capsys.readouterr().out == "Please enter a valid integer value.\n"


def test_get_input_at_end_of_input(typed):
    typed()
    with pytest.raises(EOFError):
        sdkutil.get_input("x: ")


def test_expand_string(monkeypatch):
    monkeypatch.setenv("SAMPLE_DIR", "/srv/data")
    monkeypatch.setenv("HOME", "/home/dev")
    assert sdkutil.expand_string("$SAMPLE_DIR/a.csv") == "/srv/data/a.csv"
    assert sdkutil.expand_string("${SAMPLE_DIR}") == "/srv/data"
    assert sdkutil.expand_string("~/x") == "/home/dev/x"
    assert sdkutil.expand_string("") == ""
    assert sdkutil.expand_string("plain $UNSET_NAME_XYZ") == "plain $UNSET_NAME_XYZ"


def test_message_templates_are_positional():
    assert messages.CONFIGURE_COMPLETE.format("sample", "1.0.0", "prod") == \
        "Configuration prod of connector sample version 1.0.0 created."
    assert messages.CONFIGURE_FAILED.format("prod") == "Failed to create configuration prod."


def test_clean_up_removes_the_connectors_archive(app):
    folder = app / "sdk_utils" / "temp"
    (folder / "sample.tgz").write_bytes(b"x")
    (folder / "other.tgz").write_bytes(b"y")
    assert sdkutil.archive_folder() == str(folder)
    assert sdkutil.config_util.remove_connector("sample", "1.0.0") == [str(folder / "sample.tgz")]
    assert sorted(os.listdir(folder)) == ["other.tgz"]
    assert sdkutil.config_util.remove_connector("sample", "1.0.0") == []


@pytest.mark.parametrize("name,version", [("../x", "1"), ("x", "a/b"), ("", "1"), (1, "1")])
def test_clean_up_refuses_names_that_are_not_one_component(app, name, version):
    with pytest.raises((ValueError, TypeError)):
        sdkutil.config_util.remove_connector(name, version)


def test_the_archive_folder_is_in_the_repository_and_beside_the_built_module():
    host_temp = os.path.join(os.path.dirname(sdkutil.__file__), "temp")
    assert os.path.isdir(host_temp)
    assert os.path.isdir(os.path.join(os.path.dirname(run.__file__), "temp"))
