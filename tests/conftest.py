"""Test set-up: the host on sys.path, Django's settings, a var folder of the
run's own, and the project's extension modules served from the build tree.

Also importable on its own (`import conftest` in a fresh interpreter) to get
the same set-up outside pytest.

The modules are mapped by a meta-path finder: exactly the project's module
names resolve to <build>/py/<package path>/<module><extension suffix>, where
<build> is $CONNECTORS_BUILD_DIR or <repo>/build. The host's packages stay
regular packages in host/, the source tree stays clean, and a module that was
not built fails with a clear ImportError instead of some stale copy loading.
"""
import atexit
import importlib.abc
import importlib.machinery
import importlib.util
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

if _settings.configured:
    # pytest-django loads the settings before this file runs: point them at
    # the run's var folder too.
    _settings.VAR_DIR = pathlib.Path(os.environ["INTEGRATIONS_VAR_DIR"])
    if not os.environ.get("CONNECTORS_ROOT"):
        _settings.CONNECTORS_ROOT = str(_settings.VAR_DIR / "connectors")

BUILD_DIR = pathlib.Path(os.environ.get("CONNECTORS_BUILD_DIR") or REPO / "build")
BUILT_MODULES = ("connectors.helper", "postman.utils.helper", "sdk_utils.run")


class BuildTreeFinder(importlib.abc.MetaPathFinder):
    """Finds the project's extension modules in the build tree, and only them."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname not in BUILT_MODULES:
            return None
        *package, module = fullname.split(".")
        folder = BUILD_DIR.joinpath("py", *package)
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            candidate = folder / (module + suffix)
            if candidate.is_file():
                loader = importlib.machinery.ExtensionFileLoader(fullname, str(candidate))
                return importlib.util.spec_from_file_location(fullname, candidate, loader=loader)
        raise ImportError(
            "{0} is not built: no {1}{2} in {3} (build the project, or set "
            "CONNECTORS_BUILD_DIR)".format(fullname, module,
                                           importlib.machinery.EXTENSION_SUFFIXES[0], folder),
            name=fullname)


# (by name: a second import of this file under another name makes another class)
if not any(type(finder).__name__ == "BuildTreeFinder" for finder in sys.meta_path):
    sys.meta_path.insert(0, BuildTreeFinder())
