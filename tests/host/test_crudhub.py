"""The platform API is reached only at paths under its base address."""
from unittest import mock

import pytest

from connectors.utils import get_response_primary
from integrations.crudhub import make_request


def answer(status=200, json_body=None, text=""):
    response = mock.Mock(status_code=status, text=text,
                         headers={"Content-Type": "application/json" if json_body is not None else "text/plain"})
    response.json.return_value = json_body
    response.raise_for_status.side_effect = (
        None if status < 400 else __import__("requests").HTTPError(str(status)))
    return response


@pytest.mark.parametrize("path", [
    "http://elsewhere.invalid/api", "https://elsewhere.invalid", "//elsewhere.invalid/api",
    "api/auth/cluster/", "", "/\\elsewhere.invalid", "/a b", "/a\r\nHost: x", "/a\x00",
    None, b"/api", "file:///etc/passwd", "elsewhere.invalid:80/api",
], ids=["http-url", "https-url", "scheme-relative", "relative", "empty", "backslash", "blank",
        "header-injection", "nul", "none", "bytes", "file-url", "host-port"])
def test_refused_paths(path, settings):
    settings.HA_PRIMARY_NODE_ID, settings.HA_PRIMARY_URL = "node-1", "http://primary.invalid:8000"
    with mock.patch("requests.request") as request:
        with pytest.raises(ValueError):
            make_request(path, "GET")
        with pytest.raises(ValueError):
            get_response_primary("node-1", path, "PUT", "{}")
    request.assert_not_called()


def test_request_goes_to_the_platform_base(settings):
    settings.PLATFORM_API_URL = "http://127.0.0.1:8800/"
    with mock.patch("requests.request", return_value=answer(json_body={"ok": 1})) as request:
        result = make_request("/api/auth/clustercommand/", "POST",
                              {"commandId": "connector-remove", "command": "x"})
    assert result == {"ok": 1}
    (verb, url), kwargs = request.call_args
    assert (verb, url) == ("POST", "http://127.0.0.1:8800/api/auth/clustercommand/")
    assert kwargs["data"] == '{"commandId": "connector-remove", "command": "x"}'
    assert kwargs["headers"]["Content-Type"] == "application/json" and kwargs["timeout"] > 0


def test_error_answer_raises():
    import requests

    with mock.patch("requests.request", return_value=answer(status=503, text="down")):
        with pytest.raises(requests.HTTPError):
            make_request("/api/auth/cluster/?self=true", "GET")


def test_forwarding_to_the_primary_keeps_path_and_body(settings):
    settings.HA_PRIMARY_NODE_ID, settings.HA_PRIMARY_URL = "node-9", "http://primary.invalid:8000/"
    with mock.patch("requests.request", return_value=answer(text="primary says")) as request:
        request.return_value.content = b"primary says"
        assert get_response_primary("node-9", "/integration/connectors/3/?x=1", "PUT",
                                    '{"active": false}') == "primary says"
    (verb, url), kwargs = request.call_args
    assert (verb, url) == ("PUT", "http://primary.invalid:8000/integration/connectors/3/?x=1")
    assert kwargs["data"] == '{"active": false}'
