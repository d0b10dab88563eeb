"""High availability: the active primary node, forwarding to it, and the
commands handed on to the other nodes."""
from django.conf import settings

from integrations import crudhub


def is_active_primary():
    """(whether this node is the active primary, the primary's node identifier).

    This stand-in runs a single node, which is always the active primary."""
    return True, settings.SELF_ID


def get_response_primary(node_id, uri, method="GET", data=None):
    """Re-send a request to the primary node `node_id` and return its answer.

    `uri` is the request's path (never a URL: anything else raises
    ValueError); `data` the JSON text of the body, or None. The request goes
    through the platform API, which relays it to the node named in the
    "X-Cluster-Node" header; an error answer raises."""
    if not isinstance(node_id, str) or not node_id:
        raise ValueError("primary node identifier must be a non-empty text")
    crudhub.platform_path(uri)
    headers = {"X-Cluster-Node": node_id}
    if data is not None:
        headers["Content-Type"] = "application/json"
    return crudhub.make_request(uri, method, body=data, headers=headers)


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
