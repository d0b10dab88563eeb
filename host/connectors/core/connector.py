"""The connector lifecycle's logger, error type and the base class of connector code."""
import logging


class ConnectorLogger(logging.Logger):
    """A logger whose `warn` logs at warning level without a deprecation warning."""

    def warn(self, msg, *args, **kwargs):
        kwargs["stacklevel"] = kwargs.get("stacklevel", 1) + 1
        self.warning(msg, *args, **kwargs)


def _get_logger(name):
    found = logging.getLogger(name)
    if not isinstance(found, ConnectorLogger):
        # The logging configuration may have made this logger already; give the
        # registered object the subclass so every holder of it gets `warn`.
        found.__class__ = ConnectorLogger
    return found


logger = _get_logger("connectors")


class ConnectorError(Exception):
    """A failure of a connector operation; its text is the message shown."""


class BaseConnector:
    """The code a connector package brings, seen through its hooks.

    A connector without code of its own gets this class: its configuration and
    status hooks accept everything, and it has no health test and no operation.
    """

    def __init__(self, name, version, row=None):
        self.name = name
        self.version = version
        self.row = row

    def on_add_config(self, config, active):
        pass

    def on_update_config(self, old_config, new_config, active):
        pass

    def on_delete_config(self, config):
        pass

    def on_activate(self, configs):
        pass

    def on_deactivate(self, configs):
        pass

    def on_delete(self, configs):
        pass

    def verify_health(self, config, active):
        raise ConnectorError("Connector {0} v{1} has no health check".format(self.name, self.version))

    def execute(self, config, operation, params):
        """Run `operation` with the configuration values `config` and the
        parameters `params`; the result is the operation's answer."""
        raise ConnectorError("Connector {0} v{1} has no operation {2}".format(self.name, self.version, operation))
