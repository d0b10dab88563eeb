"""Django's SQLite backend, with transactions that take the write lock when
they begin.

SQLite lets a transaction that began by reading upgrade its lock only while no
other connection writes; otherwise the upgrade fails at once with "database is
locked", whatever the busy timeout, because waiting could deadlock. A
transaction begun with BEGIN IMMEDIATE holds the write lock from its first
statement: a second writer waits for it (up to the busy timeout, the `timeout`
option) and then runs, so read-then-write transactions of concurrent requests
follow one another instead of failing.
"""
from django.db.backends.sqlite3 import base

# Seconds a connection waits for another's lock before it gives up.
DEFAULT_TIMEOUT = 30


class DatabaseWrapper(base.DatabaseWrapper):
    def get_connection_params(self):
        params = super().get_connection_params()
        params.setdefault("timeout", DEFAULT_TIMEOUT)
        return params

    def _start_transaction_under_autocommit(self):
        self.cursor().execute("BEGIN IMMEDIATE")
