"""The agent's side of the message bus: an instruction that the master sent to
this node is carried out by this node's own executor, `SelfOperations`, whose
operations answer the master with their acknowledgement messages.

The master names its connectors and configurations by its own rows; here they
are found again by connector name and version, and by configuration identifier,
among this node's rows. Nothing a message carries is used as a path: a
connector archive is unpacked into this node's own folder of that connector.
"""
import base64
import binascii
import io
import os

from django.conf import settings
from django.db.models import Q

from connectors.core.connector import ConnectorError, logger
from connectors.core.constants import REMOTE_STATUS
from connectors.utils.archives import ConnectorArchive, check_playbook_collections
from connectors.utils.bus import open_payload
from connectors.utils.folders import FolderReplacement, connector_folder
from connectors.utils.lifecycle import insert_connector, validate_connector_operation_input
from connectors.utils.packagework import let_go
from postman.utils import constants

# Keys of an instruction payload that the local operations take over. The rest
# (the master's row ids, its status records) belongs to the master.
CONFIGURATION_KEYS = ("config_id", "name", "default", "config", "teams")
CONNECTOR_KEYS = ("name", "version", "rpm_name", "rpm_full_name", "label", "tags", "category")


def _executor():
    from connectors.helper import SelfOperations

    return SelfOperations()


def _own_connector(name, version):
    """This node's row of connector `name` `version`, or None."""
    from connectors.models import Connector

    return (Connector.objects.filter(name=name, version=version)
            .filter(Q(agent=settings.SELF_ID) | Q(agent__isnull=True)).first())


def _own_configuration(config_id):
    from connectors.models import Configuration

    if not isinstance(config_id, str) or not config_id:
        return None
    return Configuration.objects.filter(config_id=config_id).first()


def _taken(payload, keys):
    return {key: payload[key] for key in keys if key in payload}


def _configure(payload, verb):
    connector = _own_connector(payload.get("connector_name"), payload.get("connector_version"))
    data = _taken(payload, CONFIGURATION_KEYS)
    data["connector"] = connector.id if connector is not None else None
    data["agent"] = settings.SELF_ID
    return _executor().create_connector_config(data)


def _update_configuration(payload, verb):
    row = _own_configuration(payload.get("config_id"))
    if row is None:
        raise ConnectorError("Configuration {0} is not on this node".format(payload.get("config_id")))
    data = _taken(payload, CONFIGURATION_KEYS)
    data["connector"] = row.connector_id
    return _executor().update_connector_config(row, data, True)


def _remove_configuration(payload, verb):
    row = _own_configuration(payload.get("config_id"))
    if row is None:
        raise ConnectorError("Configuration {0} is not on this node".format(payload.get("config_id")))
    return _executor().delete_connector_config(row)


def _install(payload, verb):
    data = _taken(payload, CONNECTOR_KEYS)
    data["agent"] = settings.SELF_ID
    return _executor().connector_install(data)


def _install_custom(payload, verb):
    """Install the connector whose folder the master packed into the message.

    The archive is unpacked into a staging folder, then recorded and put in
    place of this node's folder in one transaction, in turn with the other
    changes of that folder: on any failure the folder and row that were there
    stay as they were. A connector new to this node gets its row first, which
    shows the install while it runs and its failure after. A connector whose
    folder is refused (its name starts with ".", or the folder is that of
    another connector of this node) is refused before anything changes."""
    from connectors.helper import brodacast_connector_operation_message
    from connectors.models import Connector
    from connectors.serializers import ConnectorDetailSerializer

    name, version = payload.get("name"), payload.get("version")
    if not name or not version:
        raise ConnectorError("Invalid Input :: connector name or version was not provided.")
    validate_connector_operation_input({"name": name, "version": version})
    folder = connector_folder(name, version)
    if payload.get("filename") != os.path.basename(folder):
        raise ConnectorError("The archive of connector {0} v{1} is not of its folder".format(name, version))

    row = _own_connector(name, version)
    new = row is None
    if new:
        serializer = ConnectorDetailSerializer(data={"name": name, "version": version, "label": name,
                                                     "agent": settings.SELF_ID, "status": "In-Progress"},
                                               partial=True)
        serializer.is_valid(raise_exception=True)
        row = serializer.save()
    try:
        unpack_connector_archive(payload.get("file_content"), name, version)
    except Exception as exc:
        message = "Connector {0} v{1} install from the master's archive failed: {2}".format(name, version, exc)
        logger.error(message)
        if new:
            failed = REMOTE_STATUS.get("installation_failed")
            Connector.objects.filter(id=row.id).update(status=failed,
                                                       install_result={"status": failed, "message": message})
            let_go(row.id)  # the intent its save recorded: no package run follows
        brodacast_connector_operation_message(row.id, "install", "failed", message=message)
        return None
    message = "Connector {0} v{1} installed from the master's archive".format(name, version)
    logger.info(message)
    brodacast_connector_operation_message(row.id, "install", "Success", message=message)
    return None


