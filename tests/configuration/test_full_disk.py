"""A database whose disk is full: a configuration create, update or delete, and a connector
import, answer 503 as JSON, the database's reason goes to the log, and nothing is
half-written."""
import contextlib
import json
from unittest import mock

import pytest
from answers import checked
from django.db import connection
from django.db.backends import utils
from django.test import Client

from connectors.models import Configuration, Connector, Team
from outbox.models import AuditEntry, BusMessage, Notification

# Each request runs as in the service, in autocommit: no test transaction around it.
pytestmark = pytest.mark.django_db(transaction=True)

DATABASE_FULL = "The database cannot store the change now: its disk is full"
WRITES = ("INSERT", "UPDATE", "DELETE")


def disk_full_error():
    """What the database's own driver raises when a write finds its disk full."""
    if connection.vendor == "sqlite":
        import sqlite3

        return sqlite3.OperationalError("database or disk is full"), "database or disk is full"
    from psycopg2 import errors

    reason = 'could not extend file "base/16384/16402": No space left on device'
    return errors.DiskFull(reason), reason


@contextlib.contextmanager
def full_disk():
    """Every write statement fails as on a full disk, through Django's own error
    wrapping; reads go on. Yields the database's reason."""
    error, reason = disk_full_error()
    execute, executemany = utils.CursorWrapper._execute, utils.CursorWrapper._executemany

    def refuse(sql):
        if sql.lstrip().upper().startswith(WRITES):
            with connection.wrap_database_errors:
                raise error

    def full_execute(self, sql, params, *ignored):
        refuse(sql)
        return execute(self, sql, params, *ignored)

    def full_executemany(self, sql, param_list, *ignored):
        refuse(sql)
        return executemany(self, sql, param_list, *ignored)

    with mock.patch.object(utils.CursorWrapper, "_execute", full_execute), \
            mock.patch.object(utils.CursorWrapper, "_executemany", full_executemany):
        yield reason


def state():
    return (list(Configuration.objects.values()), list(Connector.objects.values()), list(Team.objects.values()),
            BusMessage.objects.count(), AuditEntry.objects.count(), Notification.objects.count())


@pytest.mark.parametrize("method, path, body", [
    ("post", "/integration/configuration/", {"name": "new", "config": {"host": "h"}, "teams": ["red"]}),
    ("post", "/integration/configuration/", {"name": "new", "default": True, "config": {"host": "h"}}),
    ("put", "/integration/configuration/{row}/", {"name": "renamed", "config": {"host": "h2"}}),
    ("patch", "/integration/configuration/{row}/", {"default": True, "config": {"host": "h"}}),
    ("delete", "/integration/configuration/{row}/", {}),
], ids=["create", "create-default", "update", "partial-update", "delete"])
def test_a_full_database_disk_answers_503_and_writes_nothing(connector, caplog, method, path, body):
    row = Configuration.objects.create(connector=connector, agent=connector.agent, name="kept", default=True,
                                       config={"host": "h"})
    Connector.objects.filter(id=connector.id).update(config_count=1)
    before = state()
    with full_disk() as reason:
        answer = checked(getattr(Client(raise_request_exception=False), method)(
            path.format(row=row.id), data=json.dumps(dict(body, connector=connector.id)),
            content_type="application/json"))
    assert (answer.status_code, answer.json()) == (503, {"message": DATABASE_FULL})
    assert reason in caplog.text
    assert state() == before
    # with room again, the same request goes through
    answer = checked(getattr(Client(), method)(path.format(row=row.id), data=json.dumps(
        dict(body, connector=connector.id)), content_type="application/json"))
    assert answer.status_code in (201, 204), answer.content


def example_archive(label):
    """The example connector as an archive, with `label` in its info.json."""
    import io
    import pathlib
    import tarfile

    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "sample-connector"
    info = json.loads((example / "info.json").read_text())
    info["label"] = label
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        tar.add(example, arcname="sample", filter=lambda member: None if member.name.endswith("info.json") else member)
        member = tarfile.TarInfo("sample/info.json")
        member.size = len(json.dumps(info).encode())
        tar.addfile(member, io.BytesIO(json.dumps(info).encode()))
    return buffer.getvalue()


@pytest.mark.parametrize("again", [False, True], ids=["new", "over-the-installed-one"])
def test_an_import_while_the_database_disk_is_full_answers_503_and_changes_nothing(full_node, caplog, again):
    import os

    def send(label):
        return checked(Client(raise_request_exception=False).post(
            "/integration/import-connector/sample/", example_archive(label), content_type="application/octet-stream"))

    def folders():  # the connectors root but its lock files
        root = full_node.CONNECTORS_ROOT
        return sorted(name for name in os.listdir(root) if name != ".locks") if os.path.exists(root) else []

    root = full_node.CONNECTORS_ROOT
    if again:
        assert send("Installed").status_code == 200
    before = state(), folders()
    with full_disk() as reason:
        answer = send("Refused")
    assert (answer.status_code, answer.json()) == (503, {"message": DATABASE_FULL})
    assert reason in caplog.text
    assert (state(), folders()) == before
    if again:
        with open(os.path.join(root, "sample_1.0.0", "info.json")) as handle:
            assert json.load(handle)["label"] == "Installed"
    assert send("Taken").status_code == 200  # with room again
