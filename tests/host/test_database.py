"""A database that cannot be used ends the service's commands and the test
script with one line naming the database and the cause, exit status 1."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from databases import on_postgresql
from django.conf import settings
from loopback import free_port

from integrations import modules

REPO = pathlib.Path(__file__).resolve().parents[2]
MANAGE = str(REPO / "host" / "manage.py")
UNKNOWN_ENGINE = "the settings cannot be used: INTEGRATIONS_DB_ENGINE must be sqlite or postgresql, not 'mysql'"


def environment(tmp_path, **env):
    clean = {k: v for k, v in os.environ.items() if not k.startswith("INTEGRATIONS_DB_")
             and k not in ("DJANGO_SETTINGS_MODULE", "CONNECTORS_ROOT")}
    clean.update(INTEGRATIONS_VAR_DIR=str(tmp_path / "var"), CONNECTORS_BUILD_DIR=str(modules.build_dir()),
                 PYTHONDONTWRITEBYTECODE="1", **env)
    return clean


def closed_port():
    port = free_port()
    return {"INTEGRATIONS_DB_ENGINE": "postgresql", "INTEGRATIONS_DB_PORT": str(port)}, (
        "cannot connect to PostgreSQL integrations at 127.0.0.1:{0}: connection refused".format(port))


def unknown_engine():
    return {"INTEGRATIONS_DB_ENGINE": "mysql"}, UNKNOWN_ENGINE


CASES = {"no-server": closed_port, "unknown-engine": unknown_engine}
COMMANDS = {
    "migrate": ["migrate", "--noinput"],
    "runserver": ["runserver", "--noreload", "127.0.0.1:{port}"],
    "recover": ["recover"],
}


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("case", CASES)
def test_a_command_on_a_database_it_cannot_use_says_so_in_one_line(tmp_path, case, command):
    env, line = CASES[case]()
    argv = [argument.format(port=free_port()) for argument in COMMANDS[command]]
    done = subprocess.run([sys.executable, MANAGE, *argv], env=environment(tmp_path, **env), capture_output=True,
                          text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", line + "\n")


@pytest.mark.skipif(not on_postgresql(), reason="needs a PostgreSQL server that answers")
def test_a_database_the_server_does_not_have(tmp_path):
    server = settings.DATABASES["default"]
    env = {"INTEGRATIONS_DB_ENGINE": "postgresql", "INTEGRATIONS_DB_NAME": "no_such_database",
           "INTEGRATIONS_DB_HOST": server["HOST"], "INTEGRATIONS_DB_PORT": str(server["PORT"]),
           "INTEGRATIONS_DB_USER": server["USER"], "INTEGRATIONS_DB_PASSWORD": server["PASSWORD"]}
    done = subprocess.run([sys.executable, MANAGE, "migrate", "--noinput"], env=environment(tmp_path, **env),
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", 'cannot connect to PostgreSQL no_such_database at {0}:{1}: database "no_such_database" does not '
               'exist\n'.format(server["HOST"], server["PORT"]))


def test_the_developers_command_line_needs_no_database(tmp_path):
    env, _ = closed_port()
    done = subprocess.run([sys.executable, MANAGE, "sdk", "--help"], env=environment(tmp_path, **env),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.startswith("usage: manage.py sdk"), done.stderr


@pytest.fixture
def checkout(tmp_path):
    """(the scripts folder, environment) of a checkout whose set-up does nothing and whose pytest only
    says it started."""
    folder = tmp_path / "checkout"
    (folder / "scripts").mkdir(parents=True)
    for name in ("test.sh", "serve.sh"):
        shutil.copy(REPO / "scripts" / name, folder / "scripts" / name)
    (folder / "scripts" / "setup.sh").write_text("#!/bin/bash\n")
    (folder / "scripts" / "setup.sh").chmod(0o755)
    (folder / "host").symlink_to(REPO / "host")
    stand_in = tmp_path / "stand-in"
    stand_in.mkdir()
    (stand_in / "pytest.py").write_text("print('pytest started')\n")
    return folder / "scripts", {"PYTHONPATH": str(stand_in)}


@pytest.mark.parametrize("script", ["test.sh", "serve.sh"])
@pytest.mark.parametrize("case", CASES)
def test_the_scripts_check_the_database_before_they_start(tmp_path, checkout, case, script):
    scripts, stand_in = checkout
    env, line = CASES[case]()
    done = subprocess.run(["/bin/bash", str(scripts / script)], env=environment(tmp_path, **env, **stand_in),
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", line + "\n")


def test_the_test_script_opens_no_sqlite_database(tmp_path, checkout):
    scripts, stand_in = checkout
    done = subprocess.run(["/bin/bash", str(scripts / "test.sh")], env=environment(tmp_path, **stand_in),
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "pytest started\n"), done.stderr
    assert not (tmp_path / "var").exists(), "a SQLite database is the test run's own: none is opened"
