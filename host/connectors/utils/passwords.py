"""Password fields of configuration values.

A connector's `config_schema` marks its password fields (`"type": "password"`,
also among the fields an `onchange` map brings in). Their values are stored
encrypted with Fernet and carry the `MARKER` prefix, so encrypting an encrypted
value, or decrypting a clear one, leaves it as it is.

The key comes from the environment (`CONNECTORS_SECRET_KEY`), else from a file
in the var folder that is generated once (mode 0600).
"""
import os
import pathlib

from cryptography.fernet import Fernet, InvalidToken
from django.conf import settings

from connectors.core.connector import ConnectorError
from integrations import varfiles

MARKER = "enc:fernet:"
KEY_FILE = "connectors_secret_key"

_fernets = {}


def _fernet():
    key = os.environ.get("CONNECTORS_SECRET_KEY")
    where = "CONNECTORS_SECRET_KEY"
    if not key:
        where = pathlib.Path(settings.VAR_DIR) / KEY_FILE
        key = varfiles.read_or_create_secret(where, lambda: Fernet.generate_key().decode("ascii"))
    fernet = _fernets.get(key)
    if fernet is None:
        try:
            fernet = Fernet(key.encode("ascii"))
        except (ValueError, UnicodeError):
            # Never replaced: the passwords stored with the key it was meant to be would be lost.
            raise ConnectorError("The password key in {0} is not a key (32 url-safe base64-encoded bytes): "
                                 "restore it".format(where)) from None
        _fernets[key] = fernet
    return fernet


def _fields(fields):
    for field in fields or ():
        if not isinstance(field, dict):
            continue
        yield field
        onchange = field.get("onchange")
        if isinstance(onchange, dict):
            for dependent in onchange.values():
                if isinstance(dependent, list):
                    yield from _fields(dependent)


def schema_fields(schema):
    """Every field descriptor of `schema` (a dict with `fields`, or a list)."""
    if isinstance(schema, dict):
        schema = schema.get("fields")
    if not isinstance(schema, list):
        return []
    return list(_fields(schema))


def password_fields(schema):
    """The names of the password fields of `schema`."""
    return {f.get("name") for f in schema_fields(schema)
            if f.get("type") == "password" and isinstance(f.get("name"), str)}


def is_encrypted(value):
    return isinstance(value, str) and value.startswith(MARKER)


def encrypt_value(value):
    if value is None or value == "" or is_encrypted(value):
        return value
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        value = str(value)
    if not isinstance(value, str):
        raise ConnectorError("A password value must be text")
    return MARKER + _fernet().encrypt(value.encode("utf-8")).decode("ascii")


def decrypt_value(value):
    if not is_encrypted(value):
        return value
    try:
        return _fernet().decrypt(value[len(MARKER):].encode("ascii")).decode("utf-8")
    except (InvalidToken, UnicodeError):
        raise ConnectorError("A password value could not be decrypted") from None


def _check_values(values):
    if not isinstance(values, dict):
        raise TypeError("configuration values must be a dict, not {0}".format(type(values).__name__))


def _convert(values, schema, convert):
    if values is None:
        return values
    _check_values(values)
    for name in password_fields(schema):
        if name in values:
            values[name] = convert(values[name])
    return values


def encrypt_password(schema, values):
    """Encrypt, in `values`, the fields that `schema` marks as passwords.
    `values` None is left alone."""
    return _convert(values, schema, encrypt_value)


def decrypt_password(values, schema):
    """Decrypt, in `values`, the fields that `schema` marks as passwords.
    `values` None is left alone."""
    return _convert(values, schema, decrypt_value)


def is_masked(value):
    """Whether `value` is the mask a client shows in place of a password it was
    not given: one or more "*" and nothing else."""
    return isinstance(value, str) and value != "" and value.strip("*") == ""


def update_pwd_field(new_values, stored_values, schema):
    """Settle the password fields of `new_values` against `stored_values`: a
    password field that the new values leave out, give as None or give masked
    keeps its stored value; a masked one with no stored value is dropped, so a
    mask is never taken for a password."""
    if new_values is None:
        return new_values
    _check_values(new_values)
    stored = stored_values if isinstance(stored_values, dict) else {}
    for name in password_fields(schema):
        value = new_values.get(name)
        if value is not None and not is_masked(value):
            continue
        if name in stored:
            new_values[name] = stored[name]
        elif is_masked(value):
            del new_values[name]
    return new_values


def _value_dicts(result):
    """The configuration-value dictionaries inside a result."""
    found = []
    if isinstance(result.get("config"), dict):
        found.append(result["config"])
    for key in ("configuration", "configurations"):
        nested = result.get(key)
        items = nested if isinstance(nested, list) else [nested]
        for item in items:
            if isinstance(item, dict) and isinstance(item.get("config"), dict):
                found.append(item["config"])
    return found


def omit_password(result):
    """Remove password values from `result`, in place: from its `config`, and
    from the `config` of its `configuration` (or each of its `configuration`/
    `configurations` list entries). The fields named as passwords by the
    result's `config_schema` are removed, and so is any value that is stored
    encrypted, schema or not. Returns `result`."""
    if not isinstance(result, dict):
        return result
    names = password_fields(result.get("config_schema"))
    for values in _value_dicts(result):
        for key in [k for k, v in values.items() if k in names or is_encrypted(v)]:
            del values[key]
    return result


MASK = "******"


def without_passwords(text, values, schema):
    """`text` with every password value of `values` (clear values, as the
    connector's code gets them; fields marked by `schema`; a list of such
    dictionaries for several) masked, so that an error text can be shown and
    logged."""
    found = set()
    for each in values if isinstance(values, (list, tuple)) else [values]:
        if isinstance(each, dict):
            found.update(each[name] for name in password_fields(schema)
                         if isinstance(each.get(name), str) and each[name])
    # As a repr shows it too (in an error's arguments, a dictionary's text).
    found.update({repr(secret)[1:-1] for secret in found} | {ascii(secret)[1:-1] for secret in found})
    for secret in sorted(found, key=len, reverse=True):
        text = text.replace(secret, MASK)
    return text


def stored_form_refusal(values, schema, stored=None):
    """Values that a client sends never hold a value in the stored (encrypted)
    form, which only the service writes: the message refusing the first field
    of `values` that does, or None. An update may give a field's own value as
    `stored` holds it (the stored values of the configuration it changes): a
    password field's is turned into the mask, so that the update keeps what is
    stored when it applies; another field's stays as it is."""
    if not isinstance(values, dict):
        return None
    stored = stored if isinstance(stored, dict) else {}
    names = password_fields(schema)
    for name, value in values.items():
        if not is_encrypted(value):
            continue
        if stored.get(name) != value:
            return ("Invalid value for field {0}: a value in the stored form cannot be given; "
                    "give the value itself".format(name))
        if name in names:
            values[name] = MASK
    return None
