"""High availability: the active primary node, forwarding to it, and the
commands handed on to the other nodes."""
from urllib.parse import urlsplit

import requests
from django.conf import settings

from integrations import crudhub


TIMEOUT_SECONDS = 60


def is_active_primary():
    """(whether this node is the active primary, the primary's node identifier),
    from the settings: `HA_PRIMARY_NODE_ID` names the primary; empty, or this
    node's own identifier, makes this node the primary."""
    primary = settings.HA_PRIMARY_NODE_ID or settings.SELF_ID
    return primary == settings.SELF_ID, primary


def _primary_url(node_id, uri):
    """The address of `uri` on the primary `node_id`: its base address
    (`HA_PRIMARY_URL`) joined with the request's path. Raises ValueError for a
    node that is not the configured primary, a missing base address, or a `uri`
    that is not a path (a scheme, a host, a leading "//", a blank)."""
    if not isinstance(node_id, str) or not node_id:
        raise ValueError("primary node identifier must be a non-empty text")
    primary_id = settings.HA_PRIMARY_NODE_ID
    if not primary_id or node_id != primary_id or primary_id == settings.SELF_ID:
        raise ValueError("no address is known for node {0!r}".format(node_id))
    base = urlsplit(settings.HA_PRIMARY_URL or "")
    if base.scheme not in ("http", "https") or not base.netloc:
        raise ValueError("HA_PRIMARY_URL must be an http(s) address of the primary node")
    crudhub.platform_path(uri)
    return settings.HA_PRIMARY_URL.rstrip("/") + uri


def get_response_primary(node_id, uri, method="GET", data=None):
    """Re-send a request to the primary node `node_id` and return its answer.

    `uri` is the request's path with its query, as it reached this node; it is
    sent to the same path under the primary's base address. `data`: the JSON
    text of the body, or None. The answer is the primary's decoded JSON body
    (None when it sent no body), else its text, whatever its status; a
    transport failure raises its `requests` error."""
    url = _primary_url(node_id, uri)
    if not isinstance(method, str) or not method.isalpha():
        raise ValueError("not an HTTP method: {0!r}".format(method))
    if data is not None and not isinstance(data, (str, bytes)):
        raise TypeError("the forwarded body must be JSON text")
    headers = {"Accept": "application/json"}
    if data is not None:
        headers["Content-Type"] = "application/json"
    answer = requests.request(method.upper(), url, data=data, headers=headers, timeout=TIMEOUT_SECONDS,
                              allow_redirects=False)
    if not answer.content:
        return None
    if "json" in answer.headers.get("Content-Type", ""):
        return answer.json()
    return answer.text


def check_broadcast_to_cluster(kwargs):
    """How a connector deletion reaches the cluster, from its keyword arguments:
    (is a package command, was propagated from another node, the cluster command
    or None)."""
    return (
        bool(kwargs.get("is_rpm_command", False)),
        bool(kwargs.get("zt_propagated", False)),
        kwargs.get("cluster_command") or None,
    )


def sync_ha_nodes(payload, handler_type, handler_name):
    """Hand `payload["command"]` (a command line) on to the other
    high-availability nodes. The line is recorded in the outbox, never run
    here; returns the stored row."""
    from outbox.encoding import snapshot
    from outbox.models import ClusterCommand

    if not isinstance(payload, dict) or not isinstance(payload.get("command"), str):
        raise ValueError("cluster command payload must hold the command line under 'command'")
    if not isinstance(handler_type, str) or not isinstance(handler_name, str):
        raise ValueError("cluster command handler type and name must be text")
    return ClusterCommand.objects.create(
        payload=snapshot(payload),
        command=payload["command"],
        handler_type=handler_type,
        handler_name=handler_name,
    )
