"""Password fields are really encrypted, idempotently, with a key that is
never built in, and left out of what is shown."""
import json
import os
import pathlib
import stat
import subprocess
import sys
import threading
from unittest import mock

import pytest
from cryptography.fernet import Fernet

from connectors.core.connector import ConnectorError
from connectors.utils import decrypt_password, encrypt_password, omit_password, update_pwd_field
from connectors.utils import passwords

SCHEMA = {"fields": [
    {"name": "host", "type": "text"},
    {"name": "password", "type": "password"},
    {"name": "auth", "type": "select", "onchange": {
        "token": [{"name": "api_key", "type": "password"}],
    }},
]}


@pytest.fixture
def key(monkeypatch):
    key = Fernet.generate_key().decode("ascii")
    monkeypatch.setenv("CONNECTORS_SECRET_KEY", key)
    return key


def test_round_trip_in_place_and_idempotent(key):
    values = {"host": "h", "password": "s3cret", "auth": "token", "api_key": "k-1", "port": 443}
    assert encrypt_password(SCHEMA, values) is values
    encrypted = dict(values)
    assert {k: v for k, v in values.items() if k not in ("password", "api_key")} == {
        "host": "h", "auth": "token", "port": 443}
    for name, clear in (("password", "s3cret"), ("api_key", "k-1")):
        assert values[name].startswith(passwords.MARKER) and clear not in values[name]
    encrypt_password(SCHEMA, values)
    assert values == encrypted, "encrypting twice must not encrypt again"
    decrypt_password(values, SCHEMA)
    assert values == {"host": "h", "password": "s3cret", "auth": "token", "api_key": "k-1", "port": 443}
    decrypt_password(values, SCHEMA)
    assert values["password"] == "s3cret", "decrypting a clear value leaves it"


@pytest.mark.parametrize("values,expected", [
    ({"password": None}, {"password": None}),
    ({"password": ""}, {"password": ""}),
    ({"host": "h"}, {"host": "h"}),
], ids=["none", "empty", "absent"])
def test_nothing_to_encrypt(key, values, expected):
    assert encrypt_password(SCHEMA, values) == expected
    assert encrypt_password(SCHEMA, None) is None


def test_a_number_password_is_encrypted_as_text(key):
    values = encrypt_password(SCHEMA, {"password": 1234})
    assert decrypt_password(values, SCHEMA) == {"password": "1234"}


def test_another_key_cannot_decrypt_and_does_not_show_the_value(key, monkeypatch):
    values = encrypt_password(SCHEMA, {"password": "s3cret"})
    monkeypatch.setenv("CONNECTORS_SECRET_KEY", Fernet.generate_key().decode("ascii"))
    with pytest.raises(ConnectorError) as caught:
        decrypt_password(dict(values), SCHEMA)
    assert "s3cret" not in str(caught.value) and values["password"] not in str(caught.value)


def test_key_is_generated_once_into_the_var_folder(monkeypatch, settings, tmp_path):
    monkeypatch.delenv("CONNECTORS_SECRET_KEY", raising=False)
    settings.VAR_DIR = tmp_path
    values = encrypt_password(SCHEMA, {"password": "s3cret"})
    key_file = tmp_path / passwords.KEY_FILE
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    first = key_file.read_text()
    assert decrypt_password(dict(values), SCHEMA) == {"password": "s3cret"}
    encrypt_password(SCHEMA, {"password": "other"})
    assert key_file.read_text() == first


def test_update_keeps_stored_passwords_left_out(key):
    stored = encrypt_password(SCHEMA, {"host": "h", "password": "old"})
    new = {"host": "h2", "password": None}
    update_pwd_field(new, stored, SCHEMA)
    assert new == {"host": "h2", "password": stored["password"]}
    new = {"host": "h2", "password": "new"}
    update_pwd_field(new, stored, SCHEMA)
    assert new["password"] == "new"


def test_omit_password_by_schema_and_by_marker(key):
    configuration = {"config_id": "c1", "config": {"host": "h", "password": "clear-by-schema",
                                                   "note": passwords.encrypt_value("x")}}
    result = {"configuration": configuration, "config_schema": SCHEMA}
    assert omit_password(result) is result
    assert configuration == {"config_id": "c1", "config": {"host": "h"}}
    listed = {"configurations": [{"config": {"password": passwords.encrypt_value("y"), "a": 1}}]}
    omit_password(listed)
    assert listed == {"configurations": [{"config": {"a": 1}}]}
    connector = {"name": "abc", "config_schema": SCHEMA}
    assert omit_password(dict(connector)) == connector


# A process of its own that writes one password on a var folder it shares with
# others: it waits for the word "go" on its input, then encrypts and prints the
# key it found stored and the encrypted value, or the error it met.
WRITER = r"""
import json, os, sys
sys.path.insert(0, {tests!r})
import conftest
import django
django.setup()
from connectors.utils import passwords
sys.stdout.write("ready\n")
sys.stdout.flush()
sys.stdin.readline()
try:
    value = passwords.encrypt_value("s3cret")
except Exception as exc:
    print(json.dumps({{"error": "{{0}}: {{1}}".format(type(exc).__name__, exc)}}))
else:
    key = open(os.path.join(os.environ["INTEGRATIONS_VAR_DIR"], passwords.KEY_FILE)).read()
    print(json.dumps({{"key": key, "value": value}}))
"""


