"""The database the settings name, checked before a command works on it.

A database that cannot be reached, or settings that name none the service can
use, end a command with one line that says which database and why, such as

    cannot connect to PostgreSQL integrations at 127.0.0.1:5432: connection refused

rather than the framework's traceback. `python3 -m integrations.database`
makes the same check for a test run before it starts (a SQLite database is a
file that opening it makes, so there only the settings are checked).
"""
import re
import sys

# The start of a client library's text that only repeats the address.
_ADDRESS_PREFIX = re.compile(r"^connection to server (at|on) .*? failed: ")
_SEVERITY = re.compile(r"^(FATAL|ERROR):\s+")


def describe(settings_dict):
    """The engine and the database of `settings_dict`, for a person: the
    server's host and port too for a database on a server."""
    engine = settings_dict.get("ENGINE", "")
    if engine.endswith("postgresql"):
        return "PostgreSQL {0} at {1}:{2}".format(settings_dict.get("NAME"), settings_dict.get("HOST") or "localhost",
                                                  settings_dict.get("PORT") or "5432")
    if engine.endswith("sqlite") or engine.endswith("sqlite3"):
        return "SQLite {0}".format(settings_dict.get("NAME"))
    return "{0} {1}".format(engine, settings_dict.get("NAME"))


def cause(exc):
    """The first line of what the database's client says about `exc`, without
    the address it repeats (the line names it already)."""
    lines = str(exc).strip().splitlines()
    text = lines[0].strip() if lines else type(exc).__name__
    text = _SEVERITY.sub("", _ADDRESS_PREFIX.sub("", text))
    if text[:2].istitle():  # "Connection refused", not "SSL ..."
        text = text[0].lower() + text[1:]
    return text


def problem(alias="default", connect=True):
    """None when the settings load and (with `connect`) the database `alias`
    answers; otherwise the one line that says what is wrong."""
    from django.core.exceptions import ImproperlyConfigured

    try:
        from django.db import DatabaseError, connections

        connection = connections[alias]
        settings_dict = connection.settings_dict
    except ImproperlyConfigured as exc:
        return "the settings cannot be used: {0}".format(exc)
    if not connect:
        return None
    try:
        connection.ensure_connection()
    except (DatabaseError, ImproperlyConfigured) as exc:
        return "cannot connect to {0}: {1}".format(describe(settings_dict), cause(exc))
    finally:
        connection.close()
    return None


def exit_if_unusable(connect=True):
    """Ends the process with status 1 and the one line on standard error when
    the database cannot be used."""
    message = problem(connect=connect)
    if message is not None:
        print(message, file=sys.stderr)
        sys.exit(1)


def main():
    import os

    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "integrations.settings")
    exit_if_unusable(connect=False)
    from django.db import connections

    exit_if_unusable(connect=connections["default"].vendor != "sqlite")


if __name__ == "__main__":
    main()
