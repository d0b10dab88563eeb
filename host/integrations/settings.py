"""Settings of the integration service.

Every value comes from the environment, with a safe default. Nothing is written
at import: the Django secret key is generated into the var folder by the entry
points (manage.py, wsgi.py); a process started otherwise without one (a test
run) gets a random key of its own.
"""
import os
import secrets
import urllib.parse

from django.core.exceptions import ImproperlyConfigured

from integrations import varfiles

_TRUE = {"1", "true", "yes", "on"}
_FALSE = {"", "0", "false", "no", "off"}


def _env(name, default):
    return os.environ.get(name, default)


def _env_bool(name, default):
    raw = os.environ.get(name)
    if raw is None:
        return default
    value = raw.strip().lower()
    if value in _TRUE:
        return True
    if value in _FALSE:
        return False
    raise ImproperlyConfigured("{0} must be a boolean (true/false), not {1!r}".format(name, raw))


_SIZE_SUFFIXES = {"K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}


def _env_size(name, default):
    """A size in bytes: a positive whole number, optionally with the suffix K,
    M or G (powers of 1024)."""
    raw = os.environ.get(name)
    if raw is None:
        return default
    text = raw.strip().upper()
    factor = 1
    if text[-1:] in _SIZE_SUFFIXES:
        factor = _SIZE_SUFFIXES[text[-1]]
        text = text[:-1]
    if not text.isascii() or not text.isdigit() or len(text) > 15 or int(text) == 0:
        raise ImproperlyConfigured(
            "{0} must be a positive size in bytes (suffix K, M or G allowed), not {1!r}".format(name, raw))
    return int(text) * factor


def _env_count(name, default):
    """A positive whole number."""
    raw = os.environ.get(name)
    if raw is None:
        return default
    text = raw.strip()
    if not text.isascii() or not text.isdigit() or len(text) > 15 or int(text) == 0:
        raise ImproperlyConfigured("{0} must be a positive whole number, not {1!r}".format(name, raw))
    return int(text)


def _env_list(name, default=()):
    raw = os.environ.get(name)
    if raw is None:
        return tuple(default)
    return tuple(item.strip() for item in raw.split(",") if item.strip())


BASE_DIR = varfiles.REPO_DIR / "host"
VAR_DIR = varfiles.var_dir()

SECRET_KEY = (os.environ.get("DJANGO_SECRET_KEY")
              or varfiles.read_secret(VAR_DIR / varfiles.SECRET_KEY_FILE)
              or secrets.token_urlsafe(50))

DEBUG = _env_bool("INTEGRATIONS_DEBUG", False)
ALLOWED_HOSTS = list(_env_list("INTEGRATIONS_ALLOWED_HOSTS", ("127.0.0.1", "localhost")))

INSTALLED_APPS = [
    "django.contrib.contenttypes",
    "django.contrib.auth",
    "rest_framework",
    "postman",
    "connectors",
    "annotation",
    "outbox",
]

MIDDLEWARE = [
    "integrations.inputs.RefuseUnstorableText",
    "django.middleware.security.SecurityMiddleware",
    "integrations.answers.CommonMiddleware",
]

ROOT_URLCONF = "integrations.urls"
WSGI_APPLICATION = "integrations.wsgi.application"

_DB_ENGINE = _env("INTEGRATIONS_DB_ENGINE", "sqlite").strip().lower()
if _DB_ENGINE in ("sqlite", "sqlite3"):
    DATABASES = {
        "default": {
            # Django's SQLite backend whose writers wait for each other's locks
            "ENGINE": "integrations.sqlite",
            "NAME": str(VAR_DIR / "integrations.sqlite3"),
        }
    }
    _CONNECTORS_FOLDER = "connectors"
elif _DB_ENGINE in ("postgresql", "postgres"):
    DATABASES = {
        "default": {
            "ENGINE": "django.db.backends.postgresql",
            "NAME": _env("INTEGRATIONS_DB_NAME", "integrations"),
            "USER": _env("INTEGRATIONS_DB_USER", "integrations"),
            "PASSWORD": _env("INTEGRATIONS_DB_PASSWORD", ""),
            "HOST": _env("INTEGRATIONS_DB_HOST", "127.0.0.1"),
            "PORT": _env("INTEGRATIONS_DB_PORT", "5432"),
        }
    }
    # The connectors a database records are installed in a folder of its own.
    _CONNECTORS_FOLDER = "connectors-postgresql-" + urllib.parse.quote(DATABASES["default"]["NAME"], safe="")
else:
    raise ImproperlyConfigured(
        "INTEGRATIONS_DB_ENGINE must be sqlite or postgresql, not {0!r}".format(_DB_ENGINE))

DEFAULT_AUTO_FIELD = "django.db.models.AutoField"

USE_TZ = True
TIME_ZONE = "UTC"
USE_I18N = False

REST_FRAMEWORK = {
    "DEFAULT_RENDERER_CLASSES": ["integrations.answers.JSONRenderer"],
    "DEFAULT_PARSER_CLASSES": ["integrations.inputs.JSONParser"],
    "EXCEPTION_HANDLER": "integrations.answers.exception_handler",
}

LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {
        "plain": {"format": "%(asctime)s %(levelname)s %(name)s %(message)s"},
    },
    "handlers": {
        "console": {"class": "logging.StreamHandler", "formatter": "plain"},
    },
    "root": {"handlers": ["console"], "level": _env("INTEGRATIONS_LOG_LEVEL", "INFO")},
}

