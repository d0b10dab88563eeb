"""The service's server on the wire, with raw sockets against real processes:
the server of scripts/serve.sh, and `runserver` where development uses it.

Whatever the server, the answer to HEAD has no body and a body sent in chunks
is never read as a further request: the server of serve.sh reads it as the
request's body, `runserver` refuses it in JSON. The server of serve.sh goes on
answering while many clients send their requests a byte at a time, ends a
request that runs too long with its worker (started again) and drops a client
whose request never arrives.
"""
import io
import json
import pathlib
import socket
import subprocess
import sys
import tarfile
import threading

import pytest
import requests
from databases import ChildDatabases
from loopback import free_port
from serving import MANAGE, REPO, Served, alive, eventually, service_env
from stopping import EXAMPLE, sample_info

from integrations.protocol import LENGTH_REQUIRED, TOO_LARGE

LIMIT = 64 * 1024  # CONNECTOR_ARCHIVE_MAX_SIZE of the servers here


class Development:
    """`manage.py runserver` as development runs it."""

    def __init__(self, env, folder):
        self.port = str(free_port())
        subprocess.run([sys.executable, MANAGE, "migrate", "--noinput"], env=env, cwd=REPO, check=True,
                       capture_output=True, timeout=300)
        self.log = folder / "runserver.log"
        self.process = subprocess.Popen([sys.executable, MANAGE, "runserver", "--noreload", "127.0.0.1:" + self.port],
                                        env=env, cwd=REPO, stdin=subprocess.DEVNULL, stdout=open(self.log, "wb"),
                                        stderr=subprocess.STDOUT)
        eventually(self.answers, "runserver answers")

    def url(self, path):
        return "http://127.0.0.1:{0}{1}".format(self.port, path)

    def answers(self):
        assert self.process.poll() is None, self.log.read_text()
        try:
            return requests.get(self.url("/integration/connectors/"), timeout=30).status_code == 200
        except requests.ConnectionError:
            return False

    def kill(self):
        self.process.kill()
        self.process.wait()


@pytest.fixture(scope="module", params=["serve.sh", "runserver"])
def server(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp(request.param.replace(".", "-"))
    with ChildDatabases() as databases:
        env = service_env(folder, databases.env("wire"), CONNECTOR_ARCHIVE_MAX_SIZE=str(LIMIT))
        started = Served(env, folder) if request.param == "serve.sh" else Development(env, folder)
        started.kind = request.param
        try:
            yield started
        finally:
            started.kill()


def exchange(port, data, pieces=()):
    """Everything the server sends back for `data` (then each of `pieces`),
    until it closes the connection."""
    with socket.create_connection(("127.0.0.1", int(port)), timeout=120) as sock:
        sock.sendall(data)
        for piece in pieces:
            sock.sendall(piece)
        sock.shutdown(socket.SHUT_WR)
        return read_to_end(sock)


def read_to_end(sock):
    """What `sock` receives until the server closes the connection."""
    received = b""
    while True:
        data = sock.recv(65536)
        if not data:
            return received
        received += data


def answer_in(received):
    """(status, headers, body, what follows the answer) of the first answer in
    `received`, its body as its Content-Length says."""
    head, _, rest = received.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {name.lower(): value.strip() for name, _, value in (line.partition(":") for line in lines[1:])}
    length = int(headers.get("content-length", len(rest)))
    return int(lines[0].split()[1]), headers, rest[:length], rest[length:]


def request(method, path, headers=(), body=b""):
    head = "{0} {1} HTTP/1.1\r\nHost: 127.0.0.1\r\n".format(method, path)
    return (head + "".join("{0}: {1}\r\n".format(*header) for header in headers) + "\r\n").encode() + body


def chunked(*pieces):
    return b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces) + b"0\r\n\r\n"


# A request after a chunked body: read as a request, it would answer 404.
SMUGGLED = request("GET", "/integration/smuggled/")
NO_SUCH_CONNECTOR = {"message": "Connector with id 424242 does not exist"}
JSON_CHUNKED = [("Content-Type", "application/json"), ("Transfer-Encoding", "chunked")]

