"""What a configuration request may name, through the REST views, for a connector on
this node and for one on a remote agent: its connector and agent are the connector
row's, its identifier is not a row id, its teams are lists of names; and an agent that
refuses remote operations refuses every change of its configurations."""
import json

import pytest
from answers import checked
from django.test import Client

import connectors.helper as helper
from connectors.models import Configuration, Connector, Team
from outbox.models import BusMessage
from postman.models import Agent

pytestmark = pytest.mark.django_db

SELF = "self-node-0001"
FAR_SCHEMA = {"fields": [{"name": "host", "type": "text"}]}
TEAM_NAMES = "a list of team names or identifiers, each a non-empty text"
DIGITS = "config_id: An identifier of digits alone is taken for a row id: give one with other characters"


def send(method, path, body):
    return checked(getattr(Client(), method)("/integration/" + path, data=json.dumps(body),
                                             content_type="application/json"))


def elsewhere(named, conn_name, agent):
    return {"message": "Invalid Input :: the request names {0}, but the configuration's connector is {1} version "
                       "1.0.0 on agent {2}".format(named, conn_name, agent)}


@pytest.fixture
def far(full_node):
    """Connector far 1.0.0 on remote-1, which allows remote operations, and on remote-2, which does not."""
    rows = {}
    for agent_id, allowed in (("remote-1", True), ("remote-2", False)):
        agent = Agent.objects.create(agent_id=agent_id, name=agent_id, allow_remote_operation=allowed)
        rows[agent_id] = Connector.objects.create(name="far", version="1.0.0", agent=agent, config_schema=FAR_SCHEMA,
                                                  remote_status={"status": "finished"})
    return rows


@pytest.fixture
def owners(connector, far):
    """The connector of each kind of configuration: on this node, on remote-1."""
    return {"local": connector, "remote": far["remote-1"]}


@pytest.fixture
def rows(owners, far):
    """A configuration of each connector, linked to the team red."""
    red = Team.objects.create(name="red")
    made = {}
    for kind, owner in list(owners.items()) + [("refusing", far["remote-2"])]:
        made[kind] = Configuration.objects.create(config_id="c-" + kind, name=kind, connector=owner,
                                                  agent=owner.agent, config={"host": "h"})
        made[kind].teams.set([red])
    return made


def stored():
    """The configurations, the teams and the instructions sent to agents."""
    return (list(Configuration.objects.order_by("id").values()), sorted(Team.objects.values_list("name", flat=True)),
            [m.action for m in BusMessage.objects.order_by("id") if not m.action.endswith("_ack")])


def create_body(owner, **extra):
    return dict({"connector": owner.id, "name": "new", "config": {"host": "h"}, "teams": ["brand-new"]}, **extra)


# --- the connector row decides ------------------------------------------------------------


# The kind of connector the body's id names, the names it gives beside, the name refused,
# and the connector and agent the configuration would go with.
CREATES_ELSEWHERE = [
    ("remote", {"agent": "remote-2"}, "agent remote-2", "far", "remote-1"),
    ("remote", {"connector_name": "sample", "agent": SELF}, "connector_name sample", "far", "remote-1"),
    ("remote", {"connector_version": "2.0.0"}, "connector_version 2.0.0", "far", "remote-1"),
    ("local", {"agent": "remote-1"}, "agent remote-1", "sample", SELF),
    ("local", {"connector_name": "far", "agent": "remote-1"}, "connector_name far", "sample", SELF),
    ("local", {"agent": None}, "agent None", "sample", SELF),
]


@pytest.mark.parametrize("kind,names,named,conn_name,agent", CREATES_ELSEWHERE,
                         ids=["remote-for-a-refusing-agent", "remote-naming-a-local-connector", "remote-version",
                              "local-for-a-remote-agent", "local-naming-a-remote-connector", "local-without-agent"])
def test_a_create_naming_another_connector_or_agent_is_refused(owners, kind, names, named, conn_name, agent):
    before = stored()
    answer = send("post", "configuration/", create_body(owners[kind], **names))
    assert (answer.status_code, answer.json()) == (400, elsewhere(named, conn_name, agent))
    assert stored() == before


