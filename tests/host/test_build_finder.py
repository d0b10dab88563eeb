"""The service serves exactly the project's extension modules from the build tree."""
import importlib.machinery
import sys

import pytest

from integrations.modules import BuildTreeFinder


def test_the_finder_is_installed_once():
    assert [type(f) for f in sys.meta_path].count(BuildTreeFinder) == 1


@pytest.fixture
def build(tmp_path, monkeypatch):
    monkeypatch.setenv("CONNECTORS_BUILD_DIR", str(tmp_path))
    return tmp_path


def test_maps_project_modules_to_the_build_tree(build):
    folder = build / "py" / "postman" / "utils"
    folder.mkdir(parents=True)
    built = folder / ("helper" + importlib.machinery.EXTENSION_SUFFIXES[0])
    built.write_bytes(b"")
    found = BuildTreeFinder().find_spec("postman.utils.helper")
    assert found.origin == str(built)
    assert isinstance(found.loader, importlib.machinery.ExtensionFileLoader)


@pytest.mark.parametrize("name", ["connectors.helper", "sdk_utils.run"])
def test_a_module_not_built_fails_clearly(build, name):
    with pytest.raises(ImportError, match="is not built") as caught:
        BuildTreeFinder().find_spec(name)
    assert caught.value.name == name


@pytest.mark.parametrize("name", ["connectors", "connectors.utils", "postman.utils", "helper", "os"])
def test_other_modules_are_left_to_the_usual_finders(build, name):
    assert BuildTreeFinder().find_spec(name) is None
