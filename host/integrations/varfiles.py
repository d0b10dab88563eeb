"""The service's var folder: where the SQLite file, generated secrets and the
installed connectors live.

Only the standard library is used here, so the settings module and the
command-line entry points can call it before Django is set up.
"""
import fcntl
import os
import pathlib
import secrets

from integrations.files import write_whole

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

    A new secret is written whole into a temporary file of mode 0600 beside
    `path`, then linked to `path`, which fails when it exists: the file never
    shows partly written, and two processes starting at once end up sharing the
    one secret that was linked first.

    A file that holds no secret at all (empty, as a process stopped between
    creating and writing it could leave it) is replaced the same way, by the
    first process that takes the folder's lock and still finds it empty; a file
    that holds a secret is never replaced.
    """
    path = pathlib.Path(path)
    ensure_dir(path.parent)
    stored = read_secret(path)
    if stored is not None:
        return stored
    value = make()
    try:
        write_whole(path, lambda handle: handle.write(value + "\n"), exclusive=True)
    except FileExistsError:
        return _replace_if_empty(path, value)
    return value


def _replace_if_empty(path, value):
    """The secret in `path`, which exists: the one it holds, else `value`,
    written whole in its place. Decided under the lock of the folder, so that
    of the processes finding it empty together one replaces it and the others
    read what that one wrote."""
    folder = os.open(str(path.parent), os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(folder, fcntl.LOCK_EX)
        stored = read_secret(path)
        if stored is not None:
            return stored
        write_whole(path, lambda handle: handle.write(value + "\n"))
        os.fsync(folder)
        return value
    finally:
        os.close(folder)  # and the lock with it


# What a file that holds no secret may hold: nothing but blanks, or the zeros a
# file extended but never written shows after a crash.
_NO_SECRET = " \t\r\n\0"


def read_secret(path):
    """The secret stored in `path`, or None when the file does not exist or holds none."""
    try:
        return pathlib.Path(path).read_text(encoding="ascii").strip(_NO_SECRET) or None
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
