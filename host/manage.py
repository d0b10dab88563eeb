#!/usr/bin/python3
"""Command-line entry point of the integration service."""
import os
import sys

# Commands that do not work on the service's database (the developer's command
# line reaches the running service over HTTP).
WITHOUT_DATABASE = frozenset(("sdk", "help"))


def main():
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "integrations.settings")
    from integrations import database, modules, varfiles

    modules.install()

    varfiles.prepare()
    command = sys.argv[1] if len(sys.argv) > 1 else "help"
    database.exit_if_unusable(connect=command not in WITHOUT_DATABASE and not command.startswith("-"))
    from django.core.management import execute_from_command_line

    execute_from_command_line(sys.argv)


if __name__ == "__main__":
    main()
