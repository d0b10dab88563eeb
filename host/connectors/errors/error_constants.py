"""Error messages returned in the `message` of failure responses.
Templates use positional "{0}" placeholders for str.format."""

__all__ = [
    "zt_integration_6",
    "zt_integration_7",
    "zt_integration_8",
    "zt_integration_16",
]

# {0}: the connector id of the request.
zt_integration_6 = "Connector with id {0} does not exist"
# {0}, {1}: connector name and version.
zt_integration_7 = "Configuration failed for connector {0} version {1}"
# {0}: the agent identifier.
zt_integration_8 = "Failed to apply the configuration acknowledgement of agent {0}"
zt_integration_16 = "Remote operations are not allowed on this agent"
