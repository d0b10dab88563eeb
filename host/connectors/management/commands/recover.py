"""manage.py recover: set right what a stopped service left behind (run once
before another server serves; the server of scripts/serve.sh and `runserver`
do it themselves as they start)."""
from django.core.management.base import BaseCommand, CommandError

from connectors.utils import packagework
from connectors.utils.recovery import recover_after_restart
from connectors.utils.service import ServiceLock


class Command(BaseCommand):
    help = ("Mark this node's connector installs and uninstalls that a stopped service left in progress "
            "as failed (those whose package tool still runs take their outcome from the installed packages "
            "once it ends: the command waits for them), and settle the unfinished changes of connector folders "
            "in the connectors root. Refused while a service of this node runs.")

    def handle(self, *args, **options):
        lock = ServiceLock()
        try:
            if not lock.take_alone():
                raise CommandError("A service of this node is running (it holds {0}); it recovered when it "
                                   "started".format(lock.path))
            recover_after_restart()
            packagework.wait_for_watchers()
        finally:
            lock.release()
