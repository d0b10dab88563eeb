"""The connector developer's command line: `manage.py sdk <command> ...`.

Each command is one function of `sdk_utils.run`, which talks to this service's
local REST API (plain HTTP to 127.0.0.1 at SDK_PORT); what the function returns
is printed. The service commands run systemctl.

The exit status tells the outcome: 0 when the function reports success, 1 when
it reports a failure or a refusal (or raises), 2 for a usage error, 130 when
interrupted. How each function reports is told in SUCCEEDED below.
"""
import os
import re
import string
import sys

import requests
from django.conf import settings
from django.core.management.base import BaseCommand, CommandError

from integrations import modules

# Each action with what service_operation answers when its systemctl line succeeded.
SERVICE_ACTIONS = {
    "start": "service started successfully",
    "stop": "service stopped successfully",
    "restart": "service restarted successfully",
}
IMPORTED = "Successfully imported connector"
REMOVED = "Successfully removed connector"
NO_CONNECTOR_DATA = "Failed to get connector data"
NO_CONNECTORS_DATA = "Failed to get connectors data."
FAILED = 1
INTERRUPTED = 130

EXIT_STATUS = ("Exit status: 0 when the command did what it was asked; 1 when it failed or the service "
               "refused it (the service's answer or the reason is printed); 2 for a usage error; 130 when "
               "interrupted (Ctrl-C).")


# The control characters (Unicode category Cc) but the line break and the tab.
_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def _text(result):
    """What a command prints of its function's result (the service's answer as
    text): every control character but the line break and the tab shown as its
    escape, so that nothing the service sends can steer the terminal."""
    text = result.decode("utf-8", "replace") if isinstance(result, bytes) else str(result)
    return _CONTROL.sub(lambda found: "\\x{0:02x}".format(ord(found.group())), text)


def _filled_with(template, *known):
    """Whether a text is `template` (positional str.format fields) filled with `known`
    for its first fields and any text for the others."""
    pattern = ""
    for literal, field, _, _ in string.Formatter().parse(template):
        pattern += re.escape(literal)
        if field is not None:
            index = int(field)
            pattern += re.escape(str(known[index])) if index < len(known) else ".*"
    return re.compile(pattern, re.DOTALL).fullmatch


class ServiceAnswers:
    """The HTTP client as the functions of sdk_utils.run call it, keeping the service's
    last answer: the functions that pass an answer's body on drop its status, and the
    status is what tells a refusal from a result."""

    VERBS = frozenset(("request", "get", "post", "put", "patch", "delete", "head", "options"))

    def __init__(self, client):
        self._client = client
        self.last = None

    def __getattr__(self, name):
        attribute = getattr(self._client, name)
        if name not in self.VERBS:
            return attribute

        def send(*args, **kwargs):
            self.last = attribute(*args, **kwargs)
            return self.last
        return send

    def answered_ok(self):
        return self.last is not None and bool(self.last.ok)


def _configured(result, options, answers):
    from sdk_utils import messages

    return isinstance(result, str) and bool(
        _filled_with(messages.CONFIGURE_COMPLETE, options["name"], options["version"])(result))


# How each command's function reports success; anything else it returns is a failure
# or a refusal. A function that returns the service's raw body (bytes) succeeded when
# the service answered with success; the texts a function makes itself are its own.
SUCCEEDED = {
    "register": lambda result, options, answers: result == IMPORTED,
    "export": lambda result, options, answers: True,  # a failure raises
    "remove": lambda result, options, answers: result == REMOVED,
    "configure": _configured,
    "healthcheck": lambda result, options, answers: answers.answered_ok(),
    "execute": lambda result, options, answers: isinstance(result, bytes) and answers.answered_ok(),
    "operations": lambda result, options, answers: result != NO_CONNECTOR_DATA,
    "configs": lambda result, options, answers: result != NO_CONNECTOR_DATA,
    "connectors": lambda result, options, answers: result != NO_CONNECTORS_DATA,
    "service": lambda result, options, answers: result == SERVICE_ACTIONS[options["action"]],
}


def _archive_folder():
    from sdk_utils import sdkutil

    return sdkutil.archive_folder()


def _not_installed(options, exc):
    """The one-line reason why `export` found no connector folder at `exc.filename`."""
    return ("No connector {0} version {1} installed at {2}: export packs a connector from the installed layout "
            "of a real node beside the command line's module; the stand-in host installs connectors under "
            "CONNECTORS_ROOT ({3}) instead".format(options["name"], options["version"], exc.filename,
                                                   settings.CONNECTORS_ROOT))


