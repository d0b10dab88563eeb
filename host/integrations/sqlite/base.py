"""Django's SQLite backend, with transactions that take the write lock when
they begin.

SQLite lets a transaction that began by reading upgrade its lock only while no
other connection writes; otherwise the upgrade fails at once with "database is
locked", whatever the busy timeout, because waiting could deadlock. A
transaction begun with BEGIN IMMEDIATE holds the write lock from its first
statement: a second writer waits for it (up to the busy timeout, the `timeout`
option) and then runs, so read-then-write transactions of concurrent requests
follow one another instead of failing.

An exact lookup of an integer column with a whole number beyond the 64 bits
SQLite stores matches no row, as on PostgreSQL.
"""
from django.core.exceptions import EmptyResultSet
from django.db.backends.sqlite3 import base
from django.db.models import IntegerField
from django.db.models.lookups import Exact

# Seconds a connection waits for another's lock before it gives up.
DEFAULT_TIMEOUT = 30


class DatabaseWrapper(base.DatabaseWrapper):
    def get_connection_params(self):
        params = super().get_connection_params()
        params.setdefault("timeout", DEFAULT_TIMEOUT)
        return params

    def _start_transaction_under_autocommit(self):
        self.cursor().execute("BEGIN IMMEDIATE")


# The whole numbers SQLite can store and bind: 64 bits, signed.
INTEGER_RANGE = range(-2 ** 63, 2 ** 63)


@IntegerField.register_lookup
class IntegerExact(Exact):
    """An integer column compared with a whole number that SQLite cannot hold
    (such as an id of 1e20) matches no row, as it does on PostgreSQL, instead
    of failing to bind the number."""

    def as_sql(self, compiler, connection):
        if (connection.vendor == "sqlite" and isinstance(self.rhs, int) and not isinstance(self.rhs, bool)
                and self.rhs not in INTEGER_RANGE):
            raise EmptyResultSet
        return super().as_sql(compiler, connection)
