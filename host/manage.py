#!/usr/bin/python3
"""Command-line entry point of the integration service."""
import os
import sys


def main():
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "integrations.settings")
    from integrations import modules, varfiles

    modules.install()

    varfiles.prepare()
    from django.core.management import execute_from_command_line

    execute_from_command_line(sys.argv)


if __name__ == "__main__":
    main()
