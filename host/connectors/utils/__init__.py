"""Host services of the connector lifecycle. The code lives in one submodule
per area; this package only gathers the names."""
from connectors.utils.folders import FolderRemoval, get_connector_path
from connectors.utils.bus import broadcast_message, dispatch_acknowledgement
from connectors.utils.cluster import (
    check_broadcast_to_cluster,
    get_response_primary,
    is_active_primary,
    sync_ha_nodes,
)
from connectors.utils.configs import (
    get_configuration,
    get_connector_instance,
    get_or_create_team_or_role,
    get_update_list,
    validate_config,
    validate_config_values,
)
from connectors.utils.instructions import dispatch_instruction
from connectors.utils.packagework import PackageTurn, settle_package_runs
from connectors.utils.lifecycle import (
    delete_functions_associated_with_connector,
    delete_workflow_collections,
    get_ingestion_settings,
    insert_connector,
    on_active_status_update,
    on_connector_delete,
    validate_connector_operation_input,
)
from connectors.utils.passwords import (
    decrypt_password,
    encrypt_password,
    omit_password,
    update_pwd_field,
)

__all__ = [
    "FolderRemoval",
    "PackageTurn",
    "broadcast_message",
    "check_broadcast_to_cluster",
    "decrypt_password",
    "delete_functions_associated_with_connector",
    "delete_workflow_collections",
    "dispatch_acknowledgement",
    "dispatch_instruction",
    "encrypt_password",
    "get_configuration",
    "get_connector_instance",
    "get_connector_path",
    "get_ingestion_settings",
    "get_or_create_team_or_role",
    "get_response_primary",
    "get_update_list",
    "insert_connector",
    "is_active_primary",
    "omit_password",
    "on_active_status_update",
    "on_connector_delete",
    "settle_package_runs",
    "sync_ha_nodes",
    "update_pwd_field",
    "validate_config",
    "validate_config_values",
    "validate_connector_operation_input",
]
