"""One agent node of the end-to-end tests: a process of its own, with its own
settings (SELF_ID, LW_AGENT, var folder) and its own database, that the tests
start once per step.

    agent_node.py deliver   stdin {"messages": [message, ...]}: carries out each
                            instruction the master stored for this agent, waits
                            for the work it started, and prints {"answers": [...],
                            "sent": [message, ...]} (the messages it sent back)
    agent_node.py seed      stdin {"connectors": [{"info": {...}, "files": {...}}]}:
                            lays connector folders down and records them here
    agent_node.py lay       stdin {"folders": [{"name", "version", "files"}]}:
                            only lays connector folders down (a package's files)
    agent_node.py state     prints this node's connectors and configurations

A message is {"action", "payload", "verb", "remote_method", "target_agent"}.
"""
import json
import pathlib
import sys
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import conftest  # noqa: E402,F401  (the host on sys.path, the built modules)
import django  # noqa: E402

django.setup()

from django.conf import settings  # noqa: E402
from django.core.management import call_command  # noqa: E402

FIELDS = ("action", "payload", "verb", "remote_method", "target_agent")


def outcome(answer):
    if answer is None or isinstance(answer, dict):
        return {"body": answer}
    return {"status_code": answer.status_code, "body": answer.data}


def wait_for_started_work():
    for thread in threading.enumerate():
        if thread is not threading.current_thread() and not thread.daemon:
            thread.join(120)


def deliver(request):
    from connectors.utils import dispatch_instruction
    from outbox.models import BusMessage

    before = BusMessage.objects.order_by("-id").values_list("id", flat=True).first() or 0
    answers = []
    for fields in request["messages"]:
        message = BusMessage(**{key: fields.get(key) for key in FIELDS})
        try:
            answers.append(outcome(dispatch_instruction(message)))
        except Exception as exc:  # reported to the test, which decides
            answers.append({"error": type(exc).__name__, "text": str(exc)})
        wait_for_started_work()
    sent = [{key: getattr(row, key) for key in FIELDS}
            for row in BusMessage.objects.filter(id__gt=before).order_by("id")]
    return {"answers": answers, "sent": sent}


def lay(name, version, files):
    from connectors.utils import get_connector_path

    folder = pathlib.Path(get_connector_path(name, version))
    for relative, text in files.items():
        path = folder / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


def seed(request):
    from connectors.utils import insert_connector

    for entry in request["connectors"]:
        info = dict(entry["info"], agent=settings.SELF_ID)
        lay(info["name"], info["version"], entry.get("files", {}))
        insert_connector(info, rpm_installed=True, raise_exception=True)
    return state(request)


def lay_folders(request):
    for entry in request["folders"]:
        lay(entry["name"], entry["version"], entry["files"])
    return {}


def state(request):
    from connectors.models import Configuration, Connector

    return {
        "connectors": list(Connector.objects.values("name", "version", "agent", "status", "remote_status")),
        "configurations": list(Configuration.objects.values("config_id", "name", "default", "config", "agent",
                                                             "connector__name", "remote_status")),
    }


COMMANDS = {"deliver": deliver, "seed": seed, "lay": lay_folders, "state": state}


def main():
    command = COMMANDS[sys.argv[1]]
    request = json.load(sys.stdin)
    call_command("migrate", verbosity=0)
    result = command(request)
    json.dump(result, sys.stdout, default=str)


if __name__ == "__main__":
    main()
