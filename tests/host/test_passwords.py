"""Password fields are really encrypted, idempotently, with a key that is
never built in, and left out of what is shown."""
import os
import stat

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
