"""Configuration values, connector code and teams."""
import copy
import hashlib
import importlib.util
import math
import os
import re
import uuid

from connectors.core.connector import BaseConnector, ConnectorError
from connectors.utils.folders import get_connector_path
from connectors.utils.passwords import decrypt_password

DEFAULT_CONFIG = "get_default_config"


def _is_empty(value):
    return value is None or value == "" or value == [] or value == {}


def validate_config(values, schema):
    """Raise ConnectorError when `values` do not fit `schema`: a required
    field without a value, a value that is not of its field's type (see
    `check_value`), or a "select" field holding a value that is not one of its
    options. Fields that an `onchange` map brings in count only when the value
    they depend on is chosen. The error names the field, never its value
    (which may be a secret).

    A number given as text for an "integer" or "decimal" field is replaced in
    `values` by the number (see `as_number`), so that it is stored as one."""
    _validate_fields(_checked_values(values), _schema_list(schema), required=True)


def validate_config_values(values, schema):
    """As `validate_config`, without the required-field check: for values
    handed on to the agent that holds the connector, which checks them whole."""
    _validate_fields(_checked_values(values), _schema_list(schema), required=False)


def _checked_values(values):
    if not isinstance(values, dict):
        raise ConnectorError("Configuration values must be an object")
    return values


def _schema_list(schema):
    fields = schema.get("fields") if isinstance(schema, dict) else schema
    return fields if isinstance(fields, list) else []


_INTEGER = re.compile(r"\s*[+-]?[0-9]+\s*")
_DECIMAL = re.compile(r"\s*[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?\s*")


def _is_integer(value):
    if isinstance(value, str):
        return _INTEGER.fullmatch(value) is not None
    if isinstance(value, float):
        return math.isfinite(value) and value.is_integer()
    return isinstance(value, int) and not isinstance(value, bool)


def _is_decimal(value):
    if isinstance(value, str):
        return _DECIMAL.fullmatch(value) is not None and math.isfinite(float(value))
    if isinstance(value, float):
        return math.isfinite(value)
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


# Field type -> (what a value must be, as the refusal says it; the test).
# A number may also come as its text, as the developer's command line sends
# an optional field's answer; a text field takes a number too, as
# configurations stored before values were checked may hold one. Other types
# take any value.
VALUE_TYPES = {
    "integer": ("a whole number", _is_integer),
    "decimal": ("a number", _is_decimal),
    "checkbox": ("true or false", lambda value: isinstance(value, bool)),
    "boolean": ("true or false", lambda value: isinstance(value, bool)),
    "text": ("text", lambda value: isinstance(value, str) or _is_number(value)),
    "password": ("text", lambda value: isinstance(value, str)),
}

# Field type -> how a number given as its text becomes the number.
_FROM_TEXT = {"integer": int, "decimal": float}


def as_number(field, value):
    """The value to store for `value`, of the type of `field` already checked:
    the number for the text of a number in an "integer" (int) or "decimal"
    (float) field, else `value` itself (also for a whole number of more
    digits than the interpreter converts)."""
    convert = _FROM_TEXT.get(field.get("type")) if isinstance(field.get("type"), str) else None
    if convert is not None and isinstance(value, str):
        try:
            return convert(value.strip())
        except ValueError:
            return value
    return value


def check_value(field, value):
    """Raise ConnectorError when `value` (given, not None or "") is not of the
    type of `field`, or for a "select" field not one of its options."""
    title = field.get("title") or field["name"]
    kind = field.get("type")
    expected = VALUE_TYPES.get(kind) if isinstance(kind, str) else None
    if expected is not None and not expected[1](value):
        raise ConnectorError("Invalid value for field {0}: it must be {1}".format(title, expected[0]))
    options = field.get("options")
    if kind == "select" and isinstance(options, list) and options and not _is_empty(value) \
            and value not in options:
        raise ConnectorError("Invalid value for field {0}".format(title))


def _validate_fields(values, fields, required):
    for field in fields:
        if not isinstance(field, dict) or not isinstance(field.get("name"), str):
            continue
        name = field["name"]
        value = values.get(name)
        if required and field.get("required") and _is_empty(value):
            raise ConnectorError("Missing required field: {0}".format(field.get("title") or name))
        if value is None or value == "":
            continue
        check_value(field, value)
        number = as_number(field, value)
        if number is not value:
            values[name] = number
        onchange = field.get("onchange")
        if isinstance(onchange, dict) and not _is_empty(value):
            dependent = onchange.get(str(value).lower() if isinstance(value, bool) else str(value))
            if isinstance(dependent, list):
                _validate_fields(values, dependent, required)


