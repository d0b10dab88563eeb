"""Configurations of one connector changed through the REST views by many
requests at once, each in a thread with a database connection of its own: the
count always equals the rows, a configuration deleted by two requests is
deleted once, and one default remains however many requests ask for it."""
import json
import threading
import time
from unittest import mock

import pytest
from django.db import connection, transaction
from django.test import Client
from racing import at_once, in_thread

import connectors.helper as helper
from connectors.models import Configuration, Connector, Team
from outbox.models import BusMessage
from postman.models import Agent

pytestmark = pytest.mark.django_db(transaction=True)

THREADS = 16


def send(method, path, body=None):
    response = getattr(Client(), method)("/integration/" + path, data=json.dumps(body or {}),
                                         content_type="application/json")
    return response.status_code


def create(connector, name, default=False):
    return send("post", "configuration/", {"connector": connector.id, "name": name, "default": default,
                                           "config": {"host": name, "password": "s3cret"}})


def delete(config_id):
    return send("delete", "configuration/{0}/".format(config_id))


def assert_count_is_the_rows(connector):
    connector.refresh_from_db()
    assert connector.config_count == Configuration.objects.filter(connector=connector).count()


def removals(config_ids):
    """The finished removal acknowledgements sent for these configurations."""
    return sorted(m.payload["config_id"] for m in BusMessage.objects.filter(action="configuration_removed_ack")
                  if m.payload["config_id"] in config_ids and m.payload["status"]["status"] == "finished")


