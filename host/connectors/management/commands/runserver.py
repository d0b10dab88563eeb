"""runserver, which first sets right what a stopped service left behind."""
from django.core.management.commands.runserver import Command as RunserverCommand
from django.core.servers.basehttp import WSGIRequestHandler, WSGIServer

from connectors.utils.service import start_serving


class RequestHandler(WSGIRequestHandler):
    def parse_request(self):
        # A body in a transfer coding is not read here (the application
        # refuses it): the connection ends after the answer, so that none of
        # it is read as a further request.
        parsed = super().parse_request()
        if parsed and "Transfer-Encoding" in self.headers:
            self.close_connection = True
        return parsed


class ServingServer(WSGIServer):
    def __init__(self, server_address, handler_class=RequestHandler, *args, **kwargs):
        if handler_class is WSGIRequestHandler:
            handler_class = RequestHandler
        super().__init__(server_address, handler_class, *args, **kwargs)

    def server_activate(self):
        # The port is bound: this is the process that serves (the child of the
        # autoreloader, after each reload too), and only it takes the node's
        # service lock and recovers, before it answers its first request.
        super().server_activate()
        start_serving()


class Command(RunserverCommand):
    server_cls = ServingServer
