"""runserver, which first sets right what a stopped service left behind."""
from django.core.management.commands.runserver import Command as RunserverCommand
from django.core.servers.basehttp import WSGIServer

from connectors.utils.service import start_serving


class ServingServer(WSGIServer):
    def server_activate(self):
        # The port is bound: this is the process that serves (the child of the
        # autoreloader, after each reload too), and only it takes the node's
        # service lock and recovers, before it answers its first request.
        super().server_activate()
        start_serving()


class Command(RunserverCommand):
    server_cls = ServingServer
