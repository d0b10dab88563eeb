"""An archive whose info.json holds text no database can store, text longer than the
field it is stored in, a number too large to be finite or nesting more than 100 levels
deep is refused before anything of it is unpacked or recorded, on every database alike;
so is one whose name, version or label holds a control character, whose category is not
text, or whose playbook collections name other addresses than the platform's collections
and images. Whatever its info.json says, an imported connector is no system connector."""
import json
import os
import urllib.parse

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


# --- what the service owns, and what the deletion sends -------------------------------------

def import_info(api, top="sample", **changes):
    """Import the example connector as `top` (its name in the address and its archive's top folder),
    with `changes` in its info.json."""
    info = json.loads((EXAMPLE / "info.json").read_text())
    info.update(changes)
    return api.post("/integration/import-connector/{0}/".format(urllib.parse.quote(top, safe="")),
                    pack(sample_entries(top=top, info=info)), content_type="application/octet-stream")


@pytest.mark.parametrize("over_a_system_row", [False, True], ids=["new", "over-a-system-row"])
def test_an_import_is_never_a_system_connector(api, node, over_a_system_row):
    if over_a_system_row:
        assert import_info(api).status_code == 200
        Connector.objects.filter(name="sample").update(system=True)
    answer = import_info(api, system=True)
    assert answer.status_code == 200, answer.content
    assert Connector.objects.get(name="sample").system is False
    assert api.delete("/integration/connectors/sample/1.0.0/").status_code == 204


COLLECTION = "/api/3/workflow_collections/6a1f0c2e-93d4-4b1a-9d0e-2f5c7b8e1a44"
IMAGE = "/api/3/images/6a1f0c2e.png"
TAKEN = {
    "none": [],
    "with-image": [{"@id": COLLECTION, "image": IMAGE, "name": "Sample playbooks"}],
    "empty-image": [{"@id": COLLECTION, "image": ""}],
    "null-image": [{"@id": COLLECTION, "image": None}],
    "no-image": [{"@id": COLLECTION}, {"@id": "/api/3/workflow_collections/second_1.0~x"}],
}


@pytest.mark.parametrize("collections", TAKEN.values(), ids=TAKEN.keys())
def test_playbook_collections_of_the_platforms_addresses_are_kept(api, node, collections):
    answer = import_info(api, playbook_collections=collections)
    assert answer.status_code == 200, answer.content
    assert Connector.objects.get(name="sample").playbook_collections == collections


def refused_collection(where, reason):
    return "The archive's info.json is refused: {0}: {1}".format(where, reason)


ID_MUST = '"@id" must be /api/3/workflow_collections/<identifier>, not {0}.'
IMAGE_MUST = '"image" must be empty or /api/3/images/<identifier>, not {0}.'
REFUSED_COLLECTIONS = {
    "image-of-another-resource": ([{"@id": COLLECTION, "image": "/api/3/users/admin/"}],
                                  "playbook_collections[0]", IMAGE_MUST.format("'/api/3/users/admin/'")),
    "image-elsewhere": ([{"@id": COLLECTION, "image": "https://example.org/x.png"}],
                        "playbook_collections[0]", IMAGE_MUST.format("'https://example.org/x.png'")),
    "image-climbing": ([{"@id": COLLECTION, "image": "/api/3/images/../users/admin"}],
                       "playbook_collections[0]", IMAGE_MUST.format("'/api/3/images/../users/admin'")),
    "image-with-query": ([{"@id": COLLECTION, "image": IMAGE + "?delete=all"}],
                         "playbook_collections[0]", IMAGE_MUST.format(repr(IMAGE + "?delete=all"))),
    "image-not-text": ([{"@id": COLLECTION, "image": ["x"]}], "playbook_collections[0]", IMAGE_MUST.format("['x']")),
    "second-entry": ([{"@id": COLLECTION}, {"@id": "/api/3/users/admin"}],
                     "playbook_collections[1]", ID_MUST.format("'/api/3/users/admin'")),
    "id-without-identifier": ([{"@id": "/api/3/workflow_collections/"}],
                              "playbook_collections[0]", ID_MUST.format("'/api/3/workflow_collections/'")),
    "id-two-segments": ([{"@id": COLLECTION + "/x"}], "playbook_collections[0]",
                        ID_MUST.format(repr(COLLECTION + "/x"))),
    "id-missing": ([{"image": IMAGE}], "playbook_collections[0]", ID_MUST.format("None")),
    "id-not-text": ([{"@id": 7}], "playbook_collections[0]", ID_MUST.format("7")),
    "entry-not-object": (["collection"], "playbook_collections[0]", "Must be an object."),
    "not-a-list": ({"@id": COLLECTION}, "playbook_collections", "Must be a list of collections."),
}


