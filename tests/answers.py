"""What every answer of the service is, whatever the request: JSON (or no body at all),
and no server error except a full disk (507 while a file is written, 503 when the
database cannot write)."""
import json

# The only server errors the service answers with: its disk or its database's disk is full.
FULL_DISK = (503, 507)


def checked(answer):
    """`answer` (a test client's response) after checking it is such an answer."""
    code = answer.status_code
    assert code < 500 or code in FULL_DISK, (code, answer.content[:300])
    if answer.content:
        assert answer["Content-Type"] == "application/json", (code, answer["Content-Type"], answer.content[:300])
        json.loads(answer.content)
    return answer
