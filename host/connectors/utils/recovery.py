"""What a service that stopped in the middle of its work left behind, set
right when it starts again.

The package work of this node (an install or an uninstall) runs in a thread of
the service's own process, so after a restart none of it runs any more: a
connector row of this node still marked as being installed or uninstalled is
given the failed status of its operation, as the worker would have done, and
the failure is reported on the install or uninstall acknowledgement. Rows of
remote agents are the agents' own and are left as they are. Staging folders of
changes of connector folders that did not finish are settled and removed from
the connectors root. Each step runs on its own: a failure in one is logged and
the others still run.
"""
from django.conf import settings
from django.db.models import Q

from connectors.core.connector import logger
from connectors.core.constants import REMOTE_STATUS
from connectors.utils.archives import clear_staging_leftovers

# The status a row of this node has while its package work runs ->
# (the worker's command, the key of its failed status, what the work is called).
UNFINISHED = (
    ("In-Progress", "install", "installation_failed", "install"),
    (REMOTE_STATUS.get("uninstall_in_progress"), "remove", "uninstall_failed", "uninstall"),
)


def fail_unfinished_package_work():
    """Give every connector row of this node left in progress by a worker the
    failed status of its operation; returns the ids of the rows changed."""
    from connectors.models import Connector

    this_node = Q(agent__isnull=True) | Q(agent=settings.SELF_ID)
    changed = []
    for in_progress, command, failed_key, work in UNFINISHED:
        failed = REMOTE_STATUS.get(failed_key)
        message = "Connector package {0} failed: the service stopped during the {1}".format(command, work)
        for row in Connector.objects.filter(this_node, status=in_progress).order_by("id"):
            # Only a row still as it was read: nothing else has taken it up since.
            taken = Connector.objects.filter(id=row.id, status=in_progress).update(
                status=failed, install_result={"status": failed, "message": message})
            if not taken:
                continue
            logger.error("Connector %s v%s was left %r: %s", row.name, row.version, in_progress, message)
            changed.append(row.id)
            if row.agent_id is not None:
                _acknowledge(row, command, message)
    return changed


def _acknowledge(row, command, message):
    try:
        from connectors.helper import brodacast_connector_operation_message

        brodacast_connector_operation_message(row.id, command, "failed", message=message)
    except Exception as exc:
        logger.exception("Failed reporting the stopped package %s of connector %s v%s: %s",
                         command, row.name, row.version, exc)


def _step(what, step, *args):
    """One step of the recovery, on its own: its failure is logged, not raised."""
    try:
        step(*args)
    except Exception as exc:
        logger.exception("Recovery of %s failed: %s", what, exc)


def recover_after_restart():
    """Everything above, once, as the service starts."""
    _step("the connector folders", clear_staging_leftovers, settings.CONNECTORS_ROOT)
    _step("the package work left in progress", fail_unfinished_package_work)
