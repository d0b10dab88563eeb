"""WSGI entry point of the integration service (the server of scripts/serve.sh,
host/integrations/gunicorn.conf.py, and `runserver`)."""
import os

from integrations import modules, varfiles

modules.install()
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "integrations.settings")
varfiles.prepare()

from django.core.wsgi import get_wsgi_application  # noqa: E402  (after the var folder exists)

from integrations.protocol import Protocol  # noqa: E402

application = Protocol(get_wsgi_application())
