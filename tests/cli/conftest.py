"""Fixtures of the connector developer's command line: a stand-in of the
service's local REST API on a free loopback port, the module's folders moved
into the test's own, scripted console answers and the stand-in systemctl."""
import json
import pathlib
import urllib.parse

import pytest
from loopback import LoopbackServer, free_port

import sdk_utils.run as run

FAKEBIN = pathlib.Path(__file__).resolve().parents[1] / "fakebin"


class Answer:
    def __init__(self, status=200, body=b"", kind="application/json"):
        if not isinstance(body, bytes):
            body = json.dumps(body).encode("utf-8")
        self.status, self.body, self.kind = status, body, kind


class LocalService:
    """Answers (METHOD, path) from `routes` (an Answer, or a callable taking the
    request and giving one); anything else is 404. Records every request as a
    dict: method, path, query (parsed pairs), target (path and query as sent),
    headers, body (bytes)."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self.server = LoopbackServer(self._answer, protocol="HTTP/1.1")
        self.port = self.server.port

    def _answer(self, handler, body):
        split = urllib.parse.urlsplit(handler.path)
        request = {"method": handler.command, "path": split.path, "target": handler.path,
                   "query": urllib.parse.parse_qsl(split.query, keep_blank_values=True),
                   "headers": dict(handler.headers), "body": body}
        self.requests.append(request)
        answer = self.routes.get((handler.command, split.path))
        if callable(answer):
            answer = answer(request)
        if answer is None:
            answer = Answer(404, {"message": "Not found."})
        return answer.status, answer.kind, answer.body

    def on(self, method, path, status=200, body=b"", kind="application/json"):
        self.routes[(method, path)] = Answer(status, body, kind)

    def json_body(self, index=-1):
        return json.loads(self.requests[index]["body"])

    def close(self):
        self.server.close()


# Paths of the local REST API for the connector sample 1.0.0.
DETAIL = "/integration/connectors/sample/1.0.0/"
HEALTH = "/integration/connectors/healthcheck/sample/1.0.0/"
CONFIGURATION = "/integration/configuration/"
EXECUTE = "/integration/execute/"


def field(name, **values):
    """A field descriptor: an optional text field shown to users, with `values` over it."""
    base = {"name": name, "title": name.capitalize(), "type": "text", "editable": True, "visible": True,
            "required": False}
    base.update(values)
    return base


@pytest.fixture
def no_proxy(monkeypatch):
    for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")


@pytest.fixture
def service(monkeypatch, no_proxy):
    """The stand-in local REST API, at the port the module reads (SDK_PORT)."""
    server = LocalService()
    monkeypatch.setattr(run, "SDK_PORT", server.port)
    yield server
    server.close()


@pytest.fixture
def nothing_listening(monkeypatch, no_proxy):
    monkeypatch.setattr(run, "SDK_PORT", str(free_port()))


@pytest.fixture
def app(tmp_path, monkeypatch):
    """The module as if it were <tmp>/app/sdk_utils/run.so: its archive folder is
    <tmp>/app/sdk_utils/temp (made here), installed connectors are under
    <tmp>/app/connectors."""
    root = tmp_path / "app"
    (root / "sdk_utils" / "temp").mkdir(parents=True)
    (root / "connectors").mkdir()
    monkeypatch.setattr(run, "__file__", str(root / "sdk_utils" / "run.so"))
    return root


class Console:
    """Scripted answers for the module's `input` and `get_input`; records what
    was asked, in order: ("input", prompt) or ("get_input", prompt, val_type).
    An answer that is an exception (such as KeyboardInterrupt) is raised."""

    NO_TYPE = "<not given>"

    def __init__(self, answers):
        self.answers = list(answers)
        self.asked = []

    def _next(self):
        if not self.answers:
            raise EOFError("no more scripted answers")
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException) or (isinstance(answer, type) and issubclass(answer, BaseException)):
            raise answer
        return answer

    def input(self, prompt):
        self.asked.append(("input", prompt))
        return self._next()

    def get_input(self, prompt, val_type=NO_TYPE):
        self.asked.append(("get_input", prompt, val_type))
        return self._next()

    @property
    def prompts(self):
        return [entry[1] for entry in self.asked]


@pytest.fixture
def console(monkeypatch):
    """console(*answers): the module's console reads answer from this script."""
    def script(*answers):
        fake = Console(answers)
        monkeypatch.setattr(run, "input", fake.input, raising=False)
        monkeypatch.setattr(run, "get_input", fake.get_input)
        return fake
    return script


@pytest.fixture
def systemctl(tmp_path, monkeypatch):
    """The stand-in systemctl first on PATH; returns the list of argument vectors it ran with."""
    log = tmp_path / "fakebin.log"
    monkeypatch.setenv("PATH", "{0}:{1}".format(FAKEBIN, "/usr/bin:/bin"))
    monkeypatch.setenv("FAKEBIN_LOG", str(log))

    def runs():
        if not log.exists():
            return []
        return [entry["argv"] for entry in map(json.loads, log.read_text().splitlines())
                if entry["prog"] == "systemctl"]
    return runs


# --- the service's side: the REST views on a test database -----------------------------

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "sample-connector"


@pytest.fixture
def node(full_node):
    return full_node


@pytest.fixture
def api(db, node):
    """The REST API through the test client; every answer is checked to be JSON and no server error."""
    from answers import checked
    from rest_framework.test import APIClient

    class Checked(APIClient):
        def request(self, **kwargs):
            return checked(super().request(**kwargs))

    return Checked()


def pack(entries, gz=True):
    """A tar archive (gzip unless `gz` is false) of `entries`: (TarInfo fields, bytes or None)."""
    import io
    import tarfile

    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz" if gz else "w") as tar:
        for fields, content in entries:
            info = tarfile.TarInfo(fields.pop("name"))
            for key, value in fields.items():
                setattr(info, key, value)
            if content is not None:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
            else:
                tar.addfile(info)
    return buffer.getvalue()


def sample_entries(top="sample", info=None):
    """The example connector's files under the top folder `top`."""
    import tarfile

    files = {"info.json": json.dumps(info).encode() if info is not None else (EXAMPLE / "info.json").read_bytes(),
             "connector.py": (EXAMPLE / "connector.py").read_bytes()}
    entries = [({"name": top, "type": tarfile.DIRTYPE}, None)]
    entries += [({"name": top + "/" + name}, content) for name, content in files.items()]
    return entries


@pytest.fixture
def sample_archive():
    return pack(sample_entries())


@pytest.fixture
def imported(api, sample_archive):
    """The example connector imported through the REST API; its row."""
    from connectors.models import Connector

    answer = api.post("/integration/import-connector/sample/", sample_archive,
                      content_type="application/octet-stream")
    assert answer.status_code == 200, answer.content
    return Connector.objects.get(name="sample", version="1.0.0")
