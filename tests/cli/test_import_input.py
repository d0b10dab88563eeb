"""An archive whose info.json holds text no database can store is refused before
anything of it is unpacked or recorded, on every database alike."""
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
