from rest_framework import serializers

from connectors.models import ExecuteAction
from connectors.serializers import NamedLengthsMixin


class ExecuteActionSerializer(NamedLengthsMixin, serializers.ModelSerializer):
    """An action request record: the agent and the configuration are the
    identifiers the request gave, the connector its row id."""

    class Meta:
        model = ExecuteAction
        fields = ["id", "action", "agent", "connector", "configuration", "remote_status",
                  "request_payload", "result", "modified"]
        read_only_fields = ["id", "modified"]
