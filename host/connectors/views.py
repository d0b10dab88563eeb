"""Connector views and the package worker behind them."""
from django.conf import settings
from django.db import connection, transaction
from rest_framework import status
from rest_framework.exceptions import ParseError
from rest_framework.response import Response
from rest_framework.views import APIView

from connectors.core.connector import ConnectorError, logger
from connectors.core.constants import REMOTE_STATUS
from connectors.utils import packagework
from connectors.utils.lifecycle import PACKAGE_NAME

# The package administration tool, run through sudo.
PACKAGE_TOOL = ("sudo", "ztadm", "package")


def package_command(action, package):
    """The argument vector that installs or removes `package`."""
    verb = "install" if action == "install" else "remove"
    return [*PACKAGE_TOOL, verb, "--type", "connector", "--name", package, "--no-interaction"]


def _failure_text(completed):
    err = completed.stderr.decode("utf-8", "replace").strip()
    if err:
        return err
    out = completed.stdout.decode("utf-8", "replace").strip()
    return "exit status {0}{1}".format(completed.returncode, ", output: " + out if out else "")


def install_or_remove_connector(rpm_name, conn_id, action, rpm_full_name=""):
    """The package worker: install (`action` "install") or remove ("remove")
    the package of the connector row `conn_id`, then record the outcome on the
    row and report it with an install or uninstall acknowledgement.

    An install uses `rpm_full_name` when given, else `rpm_name`. After a good
    install the row's status is "Completed"; after a good removal the row is
    deleted, in the transaction that writes the acknowledgement. The work runs
    in the row's turn (connectors.utils.packagework): after any run of the row
    still going, and only while the row is stored. Runs in a background
    thread: every error is logged, none is raised."""
    command = "install" if action == "install" else "remove"
    # The intent that the save of the row's status recorded in this process: it stays
    # until the run is recorded or the outcome written.
    intent = packagework.take_over(conn_id, command)
    try:
        try:
            with packagework.PackageTurn(conn_id, intent) as turn:
                _run_package_work(turn, rpm_name, conn_id, action, command, rpm_full_name)
        except Exception as exc:  # the turn could not be taken
            _finish(conn_id, command, False, "Connector package {0} failed: {1}".format(command, exc))
    except Exception as exc:
        logger.exception("Error in the connector package worker ({0} {1}): {2}".format(
            command, conn_id, exc))
    finally:
        if intent is not None:
            intent.remove()
        if not connection.in_atomic_block:
            connection.close()


def _finish(conn_id, command, done, message):
    """Write the outcome of the package work on row `conn_id` and its
    acknowledgement in one transaction (a good removal deletes the row)."""
    from connectors.helper import brodacast_connector_operation_message
    from connectors.models import Connector

    (logger.info if done else logger.error)(message)
    with transaction.atomic():
        if not done:
            failed = REMOTE_STATUS.get("installation_failed" if command == "install" else "uninstall_failed")
            Connector.objects.filter(id=conn_id).update(status=failed,
                                                        install_result={"status": failed, "message": message})
        elif command == "install":
            Connector.objects.filter(id=conn_id).update(
                status="Completed", install_result={"status": REMOTE_STATUS.get("finished"), "message": message})
        try:
            with transaction.atomic():
                brodacast_connector_operation_message(conn_id, command, "Success" if done else "failed",
                                                      message=message)
        except Exception as exc:  # the row still takes the outcome
            logger.exception("Error in the connector package worker ({0} {1}): {2}".format(command, conn_id, exc))
        if done and command == "remove":
            Connector.objects.filter(id=conn_id).delete()


def _run_package_work(turn, rpm_name, conn_id, action, command, rpm_full_name):
    # The status written below is this work's: its intent is recorded before it (the
    # save that asked for the work recorded none where the row already showed it).
    made = turn.intent is None
    if made:
        turn.intent = packagework.Intent.create(conn_id, command)
    try:
        _do_package_work(turn, rpm_name, conn_id, action, command, rpm_full_name)
    finally:
        if made:
            turn.intent.remove()