def get_connector_instance(name, version, row):
    """The connector object of `name` `version` (`row`: its Connector row, or None).

    A connector whose folder holds a `connector.py` gets an instance of the
    one `BaseConnector` subclass that file defines; any other connector a
    plain `BaseConnector`."""
    code = os.path.join(get_connector_path(name, version), "connector.py")
    if not os.path.isfile(code):
        return BaseConnector(name, version, row)
    module_name = "connector_code_" + hashlib.sha256(code.encode("utf-8")).hexdigest()[:16]
    try:
        found = importlib.util.spec_from_file_location(module_name, code)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
    except Exception as exc:
        raise ConnectorError("Cannot load connector {0} v{1}: {2}".format(name, version, exc)) from exc
    classes = [value for value in vars(module).values()
               if isinstance(value, type) and issubclass(value, BaseConnector)
               and value.__module__ == module_name]
    if len(classes) != 1:
        raise ConnectorError(
            "Connector {0} v{1}: connector.py must define exactly one connector class".format(
                name, version))
    return classes[0](name, version, row)


def _as_dict(row, decrypt, config_schema):
    values = copy.deepcopy(row.config) if isinstance(row.config, dict) else {}
    if decrypt:
        schema = config_schema if config_schema is not None else row.connector.config_schema
        decrypt_password(values, schema)
    values["config_id"] = row.config_id
    values["name"] = row.name
    return values


def get_configuration(conn_id=None, config_id=None, decrypt=False, config_schema=None,
                      convert_to_dict=False):
    """Configurations of the connector row `conn_id`.

    With `config_id`: that configuration ("get_default_config": the default
    one) as a dictionary of its values plus `config_id` and `name`; raises
    ConnectorError when there is none. Without: all of them, as such
    dictionaries when `convert_to_dict` is true, else as rows. `decrypt`
    decrypts the password fields (by `config_schema`, else the connector's)."""
    from connectors.models import Configuration

    rows = Configuration.objects.filter(connector_id=conn_id).select_related("connector")
    if config_id is not None:
        if config_id == DEFAULT_CONFIG:
            row = rows.filter(default=True).first()
            if row is None:
                raise ConnectorError("No default configuration found for the connector")
        else:
            row = rows.filter(config_id=config_id).first()
            if row is None:
                raise ConnectorError("Configuration {0} not found for the connector".format(config_id))
        return _as_dict(row, decrypt, config_schema)
    if convert_to_dict:
        return [_as_dict(row, decrypt, config_schema) for row in rows]
    return list(rows)


def _is_uuid(text):
    try:
        return str(uuid.UUID(text)) == text.lower()
    except (ValueError, AttributeError, TypeError):
        return False


def _check_new_team(name, defaults):
    """ConnectorError naming the field when a team named `name` cannot be stored."""
    from connectors.serializers import TeamSerializer

    checked = TeamSerializer(data=dict(defaults, name=name))
    if not checked.is_valid():
        raise ConnectorError("; ".join("Team {0}: {1}".format(field, " ".join(str(text) for text in texts))
                                       for field, texts in checked.errors.items()))


def _team_for(item, create):
    from connectors.models import Team

    if isinstance(item, dict):
        ident, name = item.get("uuid"), item.get("name")
    elif isinstance(item, str):
        ident = name = item
    else:
        raise ConnectorError("A team must be given by name or identifier, not {0!r}".format(item))
    team = None
    if isinstance(ident, str) and ident:
        team = Team.objects.filter(uuid=ident).first()
    if team is None and isinstance(name, str) and name:
        team = Team.objects.filter(name=name).first()
    if team is None and create:
        label = name if isinstance(name, str) and name else ident
        if not isinstance(label, str) or not label:
            raise ConnectorError("A team must be given by name or identifier, not {0!r}".format(item))
        defaults = {"uuid": ident} if _is_uuid(ident) else {}
        _check_new_team(label, defaults)
        team, _ = Team.objects.get_or_create(name=label, defaults=defaults)
    return team


def get_or_create_team_or_role(kind, items):
    """The identifiers (`uuid`) of the teams `items` names, by identifier or by
    name, in order and without repeats; a team that does not exist yet is
    created. `kind` must be "team"."""
    if kind != "team":
        raise ConnectorError("Unknown kind {0!r}: only teams are kept here".format(kind))
    ids = []
    for item in items or ():
        team = _team_for(item, create=True)
        if team.uuid not in ids:
            ids.append(team.uuid)
    return ids


def get_update_list(current, add, remove):
    """The team identifiers to keep: `current`, then those of `add` not yet in
    it, less the teams `remove` names (by identifier or by name)."""
    result = []
    for ident in list(current or ()) + list(add or ()):
        ident = str(ident)
        if ident not in result:
            result.append(ident)
    removed = set()
    for item in remove or ():
        # The team an entry names is found as linking finds it: by identifier, else by name.
        named = (item.get("uuid") or item.get("name")) if isinstance(item, dict) else item
        removed.add(str(named))
        team = _team_for(item, create=False) if isinstance(item, (dict, str)) else None
        if team is not None:
            removed.add(team.uuid)
    return [ident for ident in result if ident not in removed]
