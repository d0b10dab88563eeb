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


@pytest.mark.parametrize("val_type", ["integer", "decimal"])
@pytest.mark.parametrize("blanks", ["  ", "\t", " \t "], ids=["spaces", "tab", "mixed"])
def test_blanks_at_a_number_prompt_count_as_enter(typed, val_type, blanks):
    prompts = typed(blanks, "never asked")
    assert sdkutil.get_input("Port: ", val_type=val_type) == ""
    assert prompts == ["Port: "]


@pytest.mark.parametrize("val_type,refused", [
    ("decimal", ["nan", "inf", "-inf", "1e999", "NaN", "Infinity"]),
    ("integer", ["nan", "inf", "1e3", "1.5", "x"]),
], ids=["decimal", "integer"])
def test_a_number_must_be_finite_or_it_is_asked_again(typed, capsys, val_type, refused):
    prompts = typed(*refused, " 12 ")
    got = sdkutil.get_input("Marks: ", val_type=val_type)
    assert got == 12 and type(got) is {"integer": int, "decimal": float}[val_type]
    assert prompts == ["Marks: "] * (len(refused) + 1)
    assert capsys.readouterr().out == "Please enter a valid {0} value.\n".format(val_type) * len(refused)


def test_a_password_is_read_without_echo(typed, monkeypatch):
    import getpass

    prompts = typed()
    asked = []
    monkeypatch.setattr(getpass, "getpass", lambda prompt: asked.append(prompt) or " se cret ")
    assert sdkutil.get_input("Secret:: ", val_type="password") == " se cret "
    assert asked == ["Secret:: "] and prompts == []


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
