"""Status vocabulary and audit-operation names of the connector lifecycle."""

__all__ = [
    "REMOTE_STATUS",
    "NOTIFICATION_BASED_INGESTION",
    "CONNECTOR_AUDIT_OPERATIONS",
    "CONFIGURATION_AUDIT_OPERATIONS",
]

# Status values of status records ({"status": ..., "message": ...}).
REMOTE_STATUS = {
    "finished": "finished",
    "failed": "failed",
    "in_progress": "in-progress",
    "deletion_in_progress": "deletion-in-progress",
    "installation_in_progress": "in-progress",
    "installation_failed": "failed",
    "uninstall_in_progress": "deletion-in-progress",
    "uninstall_failed": "failed",
    "disconnected": "disconnected",
}

# The ingestion mode of connectors that take their data by notification.
NOTIFICATION_BASED_INGESTION = "notification_based"

# Operation names of connector audit entries and notifications.
CONNECTOR_AUDIT_OPERATIONS = {
    "install": "Install",
    "upgrade": "Upgrade",
    "update": "Update",
    "delete": "Delete",
    "execute": "Execute",
    "uninstall_complete": "Uninstall",
    "uninstall_failed": "Uninstall Failed",
    "create_config": "Create Configuration",
    "update_config": "Update Configuration",
    "delete_config": "Delete Configuration",
}

# Operation names of configuration audit entries sent to agents.
CONFIGURATION_AUDIT_OPERATIONS = {
    "create": "Create",
    "update": "Update",
    "delete": "Delete",
}
