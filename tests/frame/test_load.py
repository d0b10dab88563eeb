"""Loading connectors.helper: the imports, in order, as the interpreter's import statements run them."""
import sys
import textwrap

import pytest
from loading import run_python

import connectors.helper as helper

STDLIB = ["copy", "json", "os", "shutil", "subprocess", "time", "base64", "traceback", "uuid"]
FROM_IMPORTS = [
    ("threading", ["Thread"]),
    ("django.http", ["Http404"]),
    ("django.utils", ["timezone"]),
    ("django.core.exceptions", ["PermissionDenied"]),
    ("rest_framework", ["status"]),
    ("rest_framework.response", ["Response"]),
    ("annotation.views", ["remove_connector_from_annotation"]),
    ("audit.audit", ["publish_audit_and_notify", "audit_connector_functions"]),
    ("connectors.core.connector", ["logger", "ConnectorError"]),
    ("connectors.models", ["Connector", "Configuration", "Operation", "ExecuteAction", "Team"]),
    ("connectors.serializers", ["ConnectorConfigurationSerializer", "ConnectorDetailSerializer"]),
    ("connectors.utils", ["broadcast_message", "validate_connector_operation_input",
                          "delete_functions_associated_with_connector", "omit_password",
                          "is_active_primary", "get_response_primary", "validate_config",
                          "get_connector_instance", "update_pwd_field", "decrypt_password",
                          "get_configuration", "on_active_status_update", "check_broadcast_to_cluster",
                          "on_connector_delete", "get_connector_path", "insert_connector",
                          "encrypt_password", "get_or_create_team_or_role", "get_update_list",
                          "sync_ha_nodes", "delete_workflow_collections", "get_ingestion_settings"]),
    ("connectors.utils", ["FolderRemoval"]),
    ("connector_development.utils", ["create_tar"]),
    ("integrations.crudhub", ["make_request"]),
    ("connectors.utils", ["PackageTurn", "settle_package_runs"]),
    ("postman.models", ["Agent"]),
    ("postman.serializer", ["ExecuteActionSerializer"]),
]
STAR = ["connectors.core.constants", "connectors.errors.error_constants", "postman.utils.constants"]
STAR_NAMES = ["settings", "REMOTE_STATUS", "NOTIFICATION_BASED_INGESTION", "CONNECTOR_AUDIT_OPERATIONS",
              "CONFIGURATION_AUDIT_OPERATIONS", "configure_connector", "configuration_update",
              "configuration_removed", "install_connector", "install_custom_connector", "update_connector",
              "uninstall_connector", "health_check", "execute_action", "agent_health_check",
              "agent_upgrade_request", "collect_app_log", "configure_connector_ack",
              "configuration_update_ack", "configuration_removed_ack", "install_connector_ack",
              "uninstall_connector_ack", "update_connector_ack", "health_check_ack", "agent_health_check_ack",
              "zt_integration_6", "zt_integration_7", "zt_integration_8", "zt_integration_16"]
DEFINITIONS = ["SelfOperations", "RemoteOperations", "get_configuration_obj", "get_agent_obj", "get_remove_rpm",
               "remove_connector_rpm", "identify_executable_class", "brodacast_connector_operation_message",
               "AllowRemoteOperation"]


def test_every_import_binds_the_host_object():
    import importlib

    for name in STDLIB:
        assert getattr(helper, name) is sys.modules[name]
    for module, names in FROM_IMPORTS:
        source = importlib.import_module(module)
        for name in names:
            assert getattr(helper, name) is getattr(source, name), (module, name)
    for name in STAR_NAMES:
        owners = [m for m in STAR if hasattr(importlib.import_module(m), name)]
        assert owners, name
        # the last star import that offers a name decides what it denotes
        assert getattr(helper, name) is getattr(importlib.import_module(owners[-1]), name)
    assert "install_or_remove_connector" not in vars(helper)


def test_namespace_is_filled_in_load_order():
    keys = list(vars(helper))
    order = STDLIB + [n for _, names in FROM_IMPORTS[:10] for n in names]
    order += [n for _, names in FROM_IMPORTS[10:] for n in names] + DEFINITIONS
    positions = [keys.index(n) for n in order]
    assert positions == sorted(positions)
    # the star-imported names come between the connector module imports and the models
    assert keys.index("ConnectorError") < keys.index("REMOTE_STATUS") < keys.index("Connector")


LOAD_FAILURES = {
    "missing-host-module": (
        "sys.modules['audit.audit'] = None",
        "from audit.audit import publish_audit_and_notify"),
    "missing-host-name": (
        "import connectors.utils; del connectors.utils.sync_ha_nodes",
        "from connectors.utils import sync_ha_nodes"),
    "missing-module-found-by-finder": (
        "sys.modules.pop('annotation.views', None)\n"
        "import annotation; annotation.__path__[:] = []",
        "from annotation.views import remove_connector_from_annotation"),
}


@pytest.mark.parametrize("setup,statement", LOAD_FAILURES.values(), ids=LOAD_FAILURES.keys())
def test_a_missing_import_fails_the_load_as_python_would(setup, statement):
    code = "import django; django.setup()\n" + setup + "\n" + textwrap.dedent(f"""
        def attempt(body):
            try:
                body()
            except BaseException as e:
                return type(e).__name__, str(e)
        expected = attempt(lambda: exec({statement!r}, {{}}))
        got = attempt(lambda: __import__('connectors.helper'))
        assert expected is not None
        assert got == expected, (got, expected)
        assert 'connectors.helper' not in sys.modules
        print('same', got[0])
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert "same" in result.stdout


def test_star_import_rules():
    """__all__ decides what a star import copies, private names included; without it the public names."""
    result = run_python("""
        import django; django.setup()
        import connectors.errors.error_constants as errors, postman.utils.constants as bus
        errors.__all__ = list(errors.__all__) + ['_listed']
        errors._listed = 'listed'
        errors.unlisted = 'unlisted'
        del bus.__all__
        bus._private = 'private'
        bus.zt_integration_16 = 'from the last star import'
        import connectors.helper as h
        ns = vars(h)
        assert ns['_listed'] == 'listed'
        assert 'unlisted' not in ns
        assert '_private' not in ns
        assert ns['zt_integration_16'] == 'from the last star import'
        print('ok')
    """)
    assert result.returncode == 0, result.stderr
    assert "ok" in result.stdout
