"""What the service refuses from a request before any view acts on it.

Text that cannot be stored (a NUL character: PostgreSQL refuses it in every
text column, so SQLite is held to the same rule) is refused wherever it comes
in: the path, the query (names and values) and a JSON body at any depth, keys
included. A JSON body nested deeper than the parser can follow is refused too.
Each is answered 400 with {"message": ...}, and nothing of the request is stored.
"""
from django.http import JsonResponse
from rest_framework import parsers
from rest_framework.exceptions import ParseError
from rest_framework.response import Response

NUL = "\x00"


def unstorable(part):
    return "The request {0} holds a NUL character, which cannot be stored".format(part)


class RefusedInput(ParseError):
    """A request body the service does not take; answered {"message": ...}."""


def holds_nul(value):
    """Whether a parsed JSON value holds a NUL character in any text or key."""
    pending = [value]
    while pending:
        item = pending.pop()
        if isinstance(item, str):
            if NUL in item:
                return True
        elif isinstance(item, dict):
            pending.extend(item.keys())
            pending.extend(item.values())
        elif isinstance(item, list):
            pending.extend(item)
    return False


class JSONParser(parsers.JSONParser):
    """The REST framework's JSON parser, refusing what cannot be stored and
    what is nested too deeply to be read."""

    def parse(self, stream, media_type=None, parser_context=None):
        try:
            data = super().parse(stream, media_type, parser_context)
        except RecursionError:
            raise RefusedInput("JSON parse error - the body is nested too deeply to be read") from None
        if holds_nul(data):
            raise RefusedInput(unstorable("body"))
        return data


def exception_handler(exc, context):
    """The REST framework's answers, with a refused body answered as the views
    answer their own refusals."""
    from rest_framework import views  # its views read these settings when they load

    if isinstance(exc, RefusedInput):
        return Response({"message": str(exc.detail)}, status=exc.status_code)
    return views.exception_handler(exc, context)


class RefuseUnstorableText:
    """Middleware: a request whose path or query holds a NUL character is
    answered 400 before any view runs."""

    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        if NUL in request.path:
            return self.refusal("path")
        if any(NUL in key or any(NUL in value for value in values) for key, values in request.GET.lists()):
            return self.refusal("query")
        return self.get_response(request)

    @staticmethod
    def refusal(part):
        # written as the REST framework writes its answers
        return JsonResponse({"message": unstorable(part)}, status=400, json_dumps_params={"separators": (",", ":")})