def _uninstall(payload, verb):
    row = _own_connector(payload.get("connector_name"), payload.get("connector_version"))
    if row is None:
        raise ConnectorError("Connector {0} v{1} is not on this node".format(
            payload.get("connector_name"), payload.get("connector_version")))
    return _executor().connector_detail_delete(row, payload.get("remove_rpm"))


def _update_connector(payload, verb):
    row = _own_connector(payload.get("connector_name"), payload.get("connector_version"))
    if row is None:
        raise ConnectorError("Connector {0} v{1} is not on this node".format(
            payload.get("connector_name"), payload.get("connector_version")))
    data = {key: value for key, value in payload.items()
            if key not in ("connector_name", "connector_version", "agent_id")}
    return _executor().connector_detail_update(data, row, None, True)


def _health_check(payload, verb):
    return _executor().connector_health_check(
        payload.get("configuration"), payload.get("connector_name"), payload.get("connector_version"),
        agent=settings.SELF_ID, request_id=payload.get("request_id"))


def _agent_health_check(payload, verb):
    return _executor().agent_health_check(payload)


# Instruction action -> the local operation that carries it out.
INSTRUCTION_HANDLERS = {
    constants.configure_connector: _configure,
    constants.configuration_update: _update_configuration,
    constants.configuration_removed: _remove_configuration,
    constants.install_connector: _install,
    constants.install_custom_connector: _install_custom,
    constants.uninstall_connector: _uninstall,
    constants.update_connector: _update_connector,
    constants.health_check: _health_check,
    constants.agent_health_check: _agent_health_check,
}


def dispatch_instruction(message):
    """Carry out the instruction `message` (a `BusMessage` row as the master
    stored it: `action`, `payload`, `verb`, `target_agent`) on this node.

    Only a message addressed to this node (`SELF_ID`) whose action has a local
    operation is taken; any other is refused (logged) and None returned. The
    local operation's answer is returned; its acknowledgement to the master
    is its own. An error of the operation, or of a message this node cannot
    carry out, reaches the caller."""
    action = message.action
    if message.target_agent != settings.SELF_ID:
        logger.warning("Instruction %s for agent %s reached agent %s; refused",
                       action, message.target_agent, settings.SELF_ID)
        return None
    handler = INSTRUCTION_HANDLERS.get(action)
    if handler is None:
        logger.warning("Instruction %s has no local operation; ignored", action)
        return None
    payload = open_payload(message)
    if not isinstance(payload, dict):
        logger.warning("Instruction %s is not an object; refused", action)
        return None
    return handler(payload, message.verb)


def unpack_connector_archive(file_content, name, version):
    """Unpack the base64 gzip archive `file_content` (as `create_tar` packs it:
    one top entry `name`) into a staging folder, then record connector `name`
    `version` with what its info.json says and put it in place of its folder,
    both or neither. Returns the connector's row."""
    try:
        archive = base64.b64decode(file_content, validate=True)
    except (TypeError, ValueError, binascii.Error):
        raise ConnectorError("Connector archive of {0} is not base64".format(name)) from None
    with ConnectorArchive(io.BytesIO(archive), name) as checked, FolderReplacement(name, version) as replacement:
        info = checked.info()
        if "playbook_collections" in info:  # the addresses its deletion asks the platform to delete
            check_playbook_collections(info["playbook_collections"])
        unpacked = checked.unpack(replacement.unpack_into)
        info.update(name=name, version=version, agent=settings.SELF_ID, system=False)  # the service's own
        return replacement.put_in_place(
            unpacked, lambda: insert_connector(info, rpm_installed=False, raise_exception=True))
