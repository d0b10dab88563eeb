"""What the outbox stores: a JSON snapshot of the value handed in."""
import datetime
import json
import uuid


class OutboxEncoder(json.JSONEncoder):
    """JSON plus the few non-JSON values that payloads carry: ASCII bytes (a
    base64 archive), UUIDs and times. Anything else raises TypeError."""

    def default(self, o):
        if isinstance(o, (bytes, bytearray)):
            try:
                return bytes(o).decode("ascii")
            except UnicodeDecodeError:
                raise TypeError("bytes in an outbox record must be ASCII (e.g. base64)") from None
        if isinstance(o, uuid.UUID):
            return str(o)
        if isinstance(o, (datetime.datetime, datetime.date, datetime.time)):
            return o.isoformat()
        return super().default(o)


def snapshot(value):
    """A JSON copy of `value`, taken now: later changes to `value` do not reach it.
    Raises TypeError or ValueError when `value` cannot be written as JSON."""
    return json.loads(json.dumps(value, cls=OutboxEncoder, allow_nan=False))
