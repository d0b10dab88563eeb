"""The REST views that the connector developer's command line talks to.

A connector is named by its name and version; where several agents hold it,
this node's own row comes first. Operations on it are carried out by the
executor that `identify_executable_class` chooses for its agent: this node's,
the remote executor, or the refusing one (403). The caller's access
information is the server's own (`server_rbac_info`), never the client's.
"""
import json
import traceback
import unicodedata

from django.conf import settings
from django.core.exceptions import ValidationError as DjangoValidationError
from django.db import DatabaseError
from django.db.models import Case, IntegerField, Q, Value, When
from django.http import Http404
from rest_framework import status
from rest_framework.response import Response
from rest_framework.views import APIView

from connectors.core.connector import ConnectorError, logger
from connectors.utils.archives import QUOTED_LENGTH, ConnectorArchive, check_playbook_collections, quote_name, refused
from connectors.utils.folders import FolderReplacement
from connectors.utils.lifecycle import INFO_FIELDS
from connectors.utils.passwords import without_passwords
from connectors.views import hand_on
from integrations.answers import is_disk_full
from integrations.inputs import holds_infinite_number, nested_deeper_than, too_deep, unstorable, unstorable_character
from integrations.protocol import drain, read_body


def _executor(agent):
    from connectors.helper import identify_executable_class

    return identify_executable_class(agent)


def _is_local(executor):
    from connectors.helper import SelfOperations

    return isinstance(executor, SelfOperations)


def _refusal(message, code=status.HTTP_400_BAD_REQUEST):
    return Response({"message": message}, status=code)


def find_connector(name, version):
    """The row of connector `name` `version`: this node's when it holds one,
    else the first other agent's; None when no agent has it."""
    from connectors.models import Connector

    local = Q(agent=settings.SELF_ID) | Q(agent__isnull=True)
    return (Connector.objects.filter(name=name, version=version)
            .annotate(_elsewhere=Case(When(local, then=Value(0)), default=Value(1),
                                      output_field=IntegerField()))
            .order_by("_elsewhere", "id").first())


def connector_or_404(name, version):
    row = find_connector(name, version)
    if row is None:
        raise Http404("Connector {0} version {1} not found".format(name, version))
    return row


def _info_operations(row):
    """The operations as the connector's info.json lists them (with their
    parameters), or None when this node has no readable info.json of it."""
    from connectors.utils import get_connector_path

    try:
        with open(get_connector_path(row.name, row.version) + "/info.json", encoding="utf-8") as handle:
            info = json.load(handle)
    except (OSError, ValueError):
        return None
    operations = info.get("operations") if isinstance(info, dict) else None
    if not isinstance(operations, list):
        return None
    return [entry for entry in operations if isinstance(entry, dict) and isinstance(entry.get("operation"), str)]


def connector_record(row):
    """The connector record: the row as the detail serializer renders it, its
    operations (each with `operation` and `parameters`) and its configurations
    (each with `id`, `config_id`, `name` and `default`)."""
    from connectors.models import Configuration, Operation
    from connectors.serializers import ConnectorDetailSerializer

    record = dict(ConnectorDetailSerializer(row).data)
    operations = _info_operations(row)
    if operations is None:
        operations = [{"operation": op.operation, "title": op.title, "parameters": []}
                      for op in Operation.objects.filter(connector=row)]
    record["operations"] = operations
    record["configuration"] = [
        {"id": c.id, "config_id": c.config_id, "name": c.name, "default": c.default}
        for c in Configuration.objects.filter(connector=row)]
    return record


def _config_id(row, config):
    """The config_id of `row`'s configuration named `config` (by name, else by
    config_id); the text itself when none matches; None for no text."""
    from connectors.models import Configuration

    if not config:
        return None
    found = (Configuration.objects.filter(connector=row, name=config).first()
             or Configuration.objects.filter(connector=row, config_id=config).first())
    return found.config_id if found is not None else config


class ConnectorListView(APIView):
    """GET connectors/: every connector row, under `data`."""

    def get(self, request):
        from connectors.models import Connector
        from connectors.serializers import ConnectorDetailSerializer

        rows = Connector.objects.all()
        return Response({"data": ConnectorDetailSerializer(rows, many=True).data, "total": rows.count()})


class ConnectorDetailView(APIView):
    """POST connectors/<name>/<version>/: the connector record.
    DELETE: remove the connector, on its agent, with everything tied to it."""

    def post(self, request, name, version):
        return Response(connector_record(connector_or_404(name, version)))

    def delete(self, request, name, version):
        row = connector_or_404(name, version)
        hand_on(request)
        answer = _executor(row.agent).connector_detail_delete(row, False, request=request)
        return answer if answer is not None else Response(status=status.HTTP_204_NO_CONTENT)


