"""WSGI entry point of the integration service."""
import os

from integrations import modules, varfiles

modules.install()
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "integrations.settings")
varfiles.prepare()

from django.core.wsgi import get_wsgi_application  # noqa: E402  (after the var folder exists)

application = get_wsgi_application()
