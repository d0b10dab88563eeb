"""The worker of the service's server (gunicorn, scripts/serve.sh).

Each worker process keeps a pool of threads for the requests, as gunicorn's
threaded worker does, but no thread ever waits for a client: the worker's main
loop reads every connection's request, head and body, as its bytes arrive
(a slow client costs an open socket, never a thread) and hands a request to a
thread only once it is whole. A request whose body is larger than the service
takes (`CONNECTOR_ARCHIVE_MAX_SIZE`) is handed over once that much has
arrived: the view reads the rest, and refuses it.

One request per connection: the connection closes after its answer, so
nothing a client sends after its request is ever read as a further request.

A client whose request head has not arrived after `SDK_REQUEST_TIMEOUT`
seconds, or that sends nothing for that long, is dropped. A request still
running after `SDK_REQUEST_TIMEOUT` seconds stops the worker's heartbeat: the
master then ends the worker (its timeout) and starts a new one.
"""
import errno
import json
import re
import selectors
import tempfile
import time
from functools import partial

from django.conf import settings
from gunicorn import http
from gunicorn.http.errors import UnsupportedTransferCoding
from gunicorn.workers import gthread

from integrations.protocol import LENGTH_REQUIRED

# Gunicorn's own bounds of a request head: its request line, then up to 100
# header fields; beyond them its parser refuses the request.
HEAD_LIMIT = 4094 + 2 + 100 * (8190 + 2) + 2
# The longest chunk-size line looked at (the parser refuses what it cannot read).
CHUNK_LINE_LIMIT = 4096
# Bytes of a request kept in memory before they go to a temporary file.
IN_MEMORY = 1024 ** 2
READ_SIZE = 64 * 1024
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


class Framing:
    """Where a request read piece by piece ends, as gunicorn's parser reads it:
    the head up to its empty line, then a body of Content-Length bytes, or in
    chunks up to the last chunk and its trailers. `feed(data)` is true once
    nothing more is needed before the request is handed over: it is whole, or
    larger than `bound` bytes, or malformed (the parser then answers it)."""

    def __init__(self, bound):
        self.bound = bound
        self.total = 0
        self.state = self._head
        self.pending = b""  # the unfinished head, chunk-size line or trailers
        self.left = 0  # bytes still to come of the body or of the chunk
        self.expects_continue = False  # the client waits for "100 Continue" before its body

    def feed(self, data):
        self.total += len(data)
        if self.total > self.bound:
            return True
        while self.state is not None:
            data = self.state(data)
            if data is None:  # the state needs more bytes
                return False
        return True

    def in_head(self):
        return self.state == self._head

    def _wait(self, data, limit):
        """Keep `data` for later (None: more is needed); over `limit`, the
        framing ends and `data` goes on to the parser, which refuses it."""
        if len(data) > limit:
            self.state = None
            return data
        self.pending = data
        return None

    def _head(self, data):
        data = self.pending + data
        end = data.find(b"\r\n\r\n")
        if end < 0:
            return self._wait(data, HEAD_LIMIT)
        self.pending = b""
        chunked, length, expects = False, None, False
        # A line that starts with a space or a tab goes on the field before it, as the parser reads it.
        head = re.sub(rb"\r\n[ \t]+", b" ", data[:end])
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            name, value = name.strip().upper(), value.strip()
            if name == b"TRANSFER-ENCODING" and value.lower() == b"chunked":
                chunked = True
            elif name == b"EXPECT":
                expects = value.lower() == b"100-continue"
            elif name == b"CONTENT-LENGTH":
                try:
                    length = int(value)
                except ValueError:
                    length = 0
        rest = data[end + 4:]
        if chunked:
            self.state = self._chunk_size
        elif length and length > 0:
            self.state, self.left = self._body, length
        else:
            self.state = None
        self.expects_continue = expects and self.state is not None
        return rest

    def _body(self, data):
        self.left -= len(data)
        if self.left > 0:
            return None
        self.state = None
        return b""

    def _chunk_size(self, data):
        data = self.pending + data
        end = data.find(b"\r\n")
        if end < 0:
            return self._wait(data, CHUNK_LINE_LIMIT)
        self.pending = b""
        try:
            size = int(data[:end].split(b";", 1)[0].strip(), 16)
        except ValueError:
            self.state = None
            return b""
        self.state, self.left = (self._chunk, size + 2) if size > 0 else (self._trailers, 0)
        return data[end + 2:]

    def _chunk(self, data):
        # The chunk's bytes, then its line end.
        if len(data) < self.left:
            self.left -= len(data)
            return None
        rest, self.left = data[self.left:], 0
        self.state = self._chunk_size
        return rest

    def _trailers(self, data):
        data = self.pending + data
        if data[:2] == b"\r\n" or b"\r\n\r\n" in data:
            self.state = None
            return b""
        if len(data) < 2:
            self.pending = data
            return None
        return self._wait(data, HEAD_LIMIT)


class Received:
    """What the request's parser reads from: the bytes received so far, then
    the socket (only for a request handed over before it was whole)."""

    def __init__(self, spool, sock):
        self.spool, self.sock = spool, sock

    def recv(self, size):
        if self.spool is not None:
            data = self.spool.read(size)
            if data:
                return data
            self.close()
        return self.sock.recv(size)

    def close(self):
        if self.spool is not None:
            self.spool.close()
            self.spool = None


