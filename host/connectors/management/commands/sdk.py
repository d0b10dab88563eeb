"""The connector developer's command line: `manage.py sdk <command> ...`.

Each command is one function of `sdk_utils.run`, which talks to this service's
local REST API (plain HTTP to 127.0.0.1 at SDK_PORT); what the function returns
is printed. The service commands run systemctl.
"""
import requests
from django.core.management.base import BaseCommand, CommandError

SERVICE_ACTIONS = ("start", "stop", "restart")


def _text(result):
    if isinstance(result, bytes):
        return result.decode("utf-8", "replace")
    return str(result)


class Command(BaseCommand):
    help = "Package, register, configure, check, run, list and remove connectors under development."
    requires_system_checks = []

    def add_arguments(self, parser):
        commands = parser.add_subparsers(dest="command", metavar="command", required=True)

        def command(name, help_text, *arguments):
            sub = commands.add_parser(name, help=help_text)
            for argument in arguments:
                sub.add_argument(argument, help="connector " + argument if argument in ("name", "version")
                                 else None)
            return sub

        register = command("register", "import a connector from its folder or an archive", "name")
        register.add_argument("--path", help="the connector's folder (packed on the fly)")
        register.add_argument("--bundle", help="an existing connector archive (.tgz)")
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
        service = command("service", "start, stop or restart the agent and database services")
        service.add_argument("action", help=" / ".join(SERVICE_ACTIONS))

    def handle(self, *args, **options):
        from sdk_utils import run

        command = options["command"]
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
        try:
            result = calls[command](options)
        except requests.ConnectionError as exc:
            raise CommandError("The service does not answer at port {0}: {1}".format(run.SDK_PORT, exc))
        except EOFError:
            raise CommandError("Input ended before every question was answered")
        except (requests.RequestException, OSError, ValueError, TypeError) as exc:
            raise CommandError(str(exc))
        if result is None:
            if command == "configure":
                raise CommandError("Connector {0} version {1} is not registered".format(
                    options["name"], options["version"]))
            return
        self.stdout.write(_text(result))
