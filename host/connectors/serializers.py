import copy

from django.conf import settings
from django.db import models
from rest_framework import serializers

from connectors.models import Configuration, Connector, Operation, Team
from postman.models import Agent


class NamedLengthsMixin:
    """For a model serializer: a text longer than its model field's
    `max_length` is refused on every database alike (SQLite does not hold
    columns to their lengths), with a message that names the field."""

    def build_standard_field(self, field_name, model_field):
        field_class, field_kwargs = super().build_standard_field(field_name, model_field)
        if field_kwargs.get("max_length") is not None:
            field_kwargs["error_messages"] = dict(
                field_kwargs.get("error_messages", {}),
                max_length="{0}: Ensure this field has no more than {{max_length}} characters.".format(field_name))
        return field_class, field_kwargs


class AgentField(serializers.SlugRelatedField):
    """An agent given and rendered by its identifier. This node's own
    identifier (`SELF_ID`) is always known: its row is made on first use."""

    def __init__(self, **kwargs):
        kwargs.setdefault("slug_field", "agent_id")
        kwargs.setdefault("queryset", Agent.objects.all())
        kwargs.setdefault("allow_null", True)
        kwargs.setdefault("required", False)
        super().__init__(**kwargs)

    def to_internal_value(self, data):
        if isinstance(data, str) and data == settings.SELF_ID:
            return Agent.objects.local()
        return super().to_internal_value(data)


class ConnectorDetailSerializer(serializers.ModelSerializer):
    """A connector row. `system`, `development`, `install_result` and an
    installed `installed` flag are the service's own: request data cannot set
    them (it can only clear `installed`, as a connector deletion does for its
    development copy)."""

    agent = AgentField()

    class Meta:
        model = Connector
        fields = "__all__"
        read_only_fields = ["id", "system", "development", "install_result"]

    def validate(self, attrs):
        if attrs.get("installed") is not False:
            attrs.pop("installed", None)
        return attrs


class RenderedCopyJSONField(serializers.JSONField):
    """A JSON field rendered as a copy of the row's value: a change made to the
    rendering (keys added, passwords left out) never reaches the row."""

    def to_representation(self, value):
        return copy.deepcopy(super().to_representation(value))


class TeamSerializer(serializers.ModelSerializer):
    """A new team's name and identifier, checked before the team is made
    (whether it exists already is the caller's to find out)."""

    class Meta:
        model = Team
        fields = ["name", "uuid"]
        extra_kwargs = {"name": {"validators": []}, "uuid": {"validators": [], "required": False}}


class OperationSerializer(serializers.ModelSerializer):
    """An operation a connector offers, as its info.json lists it."""

    class Meta:
        model = Operation
        fields = ["operation", "title"]
        extra_kwargs = {"operation": {"allow_blank": True}}


class ConnectorConfigurationSerializer(NamedLengthsMixin, serializers.ModelSerializer):
    """A configuration row. Its teams are rendered as their identifiers under
    `teams`, and set from `team_ids` (team identifiers) when that is given.
    Its values and status record are rendered as copies."""

    serializer_field_mapping = {**serializers.ModelSerializer.serializer_field_mapping,
                                models.JSONField: RenderedCopyJSONField}

    agent = AgentField()
    teams = serializers.SlugRelatedField(slug_field="uuid", many=True, read_only=True)
    team_ids = serializers.ListField(child=serializers.CharField(), write_only=True, required=False)

    class Meta:
        model = Configuration
        fields = ["id", "config_id", "name", "default", "config", "connector", "agent", "status",
                  "remote_status", "teams", "team_ids"]
        read_only_fields = ["id"]

    def get_fields(self):
        fields = super().get_fields()
        if self.instance is not None:
            # A change of a stored configuration keeps every field it does not
            # give (a publication sent again gives only its remote status).
            for field in fields.values():
                field.required = False
        return fields

    def validate_config_id(self, value):
        # A configuration is looked up by a text of digits as by its row id: an
        # identifier of digits alone would name another configuration. (A stored
        # one is kept as it is.)
        if value.isdigit() and (self.instance is None or value != self.instance.config_id):
            raise serializers.ValidationError(
                "config_id: An identifier of digits alone is taken for a row id: give one with other characters")
        return value

    def validate_team_ids(self, value):
        teams = list(Team.objects.filter(uuid__in=value))
        missing = sorted(set(value) - {team.uuid for team in teams})
        if missing:
            raise serializers.ValidationError("Unknown team: {0}".format(", ".join(missing)))
        return teams

    def create(self, validated_data):
        teams = validated_data.pop("team_ids", None)
        row = super().create(validated_data)
        if teams is not None:
            row.teams.set(teams)
        return row

    def update(self, instance, validated_data):
        teams = validated_data.pop("team_ids", None)
        row = super().update(instance, validated_data)
        if teams is not None:
            row.teams.set(teams)
        return row
