"""Connector records through their life: request checks, the master's copy of
an agent's connector, clean-up on deletion. (A connector's installation folder
and its changes: connectors.utils.folders.)"""
import re
from urllib.parse import quote

from django.conf import settings
from django.db import transaction
from django.db.models import Q

from connectors.core.connector import ConnectorError, logger
from connectors.utils.configs import get_connector_instance
from connectors.utils.folders import get_connector_path
from integrations import crudhub
from integrations.files import is_path_component

# A package name reaches the package tool as one argument: it may not look
# like an option or a path.
PACKAGE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+~:-]*")


def validate_connector_operation_input(data):
    """Raise ConnectorError when an install or uninstall request cannot be
    taken: not an object, a name or version that is not a plain name, a package
    name that is not one, or an agent that is not text. Missing values are left
    for the operation to refuse."""
    if not isinstance(data, dict):
        raise ConnectorError("Invalid Input :: the request must be an object")
    for key in ("name", "version"):
        value = data.get(key)
        if value is not None and not is_path_component(value, allow_empty=True):
            raise ConnectorError("Invalid Input :: connector {0} is not a plain name".format(key))
    for key in ("rpm_name", "rpm_full_name"):
        value = data.get(key)
        if value not in (None, "") and not (isinstance(value, str) and PACKAGE_NAME.fullmatch(value)):
            raise ConnectorError("Invalid Input :: {0} is not a package name".format(key))
    agent = data.get("agent")
    if agent is not None and not isinstance(agent, str):
        raise ConnectorError("Invalid Input :: agent must be an agent identifier")


def _local_row(name, version):
    from connectors.models import Connector

    return (Connector.objects.filter(name=name, version=version)
            .filter(Q(agent=settings.SELF_ID) | Q(agent__isnull=True)).first())


def _instance(name, version):
    return get_connector_instance(name, version, _local_row(name, version))


def on_active_status_update(name, version, old_active, new_active, configs):
    """Tell the connector's code that it was activated or deactivated."""
    instance = _instance(name, version)
    logger.info("Connector %s v%s active: %s -> %s", name, version, old_active, new_active)
    if new_active:
        instance.on_activate(configs)
    else:
        instance.on_deactivate(configs)


def on_connector_delete(name, version, configs):
    """Run the delete hook of the connector's code with its configurations."""
    _instance(name, version).on_delete(configs)


def delete_workflow_collections(collection_ids):
    """Delete the playbook collections `collection_ids` on the platform."""
    deleted = []
    for collection_id in collection_ids:
        if not isinstance(collection_id, str) or not collection_id:
            raise ValueError("playbook collection identifier must be a non-empty text")
        crudhub.make_request("/api/workflow-collections/{0}/".format(quote(collection_id, safe="")),
                             "DELETE")
        deleted.append(collection_id)
    return deleted


def delete_functions_associated_with_connector(name, version):
    """Delete on the platform the functions that connector `name` `version` brought."""
    if not isinstance(name, str) or not isinstance(version, str):
        raise ValueError("connector name and version must be text")
    return crudhub.make_request(
        "/api/functions/connector/{0}/{1}/".format(quote(name, safe=""), quote(version, safe="")),
        "DELETE")


def get_ingestion_settings(connector_row, upgrade_in_progress):
    """The ingestion settings of `connector_row`'s configurations that are to
    outlive it: all of them during an upgrade, none otherwise."""
    from connectors.models import IngestionSetting

    if not upgrade_in_progress:
        return []
    return list(IngestionSetting.objects.filter(configuration__connector=connector_row))


# Fields of a connector row that its info record sets as they are.
INFO_FIELDS = ("label", "active", "system", "playbook_collections", "tags", "rpm_name",
               "rpm_full_name")
_INFO_METADATA = ("ingestion_modes", "is_contain_function", "is_contain_function_ref",
                  "multi_configuration_allowed")