def _do_package_work(turn, rpm_name, conn_id, action, command, rpm_full_name):
    from connectors.models import Connector

    # The row shows this work in progress while it runs (a run of the row before it, in
    # whose turn the request came, wrote its own outcome over it).
    if not Connector.objects.filter(id=conn_id).update(status=packagework.COMMANDS[command][0]):
        # Deleted while the work waited for its turn: nothing to do it for.
        logger.warning("Connector row %s is gone: its package %s does not run", conn_id, command)
        return
    try:
        if action not in ("install", "remove"):
            raise ConnectorError("Unknown package action {0!r}".format(action))
        package = (rpm_full_name or rpm_name) if action == "install" else rpm_name
        if not isinstance(package, str) or not PACKAGE_NAME.fullmatch(package):
            raise ConnectorError("Invalid package name {0!r}".format(package))
        completed = turn.run(package_command(action, package), package, command)
        if completed.returncode != 0:
            raise ConnectorError(_failure_text(completed))
    except Exception as exc:
        _finish(conn_id, command, False, "Connector package {0} failed: {1}".format(command, exc))
        return
    verb = "installed" if command == "install" else "removed"
    _finish(conn_id, command, True, "Connector package {0} {1}".format(package, verb))


# --- configurations -------------------------------------------------------------

def server_rbac_info(request):
    """The caller's access information as this server knows it: never what the
    client wrote into its request."""
    user = getattr(request, "user", None)
    name = user.get_username() if user is not None and user.is_authenticated else None
    return {"user": name, "node": settings.SELF_ID}


def hand_on(request):
    """The request as the configuration operations get it, and its payload.

    The body must be a JSON object (an absent one reads as empty). The payload
    is a copy of it without `rbac_info`; the request's own body carries the
    server's `rbac_info` in place of any the client sent, and its META the URI
    the request reached this node with."""
    body = request.data
    if not isinstance(body, dict):
        raise ParseError("The request body must be a JSON object")
    data = {key: value for key, value in body.items() if key != "rbac_info"}
    body["rbac_info"] = server_rbac_info(request)
    request.META.setdefault("REQUEST_URI", request.get_full_path())
    return data


def _executor(agent):
    from connectors.helper import identify_executable_class

    return identify_executable_class(agent)


def _is_remote(executor):
    from connectors.helper import RemoteOperations

    return isinstance(executor, RemoteOperations)


def _values_refusal(connector, data):
    """For a configuration of a connector on a remote agent (`connector`, the
    row the operation stores it for): the 400 answer when the values given are
    not of their fields' types, before anything is stored or sent (on this node
    the operation checks them itself; the agent checks them whole again). None
    when there is nothing to refuse."""
    from connectors.utils import validate_config_values

    values = data.get("config")
    if connector is None or values is None:
        return None
    try:
        validate_config_values(values, connector.config_schema)
    except ConnectorError as exc:
        logger.error("Configuration of connector %s v%s refused: %s", connector.name, connector.version, exc)
        return Response({"message": str(exc)}, status=status.HTTP_400_BAD_REQUEST)
    return None


def _stored_form_refusal(data, connector, row=None):
    """The 400 answer when the values given hold a value in the stored form
    that is not the changed configuration's own (`row`: None for a create);
    None when there is nothing to refuse."""
    from connectors.utils.passwords import stored_form_refusal

    schema = connector.config_schema if connector is not None else None
    message = stored_form_refusal(data.get("config"), schema, row.config if row is not None else None)
    if message is None:
        return None
    logger.error("Configuration refused: %s", message)
    return Response({"message": message}, status=status.HTTP_400_BAD_REQUEST)


class ConfigurationListView(APIView):
    """POST configuration/: create a configuration of the connector whose row
    id the body gives under `connector`, on that connector's agent."""

    def post(self, request):
        from connectors.models import Connector

        data = hand_on(request)
        try:
            connector = Connector.objects.filter(id=data.get("connector")).first()
        except (TypeError, ValueError):
            connector = None  # the operation answers for an id that names no row
        executor = _executor(connector.agent if connector is not None else None)
        refusal = _stored_form_refusal(data, connector)
        if refusal is not None:
            return refusal
        refusal = _values_refusal(connector, data) if _is_remote(executor) else None
        if refusal is not None:
            return refusal
        return executor.create_connector_config(data, request)


class ConfigurationDetailView(APIView):
    """PUT/PATCH/DELETE configuration/<pk>/: change or remove the configuration
    `pk` (its row id, or its config_id) on its agent."""

    def _row(self, pk):
        from connectors.helper import get_configuration_obj

        return get_configuration_obj(pk)

    def put(self, request, pk, partial=False):
        row = self._row(pk)
        data = hand_on(request)
        executor = _executor(row.agent)
        refusal = _stored_form_refusal(data, row.connector, row)
        if refusal is not None:
            return refusal
        refusal = _values_refusal(row.connector, data) if _is_remote(executor) else None
        if refusal is not None:
            return refusal
        return executor.update_connector_config(row, data, partial=partial, request=request)

    def patch(self, request, pk):
        return self.put(request, pk, partial=True)

    def delete(self, request, pk):
        row = self._row(pk)
        hand_on(request)
        return _executor(row.agent).delete_connector_config(row, request=request)
