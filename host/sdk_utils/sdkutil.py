"""Console helpers and local clean-up of the connector developer's command line."""
import getpass
import math
import os

from integrations.files import is_path_component

# Field types whose typed value is converted to a number.
_NUMBER_TYPES = {"integer": int, "decimal": float}
# The field type whose value is read without echo.
_SECRET_TYPE = "password"


def get_input(prompt, val_type=None):
    """Ask for a value with `prompt` and return what was typed, without its line
    break; Enter alone gives the empty text (the caller then falls back to the
    field's default).

    With `val_type` "password" the value is read without echo. With "integer" or
    "decimal" a typed value is returned as a (finite) number, and the question is
    asked again until the value is one; blanks alone count as Enter. Every other
    type gives the text as typed. End of input raises EOFError."""
    kind = val_type if isinstance(val_type, str) else None
    if kind == _SECRET_TYPE:
        return getpass.getpass(prompt)
    convert = _NUMBER_TYPES.get(kind)
    while True:
        line = input(prompt)
        if convert is None:
            return line
        if line.strip() == "":
            return ""
        try:
            value = convert(line.strip())
        except ValueError:
            value = None
        if value is not None and (not isinstance(value, float) or math.isfinite(value)):
            return value
        print("Please enter a valid {0} value.".format(val_type))


def expand_string(text):
    """The value of an optional operation parameter typed as `text`: environment
    variables ($NAME, ${NAME}) and a leading ~ are expanded, so a path can be
    given as $HOME/data.csv. Empty text stays empty."""
    return os.path.expanduser(os.path.expandvars(text))


def _single_component(value, what):
    if not isinstance(value, str):
        raise TypeError("connector {0} must be text, not {1}".format(what, type(value).__name__))
    if not is_path_component(value):
        raise ValueError("Invalid connector {0} {1!r}: it must be a single path component".format(what, value))


def archive_folder():
    """The folder where the command line writes connector archives: "temp" beside
    the compiled `sdk_utils.run`."""
    from sdk_utils import run

    return os.path.abspath(os.path.join(run.__file__, os.pardir, "temp"))


class ConfigUtil:
    """The command line's local state: the connector archives it left in its
    archive folder."""

    def remove_connector(self, name, version):
        """Local clean-up after connector `name` `version` was removed from the
        service: its archive in the archive folder goes (archives are named after
        the connector alone). Returns the paths removed."""
        _single_component(name, "name")
        _single_component(version, "version")
        archive = os.path.join(archive_folder(), name + ".tgz")
        try:
            os.remove(archive)
        except FileNotFoundError:
            return []
        return [archive]


config_util = ConfigUtil()
