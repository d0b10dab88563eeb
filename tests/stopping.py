"""Work on a connector folder run in a process of its own and stopped dead
(SIGKILL) at a chosen moment, as a service killed at that instant would be.

`stop_at(work, moment, *args)` (in the test process) runs this file as a
script on the test database and the test's connectors root, waits until the
work reaches `moment` and kills it there; `finish(work, *args)` runs it to its
end. With `renames=True` the connector folder is never exchanged in one step
(as on a filesystem that cannot): an import sets the installed folder aside,
then moves the new one in. The work:

- "delete": the deletion of this node's connector sample 1.0.0;
- "import ARCHIVE": the import of the connector archive in the file ARCHIVE.

The moments, each where the work passes it:

- "marked": the new folder has just been marked, nothing has moved yet;
- "exchanged": the new folder has just been exchanged with the installed one;
- "set-aside": the installed folder of sample 1.0.0 has just been moved aside;
- "swapped": an unpacked folder has just been moved into its place;
- "row-deleted": the connector row has just been deleted (not yet committed);
- "removing": the twentieth file of a folder being removed has just gone;
- "committed": the first file is removed after a swap (the import's clean-up);
- "cleaned-up": the staging folder of the work has just been removed;
- "undoing": settling what another change left, the work has just made its first move back;
- "settled": the work has just moved back what another change left, before removing its staging folder.
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

TESTS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(TESTS)
FOLDER = "sample_1.0.0"


def stop_at(work, moment, *args, renames=False, meanwhile=None):
    """Run `work` in a process of its own and kill it once it reaches
    `moment`; `meanwhile()`, when given, runs while it is held there."""
    Work(work, moment, args, renames).end("stopped\n", meanwhile)


def finish(work, *args, renames=False):
    """Run `work` in a process of its own to its end."""
    start(work, *args, renames=renames).end()


def start(work, *args, renames=False):
    """`work` started in a process of its own, to run to its end: `end()` waits for it."""
    return Work(work, "end", args, renames)


class Work:
    def __init__(self, work, moment, args, renames):
        from django.conf import settings
        from django.db import connection

        self.work, self.moment = work, moment
        self._errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), connection.settings_dict["NAME"], settings.CONNECTORS_ROOT,
             "renames" if renames else "exchange", work, moment, *args], stdout=subprocess.PIPE,
            stderr=self._errors, text=True, cwd=REPO)

    def waits_for_a_lock(self):
        """Wait until the work waits for a lock of a connector folder that another holds."""
        while not any(line.split()[1:3] == ["->", "FLOCK"] and line.split()[5] == str(self.process.pid)
                      for line in open("/proc/locks").read().splitlines()):
            assert self.process.poll() is None, "{0} ended".format(self.work)
            time.sleep(0.01)

    def end(self, expected="finished\n", meanwhile=None):
        watchdog = threading.Timer(300, self.process.kill)
        watchdog.start()
        try:
            line = self.process.stdout.readline()
            if meanwhile is not None and line == expected:
                meanwhile()
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        finally:
            watchdog.cancel()
            self.process.stdout.close()
        self._errors.seek(0)
        errors = self._errors.read()
        self._errors.close()
        assert line == expected, "{0} ended before {1}: {2!r}\n{3}".format(self.work, self.moment, line, errors)


EXAMPLE = os.path.join(REPO, "examples", "sample-connector")


def sample_info(**changes):
    import json

    with open(os.path.join(EXAMPLE, "info.json"), encoding="utf-8") as handle:
        return dict(json.load(handle), **changes)


def install_sample(root, files=0, depth=0, **changes):
    """This node's connector sample 1.0.0 as an import leaves it, with `files`
    more files and a chain of `depth` more folders in its folder; its row."""
    import json
    import shutil

    from django.conf import settings

    from connectors.utils import insert_connector

    info = sample_info(**changes)
    folder = os.path.join(root, FOLDER)
    shutil.copytree(EXAMPLE, folder)
    with open(os.path.join(folder, "info.json"), "w", encoding="utf-8") as handle:
        json.dump(info, handle)
    for index in range(files):
        with open(os.path.join(folder, "data-{0}.txt".format(index)), "w", encoding="utf-8") as handle:
            handle.write(str(index))
    nest(folder, depth)
    return insert_connector(dict(info, agent=settings.SELF_ID), rpm_installed=False, raise_exception=True)


def nest(folder, depth):
    """A chain of `depth` folders "d" in the folder `folder`, made without recursion."""
    handle = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=handle)
            inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=handle)
            os.close(handle)
            handle = inner
    finally:
        os.close(handle)


def contents(folder):
    """Every path below `folder` with its bytes (None for a folder), found
    without recursion."""
    found, pending = {}, [""]
    while pending:
        relative = pending.pop()
        with os.scandir(os.path.join(folder, relative)) as entries:
            for entry in entries:
                path = os.path.join(relative, entry.name)
                if entry.is_dir(follow_symlinks=False):
                    found[path] = None
                    pending.append(path)
                else:
                    with open(entry.path, "rb") as handle:
                        found[path] = handle.read()
    return found


# --- in the process that is stopped ------------------------------------------------------

def _stop():
    print("stopped", flush=True)
    while True:
        time.sleep(60)


def _after_replace(matches):
    real = os.replace

    def replace(source, target, *args, **kwargs):
        real(source, target, *args, **kwargs)
        if matches(os.fspath(source), os.fspath(target)):
            _stop()
    os.replace = replace


def _after_unlinks(count, armed=lambda: True):
    real, seen = os.unlink, []

    def unlink(*args, **kwargs):
        real(*args, **kwargs)
        if armed():
            seen.append(args[0])
            if len(seen) == count:
                _stop()
    os.unlink = unlink


def _after_call(module, name, done=lambda result: True):
    real = getattr(module, name)

    def call(*args, **kwargs):
        result = real(*args, **kwargs)
        if done(result):
            _stop()
        return result
    setattr(module, name, call)


def _swapping(folders):
    """A list that holds True while the work swaps its own folder in (not while
    it settles what another left)."""
    inside, real = [], folders._swap_in

    def swap_in(*args, **kwargs):
        inside.append(True)
        try:
            return real(*args, **kwargs)
        finally:
            inside.clear()
    folders._swap_in = swap_in
    return inside


def _arrange(moment, folder):
    from connectors.utils import folders

    if moment == "end":
        pass
    elif moment == "marked":
        _after_call(folders, "_mark")
    elif moment == "exchanged":
        swapping = _swapping(folders)
        _after_call(folders, "_exchange", done=lambda done: done and bool(swapping))
    elif moment == "settled":
        _after_call(folders, "_undo")
    elif moment == "undoing":
        undoing, real_undo = [], folders._undo

        def undo(*args):
            undoing.append(True)
            return real_undo(*args)
        folders._undo = undo
        _after_replace(lambda source, target: bool(undoing))
    elif moment == "set-aside":
        _after_replace(lambda source, target: source == folder and os.path.basename(target) == "previous")
    elif moment == "swapped":
        _after_replace(lambda source, target: target == folder and os.path.basename(source) != "previous")
    elif moment == "row-deleted":
        from connectors.models import Connector

        real = Connector.delete

        def delete(self, *args, **kwargs):
            real(self, *args, **kwargs)
            _stop()
        Connector.delete = delete
    elif moment == "removing":
        _after_unlinks(20)
    elif moment == "committed":
        swapped = []
        real_swap_in = folders._swap_in

        def swap_in(*args, **kwargs):
            real_swap_in(*args, **kwargs)
            swapped.append(True)
        folders._swap_in = swap_in
        _after_unlinks(1, armed=lambda: bool(swapped))
    elif moment == "cleaned-up":
        real = os.rmdir

        def rmdir(path, *args, **kwargs):
            real(path, *args, **kwargs)
            if os.path.basename(os.fspath(path)).startswith(".unpack-"):
                _stop()
        os.rmdir = rmdir
    else:
        raise ValueError(moment)


def _delete():
    import connectors.helper as helper
    from connectors.models import Connector

    helper.SelfOperations().connector_detail_delete(Connector.objects.get(name="sample", version="1.0.0"), False)


def _import(archive):
    from django.test import Client

    with open(archive, "rb") as handle:
        Client().post("/integration/import-connector/sample/", handle.read(),
                      content_type="application/octet-stream")


def main(database, root, moving, work, moment, *args):
    sys.path[:0] = [os.path.join(REPO, "host"), TESTS]
    import conftest  # noqa: F401 - the host, the settings and the built modules
    import django
    from django.conf import settings

    settings.DATABASES["default"]["NAME"] = database
    settings.CONNECTORS_ROOT = root
    django.setup()
    from django.test.utils import setup_test_environment

    setup_test_environment()
    if moving == "renames":
        from connectors.utils import folders

        folders._exchange = lambda first, second: False
    _arrange(moment, os.path.join(root, FOLDER))
    {"delete": _delete, "import": _import}[work](*args)
    print("finished", flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
