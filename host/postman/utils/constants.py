"""Message-bus vocabulary: the action constants of instructions and
acknowledgements, and the settings object handed on to the operation modules."""
from django.conf import settings

__all__ = [
    "settings",
    "configure_connector",
    "configuration_update",
    "configuration_removed",
    "install_connector",
    "install_custom_connector",
    "update_connector",
    "uninstall_connector",
    "health_check",
    "execute_action",
    "agent_health_check",
    "agent_upgrade_request",
    "collect_app_log",
    "configure_connector_ack",
    "configuration_update_ack",
    "configuration_removed_ack",
    "install_connector_ack",
    "uninstall_connector_ack",
    "update_connector_ack",
    "health_check_ack",
    "agent_health_check_ack",
]

# Instructions, master to agent.
configure_connector = "configure_connector"
configuration_update = "configuration_update"
configuration_removed = "configuration_removed"
install_connector = "install_connector"
install_custom_connector = "install_custom_connector"
update_connector = "update_connector"
uninstall_connector = "uninstall_connector"
health_check = "health_check"
execute_action = "execute_action"
agent_health_check = "agent_health_check"
agent_upgrade_request = "agent_upgrade_request"
collect_app_log = "collect_app_log"

# Acknowledgements, agent to master.
configure_connector_ack = "configure_connector_ack"
configuration_update_ack = "configuration_update_ack"
configuration_removed_ack = "configuration_removed_ack"
install_connector_ack = "install_connector_ack"
uninstall_connector_ack = "uninstall_connector_ack"
update_connector_ack = "update_connector_ack"
health_check_ack = "health_check_ack"
agent_health_check_ack = "agent_health_check_ack"

ACKNOWLEDGEMENT_ACTIONS = frozenset({
    configure_connector_ack,
    configuration_update_ack,
    configuration_removed_ack,
    install_connector_ack,
    uninstall_connector_ack,
    update_connector_ack,
    health_check_ack,
    agent_health_check_ack,
})