CASES = {
    # name: request, the answer of the server of serve.sh, of runserver ((status, JSON body); the
    # body None: a HEAD answer, with no body)
    "head": (request("HEAD", "/integration/connectors/"), (200, None), (200, None)),
    "head-of-a-refusal": (request("HEAD", "/integration/nothing/"), (404, None), (404, None)),
    "chunked-body": (request("POST", "/integration/configuration/", JSON_CHUNKED,
                             chunked(b'{"connector": ', b"424242}") + SMUGGLED),
                     (400, NO_SUCH_CONNECTOR), (411, {"message": LENGTH_REQUIRED})),
    "chunked-body-too-large": (request("POST", "/integration/configuration/", JSON_CHUNKED,
                                       chunked(b" " * LIMIT, b"{}") + SMUGGLED),
                               (413, {"message": TOO_LARGE.format(LIMIT)}), (411, {"message": LENGTH_REQUIRED})),
    "another-transfer-coding": (request("POST", "/integration/configuration/",
                                        [("Content-Type", "application/json"),
                                         ("Transfer-Encoding", "gzip, chunked")], chunked(b"{}") + SMUGGLED),
                                (411, {"message": LENGTH_REQUIRED}), (411, {"message": LENGTH_REQUIRED})),
}


@pytest.mark.parametrize("case", CASES)
def test_one_answer_for_each_request_and_none_for_a_chunked_body(server, case):
    data, served, development = CASES[case]
    status, body = served if server.kind == "serve.sh" else development
    answered, headers, content, rest = answer_in(exchange(server.port, data))
    assert rest == b"", "a further answer: nothing after the request may be read as one"
    assert answered == status
    if body is None:
        assert content == b"" and int(headers["content-length"]) > 0
    else:
        assert (headers["content-type"], json.loads(content)) == ("application/json", body)


@pytest.mark.parametrize("server", ["serve.sh"], indirect=True)
def test_a_client_that_waits_to_send_its_body_is_told_to_go_on_once(server):
    body = b'{"connector": 424242}'
    with socket.create_connection(("127.0.0.1", int(server.port)), timeout=120) as sock:
        sock.sendall(request("POST", "/integration/configuration/", [
            ("Content-Type", "application/json"), ("Content-Length", str(len(body))), ("Expect", "100-continue")]))
        assert sock.recv(65536) == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(body)
        status, _, content, rest = answer_in(read_to_end(sock))
    assert (status, json.loads(content), rest) == (400, NO_SUCH_CONNECTOR, b"")


def archive(ping='return {"pong": True}'):
    """A connector archive of the example connector, its ping operation's
    code replaced with `ping`."""
    code = pathlib.Path(EXAMPLE, "connector.py").read_text().replace('return {"pong": True}', ping).encode()
    content = io.BytesIO()
    with tarfile.open(fileobj=content, mode="w:gz") as tar:
        for name, data in (("info.json", json.dumps(sample_info()).encode()), ("connector.py", code)):
            member = tarfile.TarInfo("sample/" + name)
            member.size = len(data)
            tar.addfile(member, io.BytesIO(data))
    return content.getvalue()


def test_an_archive_sent_in_chunks_is_imported_by_the_server_and_refused_by_runserver(server):
    data = archive()
    sent = requests.post(server.url("/integration/import-connector/sample/"),
                         data=iter([data[:100], data[100:]]), timeout=120)  # no length: in chunks
    listed = requests.get(server.url("/integration/connectors/"), timeout=120).json()["data"]
    if server.kind == "serve.sh":
        assert sent.status_code == 200, sent.text
        assert [(row["name"], row["version"]) for row in listed] == [("sample", "1.0.0")]
        assert requests.delete(server.url("/integration/connectors/sample/1.0.0/"), timeout=120).status_code == 204
    else:
        assert (sent.status_code, sent.json()) == (411, {"message": LENGTH_REQUIRED})
        assert listed == []


class Trickle:
    """Clients that each send the start of a request, then a byte a second,
    until `finish()` sends the rest of each."""

    def __init__(self, port, start, byte, rest, count):
        self.sockets = [socket.create_connection(("127.0.0.1", int(port)), timeout=120) for _ in range(count)]
        for sock in self.sockets:
            sock.sendall(start)
        self.byte, self.rest = byte, rest
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._trickle, daemon=True)
        self.thread.start()

    def _trickle(self):
        while not self.stop.wait(1):
            for sock in self.sockets:
                sock.sendall(self.byte)

    def finish(self):
        """The answers, once each request is whole."""
        self.stop.set()
        self.thread.join()
        answers = []
        for sock in self.sockets:
            with sock:
                sock.sendall(self.rest)
                answers.append(answer_in(read_to_end(sock))[0])
        return answers


