"""Texts of the connector developer's command line (templates filled with `.format`)."""

# name, version, configuration name
CONFIGURE_COMPLETE = "Configuration {2} of connector {0} version {1} created."
# configuration name
CONFIGURE_FAILED = "Failed to create configuration {0}."
