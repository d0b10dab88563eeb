"""Configurations of one connector changed through the REST views by many
requests at once, each in a thread with a database connection of its own: the
count always equals the rows, a configuration deleted by two requests is
deleted once, and one default remains however many requests ask for it."""
import json
import threading

import pytest
from django.db import connection
from django.test import Client

from connectors.models import Configuration, Connector
from outbox.models import BusMessage

pytestmark = pytest.mark.django_db(transaction=True)

THREADS = 16


def at_once(work, items):
    """work(item) for every item, each in a thread of its own, all let go together;
    their results in the items' order."""
    start = threading.Barrier(len(items))
    results = [None] * len(items)
    failures = []

    def run(index, item):
        try:
            start.wait(timeout=60)
            results[index] = work(item)
        except BaseException as exc:  # reported by the test, not lost in the thread
            failures.append(exc)
        finally:
            connection.close()

    threads = [threading.Thread(target=run, args=(i, item)) for i, item in enumerate(items)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
    return results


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
    assert Configuration.objects.filter(connector=connector, default=True).count() == 1
    assert Configuration.objects.count() == 2 * THREADS - len(doomed) + THREADS
    assert_count_is_the_rows(connector)
