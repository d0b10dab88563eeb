"""Configuration values, connector code and teams."""
import contextlib
import copy
import hashlib
import importlib.util
import math
import os
import re
import signal
import threading
import uuid

from connectors.core.connector import BaseConnector, ConnectorError
from connectors.utils.folders import get_connector_path
from connectors.utils.passwords import decrypt_password

DEFAULT_CONFIG = "get_default_config"


def _is_empty(value):
    return value is None or value == "" or value == [] or value == {}


def validate_config(values, schema):
    """Raise ConnectorError when `values` do not fit `schema`: a required
    field without a value, or a value that is not of its field's type (see
    `check_value`: a "select" field holds one of its options, a "multiselect"
    field a list of them). Fields that an `onchange` map brings in count only
    when the value they depend on is chosen. The error names the field, never
    its value (which may be a secret).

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
    "multiselect": ("a list of its options", lambda value: isinstance(value, list)),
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


def _options(field):
    """The choices of a "select" or "multiselect" field: its `options` when they
    are a list of texts, else None (nothing to hold its values to)."""
    options = field.get("options")
    if isinstance(options, list) and options and all(isinstance(option, str) for option in options):
        return options
    return None


def check_value(field, value):
    """Raise ConnectorError when `value` (given, not None or "") is not of the
    type of `field`; a "select" field takes one of its options, a
    "multiselect" field a list of them (a field without options as texts,
    any value of its type)."""
    title = field.get("title") or field["name"]
    kind = field.get("type")
    expected = VALUE_TYPES.get(kind) if isinstance(kind, str) else None
    if expected is not None and not expected[1](value):
        raise ConnectorError("Invalid value for field {0}: it must be {1}".format(title, expected[0]))
    chosen = [value] if kind == "select" else value if kind == "multiselect" else []
    options = _options(field) if chosen else None
    if options is not None and any(item not in options for item in chosen):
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


# The errors, not Exceptions, with which connector code would end more than its own
# operation: the request (answered by the server, not by the service) or the process.
STOPPING = (SystemExit, KeyboardInterrupt, GeneratorExit)


def _stopped_by(exc):
    text = str(exc)
    return "{0}: {1}".format(type(exc).__name__, text) if text else type(exc).__name__


@contextlib.contextmanager
def _interrupts_noted():
    """A list that gets an entry for each Ctrl-C (SIGINT) of this process
    while the block runs. Only the main thread gets them, and only with a
    Python handler (one that raises KeyboardInterrupt) in place."""
    seen = []
    previous = signal.getsignal(signal.SIGINT)
    if threading.current_thread() is not threading.main_thread() or not callable(previous):
        yield seen
        return

    def noted(signum, frame):
        seen.append(signum)
        return previous(signum, frame)

    signal.signal(signal.SIGINT, noted)
    try:
        yield seen
    finally:
        signal.signal(signal.SIGINT, previous)


@contextlib.contextmanager
def connector_code(who):
    """Runs connector code: a SystemExit, KeyboardInterrupt or GeneratorExit it
    raises ends its operation alone, as a ConnectorError "<who> raised
    <error>" (from that error). A Ctrl-C of this process while it runs stops
    the process as ever."""
    with _interrupts_noted() as interrupted:
        try:
            yield
        except STOPPING as exc:
            if interrupted:
                raise
            raise ConnectorError("{0} raised {1}".format(who, _stopped_by(exc))) from exc


class LoadedConnector:
    """The object of a connector's own code, as the host calls it: every
    attribute is read, and every method runs, as connector code (see
    `connector_code`)."""

    def __init__(self, instance, who):
        self.__instance = instance
        self.__who = who

    def __getattr__(self, attribute):
        with connector_code(self.__who):
            value = getattr(self.__instance, attribute)
        if not callable(value):
            return value
        who = self.__who

        def run(*args, **kwargs):
            with connector_code(who):
                return value(*args, **kwargs)
        return run


def get_connector_instance(name, version, row):
    """The connector object of `name` `version` (`row`: its Connector row, or None).

    A connector whose folder holds a `connector.py` gets an instance of the
    one `BaseConnector` subclass that file defines, seen through
    `LoadedConnector`; any other connector a plain `BaseConnector`."""
    code = os.path.join(get_connector_path(name, version), "connector.py")
    if not os.path.isfile(code):
        return BaseConnector(name, version, row)
    module_name = "connector_code_" + hashlib.sha256(code.encode("utf-8")).hexdigest()[:16]
    try:
        found = importlib.util.spec_from_file_location(module_name, code)
        module = importlib.util.module_from_spec(found)
        with connector_code("its connector.py"):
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
    who = "Connector {0} v{1}".format(name, version)
    with connector_code(who):
        instance = classes[0](name, version, row)
    return LoadedConnector(instance, who)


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


def _named(item):
    """The identifier and the name a team entry gives (a text gives both)."""
    if isinstance(item, dict):
        return item.get("uuid"), item.get("name")
    if isinstance(item, str):
        return item, item
    raise ConnectorError("A team must be given by name or identifier, not {0!r}".format(item))


def _new_name(ident, name):
    """The name a new team of the entry gets; None when it gives none."""
    label = name if isinstance(name, str) and name else ident
    return label if isinstance(label, str) and label else None


def _team_for(item, create):
    from connectors.models import Team

    ident, name = _named(item)
    team = None
    if isinstance(ident, str) and ident:
        team = Team.objects.filter(uuid=ident).first()
    if team is None and isinstance(name, str) and name:
        team = Team.objects.filter(name=name).first()
    if team is None and create:
        label = _new_name(ident, name)
        if label is None:
            raise ConnectorError("A team must be given by name or identifier, not {0!r}".format(item))
        defaults = {"uuid": ident} if _is_uuid(ident) else {}
        _check_new_team(label, defaults)
        team, _ = Team.objects.get_or_create(name=label, defaults=defaults)
    return team


def get_or_create_team_or_role(kind, items):
    """The identifiers (`uuid`) of the teams `items` names, by identifier or by
    name, in order and without repeats; a team that does not exist yet is
    created. `kind` must be "team".

    New teams are made in the order of their names, whatever the order of
    `items`: two requests making the same new teams then wait for each other
    at the first of them, rather than each holding one the other waits for."""
    if kind != "team":
        raise ConnectorError("Unknown kind {0!r}: only teams are kept here".format(kind))
    items = list(items or ())
    teams = [_team_for(item, create=False) for item in items]
    new = [index for index, team in enumerate(teams) if team is None]
    for index in sorted(new, key=lambda index: _new_name(*_named(items[index])) or ""):
        teams[index] = _team_for(items[index], create=True)
    ids = []
    for team in teams:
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
