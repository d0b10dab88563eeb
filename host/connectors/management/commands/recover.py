"""manage.py recover: set right what a stopped service left behind (run once
before the service serves; `runserver` does it itself)."""
from django.core.management.base import BaseCommand

from connectors.utils.recovery import recover_after_restart


class Command(BaseCommand):
    help = ("Mark this node's connector installs and uninstalls that a stopped service left in progress "
            "as failed, and settle the unfinished changes of connector folders in the connectors root. Run it "
            "before the service starts serving, while none of its processes runs.")

    def handle(self, *args, **options):
        recover_after_restart()
