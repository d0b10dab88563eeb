"""Text no database can store (a NUL character, an unpaired surrogate), numbers too large to be
finite and JSON nested more than 100 levels deep are refused with 400 before any view acts: on every database
alike, wherever they come in, and nothing of the request is stored. Ids and texts that the database cannot hold
are refused with 400 naming the field, on every database alike. Every answer is JSON, none a server error."""
import json

import pytest
from answers import checked
from django.test import Client

from connectors.models import Configuration, Connector, Team
from outbox.models import AuditEntry, BusMessage, Notification

pytestmark = pytest.mark.django_db

DEPTH = 100000
BODY = "The request body holds a NUL character, which cannot be stored"
SURROGATE = "The request body holds the unpaired surrogate U+DC00, which cannot be stored"
PATH = "The request path holds a NUL character, which cannot be stored"
QUERY = "The request query holds a NUL character, which cannot be stored"
TOO_LARGE = "The request body holds a number too large to be stored"
TOO_DEEP = "The request body is nested more than 100 levels deep"
TOO_MANY = "The request query has more than 1000 parameters"


def parameters(count):
    return "&".join("p{0}=v".format(number) for number in range(count))


@pytest.fixture
def stored(connector):
    """A configuration created through the service, and what the service stored."""
    created = send("post", "/integration/configuration/", {"connector": connector.id, "name": "kept",
                                                           "config": {"host": "h"}})
    assert created.status_code == 201, created.content

    def state():
        return (list(Configuration.objects.values("id", "name", "config", "teams")),
                Connector.objects.get(id=connector.id).config_count,
                BusMessage.objects.count(), AuditEntry.objects.count(), Notification.objects.count())
    state.row = Configuration.objects.get()
    return state


def send(method, path, body=None):
    client = Client(raise_request_exception=False)
    if method == "get":
        return checked(client.get(path))
    data = body if isinstance(body, (str, bytes)) else json.dumps(body if body is not None else {})
    return checked(getattr(client, method)(path, data=data, content_type="application/json"))


def compact(body):
    """A JSON body as the service writes it."""
    return json.dumps(body, separators=(",", ":")).encode("utf-8")


def nested(opening, closing, inner="1", depth=DEPTH):
    return opening * depth + inner + closing * depth


@pytest.mark.parametrize("method, path, body, message", [
    ("post", "/integration/configuration/", {"name": "a\x00b", "config": {"host": "h"}}, BODY),
    ("post", "/integration/configuration/", {"name": "n", "config": {"host": "h\x00"}}, BODY),
    ("post", "/integration/configuration/", {"name": "n", "config": {"ho\x00st": "h"}}, BODY),
    ("post", "/integration/configuration/", {"name": "n", "config": {"host": "h"}, "team_ids": ["t\x00"]}, BODY),
    ("post", "/integration/configuration/", {"name": "n", "config": {"host": "h\udc00"}}, SURROGATE),
    ("put", "/integration/configuration/{row}/", {"name": "renamed\x00", "config": {"host": "h"}}, BODY),
    ("post", "/integration/execute/", {"connector": "sample", "version": "1.0.0", "operation": "echo",
                                       "params": {"text": ["\x00"]}}, BODY),
    ("put", "/integration/configuration/a%00b/", {"name": "n"}, PATH),
    ("delete", "/integration/configuration/{row}%00/", None, PATH),
    ("post", "/integration/connectors/sample%00/1.0.0/", None, PATH),
    ("post", "/integration/import-connector/x%00/", b"archive", PATH),
    ("get", "/integration/connectors/healthcheck/sample/1.0.0/?config=a%00b", None, QUERY),
    ("get", "/integration/connectors/?fo%00rmat=json", None, QUERY),
    ("post", "/integration/configuration/", '{"connector": CONNECTOR, "name": "n", "config": {"host": "h", "marks": 1e400}}', TOO_LARGE),
    ("put", "/integration/configuration/{row}/", '{"connector": CONNECTOR, "name": "n", "config": {"host": "h", "extra": [-1e400]}}',
     TOO_LARGE),
    ("post", "/integration/configuration/", nested("[", "]"), TOO_DEEP),
    ("put", "/integration/configuration/{row}/",
     '{"name": "n", "config": ' + nested('{"a": ', "}") + "}", TOO_DEEP),
    ("post", "/integration/configuration/", '{"name": "n", "config": {"host": "h", "x": ' + nested("[", "]", depth=99)
     + "}}", TOO_DEEP),
    ("patch", "/integration/configuration/{row}/", nested("[", "]", depth=101), TOO_DEEP),
    ("get", "/integration/connectors/?" + parameters(1001), None, TOO_MANY),
    ("post", "/integration/configuration/?" + parameters(1001), {"name": "n", "config": {"host": "h"}}, TOO_MANY),
    ("delete", "/integration/configuration/{row}/?" + parameters(5000), None, TOO_MANY),
    ("get", "/integration/connectors/healthcheck/sample/1.0.0/?config=kept&" + parameters(1000), None, TOO_MANY),
], ids=["name", "nested-value", "key", "list-item", "surrogate", "update", "execute-params", "path-segment",
        "delete-path", "connector-path", "import-path", "query-value", "query-name", "infinite-value",
        "infinite-item", "deep-array", "deep-object", "101-levels-in-a-value", "101-levels", "many-parameters",
        "many-parameters-create", "many-parameters-delete", "many-parameters-health-check"])
