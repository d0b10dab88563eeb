"""Databases of the test run's own for the processes that tests start.

A process started by a test (a worker, an agent node, a live service) never
uses the database the settings name. On SQLite its database is the file in the
var folder the test gives it. On PostgreSQL `ChildDatabases.env(label)` makes an
empty database for it, next to the test database, and the environment that
points the process at it; `drop()` removes every database it made.

A process started without a database of its own reaches the test database
(see `point_children_at_the_test_database`), never the one the settings name.
"""
import contextlib
import functools
import os
import re
import time

from django.conf import settings

# PostgreSQL's longest identifier, in bytes.
NAME_LIMIT = 63


def _default():
    return settings.DATABASES["default"]


def on_postgresql():
    return _default()["ENGINE"].endswith("postgresql")


@functools.lru_cache(maxsize=None)
def name_of_test_database():
    """The name of the test run's database, as Django's test set-up makes it
    (first asked before the set-up, which then renames the configured one)."""
    configured = _default()
    return configured.get("TEST", {}).get("NAME") or "test_" + configured["NAME"]


def point_children_at_the_test_database():
    """Every process started from here on reaches the test database unless it is
    given one of its own."""
    if on_postgresql():
        os.environ["INTEGRATIONS_DB_NAME"] = name_of_test_database()


class ChildDatabases:
    """The databases made for child processes, dropped together."""

    def __init__(self):
        self.made = []

    def env(self, label):
        """The environment that gives a child process an empty database of its own."""
        if not on_postgresql():
            return {}
        suffix = "_{0}_{1}".format(re.sub(r"\W", "_", label, flags=re.ASCII), os.getpid())
        name = name_of_test_database()[:NAME_LIMIT - len(suffix)] + suffix
        with self._server() as cursor:
            self._drop(cursor, name)
            cursor.execute("CREATE DATABASE {0}".format(self._quoted(name)))
        self.made.append(name)
        return {"INTEGRATIONS_DB_NAME": name}

    def drop(self):
        if not self.made:
            return
        with self._server() as cursor:
            while self.made:
                self._drop(cursor, self.made.pop())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.drop()

    @staticmethod
    @contextlib.contextmanager
    def _server():
        """A cursor on the server's maintenance database, outside every database of the run."""
        import psycopg2

        configured = _default()
        server = psycopg2.connect(dbname="postgres", user=configured["USER"], password=configured["PASSWORD"],
                                  host=configured["HOST"], port=configured["PORT"])
        try:
            server.autocommit = True
            with server.cursor() as cursor:
                yield cursor
        finally:
            server.close()

    @classmethod
    def _drop(cls, cursor, name, attempts=50):
        """DROP DATABASE ... WITH (FORCE). The test role may end only its own
        sessions: a server process of another role in the database (autovacuum)
        makes the drop fail until it has left, which takes a moment."""
        import psycopg2

        for attempt in range(attempts):
            try:
                cursor.execute("DROP DATABASE IF EXISTS {0} WITH (FORCE)".format(cls._quoted(name)))
                return
            except psycopg2.errors.InsufficientPrivilege:
                if attempt == attempts - 1:
                    raise
                time.sleep(0.2)

    @staticmethod
    def _quoted(name):
        return '"{0}"'.format(name.replace('"', '""'))
