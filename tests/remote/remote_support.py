"""What the remote executor's tests share besides fixtures: the names of the
remote agent, the connector schema, and views of the outbox."""
from outbox.models import BusMessage, Notification

AGENT_ID = "agent-1"
AGENT_NAME = "Agent One"
SCHEMA = {"fields": [
    {"name": "host", "type": "text", "title": "Host"},
    {"name": "password", "type": "password", "title": "Password"},
]}
# Texts that travel in an instruction payload only.
SECRET_KEYS = ("file_content", "filename", "upgrade_file_content", "hkey")


def sent():
    """The instruction messages handed to the bus, oldest first."""
    return list(BusMessage.objects.order_by("id"))


def agent_audits():
    """The agent audit records published, oldest first."""
    return list(Notification.objects.filter(exchange="texchange.ordax.agent").order_by("id"))