def test_count_and_default_hold_under_concurrent_requests(connector):
    # 1. Every thread creates three configurations and deletes one of them.
    def create_three_delete_one(thread):
        answers = [create(connector, "t{0}-{1}".format(thread, k)) for k in range(3)]
        second = Configuration.objects.filter(name="t{0}-1".format(thread)).first()
        answers.append(delete(second.config_id) if second else "not created")
        return answers

    assert at_once(create_three_delete_one, range(THREADS)) == [[201, 201, 201, 204]] * THREADS
    assert Configuration.objects.count() == 2 * THREADS
    assert_count_is_the_rows(connector)

    # 2. Eight configurations, each deleted by two requests at once: one removes it, the other
    #    finds it gone; one finished removal each, one listener call each.
    doomed = sorted(Configuration.objects.values_list("config_id", flat=True))[:THREADS // 2]
    answers = at_once(delete, [config_id for config_id in doomed for _ in range(2)])
    assert [sorted(answers[i:i + 2]) for i in range(0, THREADS, 2)] == [[204, 404]] * (THREADS // 2)
    assert not Configuration.objects.filter(config_id__in=doomed).exists()
    assert_count_is_the_rows(connector)
    assert removals(doomed) == doomed
    deleted = [call[1][0]["config_id"] for call in connector.listener.calls() if call[0] == "on_delete_config"]
    assert sorted(set(deleted) & set(doomed)) == doomed and len(deleted) == THREADS + len(doomed)

    # 3. Every thread creates a default configuration: all are stored, one stays the default.
    assert at_once(lambda thread: create(connector, "default-{0}".format(thread), default=True),
                   range(THREADS)) == [201] * THREADS
    assert len(defaults(connector)) == 1
    assert Configuration.objects.count() == 2 * THREADS - len(doomed) + THREADS
    assert_count_is_the_rows(connector)

    # 4. Half the threads make a configuration of their own the default while the others delete
    #    configurations, the current default among them: none waits for the others for good.
    (current,) = defaults(connector)
    rows = list(Configuration.objects.exclude(name=current).order_by("name").values_list("config_id", "name"))
    promoted, removed = rows[:THREADS // 2], [current] + [name for _, name in rows[THREADS // 2:THREADS - 1]]
    removed_ids = dict(Configuration.objects.filter(name__in=removed).values_list("name", "config_id"))

    def promote_or_delete(item):
        verb, config_id, name = item
        if verb == "delete":
            return delete(config_id)
        return send("put", "configuration/{0}/".format(config_id),
                    {"connector": connector.id, "name": name, "default": True, "config": {"host": name}})

    work = [("put", config_id, name) for config_id, name in promoted]
    work += [("delete", removed_ids[name], name) for name in removed]
    assert at_once(promote_or_delete, work) == [201] * len(promoted) + [204] * len(removed)
    assert len(defaults(connector)) == 1 and defaults(connector)[0] in {name for _, name in promoted}
    assert_count_is_the_rows(connector)


def defaults(connector):
    return list(Configuration.objects.filter(connector=connector, default=True).values_list("name", flat=True))


def test_default_set_while_the_default_is_deleted(connector):
    """The delete of the current default holds that row while another request makes a
    configuration the default and so must clear it: both take the connector's row first,
    so neither waits for the other for good."""
    Configuration.objects.create(config_id="c-default", name="current", default=True, connector=connector,
                                 agent=connector.agent)
    Configuration.objects.create(config_id="c-other", name="other", connector=connector, agent=connector.agent)
    Connector.objects.filter(id=connector.id).update(config_count=2)
    deleted = threading.Event()
    real_delete = Configuration.delete

    def delete_then_linger(row, *args, **kwargs):
        removed = real_delete(row, *args, **kwargs)
        deleted.set()
        time.sleep(0.5)  # the other request reaches its default clearing meanwhile
        return removed

    def work(verb):
        operations = helper.SelfOperations()
        if verb == "delete":
            return operations.delete_connector_config(Configuration.objects.get(config_id="c-default")).status_code
        assert deleted.wait(timeout=60)
        row = Configuration.objects.get(config_id="c-other")
        return operations.update_connector_config(row, {"connector": connector.id, "name": "other", "default": True,
                                                        "config": {"host": "h"}}).status_code

    with mock.patch.object(Configuration, "delete", autospec=True, side_effect=delete_then_linger):
        assert at_once(work, ["delete", "update"]) == [204, 201]
    assert defaults(connector) == ["other"]
    assert_count_is_the_rows(connector)


def test_creates_that_are_not_the_default_leave_the_default_in_threads(connector):
    """One create makes its configuration the default while the others say "false", as text."""
    answers = at_once(lambda thread: create(connector, "c-{0}".format(thread), default="false" if thread else True),
                      range(THREADS))
    assert answers == [201] * THREADS
    assert defaults(connector) == ["c-0"]
    assert_count_is_the_rows(connector)


def test_a_single_configuration_connector_keeps_one_configuration(connector):
    """Creates racing for a connector that takes one configuration: one is stored."""
    Connector.objects.filter(id=connector.id).update(metadata={"multi_configuration_allowed": False})
    answers = at_once(lambda thread: create(connector, "only-{0}".format(thread)), range(THREADS))
    assert sorted(answers) == [201] + [400] * (THREADS - 1)
    assert Configuration.objects.filter(connector=connector).count() == 1
    connector.refresh_from_db()
    assert connector.config_count == 1


def test_remote_updates_never_bring_back_rows_their_removal_deleted():
    """Configurations on a remote agent, each changed from the master while the agent's
    removal acknowledgement for it is applied: every row ends deleted, counted once."""
    agent = Agent.objects.create(agent_id="agent-far", name="Far", is_local=False, allow_remote_operation=True)
    far = Connector.objects.create(name="far", version="1.0.0", label="far", agent=agent, config_count=THREADS // 2,
                                   config_schema={"fields": [{"name": "host", "type": "text"}]},
                                   remote_status={"status": "finished"})
    rows = [Configuration.objects.create(config_id="far-{0}".format(i), name="far-{0}".format(i), connector=far,
                                         agent=agent, config={"host": "h"}) for i in range(THREADS // 2)]

    def update_or_remove(item):
        verb, row = item  # the update's row loaded before, as its view loads it
        if verb == "update":
            return helper.RemoteOperations().update_connector_config(row, {"name": row.name + "-renamed"}).status_code
        helper.SelfOperations().delete_connector_config_ack({"config_id": row.config_id, "agent": agent.agent_id},
                                                            {"status": "finished"})
        return "removed"

    answers = at_once(update_or_remove, [(verb, row) for row in rows for verb in ("update", "removal")])
    assert set(answers[0::2]) <= {200, 404} and answers[1::2] == ["removed"] * len(rows)
    assert not Configuration.objects.filter(connector=far).exists()
    assert_count_is_the_rows(far)


def test_sqlite_writers_that_read_first_wait_for_each_other():
    """A transaction that reads before it writes cannot upgrade its lock while another
    writes; begun with the write lock, it waits for the other instead of failing."""
    if connection.vendor != "sqlite":
        pytest.skip("SQLite's own locking")

    def read_then_write(thread):
        with transaction.atomic():
            seen = Team.objects.count()
            Team.objects.create(name="team-{0}".format(thread))
        return seen

    assert sorted(at_once(read_then_write, range(THREADS))) == list(range(THREADS)), "one after the other"
    assert Team.objects.count() == THREADS


# --- writes decided under the connector's lock ---------------------------------------------


def one_default_each(connector):
    """At most one default per agent among the connector's configurations, and the count
    equal to the rows."""
    per_agent = {}
    for agent_id in Configuration.objects.filter(connector=connector, default=True).values_list("agent_id", flat=True):
        per_agent[agent_id] = per_agent.get(agent_id, 0) + 1
    assert all(n == 1 for n in per_agent.values()), per_agent
    assert_count_is_the_rows(connector)


def in_another_thread(work):
    """work() on a connection of its own, run to its end before this returns."""
    thread, results = in_thread(work)
    thread.start()
    thread.join(timeout=120)
    assert not thread.is_alive() and len(results) == 1
    return results[0]


def once_at(name, meanwhile):
    """connectors.helper.<name> patched to run meanwhile() in another thread at its first
    call, then to do what it does: the window between the first read and the lock."""
    real = getattr(helper, name)
    started, done = [], []

    def hook(*args, **kwargs):
        if not started:  # the competing request calls it too
            started.append(name)
            done.append(in_another_thread(meanwhile))
        return real(*args, **kwargs)

    return mock.patch("connectors.helper." + name, side_effect=hook), done


@pytest.fixture
def pair(connector):
    """A, the default, and B, of the connector on its agent."""
    a = Configuration.objects.create(config_id="c-a", name="a", default=True, connector=connector,
                                     agent=connector.agent, config={"host": "a"})
    b = Configuration.objects.create(config_id="c-b", name="b", connector=connector, agent=connector.agent,
                                     config={"host": "b"})
    Connector.objects.filter(id=connector.id).update(config_count=2)
    return a, b


def make_default(connector, config_id, name):
    return send("put", "configuration/{0}/".format(config_id),
                {"connector": connector.id, "name": name, "default": True, "config": {"host": name}})


def rename(connector, config_id, name):
    return send("patch", "configuration/{0}/".format(config_id),
                {"connector": connector.id, "name": name, "config": {"host": config_id}})


def test_a_rename_of_the_default_racing_a_new_default_leaves_one(connector, pair):
    """The rename loaded A as the default; B became the default before the rename saved."""
    patched, done = once_at("get_connector_instance", lambda: make_default(connector, "c-b", "b"))
    with patched:
        assert rename(connector, "c-a", "a-renamed") == 201
    assert done == [201]
    assert dict(Configuration.objects.values_list("name", "default")) == {"a-renamed": False, "b": True}
    one_default_each(connector)


def test_renames_and_new_defaults_in_threads_leave_one_default(connector, pair):
    for turn in range(12):
        Configuration.objects.filter(config_id="c-a").update(default=True)
        Configuration.objects.filter(config_id="c-b").update(default=False)
        answers = at_once(lambda verb: rename(connector, "c-a", "a-{0}".format(turn)) if verb == "rename"
                          else make_default(connector, "c-b", "b"), ["rename", "default"])
        assert answers == [201, 201]
        assert defaults(connector) == ["b"], "round {0}".format(turn)
        one_default_each(connector)


def test_a_change_committed_meanwhile_is_kept(connector, pair):
    """Another request renamed A and gave it a new password after this one loaded it: the
    change of the host alone keeps both, and the listener's previous values are those."""
    def other_change():
        return send("put", "configuration/c-a/", {"connector": connector.id, "name": "a-renamed", "default": True,
                                                  "config": {"host": "a", "password": "changed-meanwhile"}})

    patched, done = once_at("get_connector_instance", other_change)
    with patched:
        assert send("patch", "configuration/c-a/", {"connector": connector.id,
                                                    "config": {"host": "a2", "password": "****"}}) == 201
    assert done == [201]
    row = Configuration.objects.get(config_id="c-a")
    assert (row.name, row.default, row.config["host"]) == ("a-renamed", True, "a2")
    decrypted = dict(row.config)
    helper.decrypt_password(decrypted, connector.config_schema)
    assert decrypted["password"] == "changed-meanwhile"
    (_, (previous, new, _)), = [call for call in connector.listener.calls() if call[0] == "on_update_config"][1:]
    assert (previous["name"], previous["password"], new["password"]) == ("a-renamed", "changed-meanwhile",
                                                                         "changed-meanwhile")
    one_default_each(connector)


def test_a_delete_removes_and_reports_the_row_as_stored_under_the_lock(connector, pair):
    """Another request renamed A after the delete's view loaded it."""
    patched, done = once_at("get_connector_instance", lambda: rename(connector, "c-a", "a-renamed"))
    with patched:
        assert delete("c-a") == 204
    assert done == [201]
    (ack,) = [m.payload for m in BusMessage.objects.filter(action="configuration_removed_ack")]
    assert (ack["name"], ack["status"]["message"]) == ("a-renamed", "Configuration a-renamed Successfully Deleted")
    removed = [call[1][0] for call in connector.listener.calls() if call[0] == "on_delete_config"]
    assert [(config["name"], config["host"]) for config in removed] == [("a-renamed", "c-a")]
    one_default_each(connector)


@pytest.fixture
def far():
    """A connector on a remote agent, as the master holds it."""
    agent = Agent.objects.create(agent_id="agent-far", name="Far", is_local=False, allow_remote_operation=True)
    return Connector.objects.create(name="far", version="1.0.0", label="far", agent=agent,
                                    config_schema={"fields": [{"name": "host", "type": "text"}]},
                                    remote_status={"status": "finished"})


def far_rows(far, count):
    return [Configuration.objects.create(config_id="far-{0}".format(i), name="far-{0}".format(i), connector=far,
                                         agent=far.agent, config={"host": "h"}) for i in range(count)]


def update_ack(row):
    """The agent's acknowledgement of an update of the row (it names no connector)."""
    helper.SelfOperations().connector_config_ack(
        {"config_id": row.config_id, "agent": row.agent_id, "name": row.name + "-updated", "version": "1.0.0",
         "status": {"status": "finished", "message": "updated"}}, {"status": "finished", "message": "updated"}, "PUT")
    return "updated"


def removal_ack(row):
    helper.SelfOperations().delete_connector_config_ack({"config_id": row.config_id, "agent": row.agent_id},
                                                        {"status": "finished"})
    return "removed"


def removal_at_the_first_read(row):
    """QuerySet.first patched: this thread's first read of a configuration row is followed
    by the row's removal acknowledgement, applied in another thread."""
    from django.db.models import QuerySet

    real_first, this_thread, removed = QuerySet.first, threading.get_ident(), []

    def first(query):
        found = real_first(query)
        if query.model is Configuration and threading.get_ident() == this_thread and not removed:
            removed.append(in_another_thread(lambda: removal_ack(row)))
        return found

    return mock.patch.object(QuerySet, "first", first), removed


def test_an_update_acknowledgement_never_stores_a_row_its_removal_deleted_meanwhile(far, caplog):
    """The removal acknowledgement is applied between the update acknowledgement's first
    read of the row and its connector's lock."""
    (row,) = far_rows(far, 1)
    patched, removed = removal_at_the_first_read(row)
    with patched:
        update_ack(row)
    assert removed == ["removed"]
    assert not Configuration.objects.exists()
    one_default_each(far)
    assert "Configuration received for connector None does not exist at master" in caplog.messages


def test_a_create_acknowledgement_after_its_row_went_meanwhile_creates_it_for_the_connector_it_names(far):
    """The master held the row for another connector when the acknowledgement first read it."""
    newer = Connector.objects.create(name="far", version="2.0.0", label="far", agent=far.agent,
                                     config_schema=far.config_schema, remote_status={"status": "finished"})
    (row,) = far_rows(far, 1)
    Connector.objects.filter(id=far.id).update(config_count=1)
    status = {"status": "finished", "message": "configured"}
    patched, removed = removal_at_the_first_read(row)
    with patched:
        helper.SelfOperations().connector_config_ack(
            {"config_id": row.config_id, "agent": row.agent_id, "name": "again", "config": {"host": "h"},
             "connector_name": "far", "connector_version": "2.0.0", "status": status}, status, "POST")
    assert removed == ["removed"]
    assert list(Configuration.objects.values_list("config_id", "connector_id", "name")) == [
        (row.config_id, newer.id, "again")]
    one_default_each(far)
    one_default_each(newer)


def test_update_and_removal_acknowledgements_in_threads(far):
    rows = far_rows(far, THREADS // 2)
    answers = at_once(lambda item: item[0](item[1]), [(ack, row) for row in rows for ack in (update_ack, removal_ack)])
    assert answers == ["updated", "removed"] * len(rows)
    assert not Configuration.objects.filter(connector=far).exists()
    one_default_each(far)


# --- one lock order: no writer waits for another for good --------------------------------


@pytest.fixture
def linked(connector, far):
    """A configuration of each connector, linked to the teams red and green."""
    red, green = Team.objects.create(name="red"), Team.objects.create(name="green")
    rows = {}
    for owner in (connector, far):
        row = Configuration.objects.create(config_id="linked-" + owner.name, name="linked", connector=owner,
                                           agent=owner.agent, config={"host": "h"})
        row.teams.set([red, green])
        Connector.objects.filter(id=owner.id).update(config_count=1)
        rows[owner.name] = row
    return rows, red


# The update that unlinks a team and the removal of the same configuration, local and remote.
RACES = {
    "local": (lambda row, red: helper.SelfOperations().update_connector_config(
                  row, {"connector": row.connector_id, "name": "renamed", "config": {"host": "h2"},
                        "__unlink": {"teams": [red.uuid]}}).status_code,
              lambda row: helper.SelfOperations().delete_connector_config(row).status_code,
              "sample", {201, 404}, 204),
    "remote": (lambda row, red: helper.RemoteOperations().update_connector_config(
                   row, {"name": "renamed", "__unlink": {"teams": [red.uuid]}}).status_code,
               removal_ack, "far", {200, 404}, "removed"),
}


def waiting_for_a_lock():
    with connection.cursor() as cursor:
        cursor.execute("SELECT count(*) FROM pg_locks WHERE NOT granted")
        return cursor.fetchone()[0] > 0


@pytest.mark.parametrize("race", sorted(RACES))
def test_an_update_holding_its_row_and_a_removal_take_turns(linked, caplog, race):
    """The update holds what it locked when it changes the row's team links; the removal
    comes in at that moment and waits for it."""
    if connection.vendor != "postgresql":
        pytest.skip("PostgreSQL's row locks")
    update, remove, owner, _, removed = RACES[race]
    rows, red = linked
    row = rows[owner]
    real, competitor, answers = helper.get_update_list, [], []

    def removal():
        try:
            answers.append(remove(Configuration.objects.get(id=row.id)))
        finally:
            connection.close()

    def update_list(*args):
        if not competitor:
            competitor.append(threading.Thread(target=removal))
            competitor[0].start()
            deadline = time.monotonic() + 60
            while not waiting_for_a_lock():
                assert time.monotonic() < deadline, "the removal never waited"
                time.sleep(0.01)
        return real(*args)

    with mock.patch("connectors.helper.get_update_list", side_effect=update_list):
        answer = update(row, red)
    competitor[0].join(timeout=120)
    assert (answer, answers) == ({"local": 201, "remote": 200}[race], [removed])
    assert not Configuration.objects.filter(id=row.id).exists()
    assert not [m for m in caplog.messages if "deadlock" in m]
    one_default_each(row.connector)


@pytest.mark.parametrize("race", sorted(RACES))
def test_updates_and_removals_in_threads(connector, far, caplog, race):
    update, remove, owner, updated, removed = RACES[race]
    owner = {"sample": connector, "far": far}[owner]
    red, green = Team.objects.create(name="red"), Team.objects.create(name="green")
    rows = []
    for i in range(THREADS // 2):
        row = Configuration.objects.create(config_id="r-{0}".format(i), name="r", connector=owner, agent=owner.agent,
                                           config={"host": "h"})
        row.teams.set([red, green])
        rows.append(row)
    Connector.objects.filter(id=owner.id).update(config_count=len(rows))

    answers = at_once(lambda item: update(item[1], red) if item[0] == "update" else remove(item[1]),
                      [(verb, row) for row in rows for verb in ("update", "removal")])
    assert set(answers[0::2]) <= updated and answers[1::2] == [removed] * len(rows)
    assert not Configuration.objects.filter(connector=owner).exists()
    assert not [m for m in caplog.messages if "deadlock" in m]
    one_default_each(owner)


def test_a_remote_update_keeps_a_change_committed_meanwhile(far):
    """Another request renamed the configuration, made it the default and changed its
    password after the view loaded it for this change of its values, which gives the
    password masked: the other change's password is kept."""
    from connectors.utils import decrypt_password

    far.config_schema = {"fields": [{"name": "host", "type": "text"}, {"name": "password", "type": "password"}]}
    far.save()
    (row,) = far_rows(far, 1)
    Connector.objects.filter(id=far.id).update(config_count=1)

    def other_change():
        stale = Configuration.objects.get(id=row.id)
        answer = helper.RemoteOperations().update_connector_config(
            stale, {"name": "renamed", "default": True, "config": {"host": "h", "password": "newer"}})
        return answer.status_code

    assert in_another_thread(other_change) == 200
    answer = helper.RemoteOperations().update_connector_config(row, {"config": {"host": "h2", "password": "******"}})
    assert (answer.status_code, answer.data["name"], answer.data["default"]) == (200, "renamed", True)
    assert answer.data["config"] == {"host": "h2"}
    stored = Configuration.objects.get(id=row.id)
    assert (stored.name, stored.default) == ("renamed", True)
    assert decrypt_password(dict(stored.config), far.config_schema) == {"host": "h2", "password": "newer"}
    one_default_each(far)


def test_remote_updates_racing_with_masked_passwords_never_store_or_send_the_mask(far):
    """Half the updates set a password of their own, the others give it masked with
    another host; each applies to the row as stored under the lock."""
    from connectors.utils import decrypt_password, encrypt_password

    far.config_schema = {"fields": [{"name": "host", "type": "text"}, {"name": "password", "type": "password"}]}
    far.save()
    (row,) = far_rows(far, 1)
    Configuration.objects.filter(id=row.id).update(config=encrypt_password(far.config_schema,
                                                                           {"host": "h", "password": "first"}))
    stale = [Configuration.objects.get(id=row.id) for _ in range(THREADS)]

    def change(index):
        password = "pw-{0}".format(index) if index % 2 else "******"
        answer = helper.RemoteOperations().update_connector_config(
            stale[index], {"config": {"host": "h-{0}".format(index), "password": password}})
        return answer.status_code

    assert at_once(change, range(THREADS)) == [200] * THREADS
    given = {"first"} | {"pw-{0}".format(index) for index in range(1, THREADS, 2)}
    stored = Configuration.objects.get(id=row.id)
    assert decrypt_password(dict(stored.config), far.config_schema)["password"] in given
    sent = [decrypt_password(dict(m.payload["config"]), far.config_schema)["password"]
            for m in BusMessage.objects.filter(action="configuration_update")]
    assert len(sent) == THREADS and set(sent) <= given


@pytest.mark.parametrize("second", ["local", "remote"])
def test_creates_making_the_same_new_teams_in_opposite_orders_both_succeed(connector, far, caplog, second):
    """Two creates, of two connectors (so under two connector locks), name the same new
    teams in opposite orders; each, having made its first new team, waits until the other
    has made one too or waits for a lock."""
    if connection.vendor != "postgresql":
        pytest.skip("PostgreSQL's row locks")
    other_connector = far if second == "remote" else Connector.objects.create(
        name="other", version="1.0.0", agent=connector.agent, config_schema=connector.config_schema)
    bodies = {"first": {"connector": connector.id, "name": "one", "config": {"host": "h"}, "teams": ["alpha", "beta"]},
              "second": {"connector": other_connector.id, "name": "two", "config": {"host": "h"},
                         "teams": ["beta", "alpha"]}}
    real = Team.objects.get_or_create
    first_made = {name: threading.Event() for name in bodies}
    finished = {name: threading.Event() for name in bodies}

    def get_or_create(*args, **kwargs):
        made = real(*args, **kwargs)
        me = threading.current_thread().name
        if not first_made[me].is_set():
            first_made[me].set()
            other = "second" if me == "first" else "first"
            deadline = time.monotonic() + 60
            while not (first_made[other].is_set() or finished[other].is_set() or waiting_for_a_lock()):
                assert time.monotonic() < deadline, "the other create neither made a team nor waited"
                time.sleep(0.01)
        return made

    def create_as(name):
        threading.current_thread().name = name
        try:
            return send("post", "configuration/", bodies[name])
        finally:
            finished[name].set()

    with mock.patch.object(Team.objects, "get_or_create", side_effect=get_or_create):
        answers = at_once(create_as, ["first", "second"])
    assert answers == [201, {"local": 201, "remote": 200}[second]]
    assert sorted(Team.objects.values_list("name", flat=True)) == ["alpha", "beta"]
    assert Configuration.objects.count() == 2
    for row in Configuration.objects.all():
        assert sorted(team.name for team in row.teams.all()) == ["alpha", "beta"]
    assert not [m for m in caplog.messages if "deadlock" in m]
