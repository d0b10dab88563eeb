"""The configuration of the service's server: gunicorn, as scripts/serve.sh
starts it (`python3 -m gunicorn -c host/integrations/gunicorn.conf.py`).

The master loads the application once (its workers are forks of it) and, as
it starts, takes the node's service lock: alone, for the start-up recovery
when no other service of the node runs, then shared for as long as it runs
(connectors.utils.service). Each worker holds the lock shared too, from
before it answers; one the master starts again after it died recovers
nothing. The workers (integrations.serving) read each request whole before
a thread handles it, one request per connection.
"""
import pathlib
import sys

HOST = str(pathlib.Path(__file__).resolve().parents[1])
if HOST not in sys.path:
    sys.path.insert(0, HOST)

from integrations import wsgi  # noqa: E402,F401  (the application, with the settings)

from django.conf import settings  # noqa: E402

wsgi_app = "integrations.wsgi:application"
preload_app = True
bind = ["127.0.0.1:{0}".format(settings.SDK_PORT)]
workers = settings.SDK_WORKERS
threads = settings.SDK_THREADS
worker_class = "integrations.serving.Worker"
# No connection outlives its request.
keepalive = 0
# A worker that shows no sign of life for this long is ended and started
# again; a request running longer than SDK_REQUEST_TIMEOUT stops those signs.
timeout = 10
# Seconds the workers have to finish when the server stops (Ctrl-C included).
graceful_timeout = 5
accesslog = "-"


def on_starting(server):
    from connectors.utils.service import start_service

    start_service()


def post_fork(server, worker):
    from connectors.utils.service import serve

    serve()
