"""Test set-up: the host on sys.path, Django's settings, a var folder of the
run's own, and the project's extension modules served from the build tree.

Also importable on its own (`import conftest` in a fresh interpreter) to get
the same set-up outside pytest.

The modules are served from the build tree by the host's own finder
(integrations.modules): <build> is $CONNECTORS_BUILD_DIR or <repo>/build.
"""
import atexit
import os
import pathlib
import shutil
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
HOST = REPO / "host"
if str(HOST) not in sys.path:
    sys.path.insert(0, str(HOST))

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "integrations.settings")

# Tests never write into the repository's var/: without an explicit var
# folder, the run gets a temporary one (child processes inherit it).
if not os.environ.get("INTEGRATIONS_VAR_DIR"):
    _var = tempfile.mkdtemp(prefix="integrations-test-var-")
    os.environ["INTEGRATIONS_VAR_DIR"] = _var
    atexit.register(shutil.rmtree, _var, True)

from django.conf import settings as _settings  # noqa: E402

import databases as _databases  # noqa: E402
import intents as _intents  # noqa: E402

if _settings.configured:
    # pytest-django loads the settings before this file runs: point them at
    # the run's var folder too.
    _settings.VAR_DIR = pathlib.Path(os.environ["INTEGRATIONS_VAR_DIR"])
    if not os.environ.get("CONNECTORS_ROOT"):
        # (the folder of the database, as the settings name it)
        _settings.CONNECTORS_ROOT = str(_settings.VAR_DIR / pathlib.Path(_settings.CONNECTORS_ROOT).name)
    # Processes that tests start never reach the database the settings name.
    _databases.point_children_at_the_test_database()

from integrations import modules as _modules  # noqa: E402

BUILD_DIR = _modules.build_dir()
BUILT_MODULES = _modules.BUILT_MODULES
BuildTreeFinder = _modules.BuildTreeFinder
_modules.install()


import pytest  # noqa: E402


@pytest.fixture(autouse=True)
def _intents_end_with_their_test():
    """No intent of this process outlives its test."""
    yield
    for intent in _intents.let_go_of_intents():
        intent.remove()


@pytest.fixture
def child_databases():
    """Empty databases of the test's own for the processes it starts (databases.py)."""
    with _databases.ChildDatabases() as made:
        yield made


@pytest.fixture
def full_node(settings, tmp_path):
    """A full node that is its cluster's active primary, with a connectors folder of its own
    (removed at the end however deep its folders are: pytest's own clean-up recurses)."""
    from connectors.utils.folders import remove_tree

    settings.LW_AGENT = False
    settings.CONNECTORS_ROOT = str(tmp_path / "connectors")
    settings.HA_PRIMARY_NODE_ID = ""
    settings.HA_PRIMARY_URL = ""
    yield settings
    remove_tree(str(tmp_path / "connectors"))


@pytest.fixture(scope="session")
def django_db_modify_db_settings(django_db_modify_db_settings_parallel_suffix):
    """On SQLite the test database is a file of the run's var folder, not a
    shared in-memory one: threads of a test then reach it through connections
    of their own that wait for each other's locks, as the service's do."""
    from django.db import connections

    default = connections["default"]
    if default.vendor == "sqlite":
        default.settings_dict.setdefault("TEST", {})["NAME"] = str(_settings.VAR_DIR / "test-integrations.sqlite3")
