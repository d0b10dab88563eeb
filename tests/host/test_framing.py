"""Where the server's worker takes a request read piece by piece to end."""
import pytest

from integrations.serving import Framing


@pytest.mark.parametrize("head", [
    b"Content-Length: 5",
    b"Content-Length:\r\n 5",
    b"X-Other: a\r\nContent-Length:\r\n\t5",
], ids=["plain", "folded", "folded-with-a-tab"])
def test_a_request_is_whole_only_with_its_body_however_its_length_is_written(head):
    """A field that goes on over a line starting with a space or a tab is one
    field to gunicorn's parser: read so, the body is waited for in the main
    loop, never by a thread."""
    framing = Framing(bound=1024)
    assert framing.feed(b"POST / HTTP/1.1\r\nHost: h\r\n" + head + b"\r\n\r\n") is False
    assert framing.feed(b"abcd") is False
    assert framing.feed(b"e") is True