def test_refused_before_anything_is_stored(stored, connector, method, path, body, message):
    if isinstance(body, dict):
        body = dict(body, connector=connector.id)
    elif isinstance(body, str):
        body = body.replace("CONNECTOR", str(connector.id))
    before = stored()
    answer = send(method, path.format(row=stored.row.id), body)
    assert (answer.status_code, answer.content) == (400, compact({"message": message}))
    assert stored() == before


def test_a_query_of_1000_parameters_is_read(stored, connector):
    answer = send("get", "/integration/connectors/?" + parameters(1000))
    assert answer.status_code == 200 and answer.json()["total"] == 1


def test_text_that_only_looks_like_a_nul_is_stored_as_it_is(stored, connector):
    text = "a\\u0000b %00 \x01"
    answer = send("put", "/integration/configuration/{0}/".format(stored.row.id),
                  {"connector": connector.id, "name": text, "config": {"host": text}})
    assert answer.status_code == 201, answer.content
    assert Configuration.objects.values_list("name", "config").get() == (text, {"host": text})


def test_malformed_json_is_answered_by_the_framework_as_before(stored):
    answer = send("post", "/integration/configuration/", '{"name": ')
    assert answer.status_code == 400
    assert answer.json()["detail"].startswith("JSON parse error - ")


def test_a_body_100_levels_deep_is_stored_and_sent_and_one_more_is_refused(stored, connector):
    value = json.loads(nested("[", "]", depth=98))  # in {"config": {"x": ...}}: 100 levels
    answer = send("post", "/integration/configuration/", {"connector": connector.id, "name": "deep",
                                                          "config": {"host": "h", "x": value}})
    assert answer.status_code == 201, answer.content
    assert Configuration.objects.get(name="deep").config["x"] == value
    assert BusMessage.objects.last().payload["config"]["x"] == value

    answer = send("post", "/integration/configuration/", {"connector": connector.id, "name": "deeper",
                                                          "config": {"host": "h", "x": [value]}})
    assert (answer.status_code, answer.json()) == (400, {"message": TOO_DEEP})
    assert not Configuration.objects.filter(name="deeper").exists()


LONG = "x" * 256
TOO_LONG = "{0}: Ensure this field has no more than {1} characters."


@pytest.mark.parametrize("method, path, body, message", [
    ("post", "/integration/configuration/", '{"connector": 1e20, "name": "n", "config": {"host": "h"}}',
     "Connector with id 1e+20 does not exist"),
    ("post", "/integration/configuration/", '{"connector": 100000000000000000000000, "name": "n"}',
     "Connector with id 100000000000000000000000 does not exist"),
    ("post", "/integration/configuration/", '{"connector": "-100000000000000000000000", "name": "n"}',
     "Connector with id -100000000000000000000000 does not exist"),
    ("put", "/integration/configuration/{row}/", '{"connector": 1e20, "name": "n", "config": {"host": "h"}}',
     "Connector with id 1e+20 does not exist"),
    ("patch", "/integration/configuration/{row}/", '{"connector": 9223372036854775808, "name": "n"}',
     "Connector with id 9223372036854775808 does not exist"),
    ("post", "/integration/configuration/", {"name": LONG, "config": {"host": "h"}},
     "Bad request data for configuration create, " + TOO_LONG.format("name", 255)),
    ("post", "/integration/configuration/", {"name": "n", "config_id": "c" * 65, "config": {"host": "h"}},
     "Bad request data for configuration create, " + TOO_LONG.format("config_id", 64)),
    ("post", "/integration/configuration/", {"name": "n", "config": {"host": "h"}, "teams": ["red", LONG]},
     "Team " + TOO_LONG.format("name", 255)),
    ("put", "/integration/configuration/{row}/", {"name": "n", "config": {"host": "h"}, "teams": [LONG]},
     "Team " + TOO_LONG.format("name", 255)),
], ids=["id-1e20", "id-huge", "id-huge-text", "update-id-1e20", "update-id-2-63", "name", "config-id",
        "team-name", "update-team-name"])
def test_what_the_database_cannot_hold_is_refused_naming_the_field(stored, connector, method, path, body,
                                                                    message):
    if isinstance(body, dict):
        body = dict(body, connector=connector.id)
    rows = list(Configuration.objects.values()), list(Team.objects.values())
    answer = send(method, path.format(row=stored.row.id), body)
    assert (answer.status_code, answer.json()) == (400, {"message": message})
    assert (list(Configuration.objects.values()), list(Team.objects.values())) == rows


def test_a_team_name_as_long_as_its_field_is_stored_and_one_more_is_refused(stored, connector):
    name = "n" * 255
    answer = send("post", "/integration/configuration/", {"connector": connector.id, "name": name,
                                                          "config_id": "c" * 64, "config": {"host": "h"},
                                                          "teams": [name]})
    assert answer.status_code == 201, answer.content
    assert Configuration.objects.get(config_id="c" * 64).name == name
    assert Team.objects.get().name == name

    answer = send("post", "/integration/configuration/", {"connector": connector.id, "name": "other",
                                                          "config": {"host": "h"}, "teams": [name + "n"]})
    assert (answer.status_code, answer.json()) == (400, {"message": "Team " + TOO_LONG.format("name", 255)})
    assert Team.objects.count() == 1