class Command(BaseCommand):
    help = "Package, register, configure, check, run, list and remove connectors under development."
    requires_system_checks = []

    def add_arguments(self, parser):
        parser.description = (
            "{0} Every command but export and service talks to the running service's local REST API at "
            "http://127.0.0.1:{1}/integration (SDK_PORT {1}): start the service first (scripts/serve.sh) "
            "with the same SDK_PORT.".format(self.help, settings.SDK_PORT))
        parser.epilog = EXIT_STATUS
        commands = parser.add_subparsers(dest="command", metavar="command", required=True)
        arguments_help = {
            "name": "the connector's name",
            "version": "the connector's version, as in its info.json (for example 1.0.0)",
            "config": "the name of one of the connector's configurations",
            "operation": "the name of one of the connector's operations (see the operations command)",
        }

        def command(name, help_text, *arguments):
            # Usage errors of a command exit with the usage line and status 2, as the
            # top level's do, rather than raising from the parser.
            sub = commands.add_parser(name, help=help_text, description=help_text, epilog=EXIT_STATUS,
                                      called_from_command_line=parser.called_from_command_line)
            for argument in arguments:
                sub.add_argument(argument, help=arguments_help[argument])
            return sub

        register = command("register", "import a connector from its folder or an archive", "name")
        source = register.add_mutually_exclusive_group(required=True)
        source.add_argument("--path", help="the connector's folder (packed on the fly)")
        source.add_argument("--bundle", help="an existing connector archive (.tgz)")
        command("export", "pack the connector installed on this machine into an archive", "name", "version")
        command("remove", "remove a connector from the service", "name", "version")
        configure = command("configure", "create a configuration, asking for its fields", "name", "version")
        configure.add_argument("--default", action="store_true", help="make it the default configuration")
        command("healthcheck", "check a connector with one of its configurations", "name", "version", "config")
        execute = command("execute", "run an operation, asking for its parameters", "name", "version",
                          "operation")
        execute.add_argument("--config", help="the configuration to run with (default: the default one)")
        command("operations", "list the operations of a connector", "name", "version")
        command("configs", "list the configurations of a connector", "name", "version")
        command("connectors", "list the registered connectors")
        service = command("service", "start, stop or restart the agent and database services (systemctl)")
        service.add_argument("action", choices=tuple(SERVICE_ACTIONS),
                             help="start, stop or restart postgresql-14 and ordax-integrations-agent")

    def handle(self, *args, **options):
        command = options["command"]
        if command == "register" and options["path"] and not os.path.exists(options["path"]):
            raise CommandError("No folder {0}: give the connector's folder with --path".format(options["path"]))
        try:
            from sdk_utils import run
        except modules.NotBuilt:
            raise CommandError("The command line is not built: run scripts/setup.sh first (no sdk_utils.run in "
                               "{0})".format(modules.build_dir() / "py" / "sdk_utils"))

        calls = {
            "register": lambda o: run.register(o["name"], o["path"], o["bundle"]),
            "export": lambda o: run.export_connector(o["name"], o["version"]),
            "remove": lambda o: run.remove_connector(o["name"], o["version"]),
            "configure": lambda o: run.configure(o["name"], o["version"], o["default"]),
            "healthcheck": lambda o: run.check_health(o["name"], o["version"], o["config"]),
            "execute": lambda o: run.execute(o["name"], o["version"], o["config"], o["operation"]),
            "operations": lambda o: run.list_op(o["name"], o["version"]),
            "configs": lambda o: run.list_configs(o["name"], o["version"]),
            "connectors": lambda o: run.list_connectors(),
            "service": lambda o: run.service_operation(o["action"]),
        }
        answers = ServiceAnswers(run.requests)
        run.requests = answers
        try:
            result = calls[command](options)
        except KeyboardInterrupt:
            self.stderr.write("", style_func=str)  # ends the line of the prompt and the terminal's ^C
            raise CommandError("Interrupted", returncode=INTERRUPTED)
        except requests.ConnectionError:
            raise CommandError("The service does not answer at http://127.0.0.1:{0}/integration: start it with "
                               "scripts/serve.sh (SDK_PORT {0})".format(run.SDK_PORT))
        except requests.Timeout:
            raise CommandError("The service at http://127.0.0.1:{0}/integration did not answer in time".format(
                run.SDK_PORT))
        except EOFError:
            self.stderr.write("", style_func=str)  # ends the line of the prompt
            raise CommandError("Input ended before every question was answered")
        except FileNotFoundError as exc:
            if command == "export" and exc.filename and os.path.dirname(exc.filename) != _archive_folder():
                raise CommandError(_not_installed(options, exc))
            raise CommandError(str(exc))
        except (requests.RequestException, OSError, ValueError, TypeError) as exc:
            raise CommandError(str(exc))
        finally:
            run.requests = answers._client
        if result is None:
            if command == "configure":
                raise CommandError("Connector {0} version {1} is not registered".format(
                    options["name"], options["version"]))
            return
        self.stdout.write(_text(result))
        if not SUCCEEDED[command](result, options, answers):
            # What the function reported is printed above; the status alone tells the failure.
            self.stdout.flush()
            sys.exit(FAILED)
