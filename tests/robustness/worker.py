"""Runs hostile calls in a process of its own: `worker.py IDS_FILE OUT_FILE`.

IDS_FILE holds a JSON list of call identifiers (indexes into table.CALLS). For each
call the worker writes "S <id>" to OUT_FILE before the call and "E <id> <outcome>
<milliseconds> <detail>" after it, each line written straight to the file, so a crash or a hang leaves
the call it happened in as the last one started. A call that runs longer than
HANG_SECONDS makes faulthandler dump the stacks and end the process.

Outcomes: "returned"; "raised" (an Exception subclass); "halted" (the hostile object's
own BaseException, let through); "base" (any other BaseException); "leaked" (it
returned with an exception still marked as being handled); "setup" (the harness
could not build the call).
"""
import faulthandler
import json
import logging
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
REPO = os.path.dirname(TESTS)
sys.path[:0] = [os.path.join(REPO, "host"), TESTS, HERE]

HANG_SECONDS = float(os.environ.get("ROBUSTNESS_HANG_SECONDS", "20"))
# The harness's own check: "<kind> <call id>" replaces that call by a crash ("segv",
# "abort") or a hang ("hang"), to show that the test process sees it.
SABOTAGE = os.environ.get("ROBUSTNESS_SABOTAGE", "").split()


def _describe(error):
    try:
        text = str(error)
    except BaseException:  # noqa: B036 - a hostile error text is described by its type alone
        text = "<unprintable>"
    return "{0}: {1}".format(type(error).__qualname__, text[:300].replace("\n", " "))


def _setup():
    import conftest  # noqa: F401 - Django settings, the host and the build tree on sys.path
    import django
    from django.db.backends.signals import connection_created

    def fast_sqlite(sender, connection, **kwargs):
        if connection.vendor == "sqlite":
            with connection.cursor() as cursor:
                cursor.execute("PRAGMA synchronous=OFF")
                cursor.execute("PRAGMA journal_mode=MEMORY")

    connection_created.connect(fast_sqlite)
    django.setup()
    # The tables straight from the models, as a test run without migrations makes them:
    # a hundredth of the time of the migrations, which hold no data.
    from django.apps import apps
    from django.db import connection

    with connection.schema_editor() as editor:
        for model in apps.get_models():
            editor.create_model(model)

    class Formatting(logging.Handler):
        """Formats every record, as a real handler would, and keeps nothing."""

        def emit(self, record):
            self.format(record)

    logging.raiseExceptions = False
    root = logging.getLogger()
    root.handlers[:] = [Formatting()]
    root.setLevel(logging.DEBUG)
    for name in list(logging.root.manager.loggerDict):
        logging.getLogger(name).handlers[:] = []

    import connectors.helper  # noqa: F401
    import postman.utils.helper  # noqa: F401
    import sdk_utils.run  # noqa: F401


# What the package server answers postman.utils.helper by default.
POSTMAN_ANSWERS = {
    "load_connectors_json": {"abc": {"name": "abc", "version": "1.0.0"}},
    "load_connectors_repo_name": {"abc": {"name": "abc"}, "xyz": {"name": "xyz"}},
    "load_connectors_to_migrate": [{"name": "abc"}, {"name": "xyz"}],
    "get_self_node": None,
}


class Environment:
    """The host names a call patches, put back after it."""

    def __init__(self, world, fakes, module, env):
        self.world, self.fakes, self.module, self.env = world, fakes, module, env
        self.saved = []

    def __enter__(self):
        import values

        for mode, name, recipe in self.env:
            if mode == "raises":
                error = values.Boom if recipe == "Boom" else values.Halt

                def value(*args, _error=error, **kwargs):
                    raise _error("hostile host")
            else:
                answer = self.world.build(recipe)
                value = answer if mode == "is" else (lambda *args, _answer=answer, **kwargs: _answer)
            if name.startswith("@"):
                setattr(self.fakes, name[1:], value)
                continue
            self.saved.append((name, self.module.__dict__.get(name, values.UNSET)))
            setattr(self.module, name, value)
        return self

    def __exit__(self, *exc):
        import values

        for name, old in reversed(self.saved):
            if old is values.UNSET:
                delattr(self.module, name)
            else:
                setattr(self.module, name, old)
        self.fakes.reset()


def _status_of(result):
    """The status of an answer that is a REST response, for the plausibility check."""
    from rest_framework.response import Response

    return "status {0}".format(result.status_code) if type(result) is Response else ""


def sabotage(kind):
    if kind == "segv":
        import ctypes

        ctypes.string_at(0)
    elif kind == "abort":
        os.abort()
    elif kind == "hang":
        while True:
            time.sleep(1)


def run_call(world, fakes, call):
    import table
    import values

    entry = table.ENTRIES[call.entry]
    module = sys.modules[entry.module]
    if entry.module == "postman.utils.helper" and POSTMAN_ANSWERS[entry.name] is not None:
        fakes.json = POSTMAN_ANSWERS[entry.name]
    try:
        args = [world.build(recipe) for recipe in call.args]
        kwargs = {key: world.build(recipe) for key, recipe in call.kwargs}
        if entry.style == "method":
            function = getattr(getattr(module, entry.owner), entry.name)
        elif entry.style == "refused":
            function = getattr(getattr(module, entry.owner)(), entry.name)
        else:
            function = getattr(module, entry.name)
        environment = Environment(world, fakes, module, call.env).__enter__()
    except Exception as error:
        fakes.reset()
        return "setup", _describe(error)
    values.HALTS[0] = 0
    try:
        result = function(*args, **kwargs)
        handled = sys.exc_info()[1]
        if handled is not None:
            return "leaked", _describe(handled)
        if values.HALTS[0]:
            return "swallowed", "{0} Halt raised by a hostile object did not come out".format(values.HALTS[0])
        return "returned", _status_of(result)
    except Exception as error:
        return "raised", type(error).__qualname__
    except values.Halt:
        return "halted", ""
    except BaseException as error:  # noqa: B036 - exactly what the test reports
        return "base", _describe(error)
    finally:
        environment.__exit__(None, None, None)


def main(ids_file, out_file):
    with open(ids_file) as handle:
        ids = json.load(handle)
    out = os.open(out_file, os.O_WRONLY | os.O_CREAT | os.O_APPEND)

    def write(line):
        os.write(out, (line + "\n").encode("utf-8", "backslashreplace"))

    faulthandler.enable()
    _setup()
    import table
    import values
    from django.db import transaction

    world = values.World()
    fakes = values.install_fakes(world)
    write("READY")
    for cid in ids:
        write("S {0}".format(cid))
        began = time.perf_counter()
        faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
        if SABOTAGE and cid == int(SABOTAGE[1]):
            sabotage(SABOTAGE[0])
        try:
            with transaction.atomic():
                outcome, detail = run_call(world, fakes, table.CALLS[cid])
                transaction.set_rollback(True)
        except Exception as error:
            outcome, detail = "setup", "after the call: " + _describe(error)
        faulthandler.cancel_dump_traceback_later()
        write("E {0} {1} {2:.1f} {3}".format(cid, outcome, (time.perf_counter() - began) * 1000, detail))
    os.close(out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
