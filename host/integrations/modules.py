"""Where the service finds its compiled modules.

`connectors.helper`, `postman.utils.helper` and `sdk_utils.run` are built into
<build>/py/<package path>/<module><extension suffix>, where <build> is
$CONNECTORS_BUILD_DIR or the build/ folder beside host/. A meta-path finder maps
exactly these names there: the host's packages stay regular packages, the source
tree stays clean, and a module that was not built fails with a clear ImportError
instead of some stale copy loading.
"""
import importlib.abc
import importlib.machinery
import importlib.util
import os
import pathlib
import sys

BUILT_MODULES = ("connectors.helper", "postman.utils.helper", "sdk_utils.run")


def build_dir():
    default = pathlib.Path(__file__).resolve().parents[2] / "build"
    return pathlib.Path(os.environ.get("CONNECTORS_BUILD_DIR") or default).resolve()


class NotBuilt(ImportError):
    """A module of the project that the build tree does not hold."""


class BuildTreeFinder(importlib.abc.MetaPathFinder):
    """Finds the project's extension modules in the build tree, and only them."""

    def find_spec(self, fullname, path=None, target=None):
        if fullname not in BUILT_MODULES:
            return None
        *package, module = fullname.split(".")
        folder = build_dir().joinpath("py", *package)
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            candidate = folder / (module + suffix)
            if candidate.is_file():
                loader = importlib.machinery.ExtensionFileLoader(fullname, str(candidate))
                return importlib.util.spec_from_file_location(fullname, candidate, loader=loader)
        raise NotBuilt(
            "{0} is not built: no {1}{2} in {3} (build the project, or set "
            "CONNECTORS_BUILD_DIR)".format(fullname, module,
                                           importlib.machinery.EXTENSION_SUFFIXES[0], folder),
            name=fullname)


def install():
    """Puts the finder first on sys.meta_path, once per process."""
    # (by name: a second import of this file under another name makes another class)
    if not any(type(finder).__name__ == "BuildTreeFinder" for finder in sys.meta_path):
        sys.meta_path.insert(0, BuildTreeFinder())
