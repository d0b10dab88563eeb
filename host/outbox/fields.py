"""The column type of the outbox's JSON values."""
import json

from django.db import models


class JSONTextField(models.TextField):
    """A JSON value stored as the JSON text it was written as.

    It reads back exactly as it was handed over, key order included, on every
    database: PostgreSQL's `jsonb` (Django's JSONField there) keeps keys in an
    order of its own, and the order of a message's keys is part of the message.
    The text is ASCII, so every character of a value (NUL too) can be stored.
    No lookups into the value: the outbox is read row by row."""

    description = "A JSON value, stored as JSON text"

    def __init__(self, *args, encoder=None, **kwargs):
        self.encoder = encoder
        super().__init__(*args, **kwargs)

    def deconstruct(self):
        name, path, args, kwargs = super().deconstruct()
        if self.encoder is not None:
            kwargs["encoder"] = self.encoder
        return name, path, args, kwargs

    def from_db_value(self, value, expression, connection):
        return None if value is None else json.loads(value)

    def to_python(self, value):
        return value

    def get_prep_value(self, value):
        return None if value is None else json.dumps(value, cls=self.encoder)

    def value_to_string(self, obj):
        return self.get_prep_value(self.value_from_object(obj))