# --- the service's own settings -------------------------------------------------

# True on a light-weight agent, false on a full node.
LW_AGENT = _env_bool("LW_AGENT", False)
# This node's agent identifier.
SELF_ID = _env("SELF_ID", "self-node-0001")
RELEASE_VERSION = _env("RELEASE_VERSION", "1.0.0")
# Public key of the appliance, handed to the platform API as it is.
APPLIANCE_PUBLIC_KEY = _env("APPLIANCE_PUBLIC_KEY", "")
# Connectors that cannot be deleted (comma-separated names).
CONNECTORS_RESERVED = frozenset(_env_list("CONNECTORS_RESERVED"))
CONNECTOR_DEVELOPMENT_VERSION_POSTFIX = _env("CONNECTOR_DEVELOPMENT_VERSION_POSTFIX", "_dev")
# Host name (and port) of the package server: its files are fetched over HTTPS.
PRODUCT_YUM_SERVER = _env("PRODUCT_YUM_SERVER", "repo.example.invalid")
# Port of the local REST API, as text.
SDK_PORT = _env("SDK_PORT", "8000")
# The server of scripts/serve.sh: its worker processes, the threads of each
# that handle requests, and the seconds a request may take (to arrive, and to
# be answered: a worker whose request runs longer is ended and started again).
SDK_WORKERS = _env_count("SDK_WORKERS", 4)
SDK_THREADS = _env_count("SDK_THREADS", 4)
SDK_REQUEST_TIMEOUT = _env_count("SDK_REQUEST_TIMEOUT", 60)
# Folder where connectors are installed, one folder per name and version; by
# default one of the var folder's that belongs to the database.
CONNECTORS_ROOT = _env("CONNECTORS_ROOT", "") or str(VAR_DIR / _CONNECTORS_FOLDER)
# Largest connector archive that import-connector/ takes (bytes; K, M, G
# allowed), read as a stream into a temporary file in FILE_UPLOAD_TEMP_DIR
# (INTEGRATIONS_FILE_UPLOAD_TEMP_DIR; None: the system's), and the largest
# size its files may add up to when unpacked.
CONNECTOR_ARCHIVE_MAX_SIZE = _env_size("CONNECTOR_ARCHIVE_MAX_SIZE", 256 * 1024 ** 2)
CONNECTOR_UNPACKED_MAX_SIZE = _env_size("CONNECTOR_UNPACKED_MAX_SIZE", 1024 ** 3)
# The most entries a connector archive may hold, and the most path components
# (the connector's own folder first) any of them may have.
CONNECTOR_ARCHIVE_MAX_ENTRIES = _env_count("CONNECTOR_ARCHIVE_MAX_ENTRIES", 20000)
CONNECTOR_ARCHIVE_MAX_DEPTH = _env_count("CONNECTOR_ARCHIVE_MAX_DEPTH", 64)
FILE_UPLOAD_TEMP_DIR = _env("INTEGRATIONS_FILE_UPLOAD_TEMP_DIR", "") or None
# Base address of the platform API; every call goes to a path under it.
PLATFORM_API_URL = _env("PLATFORM_API_URL", "http://127.0.0.1:8800")
# High availability: the node identifier of the cluster's active primary ("":
# this node is the primary) and the base address that reaches it; a request
# handed to the primary goes to a path under that address.
HA_PRIMARY_NODE_ID = _env("HA_PRIMARY_NODE_ID", "")
HA_PRIMARY_URL = _env("HA_PRIMARY_URL", "")
