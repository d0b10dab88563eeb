"""What the service refuses from a request before any view acts on it.

Text that cannot be stored is refused wherever it comes in: the path, the query
(names and values) and a JSON body at any depth, keys included. That is a NUL
character (PostgreSQL refuses it in every text column, so SQLite is held to the
same rule) and an unpaired surrogate (a JSON escape such as "\\ud800", which no
database stores as text). A JSON body nested deeper than `MAX_DEPTH` levels is
refused too (one limit, well inside what storing, sending and answering the
value can follow, on every database), and so is a number too large to be read
as a finite one (1e400 reads as infinity, which neither JSON nor the databases
can hold). Each is answered 400 with {"message": ...}, and nothing of the
request is stored. So is a query of more parameters than Django reads
(`DATA_UPLOAD_MAX_NUMBER_FIELDS`, 1000 unless set).
"""
import logging
import math
import re

from django.conf import settings
from django.core.exceptions import TooManyFieldsSent
from django.http import JsonResponse
from rest_framework import parsers
from rest_framework.exceptions import ParseError

logger = logging.getLogger("integrations")

UNSTORABLE = re.compile("[\x00\ud800-\udfff]")
# Deepest nesting of objects and arrays taken in a JSON value: {"a": [1]} is 2 levels.
MAX_DEPTH = 100


def _leaves(value):
    """The texts (keys included) and numbers of a parsed JSON value."""
    pending = [value]
    while pending:
        item = pending.pop()
        if isinstance(item, dict):
            pending.extend(item.keys())
            pending.extend(item.values())
        elif isinstance(item, (list, tuple)):
            pending.extend(item)
        else:
            yield item


def unstorable_character(value):
    """The first character that cannot be stored in a text or key of a parsed
    JSON value (or in a text), else None."""
    for item in _leaves(value):
        if isinstance(item, str):
            found = UNSTORABLE.search(item)
            if found:
                return found.group()
    return None


def nested_deeper_than(value, limit=MAX_DEPTH):
    """Whether a parsed JSON value nests objects and arrays more than `limit` levels deep."""
    pending = [(value, 1)]
    while pending:
        item, depth = pending.pop()
        if isinstance(item, dict):
            item = item.values()
        elif not isinstance(item, (list, tuple)):
            continue
        if depth > limit:
            return True
        pending.extend((inner, depth + 1) for inner in item)
    return False


def too_deep(where):
    """The reason a JSON value nested too deeply is refused; `where` names it."""
    return "{0} is nested more than {1} levels deep".format(where, MAX_DEPTH)


def holds_infinite_number(value):
    """Whether a parsed JSON value holds a number that was read as infinite."""
    return any(isinstance(item, float) and not math.isfinite(item) for item in _leaves(value))


def unstorable(where, character):
    """The reason a text holding `character` is refused; `where` names the text."""
    what = "a NUL character" if character == "\x00" else "the unpaired surrogate U+{0:04X}".format(ord(character))
    return "{0} holds {1}, which cannot be stored".format(where, what)


class RefusedInput(ParseError):
    """A request body the service does not take; answered {"message": ...}."""


class JSONParser(parsers.JSONParser):
    """The REST framework's JSON parser, refusing what cannot be stored and
    what is nested more than `MAX_DEPTH` levels deep."""

    def parse(self, stream, media_type=None, parser_context=None):
        try:
            data = super().parse(stream, media_type, parser_context)
        except RecursionError:
            raise RefusedInput(too_deep("The request body")) from None
        if nested_deeper_than(data):
            raise RefusedInput(too_deep("The request body"))
        character = unstorable_character(data)
        if character is not None:
            raise RefusedInput(unstorable("The request body", character))
        if holds_infinite_number(data):
            raise RefusedInput("The request body holds a number too large to be stored")
        return data


class RefuseUnstorableText:
    """Middleware: a request whose path or query holds text that cannot be
    stored is answered 400 before any view runs."""

    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        try:
            query = list(request.GET.lists())
        except TooManyFieldsSent:
            # Answered here: Django's own answer to it logs the request, whose
            # query raises the same error again while it is written.
            message = "The request query has more than {0} parameters".format(settings.DATA_UPLOAD_MAX_NUMBER_FIELDS)
            logger.warning("Refused %s %s: %s", request.method, ascii(request.path), message)
            return self.refusal(message)
        for where, texts in (("path", [request.path]), ("query", query)):
            character = unstorable_character(texts)
            if character is not None:
                return self.refusal(unstorable("The request " + where, character))
        return self.get_response(request)

    @staticmethod
    def refusal(message):
        # written as the REST framework writes its answers
        return JsonResponse({"message": message}, status=400, json_dumps_params={"separators": (",", ":")})
