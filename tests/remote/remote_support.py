"""What the remote executor's tests share besides fixtures: the names of the
remote agent, the connector schema, and views of the outbox."""
import json

from django.db import connection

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


def store_json(row, field, value):
    """Write `value` as JSON into `field` of `row` behind the model's back: JSON
    null included, which the model's own save never writes."""
    quote = connection.ops.quote_name
    with connection.cursor() as cursor:
        cursor.execute("UPDATE {0} SET {1} = %s WHERE id = %s".format(quote(row._meta.db_table), quote(field)),
                       [json.dumps(value), row.id])
    assert type(row).objects.values_list(field, flat=True).get(id=row.id) == value
