"""The serializers in the forms the operations build them: agents by their
identifier, service-owned fields out of reach of request data."""
import pytest
from django.conf import settings

from connectors.models import Configuration, Connector, Team
from connectors.serializers import ConnectorConfigurationSerializer, ConnectorDetailSerializer
from postman.models import Agent
from postman.serializer import ExecuteActionSerializer

pytestmark = pytest.mark.django_db


def save(serializer):
    serializer.is_valid(raise_exception=True)
    return serializer.save()


def test_connector_create_for_this_node_and_rendering():
    data = {"name": "abc", "version": "1.0.0", "agent": settings.SELF_ID, "status": "In-Progress",
            "category": "a,b", "rpm_full_name": None,
            "system": True, "development": True, "installed": True,
            "install_result": {"status": "finished"}}
    row = save(ConnectorDetailSerializer(None, data=data, partial=True))
    assert Agent.objects.get(agent_id=settings.SELF_ID).is_local
    assert (row.system, row.development, row.installed, row.install_result) == (False, False, False, {})
    rendered = ConnectorDetailSerializer(row).data
    assert rendered["agent"] == settings.SELF_ID and rendered["status"] == "In-Progress"
    rendered["extra"] = 1  # a changeable dictionary of its own
    assert "extra" not in ConnectorDetailSerializer(row).data


def test_connector_update_forms_and_unknown_agent():
    agent = Agent.objects.create(agent_id="agent-1")
    row = Connector.objects.create(name="abc", version="1.0.0_dev", agent=agent, development=True,
                                   installed=True)
    save(ConnectorDetailSerializer(row, data={"installed": False}, partial=True))
    row.refresh_from_db()
    assert row.installed is False, "clearing installed is allowed"
    save(ConnectorDetailSerializer(row, data={"installed": True, "active": False}, partial=True))
    row.refresh_from_db()
    assert (row.installed, row.active) == (False, False)
    refused = ConnectorDetailSerializer(row, data={"agent": "no-such-agent"}, partial=True)
    assert not refused.is_valid() and "agent" in refused.errors
    listed = ConnectorDetailSerializer(Connector.objects.all(), many=True).data
    assert [item["agent"] for item in listed] == ["agent-1"]


def test_configuration_teams_and_forms():
    agent = Agent.objects.create(agent_id="agent-1")
    connector = Connector.objects.create(name="abc", version="1.0.0", agent=agent)
    red, blue = Team.objects.create(name="red"), Team.objects.create(name="blue")
    row = save(ConnectorConfigurationSerializer(data={
        "config_id": "cfg-1", "name": "one", "default": True, "config": {"host": "h"},
        "connector": connector.id, "agent": "agent-1", "team_ids": [red.uuid]}))
    rendered = ConnectorConfigurationSerializer(row).data
    assert (rendered["agent"], rendered["teams"], rendered["connector"]) == (
        "agent-1", [red.uuid], connector.id)
    assert "team_ids" not in rendered
    save(ConnectorConfigurationSerializer(row, {"name": "renamed", "team_ids": [blue.uuid]},
                                          partial=True))
    save(ConnectorConfigurationSerializer(row, data={"default": False}, partial=True))
    row.refresh_from_db()
    assert (row.name, row.default, [t.uuid for t in row.teams.all()]) == ("renamed", False, [blue.uuid])
    many = ConnectorConfigurationSerializer(Configuration.objects.filter(connector=connector),
                                            many=True).data
    assert [item["config_id"] for item in many] == ["cfg-1"]
    unknown = ConnectorConfigurationSerializer(row, data={"team_ids": ["nope"]}, partial=True)
    assert not unknown.is_valid() and "team_ids" in unknown.errors


def test_configuration_refusal_text_names_the_field():
    serializer = ConnectorConfigurationSerializer(data={"config_id": "cfg-2"})
    with pytest.raises(Exception) as caught:
        serializer.is_valid(raise_exception=True)
    assert "string='This field is required.'" in str(caught.value)


def test_action_request_for_an_agent_without_row():
    serializer = ExecuteActionSerializer(data={"action": "agent_upgrade_request", "agent": "agent-x",
                                              "remote_status": "in-progress"})
    save(serializer)
    rendered = serializer.data
    assert (rendered["agent"], rendered["remote_status"], rendered["configuration"]) == (
        "agent-x", "in-progress", None)
    assert rendered["id"] and rendered["modified"]
