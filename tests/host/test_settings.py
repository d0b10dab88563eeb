"""Settings come from the environment with safe defaults, and nothing is
written until an entry point prepares the var folder."""
import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST = os.path.join(REPO, "host")
NAMES = ["LW_AGENT", "SELF_ID", "RELEASE_VERSION", "APPLIANCE_PUBLIC_KEY", "CONNECTORS_RESERVED",
         "CONNECTOR_DEVELOPMENT_VERSION_POSTFIX", "PRODUCT_YUM_SERVER", "SDK_PORT",
         "CONNECTORS_ROOT", "PLATFORM_API_URL", "DEBUG", "CONNECTOR_ARCHIVE_MAX_SIZE",
         "CONNECTOR_UNPACKED_MAX_SIZE", "CONNECTOR_ARCHIVE_MAX_ENTRIES", "CONNECTOR_ARCHIVE_MAX_DEPTH"]
OWN_VARIABLES = NAMES + ["INTEGRATIONS_VAR_DIR", "DJANGO_SECRET_KEY", "INTEGRATIONS_DB_ENGINE",
                         "CONNECTORS_SECRET_KEY", "DJANGO_SETTINGS_MODULE",
                         "INTEGRATIONS_FILE_UPLOAD_TEMP_DIR"]


def load_settings(var_dir, **env):
    """The settings as a fresh interpreter sees them in `env`."""
    code = textwrap.dedent("""
        import json
        from integrations import settings as s
        names = {names!r}
        out = {{n: getattr(s, n) for n in names}}
        out["CONNECTORS_RESERVED"] = sorted(out["CONNECTORS_RESERVED"])
        out["DB"] = s.DATABASES["default"]
        out["SECRET_KEY_LENGTH"] = len(s.SECRET_KEY)
        print(json.dumps(out))
    """).format(names=NAMES)
    clean = {k: v for k, v in os.environ.items() if k not in OWN_VARIABLES and not k.startswith("INTEGRATIONS_DB_")}
    clean.update(PYTHONPATH=HOST, PYTHONDONTWRITEBYTECODE="1", INTEGRATIONS_VAR_DIR=str(var_dir), **env)
    result = subprocess.run([sys.executable, "-c", code], env=clean, capture_output=True, text=True,
                            timeout=60)
    return result


def test_defaults(tmp_path):
    var = tmp_path / "var"
    result = load_settings(var)
    assert result.returncode == 0, result.stderr
    loaded = json.loads(result.stdout)
    assert {k: loaded[k] for k in NAMES} == {
        "LW_AGENT": False, "SELF_ID": "self-node-0001", "RELEASE_VERSION": "1.0.0",
        "APPLIANCE_PUBLIC_KEY": "", "CONNECTORS_RESERVED": [],
        "CONNECTOR_DEVELOPMENT_VERSION_POSTFIX": "_dev",
        "PRODUCT_YUM_SERVER": "repo.example.invalid", "SDK_PORT": "8000",
        "CONNECTORS_ROOT": str(var / "connectors"), "PLATFORM_API_URL": "http://127.0.0.1:8800",
        "DEBUG": False, "CONNECTOR_ARCHIVE_MAX_SIZE": 256 * 1024 ** 2,
        "CONNECTOR_UNPACKED_MAX_SIZE": 1024 ** 3, "CONNECTOR_ARCHIVE_MAX_ENTRIES": 20000,
        "CONNECTOR_ARCHIVE_MAX_DEPTH": 64,
    }
    assert loaded["DB"]["ENGINE"] == "integrations.sqlite"
    assert loaded["DB"]["NAME"] == str(var / "integrations.sqlite3")
    assert loaded["SECRET_KEY_LENGTH"] >= 50
    assert not var.exists(), "loading the settings writes nothing"


def test_environment_overrides(tmp_path):
    result = load_settings(tmp_path, LW_AGENT="true", SELF_ID="agent-42", SDK_PORT="9001",
                           CONNECTORS_RESERVED="a, b,,c", INTEGRATIONS_DB_ENGINE="postgresql",
                           INTEGRATIONS_DB_NAME="db1", INTEGRATIONS_DB_HOST="127.0.0.2")
    assert result.returncode == 0, result.stderr
    loaded = json.loads(result.stdout)
    assert (loaded["LW_AGENT"], loaded["SELF_ID"], loaded["SDK_PORT"], loaded["CONNECTORS_RESERVED"]) == (
        True, "agent-42", "9001", ["a", "b", "c"])
    assert (loaded["DB"]["ENGINE"], loaded["DB"]["NAME"], loaded["DB"]["HOST"]) == (
        "django.db.backends.postgresql", "db1", "127.0.0.2")


