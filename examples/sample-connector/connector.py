"""The sample connector: greets, echoes and answers pings."""
from connectors.core.connector import BaseConnector, ConnectorError


class SampleConnector(BaseConnector):

    def verify_health(self, config, active):
        if not config.get("greeting"):
            raise ConnectorError("No greeting is configured")
        return {"status": "Available", "message": "Sample connector is healthy"}

    def execute(self, config, operation, params):
        if operation == "ping":
            return {"pong": True}
        if operation == "echo":
            text = "{0}, {1}".format(config.get("greeting"), params.get("text", ""))
            if config.get("style") == "shout":
                text = text.upper() + "!" * int(config.get("marks") or 1)
            return {"text": text}
        raise ConnectorError("Unknown operation {0}".format(operation))
