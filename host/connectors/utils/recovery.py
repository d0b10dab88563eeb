"""What a service that stopped in the middle of its work left behind, set
right when it starts again.

The package work of this node (an install or an uninstall) runs in a thread of
the service's own process, and the package tool it runs in a child process. A
run is recorded before its tool starts, and its intent before the row shows
it in progress (connectors.utils.packagework): while its tool still runs, its
row stays in progress and is settled from the installed packages once the tool
ends; one whose tool has ended is settled at once (any later turn of the row
settles them too, in whichever process serves it). A connector row of this
node left in progress by a stopped process whose tool never ran (its intent
left, or nothing at all) is given the failed status of its operation, as the
worker would have done, and the failure is reported on the install or
uninstall acknowledgement; an intent whose save did not commit only goes. Rows of remote
agents are the agents' own and are left as they are. Staging folders of
changes of connector folders that did not finish are settled and removed from
the connectors root. Each step runs on its own: a failure in one is logged and
the others still run.

This runs only where no other service of the node runs (the start of the
service that takes the node's service lock, connectors.utils.service).
"""
from django.conf import settings
from django.db.models import Q

from connectors.core.connector import logger
from connectors.utils import packagework
from connectors.utils.folders import settle_unfinished_changes


def fail_unfinished_package_work():
    """Settle the recorded package tool runs whose worker and tool have ended,
    watch the rows of those whose tool still runs, settle the intents that
    stopped processes left, and give every other connector row of this node
    left in progress by a worker the failed status of its operation; returns
    the ids of the rows changed now."""
    from connectors.models import Connector

    changed = []
    recorded = set()  # (row id, command) of the runs and intents that settle their rows
    for run in packagework.recorded_runs():
        recorded.add((run.row, run.command))
        if run.running():
            logger.warning("The %s still runs: its row is settled when it ends", run.describe())
            packagework.watch(run.row)
            continue
        try:
            if packagework.settle(run) is not None:
                changed.append(run.row)
        except Exception as exc:  # the row stays as it is for the next start; the others go on
            logger.exception("Failed settling the %s: %s", run.describe(), exc)
    intents = packagework.recorded_intents()
    recorded |= {(intent.row, intent.command) for intent in intents}
    for row in sorted({intent.row for intent in intents}):
        changed += packagework.settle_intents(row)
    packagework.clear_free_turns()

    this_node = Q(agent__isnull=True) | Q(agent=settings.SELF_ID)
    for command, (in_progress, _, _) in packagework.COMMANDS.items():
        for row in Connector.objects.filter(this_node, status=in_progress).order_by("id"):
            # Only a row still as it was read: nothing else has taken it up since.
            if (row.id, command) not in recorded and packagework.stopped_before_the_tool(row.id, command):
                changed.append(row.id)
    return changed


def _step(what, step, *args):
    """One step of the recovery, on its own: its failure is logged, not raised."""
    try:
        step(*args)
    except Exception as exc:
        logger.exception("Recovery of %s failed: %s", what, exc)


def recover_after_restart():
    """Everything above, once, as the service starts."""
    _step("the connector folders", settle_unfinished_changes, settings.CONNECTORS_ROOT)
    _step("the package work left in progress", fail_unfinished_package_work)
