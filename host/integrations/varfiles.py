"""The service's var folder: where the SQLite file, generated secrets and the
installed connectors live.

Only the standard library is used here, so the settings module and the
command-line entry points can call it before Django is set up.
"""
import os
import pathlib
import secrets

REPO_DIR = pathlib.Path(__file__).resolve().parents[2]


def var_dir():
    """The var folder: `INTEGRATIONS_VAR_DIR`, else <repo>/var. Not created here."""
    configured = os.environ.get("INTEGRATIONS_VAR_DIR", "").strip()
    return pathlib.Path(configured) if configured else REPO_DIR / "var"


def ensure_dir(path):
    path = pathlib.Path(path)
    path.mkdir(mode=0o700, parents=True, exist_ok=True)
    return path


def read_or_create_secret(path, make):
    """Return the secret stored in `path`; create it with `make()` first if missing.

    The file is created exclusively with mode 0600, so two processes starting
    at once end up sharing the one secret that was written first.
    """
    path = pathlib.Path(path)
    ensure_dir(path.parent)
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:
        return path.read_text(encoding="ascii").strip()
    value = make()
    with os.fdopen(fd, "w", encoding="ascii") as handle:
        handle.write(value + "\n")
    return value


def read_secret(path):
    """The secret stored in `path`, or None when the file does not exist."""
    try:
        return pathlib.Path(path).read_text(encoding="ascii").strip() or None
    except FileNotFoundError:
        return None


SECRET_KEY_FILE = "django_secret_key"


def prepare():
    """Create the var folder and, unless the environment provides one, generate
    the Django secret key into it once. Called by the entry points (manage.py,
    wsgi.py) before Django loads its settings."""
    folder = ensure_dir(var_dir())
    if not os.environ.get("DJANGO_SECRET_KEY"):
        read_or_create_secret(folder / SECRET_KEY_FILE, lambda: secrets.token_urlsafe(50))