@pytest.mark.parametrize("names", [{}, {"connector_name": "far", "connector_version": "1.0.0", "agent": "remote-1"}],
                         ids=["by-row-id-alone", "with-its-names"])
def test_a_create_for_a_remote_connector_goes_with_the_row_its_id_names(far, names):
    answer = send("post", "configuration/", create_body(far["remote-1"], **names))
    assert answer.status_code == 200, answer.content
    row = Configuration.objects.get()
    assert (row.connector_id, row.agent_id) == (far["remote-1"].id, "remote-1")
    assert row.remote_status["message"] == "Configuration has been published to agent remote-1"
    (message,) = BusMessage.objects.all()
    assert (message.action, message.target_agent) == ("configure_connector", "remote-1")
    assert (message.payload["connector_name"], message.payload["connector_version"]) == ("far", "1.0.0")


@pytest.mark.parametrize("method", ["put", "patch"])
@pytest.mark.parametrize("kind,names,named,conn_name,agent", [
    ("local", {"agent": "remote-1"}, "agent remote-1", "sample", SELF),
    ("remote", {"agent": "remote-2"}, "agent remote-2", "far", "remote-1"),
    ("remote", {"agent": SELF}, "agent " + SELF, "far", "remote-1"),
    ("remote", {"connector_name": "sample"}, "connector_name sample", "far", "remote-1"),
], ids=["local-to-a-remote-agent", "remote-to-a-refusing-agent", "remote-to-this-node", "remote-renaming"])
def test_an_update_never_moves_a_configuration(rows, owners, method, kind, names, named, conn_name, agent):
    row = rows[kind]
    before = stored()
    answer = send(method, "configuration/{0}/".format(row.id),
                  dict({"connector": owners[kind].id, "name": "moved", "config": {"host": "h2"}}, **names))
    assert (answer.status_code, answer.json()) == (400, elsewhere(named, conn_name, agent))
    assert stored() == before


@pytest.mark.parametrize("kind,code", [("local", 201), ("remote", 200)])
def test_an_update_naming_its_own_agent_is_taken(rows, owners, kind, code):
    row = rows[kind]
    answer = send("patch", "configuration/{0}/".format(row.id),
                  {"connector": owners[kind].id, "name": "renamed", "agent": row.agent_id,
                   "connector_name": owners[kind].name, "config": {"host": "h2"}})
    assert answer.status_code == code, answer.content
    changed = Configuration.objects.get(id=row.id)
    assert (changed.name, changed.agent_id) == ("renamed", row.agent_id)


# --- an agent that refuses remote operations ----------------------------------------------


@pytest.mark.parametrize("method", ["put", "patch", "delete"])
def test_every_change_of_a_configuration_of_a_refusing_agent_answers_403(rows, far, method):
    before = stored()
    answer = send(method, "configuration/{0}/".format(rows["refusing"].config_id),
                  {"connector": far["remote-2"].id, "name": "changed", "config": {"host": "h2"}})
    assert (answer.status_code, answer.json()) == (403, {"message": helper.zt_integration_16})
    assert stored() == before


# --- identifiers ------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["local", "remote"])
@pytest.mark.parametrize("config_id", ["118", "\u0661\u0661\u0668", "\u00b2", " 42 ", 118],
                         ids=["ascii", "arabic-indic", "superscript", "spaced", "number"])
def test_an_identifier_of_digits_alone_is_refused_at_create(owners, kind, config_id):
    before = stored()
    answer = send("post", "configuration/", create_body(owners[kind], config_id=config_id))
    assert answer.status_code == 400 and DIGITS in answer.json()["message"]
    assert stored() == before


@pytest.mark.parametrize("kind", ["local", "remote"])
@pytest.mark.parametrize("config_id", ["118a", "-118", "1.5", "\u0661x"])
def test_an_identifier_with_other_characters_is_kept(owners, kind, config_id):
    answer = send("post", "configuration/", create_body(owners[kind], config_id=config_id))
    assert answer.status_code in (200, 201), answer.content
    assert Configuration.objects.get().config_id == config_id
    assert send("delete", "configuration/{0}/".format(config_id), {}).status_code in (200, 204)