def test_the_server_answers_others_while_many_clients_send_a_byte_a_second(tmp_path):
    with ChildDatabases() as databases:
        # Slow clients are never dropped here while the test runs.
        served = Served(service_env(tmp_path, databases.env("slow")), tmp_path, SDK_REQUEST_TIMEOUT="3600")
        try:
            heads = Trickle(served.port, b"GET /integration/connectors/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ",
                            b"a", b"\r\n\r\n", 50)
            body = b'{"connector": 424242}'
            bodies = Trickle(served.port, request("POST", "/integration/configuration/",
                                                  [("Content-Type", "application/json"),
                                                   ("Content-Length", str(len(body) + 1000))], body),
                             b" ", b" " * 1000, 50)
            for _ in range(20):
                assert requests.get(served.url("/integration/connectors/"), timeout=60).status_code == 200
            # The slow requests were kept, and are answered once whole.
            assert heads.finish() == [200] * 50
            assert bodies.finish() == [400] * 50
        finally:
            served.kill()


STUCK = "import os, time; open(os.environ['STUCK_MARK'], 'a').write('x'); time.sleep(3600)"


def test_requests_waiting_for_a_thread_do_not_count_as_running_too_long(tmp_path):
    """One thread, and more requests at once than it can run within the time
    a request may take: each runs for less than that, none ends the worker."""
    with ChildDatabases() as databases:
        served = Served(service_env(tmp_path, databases.env("queued")), tmp_path, SDK_WORKERS="1",
                        SDK_THREADS="1", SDK_REQUEST_TIMEOUT="4")
        try:
            assert requests.post(served.url("/integration/import-connector/sample/"),
                                 data=archive(ping="import time; time.sleep(2.5); return {'pong': True}"),
                                 timeout=120).status_code == 200
            connector = requests.get(served.url("/integration/connectors/"), timeout=120).json()["data"][0]["id"]
            assert requests.post(served.url("/integration/configuration/"), timeout=120, json={
                "connector": connector, "name": "prod", "default": True,
                "config": {"greeting": "Hello"}}).status_code == 201
            answers = []

            def ping():
                answers.append(requests.post(served.url("/integration/execute/"), timeout=120, json={
                    "connector": "sample", "version": "1.0.0", "operation": "ping"}).status_code)

            pings = [threading.Thread(target=ping) for _ in range(6)]
            for each in pings:
                each.start()
            for each in pings:
                each.join()
            assert answers == [200] * 6
            assert "WORKER TIMEOUT" not in served.text() and len(served.booted()) == 1
        finally:
            served.kill()


def test_a_request_that_runs_too_long_ends_with_its_worker_and_a_client_that_never_sends_is_dropped(tmp_path):
    mark = tmp_path / "stuck"
    with ChildDatabases() as databases:
        served = Served(service_env(tmp_path, databases.env("stuck")), tmp_path, SDK_WORKERS="1",
                        SDK_REQUEST_TIMEOUT="5", STUCK_MARK=str(mark))
        try:
            assert requests.post(served.url("/integration/import-connector/sample/"), data=archive(ping=STUCK),
                                 timeout=120).status_code == 200
            connector = requests.get(served.url("/integration/connectors/"), timeout=120).json()["data"][0]["id"]
            configured = requests.post(served.url("/integration/configuration/"), timeout=120, json={
                "connector": connector, "name": "prod", "default": True, "config": {"greeting": "Hello"}})
            assert configured.status_code == 201, configured.text

            def ping():
                return requests.post(served.url("/integration/execute/"), timeout=120, json={
                    "connector": "sample", "version": "1.0.0", "operation": "ping"})

            with pytest.raises(requests.ConnectionError):
                ping()
            assert "WORKER TIMEOUT" in served.text()
            eventually(lambda: len(served.workers()) == 1 and len(served.booted()) == 2, "a new worker runs")
            assert served.answers()

            with socket.create_connection(("127.0.0.1", int(served.port)), timeout=120) as silent:
                silent.sendall(b"GET /integration/connectors/ HTTP/1.1\r\n")
                assert silent.recv(65536) == b""  # dropped without an answer
            assert served.workers() == served.booted()[1:]

            # Ctrl-C while a request is stuck stops the server and its worker.
            failed = []
            stuck = threading.Thread(target=lambda: failed.append(pytest.raises(requests.ConnectionError, ping)))
            stuck.start()
            eventually(lambda: mark.read_text() == "xx", "the second request is stuck")
            workers = served.workers()
            assert served.interrupt() == 0
            stuck.join()
            assert len(failed) == 1 and not [pid for pid in workers if alive(pid)]
        finally:
            served.kill()