class ConnectorHealthCheckView(APIView):
    """GET connectors/healthcheck/<name>/<version>/?config=<configuration
    name or config_id>: the health report of the connector with that
    configuration (its default one without `config`)."""

    def get(self, request, name, version):
        row = find_connector(name, version)
        hand_on(request)
        agent = row.agent if row is not None else None
        config_id = _config_id(row, request.query_params.get("config")) if row is not None else None
        return _executor(agent).connector_health_check(config_id, name, version, request,
                                                       agent.agent_id if agent is not None else None)


class ExecuteView(APIView):
    """POST execute/ {operation, params, connector (name), version, config}:
    run an operation of the connector with one of its configurations (its
    default one without `config`). On this node the connector's code runs it
    and the answer is {"status": "Success", "data": result}; for a connector on
    a remote agent the agent is asked to run it."""

    def post(self, request):
        from connectors.utils import get_configuration, get_connector_instance

        data = hand_on(request)
        name, version, operation = data.get("connector"), data.get("version"), data.get("operation")
        params, config = data.get("params", {}), data.get("config")
        if not all(isinstance(value, str) and value for value in (name, version, operation)):
            return _refusal("Invalid Input :: connector, version and operation must be given as text")
        if not isinstance(params, dict) or not (config is None or isinstance(config, str)):
            return _refusal("Invalid Input :: params must be an object and config a text")
        row = connector_or_404(name, version)
        config_id = _config_id(row, config)
        executor = _executor(row.agent)
        if not _is_local(executor):
            return executor.execute_connector_action(config_id, data, row.agent.agent_id, request)
        operations = [entry["operation"] for entry in connector_record(row)["operations"]]
        if operation not in operations:
            return _refusal("Connector {0} version {1} has no operation {2}".format(name, version, operation))
        values = {}
        try:
            values = get_configuration(conn_id=row.id, config_id=config_id or "get_default_config",
                                       decrypt=True, config_schema=row.config_schema)
            result = get_connector_instance(name, version, row).execute(values, operation, params)
        except ConnectorError as exc:
            text = without_passwords(str(exc), values, row.config_schema)
            logger.error("Operation %s of connector %s v%s failed: %s", operation, name, version, text)
            return _refusal("Operation {0} failed: {1}".format(operation, text))
        except Exception as exc:
            # The connector's own code failed otherwise: its error, with the
            # place it came from, goes to the log; the caller gets what it was.
            error = without_passwords("{0}: {1}".format(type(exc).__name__, exc), values, row.config_schema)
            trace = without_passwords(traceback.format_exc(), values, row.config_schema)
            logger.error("Operation %s of connector %s v%s failed: %s\n%s", operation, name, version, error,
                         trace.rstrip("\n"))
            return _refusal("Operation {0} failed: {1}".format(operation, error))
        return Response({"status": "Success", "data": result})


def _receive_archive(request):
    """The request body in a new temporary file, read as it arrives; None when
    it is larger than `CONNECTOR_ARCHIVE_MAX_SIZE` (what is left of it is read
    and dropped, so the connection stays usable). On any failure the file is
    closed, and so removed, before the error goes on; when the disk is full the
    rest of the body is read and dropped too."""
    limit = settings.CONNECTOR_ARCHIVE_MAX_SIZE
    stream = request.stream
    try:
        declared = int(request.META.get("CONTENT_LENGTH") or 0)
    except ValueError:
        declared = 0
    if declared > limit:
        drain(stream)
        return None
    try:
        spool = read_body(stream, limit)
    except OSError as exc:
        if is_disk_full(exc):
            drain(stream)
        raise
    if spool is None:
        drain(stream)
    return spool


# What recording an imported connector can fail on, besides a refusal of its own.
RECORD_ERRORS = (ConnectorError, ValueError, TypeError, DjangoValidationError, DatabaseError)


def _control_character(text):
    """The first control character (Unicode category Cc) of a text, else None."""
    if isinstance(text, str):
        for character in text:
            if unicodedata.category(character) == "Cc":
                return character
    return None


def _named(name):
    """The connector name as an answer or the log shows it: itself, or quoted and
    cut short when it holds control characters or is long."""
    if _control_character(name) is None and len(name) <= QUOTED_LENGTH:
        return name
    return quote_name(name)