@pytest.mark.parametrize("env,folder", [
    ({}, "connectors"),
    ({"INTEGRATIONS_DB_ENGINE": "postgresql"}, "connectors-postgresql-integrations"),
    ({"INTEGRATIONS_DB_ENGINE": "postgres", "INTEGRATIONS_DB_NAME": "db1"}, "connectors-postgresql-db1"),
    ({"INTEGRATIONS_DB_ENGINE": "postgresql", "INTEGRATIONS_DB_NAME": "../a/b"}, "connectors-postgresql-..%2Fa%2Fb"),
], ids=["sqlite", "postgresql", "postgresql-named", "postgresql-name-with-slashes"])
def test_each_database_has_its_own_connectors_folder(tmp_path, env, folder):
    result = load_settings(tmp_path, **env)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["CONNECTORS_ROOT"] == str(tmp_path / folder)
    chosen = load_settings(tmp_path, CONNECTORS_ROOT=str(tmp_path / "chosen"), **env)
    assert json.loads(chosen.stdout)["CONNECTORS_ROOT"] == str(tmp_path / "chosen")


@pytest.mark.parametrize("value,size", [("1000", 1000), (" 512m ", 512 * 1024 ** 2), ("2G", 2 * 1024 ** 3),
                                        ("64K", 64 * 1024)], ids=["bytes", "megabytes", "gigabytes", "kilobytes"])
def test_archive_sizes(tmp_path, value, size):
    result = load_settings(tmp_path, CONNECTOR_ARCHIVE_MAX_SIZE=value, CONNECTOR_UNPACKED_MAX_SIZE=value)
    assert result.returncode == 0, result.stderr
    loaded = json.loads(result.stdout)
    assert loaded["CONNECTOR_ARCHIVE_MAX_SIZE"] == loaded["CONNECTOR_UNPACKED_MAX_SIZE"] == size


def test_archive_counts(tmp_path):
    result = load_settings(tmp_path, CONNECTOR_ARCHIVE_MAX_ENTRIES=" 500 ", CONNECTOR_ARCHIVE_MAX_DEPTH="8")
    assert result.returncode == 0, result.stderr
    loaded = json.loads(result.stdout)
    assert (loaded["CONNECTOR_ARCHIVE_MAX_ENTRIES"], loaded["CONNECTOR_ARCHIVE_MAX_DEPTH"]) == (500, 8)


@pytest.mark.parametrize("env", [
    {"LW_AGENT": "maybe"}, {"INTEGRATIONS_DB_ENGINE": "oracle"},
    *({name: value} for name in ("CONNECTOR_ARCHIVE_MAX_SIZE", "CONNECTOR_UNPACKED_MAX_SIZE")
      for value in ("lots", "0", "-5", "1.5G", "", "9" * 5000)),
    *({name: value} for name in ("CONNECTOR_ARCHIVE_MAX_ENTRIES", "CONNECTOR_ARCHIVE_MAX_DEPTH")
      for value in ("lots", "0", "-5", "1.5", "", "2K")),
], ids=["bad-boolean", "unknown-engine",
        *("{0}-{1}".format(kind, case) for kind in ("archive", "unpacked")
          for case in ("word", "zero", "negative", "fraction", "empty", "too-long")),
        *("{0}-{1}".format(kind, case) for kind in ("entries", "depth")
          for case in ("word", "zero", "negative", "fraction", "empty", "suffix"))])
def test_bad_values_are_refused(tmp_path, env):
    result = load_settings(tmp_path, **env)
    assert result.returncode != 0 and "ImproperlyConfigured" in result.stderr


def test_entry_point_generates_the_secret_key_once(tmp_path):
    clean = {k: v for k, v in os.environ.items() if k not in OWN_VARIABLES}
    clean.update(PYTHONDONTWRITEBYTECODE="1", INTEGRATIONS_VAR_DIR=str(tmp_path / "var"))
    keys = []
    for _ in range(2):
        result = subprocess.run(
            [sys.executable, os.path.join(HOST, "manage.py"), "shell", "-c",
             "from django.conf import settings; print(settings.SECRET_KEY)"],
            env=clean, capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        keys.append(result.stdout.strip())
    key_file = tmp_path / "var" / "django_secret_key"
    assert keys[0] == keys[1] == key_file.read_text().strip()
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
