"""Every host module and name that connectors.helper imports at load, imported
from Python, and the constants its star imports copy."""
import importlib
import logging
import warnings

import pytest
from django.conf import settings

FROM_IMPORTS = {
    "annotation.views": ["remove_connector_from_annotation"],
    "audit.audit": ["publish_audit_and_notify", "audit_connector_functions"],
    "connectors.core.connector": ["logger", "ConnectorError"],
    "connectors.models": ["Connector", "Configuration", "Operation", "ExecuteAction", "Team"],
    "connectors.serializers": ["ConnectorConfigurationSerializer", "ConnectorDetailSerializer"],
    "connectors.utils": [
        "broadcast_message", "validate_connector_operation_input",
        "delete_functions_associated_with_connector",
        "omit_password", "is_active_primary", "get_response_primary", "validate_config",
        "get_connector_instance", "update_pwd_field", "decrypt_password", "get_configuration",
        "on_active_status_update", "check_broadcast_to_cluster", "on_connector_delete",
        "get_connector_path", "insert_connector", "encrypt_password", "get_or_create_team_or_role",
        "get_update_list", "sync_ha_nodes", "delete_workflow_collections", "get_ingestion_settings",
        "FolderRemoval",
    ],
    "connector_development.utils": ["create_tar"],
    "integrations.crudhub": ["make_request"],
    "postman.models": ["Agent"],
    "postman.serializer": ["ExecuteActionSerializer"],
}
STAR_MODULES = ["connectors.core.constants", "connectors.errors.error_constants",
                "postman.utils.constants"]
ACTIONS = [
    "configure_connector", "configuration_update", "configuration_removed", "install_connector",
    "install_custom_connector", "update_connector", "uninstall_connector", "health_check",
    "execute_action", "agent_health_check", "agent_upgrade_request", "collect_app_log",
    "configure_connector_ack", "configuration_update_ack", "configuration_removed_ack",
    "install_connector_ack", "uninstall_connector_ack", "update_connector_ack", "health_check_ack",
    "agent_health_check_ack",
]
STAR_NAMES = ["settings", "REMOTE_STATUS", "NOTIFICATION_BASED_INGESTION",
              "CONNECTOR_AUDIT_OPERATIONS", "CONFIGURATION_AUDIT_OPERATIONS",
              "zt_integration_6", "zt_integration_7", "zt_integration_8", "zt_integration_16"] + ACTIONS


@pytest.mark.parametrize("module", FROM_IMPORTS)
def test_each_name_imports(module):
    imported = importlib.import_module(module)
    missing = [name for name in FROM_IMPORTS[module] if not hasattr(imported, name)]
    assert missing == []


def star_import(module):
    namespace = {}
    exec("from {0} import *".format(module), namespace)
    namespace.pop("__builtins__")
    return namespace


def test_star_imports_supply_every_name_once_and_nothing_unlisted():
    copied = [star_import(module) for module in STAR_MODULES]
    for module, names in zip(STAR_MODULES, copied):
        assert sorted(names) == sorted(importlib.import_module(module).__all__), module
    every = [name for names in copied for name in names]
    assert len(every) == len(set(every)), "a star import shadows another's name"
    assert set(STAR_NAMES) <= set(every)
    merged = {k: v for names in copied for k, v in names.items()}
    assert merged["settings"] is settings
    assert {name: merged[name] for name in ACTIONS} == {name: name for name in ACTIONS}


def test_constant_values():
    from connectors.core.constants import REMOTE_STATUS
    from connectors.errors import error_constants as errors

    assert REMOTE_STATUS == {
        "finished": "finished", "failed": "failed", "in_progress": "in-progress",
        "deletion_in_progress": "deletion-in-progress", "installation_in_progress": "in-progress",
        "installation_failed": "failed", "uninstall_in_progress": "deletion-in-progress",
        "uninstall_failed": "failed", "disconnected": "disconnected",
    }
    for template in (errors.zt_integration_6, errors.zt_integration_8):
        assert "{0}" in template and template.format("X") != template
    assert errors.zt_integration_7.format("n", "v") != errors.zt_integration_7
    assert "{" not in errors.zt_integration_16 and "%" not in errors.zt_integration_16


def test_logger_and_error_type(caplog):
    from connectors.core.connector import ConnectorError, logger

    assert isinstance(logger, logging.Logger) and issubclass(ConnectorError, Exception)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with caplog.at_level(logging.INFO, logger=logger.name):
            logger.warn("careful %s", "now")
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.WARNING, "careful now")]
