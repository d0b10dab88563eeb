"""How the service answers: always JSON, {"message": ...} when it refuses or fails.

- An answer that cannot be written as JSON (a result holding NaN or an object
  JSON has no form for, an error text with an unpaired surrogate, a result
  nested too deeply) is answered 400 with a message saying so; the value
  itself is never sent, only its kind goes to the log.
- A full disk is answered as such: no space left while a request writes a file
  is 507 ("Insufficient storage"); a database that cannot write because its
  disk is full is 503, with the database's reason in the log.
- Django's own answers (no such path, a refused Host header, a request that
  failed outside the views, the redirect to an address with its trailing
  slash) are JSON too.
"""
import errno
import logging

from django.core.exceptions import DisallowedHost
from django.db import DatabaseError
from django.http import HttpResponsePermanentRedirect, JsonResponse
from django.middleware import common
from django.utils.http import escape_leading_slashes
from rest_framework import renderers, status
from rest_framework.response import Response

from integrations.inputs import RefusedInput

logger = logging.getLogger("integrations")

UNSENDABLE = "The result of the operation cannot be sent: it cannot be written as JSON"
INSUFFICIENT_STORAGE = "Insufficient storage"
DATABASE_FULL = "The database cannot store the change now: its disk is full"
# What the SQLite library says when a write finds no room.
SQLITE_FULL = "database or disk is full"


class JSONRenderer(renderers.JSONRenderer):
    """The REST framework's JSON renderer; an answer it cannot write becomes a
    400 answer saying so."""

    def render(self, data, accepted_media_type=None, renderer_context=None):
        try:
            return super().render(data, accepted_media_type, renderer_context)
        except (TypeError, ValueError, RecursionError) as exc:
            response = (renderer_context or {}).get("response")
            request = (renderer_context or {}).get("request")
            logger.error("The answer to %s %s cannot be written as JSON (%s): %s",
                         getattr(request, "method", "?"), getattr(request, "path", "?"), type(exc).__name__,
                         ascii(str(exc)))
            if response is not None:
                response.status_code = status.HTTP_400_BAD_REQUEST
            return super().render({"message": UNSENDABLE}, accepted_media_type, renderer_context)


def is_disk_full(exc):
    """Whether `exc` says a write found no space left on its disk."""
    if isinstance(exc, OSError):
        return exc.errno == errno.ENOSPC
    if isinstance(exc, DatabaseError):
        return SQLITE_FULL in str(exc) or _is_postgresql_disk_full(exc.__cause__)
    return False


def _is_postgresql_disk_full(error):
    try:
        from psycopg2 import errors
    except ImportError:  # no PostgreSQL driver, so no PostgreSQL database
        return False
    return isinstance(error, errors.DiskFull)


def exception_handler(exc, context):
    """The REST framework's answers, with a refused body answered as the views
    answer their own refusals, and a full disk as such."""
    from rest_framework import views  # its views read these settings when they load

    if isinstance(exc, RefusedInput):
        return Response({"message": str(exc.detail)}, status=exc.status_code)
    if is_disk_full(exc):
        request = context.get("request")
        where = "{0} {1}".format(getattr(request, "method", "?"), getattr(request, "path", "?"))
        if isinstance(exc, OSError):
            logger.error("No space left on the disk for %s: %s", where, exc)
            return Response({"message": INSUFFICIENT_STORAGE}, status=status.HTTP_507_INSUFFICIENT_STORAGE)
        logger.error("The database refused the change of %s: %s", where, exc)
        return Response({"message": DATABASE_FULL}, status=status.HTTP_503_SERVICE_UNAVAILABLE)
    return views.exception_handler(exc, context)


def _answer(message, code):
    # written as the REST framework writes its answers
    return JsonResponse({"message": message}, status=code, json_dumps_params={"separators": (",", ":")})


def bad_request(request, exception=None):
    if isinstance(exception, DisallowedHost):
        return _answer("Bad request: the Host header names a host this service does not answer for "
                       "(INTEGRATIONS_ALLOWED_HOSTS)", status.HTTP_400_BAD_REQUEST)
    return _answer("Bad request", status.HTTP_400_BAD_REQUEST)


def permission_denied(request, exception=None):
    return _answer("Permission denied", status.HTTP_403_FORBIDDEN)


def not_found(request, exception=None):
    return _answer("Not found", status.HTTP_404_NOT_FOUND)


def server_error(request):
    return _answer("Server error", status.HTTP_500_INTERNAL_SERVER_ERROR)


class _AddressWithSlash(HttpResponsePermanentRedirect):
    """The common middleware's redirect to the address with its trailing slash."""


class CommonMiddleware(common.CommonMiddleware):
    """Django's common middleware, whose redirect of an address without its
    trailing slash is a JSON answer too. A request that may carry a body (any
    method but GET and HEAD) is redirected with 308, which a client repeats
    with the same method and body: after a 301 it would come again as a GET,
    without its body (and Django's debug mode refuses to redirect it at all)."""

    response_redirect_class = _AddressWithSlash

    def get_full_path_with_slash(self, request):
        return escape_leading_slashes(request.get_full_path(force_append_slash=True))

    def process_request(self, request):
        return self._in_json(request, super().process_request(request))

    def process_response(self, request, response):
        return self._in_json(request, super().process_response(request, response))

    @staticmethod
    def _in_json(request, response):
        if not isinstance(response, _AddressWithSlash):
            return response
        location = response["Location"]
        keeps_its_body = request.method not in ("GET", "HEAD")
        answer = _answer("Moved to {0}".format(location),
                         status.HTTP_308_PERMANENT_REDIRECT if keeps_its_body else status.HTTP_301_MOVED_PERMANENTLY)
        answer["Location"] = location
        answer["Content-Length"] = str(len(answer.content))
        return answer