def _writers_on_a_fresh_var_folder(folder, count):
    env = dict(os.environ, INTEGRATIONS_VAR_DIR=str(folder))
    env.pop("CONNECTORS_SECRET_KEY", None)
    script = WRITER.format(tests=str(pathlib.Path(__file__).resolve().parents[1]))
    writers = [subprocess.Popen([sys.executable, "-c", script], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(count)]
    for writer in writers:
        assert writer.stdout.readline() == "ready\n", writer.communicate()[1]
    for writer in writers:  # as close together as the processes can be told
        writer.stdin.write("go\n")
        writer.stdin.flush()
    results = []
    for writer in writers:
        out, err = writer.communicate(timeout=120)
        assert writer.returncode == 0, err
        results.append(json.loads(out))
    return results


@pytest.mark.parametrize("left", [None, ""], ids=["no-key-file", "empty-key-file"])
@pytest.mark.parametrize("round_", range(5), ids=lambda n: "round-{0}".format(n + 1))
def test_processes_writing_their_first_passwords_together_share_one_whole_key(tmp_path, round_, left):
    if left is not None:  # as a process stopped between creating and writing it left it
        (tmp_path / "var").mkdir()
        (tmp_path / "var" / passwords.KEY_FILE).write_text(left)
    results = _writers_on_a_fresh_var_folder(tmp_path / "var", 8)
    assert [r.get("error") for r in results] == [None] * 8
    (key,) = {r["key"] for r in results}
    fernet = Fernet(key.strip().encode("ascii"))
    assert {fernet.decrypt(r["value"][len(passwords.MARKER):].encode("ascii")) for r in results} == {b"s3cret"}
    assert [p.name for p in (tmp_path / "var").iterdir()] == [passwords.KEY_FILE]


def test_a_key_being_made_is_never_read_half_written(monkeypatch, settings, tmp_path):
    """The first writer is held while it makes the key; a second one meanwhile
    makes its own, and both go on with the one key stored first."""
    monkeypatch.delenv("CONNECTORS_SECRET_KEY", raising=False)
    settings.VAR_DIR = tmp_path
    made, second_done = threading.Event(), threading.Event()
    generate = Fernet.generate_key

    def held_key():
        if not made.is_set():
            made.set()
            assert second_done.wait(timeout=60)
        return generate()

    results = {}

    def write(name):
        try:
            results[name] = encrypt_password(SCHEMA, {"password": name})["password"]
        except Exception as exc:  # the fault shows as the error a request would get
            results[name] = exc
        finally:
            if name == "second":
                second_done.set()

    with mock.patch.object(Fernet, "generate_key", staticmethod(held_key)):
        first = threading.Thread(target=write, args=("first",))
        first.start()
        assert made.wait(timeout=60)
        write("second")
        first.join(timeout=60)
    assert not isinstance(results["first"], Exception) and not isinstance(results["second"], Exception), results
    for name, value in results.items():
        assert decrypt_password({"password": value}, SCHEMA) == {"password": name}
    assert sorted(p.name for p in tmp_path.iterdir()) == [passwords.KEY_FILE]


@pytest.mark.parametrize("left", ["", "\n", "  \n\n", "\0" * 45], ids=["empty", "a-newline", "blanks", "zeros"])
def test_a_key_file_that_holds_no_key_is_replaced(monkeypatch, settings, tmp_path, left):
    monkeypatch.delenv("CONNECTORS_SECRET_KEY", raising=False)
    settings.VAR_DIR = tmp_path
    key_file = tmp_path / passwords.KEY_FILE
    key_file.write_text(left)
    values = encrypt_password(SCHEMA, {"password": "s3cret"})
    key = key_file.read_text()
    assert key.strip() and Fernet(key.strip().encode("ascii"))
    assert decrypt_password(dict(values), SCHEMA) == {"password": "s3cret"}
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == [passwords.KEY_FILE]


@pytest.mark.parametrize("stored", ["valid", "not-a-key"])
def test_a_key_file_that_holds_something_is_never_replaced(monkeypatch, settings, tmp_path, stored):
    """A key replaced would lose every password stored with it; one that is not a key is
    for its owner to restore."""
    monkeypatch.delenv("CONNECTORS_SECRET_KEY", raising=False)
    settings.VAR_DIR = tmp_path
    key_file = tmp_path / passwords.KEY_FILE
    text = Fernet.generate_key().decode("ascii") + "\n" if stored == "valid" else "c2hvcnQ=\n"
    key_file.write_text(text)
    if stored == "valid":
        values = encrypt_password(SCHEMA, {"password": "s3cret"})
        assert Fernet(text.strip().encode("ascii")).decrypt(
            values["password"][len(passwords.MARKER):].encode("ascii")) == b"s3cret"
    else:
        with pytest.raises(ConnectorError, match="^The password key in {0} is not a key".format(key_file)):
            encrypt_password(SCHEMA, {"password": "s3cret"})
    assert key_file.read_text() == text