def test_a_stored_identifier_of_digits_is_kept_by_an_update(connector):
    row = Configuration.objects.create(config_id="777", name="old", connector=connector, agent=connector.agent,
                                       config={"host": "h"})
    path = "configuration/{0}/".format(row.id)
    kept = send("put", path, {"connector": connector.id, "config_id": "777", "name": "two", "config": {"host": "h"}})
    assert kept.status_code == 201, kept.content
    moved = send("put", path, {"connector": connector.id, "config_id": "778", "name": "three",
                               "config": {"host": "h"}})
    # (an update answers a refused record with its general failure message)
    assert moved.status_code == 400
    assert list(Configuration.objects.values_list("config_id", "name")) == [("777", "two")]


# --- teams ------------------------------------------------------------------------------


TEAMS = [({"teams": value}, "teams") for value in ("abc", 5, {"red": 1}, [5], [None], [{}], [[]], [""],
                                                     ["red", {"name": "blue"}])]
TEAMS_IDS = ["text", "number", "object", "list-of-number", "list-of-null", "list-of-object", "list-of-list",
             "empty-name", "name-and-object"]
CHANGES = [
    ({"__link": "x"}, "__link"),
    ({"__link": None}, "__link"),
    ({"__link": ["red"]}, "__link"),
    ({"__link": {"teams": "abc"}}, "__link"),
    ({"__unlink": {"teams": [1]}}, "__unlink"),
    ({"__unlink": {"teams": [""]}}, "__unlink"),
]
CHANGES_IDS = ["link-text", "link-null", "link-list", "link-teams-text", "unlink-number", "unlink-empty-name"]


def teams_refusal(key):
    if key == "teams":
        return "Invalid Input :: teams must be " + TEAM_NAMES
    return "Invalid Input :: {0} must be an object whose teams are {1}".format(key, TEAM_NAMES)


@pytest.mark.parametrize("kind", ["local", "remote"])
@pytest.mark.parametrize("given,key", TEAMS, ids=TEAMS_IDS)
def test_teams_that_are_not_a_list_of_names_are_refused_at_create(owners, kind, given, key):
    before = stored()
    answer = send("post", "configuration/", dict(create_body(owners[kind]), **given))
    assert (answer.status_code, answer.json()) == (400, {"message": teams_refusal(key)})
    assert stored() == before


@pytest.mark.parametrize("kind", ["local", "remote"])
@pytest.mark.parametrize("given,key", TEAMS + CHANGES, ids=TEAMS_IDS + CHANGES_IDS)
def test_teams_that_are_not_a_list_of_names_are_refused_at_update(rows, owners, kind, given, key):
    before = stored()
    answer = send("put", "configuration/{0}/".format(rows[kind].id),
                  dict({"connector": owners[kind].id, "name": "renamed", "config": {"host": "h2"}}, **given))
    assert (answer.status_code, answer.json()) == (400, {"message": teams_refusal(key)})
    assert stored() == before


@pytest.mark.parametrize("kind", ["local", "remote"])
@pytest.mark.parametrize("given,linked", [
    ({"teams": None}, ["red"]),
    ({"teams": []}, []),
    ({"teams": ["green", "red"]}, ["green", "red"]),
    ({"__link": {"teams": ["green"]}, "__unlink": {}}, ["green", "red"]),
    ({"__link": {"teams": None}}, ["red"]),
    ({"__link": {"teams": ["green"]}, "__unlink": {"teams": ["red"]}}, ["green"]),
], ids=["teams-null", "teams-empty", "teams", "link", "link-null", "link-and-unlink"])
def test_lists_of_names_are_taken_at_update(rows, owners, kind, given, linked):
    row = rows[kind]
    answer = send("put", "configuration/{0}/".format(row.id),
                  dict({"connector": owners[kind].id, "name": "renamed", "config": {"host": "h2"}}, **given))
    assert answer.status_code in (200, 201), answer.content
    assert sorted(team.name for team in Configuration.objects.get(id=row.id).teams.all()) == linked
