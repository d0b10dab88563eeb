"""Calls to the platform API.

Every call goes to a path under the `PLATFORM_API_URL` setting: a caller can
choose the path, never the host, so outside input cannot send a request (or the
appliance key) anywhere else.
"""
import json
from urllib.parse import urlsplit

import requests
from django.conf import settings

TIMEOUT_SECONDS = 60


def platform_path(path):
    """Return `path` when it is a path on the platform API, else raise ValueError.

    Accepted: text starting with a single "/", without scheme, host, backslash,
    blank or control character.
    """
    if not isinstance(path, str):
        raise ValueError("platform API path must be text, not {0}".format(type(path).__name__))
    if not path.startswith("/") or path.startswith("//"):
        raise ValueError("not a platform API path: {0!r}".format(path))
    if "\\" in path or any(ord(ch) <= 0x20 or ord(ch) == 0x7F for ch in path):
        raise ValueError("not a platform API path: {0!r}".format(path))
    parts = urlsplit(path)
    if parts.scheme or parts.netloc:
        raise ValueError("not a platform API path: {0!r}".format(path))
    return path


def make_request(path, method, body=None, headers=None):
    """Send `method` to `path` on the platform API and return the answer.

    `body`: a dictionary or list is sent as JSON; text or bytes as they are;
    None sends no body. The answer is the decoded JSON when the platform sends
    JSON, else its text. An answer with a status of 400 or more raises
    `requests.HTTPError`; a transport failure raises its `requests` error.
    """
    platform_path(path)
    if not isinstance(method, str) or not method.isalpha():
        raise ValueError("not an HTTP method: {0!r}".format(method))
    send_headers = {"Accept": "application/json"}
    if headers:
        send_headers.update(headers)
    kwargs = {"headers": send_headers, "timeout": TIMEOUT_SECONDS}
    if isinstance(body, (dict, list)):
        kwargs["data"] = json.dumps(body)
        send_headers["Content-Type"] = "application/json"
    elif isinstance(body, (str, bytes)):
        kwargs["data"] = body
    elif body is not None:
        raise TypeError("request body must be a dict, list, text or bytes, not {0}".format(
            type(body).__name__))
    url = settings.PLATFORM_API_URL.rstrip("/") + path
    response = requests.request(method.upper(), url, **kwargs)
    response.raise_for_status()
    if "json" in response.headers.get("Content-Type", ""):
        return response.json()
    return response.text