class Connection(gthread.TConn):
    def __init__(self, cfg, sock, client, server, timeout):
        super().__init__(cfg, sock, client, server)
        self.framing = Framing(settings.CONNECTOR_ARCHIVE_MAX_SIZE + HEAD_LIMIT)
        self.received = Received(tempfile.SpooledTemporaryFile(max_size=IN_MEMORY,
                                                               dir=settings.FILE_UPLOAD_TEMP_DIR), sock)
        now = time.monotonic()
        self.head_deadline = now + timeout
        self.idle_deadline = now + timeout
        self.timeout = timeout
        self.continued = False  # "100 Continue" was sent while the body arrived

    def arrived(self, data):
        """Keep `data`; whether the request is ready to be handled."""
        self.received.spool.write(data)
        self.idle_deadline = time.monotonic() + self.timeout
        ready = self.framing.feed(data)
        if not self.framing.in_head():
            self.head_deadline = None
        return ready

    def late(self, now):
        return (self.head_deadline is not None and now > self.head_deadline) or now > self.idle_deadline

    def init(self):
        # In the thread that handles the request: the socket blocks again (a
        # client that stops reading the answer is given up after the timeout).
        self.sock.setblocking(True)
        self.sock.settimeout(self.timeout)
        if self.parser is None:
            self.received.spool.seek(0)
            self.parser = http.RequestParser(self.cfg, self.received, self.client)

    def close(self):
        self.received.close()
        super().close()


class Worker(gthread.ThreadWorker):
    """Gunicorn's threaded worker whose threads are handed whole requests."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.request_timeout = settings.SDK_REQUEST_TIMEOUT
        self.reading = set()  # the connections whose request is still arriving
        self.stuck = False

    @classmethod
    def check_config(cls, cfg, log):
        pass  # no connection is kept alive, whatever the number of threads

    def accept(self, server, listener):
        try:
            sock, client = listener.accept()
        except EnvironmentError as exc:
            if exc.errno not in (errno.EAGAIN, errno.ECONNABORTED, errno.EWOULDBLOCK):
                raise
            return
        conn = Connection(self.cfg, sock, client, server, self.request_timeout)
        self.nr_conns += 1
        self.reading.add(conn)
        with self._lock:
            self.poller.register(sock, selectors.EVENT_READ, partial(self.read, conn))

    def read(self, conn, sock):
        try:
            data = sock.recv(READ_SIZE)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self.drop(conn)
            return
        if not data:  # the client is gone, or has said all it will
            if conn.framing.total:
                self.hand_over(conn)
            else:
                self.drop(conn)
            return
        try:
            ready = conn.arrived(data)
        except OSError as exc:  # no room for the request: the client is dropped
            self.log.error("Dropped a request from %s: %s", conn.client, exc)
            self.drop(conn)
            return
        if ready:
            self.hand_over(conn)
        elif conn.framing.expects_continue and not conn.continued:
            # Its head is whole: the client may send its body now (a socket
            # just accepted has room for these few bytes).
            conn.continued = True
            try:
                sock.send(CONTINUE)
            except OSError:
                self.drop(conn)

    def forget(self, conn):
        self.reading.discard(conn)
        with self._lock:
            try:
                self.poller.unregister(conn.sock)
            except (KeyError, ValueError, OSError):
                pass

    def drop(self, conn):
        self.forget(conn)
        self.nr_conns -= 1
        conn.close()

    def hand_over(self, conn):
        self.forget(conn)
        self.enqueue_req(conn)

    def handle_request(self, req, conn):
        if conn.continued:  # said already: not again once the body is here
            req.headers = [(name, value) for name, value in req.headers if name != "EXPECT"]
        return super().handle_request(req, conn)

    def handle_error(self, req, client, addr, exc):
        # A transfer coding other than chunked alone: refused as the
        # application refuses a body it cannot read (the parser stops there).
        if not isinstance(exc, UnsupportedTransferCoding):
            return super().handle_error(req, client, addr, exc)
        body = json.dumps({"message": LENGTH_REQUIRED}).encode("utf-8")
        try:
            client.sendall(b"HTTP/1.1 411 Length Required\r\nConnection: close\r\nContent-Type: application/json\r\n"
                           b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        except OSError:
            pass

    def handle(self, conn):
        # In the thread, as the request starts: one that waits in the queue for a
        # thread is not running yet.
        conn.started = time.monotonic()
        return super().handle(conn)

    def notify(self):
        # Once a round of the main loop: late clients go; the heartbeat stops
        # while a request has run for longer than it may.
        now = time.monotonic()
        for conn in [conn for conn in self.reading if conn.late(now)]:
            self.drop(conn)
        limit = now - self.request_timeout
        if any(not fs.done() and getattr(fs.conn, "started", now) < limit for fs in self.futures):
            if not self.stuck:
                self.stuck = True
                self.log.error("A request has run for more than %s s (SDK_REQUEST_TIMEOUT): the worker is ended "
                               "and started again", self.request_timeout)
            return
        self.stuck = False
        super().notify()
