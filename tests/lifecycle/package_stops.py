"""Moments of a package run at which a test stops the process that runs it.

`arrange(moment)`, called in that process before the work starts, makes the
worker print "stopped" and hold still once it reaches `moment`, so that the
test kills it (SIGKILL) exactly there:

- "intent": the intent of the run is recorded; the save of the row's
  in-progress status has not committed;
- "saved": the row's in-progress status is committed; the worker has not
  started;
- "unnamed": the run's record is written and locked, but has no name yet;
- "temporary": the same where the file system makes no nameless files: the
  record is under its temporary name;
- "recorded": the record is in place; the tool is not started yet;
- "started": the tool has just been started;
- "ended": the tool has ended; its outcome is not written yet;
- "finished": the outcome and its acknowledgement are committed; the record is
  still there.
"""
import errno
import os
import subprocess
import time


def _stop():
    print("stopped", flush=True)
    while True:
        time.sleep(60)


def arrange(moment, command=None):
    """(Only at a run of the package `command`, when given.)"""
    from connectors import views
    from connectors.utils import packagework

    def _tool(argv):
        return (isinstance(argv, (list, tuple)) and argv[:1] == ["sudo"]
                and (command is None or argv[3:4] == [command]))

    if moment == "intent":
        real_intend = packagework.intend

        def intend(row, intended, *args, **kwargs):
            intent = real_intend(row, intended, *args, **kwargs)
            if command is None or intended == command:
                _stop()
            return intent
        packagework.intend = intend
    elif moment == "saved":
        real_worker = views.install_or_remove_connector

        def worker(rpm_name, row, action, *args, **kwargs):
            if command is None or action == command:
                _stop()
            return real_worker(rpm_name, row, action, *args, **kwargs)
        views.install_or_remove_connector = worker
    elif moment in ("unnamed", "temporary"):
        if moment == "temporary":
            real_open = os.open

            def no_nameless_files(path, flags, *args, **kwargs):
                if flags & os.O_TMPFILE == os.O_TMPFILE:
                    raise OSError(errno.EOPNOTSUPP, "no nameless files here")
                return real_open(path, flags, *args, **kwargs)
            os.open = no_nameless_files
        real_link = os.link

        def link(source, target, *args, **kwargs):
            if os.fspath(target).endswith(".run"):
                _stop()
            return real_link(source, target, *args, **kwargs)
        os.link = link
    elif moment in ("recorded", "started", "ended"):
        real_popen = subprocess.Popen

        class Popen(real_popen):
            def __init__(self, argv, *args, **kwargs):
                if moment == "recorded" and _tool(argv):
                    _stop()
                super().__init__(argv, *args, **kwargs)
                if moment == "started" and _tool(argv):
                    _stop()

            def wait(self, *args, **kwargs):
                status = super().wait(*args, **kwargs)
                if moment == "ended" and _tool(self.args):
                    _stop()
                return status
        subprocess.Popen = Popen
    elif moment == "finished":
        real_finish = views._finish

        def finish(*args, **kwargs):
            real_finish(*args, **kwargs)
            _stop()
        views._finish = finish
    else:
        raise ValueError(moment)