def insert_connector(info, config=None, rpm_installed=None, raise_exception=False,
                     restore_ingestion_mapping=False):
    """Create or refresh the connector `info` describes (an info record with
    `name`, `version`, the reporting `agent` and its `remote_status`) with its
    configurations `config` (records as the configuration serializer renders
    them); all or nothing.

    `rpm_installed` (when not None) goes into the metadata.
    `restore_ingestion_mapping` gives retained ingestion settings back to the
    configurations they came from. Returns the connector row; on failure raises
    when `raise_exception` is true, else logs and returns None."""
    try:
        with transaction.atomic():
            return _insert_connector(info, config or [], rpm_installed, restore_ingestion_mapping)
    except Exception as exc:
        if raise_exception:
            raise
        name = info.get("name") if isinstance(info, dict) else None
        logger.exception("Error while inserting the connector %s: %s", name, exc)
        return None


def _insert_connector(info, config, rpm_installed, restore_ingestion_mapping):
    from connectors.models import Configuration, Connector, IngestionSetting, Operation, Team
    from postman.models import Agent

    if not isinstance(info, dict):
        raise ConnectorError("Connector info must be an object")
    name, version = info.get("name"), info.get("version")
    get_connector_path(name, version)  # a plain name and version, or ValueError
    agent_id = info.get("agent") or settings.SELF_ID
    if agent_id == settings.SELF_ID:
        agent = Agent.objects.local()
    else:
        agent = Agent.objects.filter(agent_id=agent_id).first()
        if agent is None:
            raise ConnectorError("Agent {0} is not known".format(agent_id))

    row = Connector.objects.filter(name=name, version=version, agent=agent_id).first()
    if row is None:
        row = Connector(name=name, version=version, agent=agent, label=name)
    for field in INFO_FIELDS:
        if field in info:
            setattr(row, field, info[field])
    category = info.get("category", row.category)
    row.category = ",".join(category) if isinstance(category, list) else str(category or "")
    schema = info.get("configuration", info.get("config_schema"))
    if schema is not None:
        row.config_schema = schema
    metadata = dict(row.metadata or {})
    for key in _INFO_METADATA:
        if key in info:
            metadata[key] = info[key]
    metadata.setdefault("rpm_installed", False)
    if rpm_installed is not None:
        metadata["rpm_installed"] = rpm_installed
    row.metadata = metadata
    row.remote_status = info.get("remote_status") or {}
    row.status = "Completed"
    row.save()

    operations = info.get("operations")
    if isinstance(operations, list):
        Operation.objects.filter(connector=row).delete()
        for entry in operations:
            if isinstance(entry, dict) and isinstance(entry.get("operation"), str):
                Operation.objects.create(connector=row, operation=entry["operation"],
                                         title=str(entry.get("title") or ""))

    config_ids = []
    for record in config:
        if not isinstance(record, dict) or not record.get("config_id"):
            raise ConnectorError("A configuration record without config_id")
        config_id = str(record["config_id"])
        row_config = Configuration.objects.filter(config_id=config_id).first()
        if row_config is None:
            row_config = Configuration(config_id=config_id)
        row_config.connector = row
        row_config.agent = agent
        row_config.name = str(record.get("name") or "")
        row_config.default = bool(record.get("default", False))
        row_config.config = record.get("config") or {}
        row_config.status = record["status"] if isinstance(record.get("status"), int) else 1
        row_config.remote_status = row.remote_status
        row_config.save()
        teams = record.get("teams")
        if isinstance(teams, list):
            row_config.teams.set(Team.objects.filter(uuid__in=[str(t) for t in teams]))
        config_ids.append(config_id)

    if restore_ingestion_mapping and config_ids:
        for config_id in config_ids:
            IngestionSetting.objects.filter(configuration__isnull=True,
                                            previous_config_id=config_id).update(
                configuration_id=config_id, previous_config_id=None)
    row.config_count = Configuration.objects.filter(connector=row).count()
    row.save(update_fields=["config_count"])
    return row
