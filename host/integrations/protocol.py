"""HTTP rules the application keeps itself, whatever server runs it.

- The answer to HEAD has no body (its headers are those of GET): some servers
  send what the application returns, whatever the method.
- A request body sent in chunks (`Transfer-Encoding: chunked`) is read whole
  as its body when the server decodes the chunks and ends the input there
  (`wsgi.input_terminated`, gunicorn), and handed on with its length; a server
  that does not (the development server) or any other transfer coding is
  answered 411 in JSON, since the body would otherwise not be read, or be
  read as something else. (The development server closes such a connection
  after its answer: connectors.management.commands.runserver.)
- Such a body larger than the service takes (`CONNECTOR_ARCHIVE_MAX_SIZE`) is
  read and dropped and answered 413, a full disk while it is kept 507, as the
  import does.
"""
import json
import os
import tempfile

from django.conf import settings

from integrations.answers import INSUFFICIENT_STORAGE, is_disk_full

LENGTH_REQUIRED = ("A request body must be sent with its length (Content-Length); this server reads no other "
                   "transfer coding")
TOO_LARGE = "The request body is larger than {0} bytes (CONNECTOR_ARCHIVE_MAX_SIZE)"
READ_SIZE = 1024 * 1024


def _answer(start_response, status, message):
    body = json.dumps({"message": message}).encode("utf-8")
    start_response(status, [("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
    return [body]


class Protocol:
    """The WSGI application `application` with the rules above."""

    def __init__(self, application):
        self.application = application

    def __call__(self, environ, start_response):
        spool = None
        if "HTTP_TRANSFER_ENCODING" in environ:
            spool, refusal = self._read_chunked(environ, start_response)
            if refusal is not None:
                return self._body_for(environ, refusal)
        try:
            return self._body_for(environ, self.application(environ, start_response), spool)
        except BaseException:
            if spool is not None:
                spool.close()
            raise

    @staticmethod
    def _body_for(environ, result, spool=None):
        if environ.get("REQUEST_METHOD") == "HEAD" or spool is not None:
            return Answer(result, environ.get("REQUEST_METHOD") == "HEAD", spool)
        return result

    @staticmethod
    def _read_chunked(environ, start_response):
        """(the body in a temporary file, None), or (None, the refusal)."""
        if environ["HTTP_TRANSFER_ENCODING"].strip().lower() != "chunked" or not environ.get("wsgi.input_terminated"):
            return None, _answer(start_response, "411 Length Required", LENGTH_REQUIRED)
        limit = settings.CONNECTOR_ARCHIVE_MAX_SIZE
        try:
            spool = read_body(environ["wsgi.input"], limit)
        except OSError as exc:
            if is_disk_full(exc):
                return None, _answer(start_response, "507 Insufficient Storage", INSUFFICIENT_STORAGE)
            raise
        if spool is None:
            drain(environ["wsgi.input"])  # read and dropped, as the import does
            return None, _answer(start_response, "413 Request Entity Too Large", TOO_LARGE.format(limit))
        environ["wsgi.input"] = spool
        environ["CONTENT_LENGTH"] = str(os.fstat(spool.fileno()).st_size)
        del environ["HTTP_TRANSFER_ENCODING"]
        return spool, None


def drain(stream):
    """Read what is left of `stream` (None: nothing) and drop it."""
    while stream is not None and stream.read(READ_SIZE):
        pass


def read_body(stream, limit):
    """What `stream` holds (None: nothing), read to its end into a new
    temporary file in FILE_UPLOAD_TEMP_DIR, returned at its start; None when
    it holds more than `limit` bytes (the rest is left unread). On any failure
    the file is closed, and so removed, before the error goes on."""
    spool = tempfile.TemporaryFile(dir=settings.FILE_UPLOAD_TEMP_DIR)
    try:
        received = 0
        while stream is not None:
            piece = stream.read(READ_SIZE)
            if not piece:
                break
            received += len(piece)
            if received > limit:
                spool.close()
                return None
            spool.write(piece)
        spool.flush()
        spool.seek(0)
    except BaseException:
        spool.close()
        raise
    return spool


class Answer:
    """The application's answer `result`, without its body for HEAD; closing
    it closes `result` and the request's kept body."""

    def __init__(self, result, headers_only, spool):
        self.result, self.headers_only, self.spool = result, headers_only, spool

    def __iter__(self):
        return iter(()) if self.headers_only else iter(self.result)

    def close(self):
        try:
            if hasattr(self.result, "close"):
                self.result.close()
        finally:
            if self.spool is not None:
                self.spool.close()