@pytest.mark.parametrize("collections, where, reason", REFUSED_COLLECTIONS.values(), ids=REFUSED_COLLECTIONS.keys())
def test_playbook_collections_that_name_other_addresses_are_refused(api, imported, node, collections, where,
                                                                     reason):
    before = list(Connector.objects.values())
    answer = import_info(api, label="Changed", playbook_collections=collections)
    assert (answer.status_code, json.loads(answer.content)) == (400, {
        "message": "Import of connector sample failed: " + refused_collection(where, reason)})
    assert list(Connector.objects.values()) == before


# --- control characters in names, versions and labels -------------------------------------

CONTROL = {
    "name-clearing-the-screen": ("\x1b[2J", {}, "'\\x1b[2J'",
                                 "The connector name holds the control character U+001B"),
    "name-carriage-return": ("sam\rple", {}, "'sam\\rple'", "The connector name holds the control character U+000D"),
    "version-carriage-return": ("sample", {"version": "1.0.0\r"}, "sample",
                                "The archive's info.json is refused: version: Holds the control character U+000D."),
    "label-terminal-title": ("sample", {"label": "\x1b]0;owned\x07Sample"}, "sample",
                             "The archive's info.json is refused: label: Holds the control character U+001B."),
    "label-c1-control": ("sample", {"label": "Sam\x9b2Jple"}, "sample",
                         "The archive's info.json is refused: label: Holds the control character U+009B."),
    "label-delete": ("sample", {"label": "Sample\x7f"}, "sample",
                     "The archive's info.json is refused: label: Holds the control character U+007F."),
}


@pytest.mark.parametrize("name, changes, shown, reason", CONTROL.values(), ids=CONTROL.keys())
def test_control_characters_in_names_versions_and_labels_are_refused(api, node, caplog, name, changes, shown,
                                                                    reason):
    answer = import_info(api, name, **dict(changes, name=name))
    assert (answer.status_code, json.loads(answer.content)) == (400, {
        "message": "Import of connector {0} failed: {1}".format(shown, reason)})
    assert "Import of connector {0} refused: {1}".format(shown, reason) in caplog.text
    assert not Connector.objects.exists()


def test_other_characters_in_names_and_labels_are_taken(api, node):
    answer = import_info(api, "sample-\u00e9", name="sample-\u00e9", label="Caf\u00e9 \u2713 \u200dSample")
    assert answer.status_code == 200, answer.content
    assert Connector.objects.get().label == "Caf\u00e9 \u2713 \u200dSample"


# --- the category ---------------------------------------------------------------------------

@pytest.mark.parametrize("category, stored", [
    ("Utilities", "Utilities"), (["Utilities", "Network"], "Utilities,Network"), ([], ""), (None, ""),
], ids=["text", "list-of-texts", "empty-list", "null"])
def test_a_category_of_texts_is_stored(api, node, category, stored):
    assert import_info(api, category=category).status_code == 200
    assert Connector.objects.get().category == stored


@pytest.mark.parametrize("category", [
    {"name": "Utilities", "notes": "n" * 2000}, 5, True, ["Utilities", {"name": "x"}], [["Utilities"]],
], ids=["object", "number", "boolean", "list-with-an-object", "list-of-lists"])
def test_a_category_that_is_not_text_is_refused(api, imported, node, category):
    before = list(Connector.objects.values())
    answer = import_info(api, category=category)
    assert (answer.status_code, json.loads(answer.content)) == (400, {
        "message": "Import of connector sample failed: The archive's info.json is refused: category: Must be a "
                   "text or a list of texts."})
    assert list(Connector.objects.values()) == before
