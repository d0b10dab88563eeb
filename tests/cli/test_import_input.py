"""An archive whose info.json holds text no database can store, text longer than the
field it is stored in, a number too large to be finite or nesting more than 100 levels
deep is refused before anything of it is unpacked or recorded, on every database alike."""
import json
import os

import pytest

from connectors.models import Connector

from .conftest import EXAMPLE, pack, sample_entries

pytestmark = pytest.mark.django_db


def with_nul(info, where):
    if where == "key":
        info["ta\x00gs"] = []
    elif where == "surrogate":
        info["label"] = "Sam\ud800ple"
    elif where == "schema":
        info["configuration"]["fields"][0]["title"] = "Gree\x00ting"
    else:
        info[where] = "Sam\x00ple"
    return info


@pytest.mark.parametrize("where, what", [
    ("label", "a NUL character"), ("description", "a NUL character"), ("schema", "a NUL character"),
    ("key", "a NUL character"), ("surrogate", "the unpaired surrogate U+D800")])
def test_unstorable_text_in_info_json_is_refused_and_nothing_changes(api, imported, node, where, what):
    installed = os.path.join(node.CONNECTORS_ROOT, "sample_1.0.0")
    before = sorted(os.listdir(installed)), list(Connector.objects.values())
    info = with_nul(json.loads((EXAMPLE / "info.json").read_text()), where)
    entries = sample_entries(info=info) + [({"name": "sample/new.txt"}, b"x")]
    answer = api.post("/integration/import-connector/sample/", pack(entries), content_type="application/octet-stream")
    assert (answer.status_code, json.loads(answer.content)) == (400, {
        "message": "Import of connector sample failed: The archive's info.json holds {0}, "
                   "which cannot be stored".format(what)})
    assert (sorted(os.listdir(installed)), list(Connector.objects.values())) == before


def _info_text(old, new):
    """The example's info.json as text, with `old` replaced by `new` in it."""
    text = (EXAMPLE / "info.json").read_text()
    assert old in text
    return text.replace(old, new, 1)


TOO_LARGE = "The archive's info.json holds a number too large to be stored, or one that is not a number"
TOO_DEEP = "The archive's info.json is nested more than 100 levels deep"
TOO_LONG = "The archive's info.json is refused: {0}: Ensure this field has no more than {1} characters."
# The parameters of the example's "ping" lie 4 levels deep: [] in their place nests 3 more levels.
PING = '"parameters": []}'
CATEGORY = '"category": ["Utilities"]'


@pytest.mark.parametrize("old, new, reason", [
    ('"value": 1}', '"value": 1e999}', TOO_LARGE),
    ('"label": "Sample"', '"label": 1e400', TOO_LARGE),
    ('"value": 1}', '"value": -Infinity}', TOO_LARGE),
    ('"value": false', '"value": NaN', TOO_LARGE),
    (PING, '"parameters": ' + "[" * 98 + "]" * 98 + "}", TOO_DEEP),
    (PING, '"parameters": ' + "[" * 97 + "]" * 97 + "}", None),
    (CATEGORY, '"category": ["' + "u" * 1000 + '", "' + "v" * 24 + '"]', TOO_LONG.format("category", 1024)),
    (CATEGORY, '"category": "' + "u" * 1025 + '"', TOO_LONG.format("category", 1024)),
    (CATEGORY, '"category": ["' + "u" * 1000 + '", "' + "v" * 23 + '"]', None),
    ('"title": "Answer pong"', '"title": "' + "t" * 256 + '"', TOO_LONG.format("operations: title", 255)),
    ('{"operation": "ping"', '{"operation": "' + "p" * 256 + '"', TOO_LONG.format("operations: operation", 255)),
], ids=["infinite-default", "infinite-label", "minus-infinity-token", "nan-token", "101-levels", "100-levels",
        "long-category-list", "long-category-text", "category-as-long-as-its-field", "long-operation-title",
        "long-operation-name"])
def test_an_info_json_that_cannot_be_stored_or_sent_is_refused(api, imported, node, old, new, reason):
    installed = os.path.join(node.CONNECTORS_ROOT, "sample_1.0.0")
    before = sorted(os.listdir(installed)), list(Connector.objects.values())
    entries = [entry for entry in sample_entries() if entry[0]["name"] != "sample/info.json"]
    entries.append(({"name": "sample/info.json"}, _info_text(old, new).encode()))
    answer = api.post("/integration/import-connector/sample/", pack(entries), content_type="application/octet-stream")
    if reason is None:
        assert answer.status_code == 200, answer.content
        return
    assert (answer.status_code, json.loads(answer.content)) == (400, {
        "message": "Import of connector sample failed: " + reason})
    assert (sorted(os.listdir(installed)), list(Connector.objects.values())) == before