def _check_info(info, name):
    """The version of the connector that `info` (the archive's info.json)
    describes; ConnectorError when its fields cannot describe connector `name`
    or cannot be stored (texts longer than their fields included)."""
    from connectors.serializers import ConnectorDetailSerializer, OperationSerializer

    character = unstorable_character(info)
    if character is not None:
        raise ConnectorError(unstorable("The archive's info.json", character))
    if nested_deeper_than(info):
        raise ConnectorError(too_deep("The archive's info.json"))
    if holds_infinite_number(info):
        raise ConnectorError("The archive's info.json holds a number too large to be stored, "
                             "or one that is not a number")
    if info.get("name", name) != name:
        raise ConnectorError("The archive's info.json names connector {0}, not {1}".format(
            quote_name(info.get("name")), quote_name(name)))
    version = info.get("version")
    if not isinstance(version, str) or not version:
        raise ConnectorError("The archive's info.json gives no version")
    for field in ("version", "label"):
        character = _control_character(info.get(field))
        if character is not None:
            raise refused(field, "Holds the control character U+{0:04X}.".format(ord(character)))
    fields = {key: info[key] for key in INFO_FIELDS if key in info}
    category = info.get("category")
    if isinstance(category, list) and all(isinstance(item, str) for item in category):
        category = ",".join(category)  # as it is stored
    if category is not None and not isinstance(category, str):
        raise refused("category", "Must be a text or a list of texts.")
    if category is not None:
        fields["category"] = category
    if "playbook_collections" in info:
        check_playbook_collections(info["playbook_collections"])
    _refuse_unless_valid(ConnectorDetailSerializer(data=dict(fields, name=name, version=version), partial=True))
    operations = info.get("operations")
    for entry in operations if isinstance(operations, list) else ():
        if isinstance(entry, dict) and isinstance(entry.get("operation"), str):
            _refuse_unless_valid(OperationSerializer(data={"operation": entry["operation"],
                                                           "title": str(entry.get("title") or "")}),
                                 "operations: ")
    return version


def _refuse_unless_valid(serializer, where=""):
    """ConnectorError naming each refused field when `serializer` refuses what the archive's info.json gives."""
    if not serializer.is_valid():
        reasons = "; ".join("{0}{1}: {2}".format(where, field, " ".join(str(text) for text in texts))
                            for field, texts in serializer.errors.items())
        raise ConnectorError("The archive's info.json is refused: {0}".format(reasons))


class ImportConnectorView(APIView):
    """POST import-connector/<name>/ with a connector archive as the body (a
    gzip tar whose one top folder is `name`, holding info.json): the connector
    is unpacked into its folder on this node, replacing an earlier copy, and
    recorded with what its info.json says (it is never a system connector).

    The archive is unpacked into a staging folder, then recorded and put in
    place of the installed folder in one transaction: an archive refused at
    any step leaves the installed folder and row as they were, and so does a
    stop before the commit once the next start has settled it. The changes of
    one connector folder (imports, deletions) take turns from the recording to
    the swap (or its undoing), so the folder and the row always come from the
    same archive. A body over `CONNECTOR_ARCHIVE_MAX_SIZE` is refused with 413."""

    def post(self, request, name):
        from connectors.utils import get_connector_path, insert_connector

        archive = _receive_archive(request)
        if archive is None:
            return _refusal("Import of connector {0} failed: the archive is larger than {1} bytes "
                            "(CONNECTOR_ARCHIVE_MAX_SIZE)".format(_named(name), settings.CONNECTOR_ARCHIVE_MAX_SIZE),
                            status.HTTP_413_REQUEST_ENTITY_TOO_LARGE)
        try:
            with archive:
                get_connector_path(name, "")  # a plain name, or ValueError
                character = _control_character(name)
                if character is not None:
                    raise ConnectorError("The connector name holds the control character U+{0:04X}".format(
                        ord(character)))
                with ConnectorArchive(archive, name) as checked:
                    info = checked.info()
                    version = _check_info(info, name)
                    with FolderReplacement(name, version) as replacement:
                        unpacked = checked.unpack(replacement.unpack_into)
                        # The service's own: whatever the archive says, an
                        # imported connector is not a system connector.
                        info.update(name=name, version=version, agent=settings.SELF_ID, system=False)
                        row = replacement.put_in_place(unpacked, lambda: insert_connector(
                            info, rpm_installed=False, raise_exception=True))
        except RECORD_ERRORS as exc:
            if is_disk_full(exc):
                raise  # answered as the database's full disk, with its reason in the log only
            logger.error("Import of connector %s refused: %s", _named(name), exc)
            return _refusal("Import of connector {0} failed: {1}".format(_named(name), exc))
        logger.info("Connector %s v%s imported", name, version)
        return Response({"message": "Connector {0} version {1} imported".format(name, version), "id": row.id},
                        status=status.HTTP_200_OK)
