"""Work started in many threads at once, each with a database connection of its own."""
import threading

from django.db import connection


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
