"""Work started in many threads at once, each with a database connection of its own,
and a look at a thread waiting for the lock of a connector folder."""
import fcntl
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


def in_thread(work):
    """A thread, not yet started, that runs work(); the thread and what work() gave."""
    result = []

    def run():
        try:
            result.append(work())
        finally:
            connection.close()
    return threading.Thread(target=run), result


class Turns:
    """The module `fcntl` as the connectors folder's locks use it, telling when
    the thread `watched` has to wait for a lock that another holds."""

    def __init__(self):
        self.holder = None
        self.watched = None
        self.waiting = threading.Event()

    def flock(self, handle, operation):
        if threading.current_thread() is self.watched and operation == fcntl.LOCK_EX:
            try:
                return fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                self.waiting.set()
        return fcntl.flock(handle, operation)

    def __getattr__(self, name):
        return getattr(fcntl, name)


def held_then_waited_for(first, second, turns, midway, go):
    """Run `first` in a thread (`turns.holder`) until it sets `midway`, then
    `second` in a thread that `turns` watches until it waits for a lock, then
    set `go`; (whether the second waited, the first's result, the second's)."""
    turns.holder, first_result = in_thread(first)
    turns.holder.start()
    assert midway.wait(timeout=60)
    turns.watched, second_result = in_thread(second)
    turns.watched.start()
    waited = turns.waiting.wait(timeout=30)
    go.set()
    for thread in (turns.holder, turns.watched):
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in (turns.holder, turns.watched))
    return waited, first_result, second_result
