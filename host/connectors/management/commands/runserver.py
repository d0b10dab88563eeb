"""runserver, which first sets right what a stopped service left behind."""
from django.core.management.commands.runserver import Command as RunserverCommand
from django.db import connections

from connectors.core.connector import logger
from connectors.utils.recovery import recover_after_restart


class Command(RunserverCommand):

    def inner_run(self, *args, **options):
        # Runs in the process that serves (after each reload too): none of the
        # package work of an earlier process runs any more.
        try:
            recover_after_restart()
        except Exception as exc:
            logger.exception("Recovery at start failed: %s", exc)
        finally:
            connections.close_all()
        super().inner_run(*args, **options)
