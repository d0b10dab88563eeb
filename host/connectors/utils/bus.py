"""The message bus: instruction and acknowledgement messages, stored in the
outbox, and the dispatcher that applies a received acknowledgement."""
from connectors.core.connector import logger
from outbox.encoding import snapshot
from postman.utils import constants

REMOTE_METHODS = frozenset({
    "receiveRemoteConnectorInstructionRequest",
    "receiveRemoteConnectorExecutionRequest",
    "receiveRemoteInstanceUpgradeRequest",
})
VERBS = frozenset({"POST", "PUT", "DELETE", "GET", None})

# Payload entries that are secrets meant for the receiving agent: the outbox keeps
# them encrypted, and they are opened only when the message is delivered.
SEALED_KEYS = ("hkey",)


def seal(payload):
    """A copy of a JSON payload with its secret entries encrypted."""
    from connectors.utils.passwords import encrypt_value

    sealed = dict(payload)
    for key in SEALED_KEYS:
        if isinstance(sealed.get(key), str):
            sealed[key] = encrypt_value(sealed[key])
    return sealed


def open_payload(message):
    """The payload of a stored message as it was sent, its secret entries decrypted."""
    from connectors.utils.passwords import decrypt_value

    payload = message.payload
    if not isinstance(payload, dict):
        return payload
    opened = dict(payload)
    for key in SEALED_KEYS:
        if key in opened:
            opened[key] = decrypt_value(opened[key])
    return opened


def broadcast_message(payload, action, remote_method, verb, agent_row):
    """Send `payload` with `action` to the agent of `agent_row` (None when the
    sender has no agent row): store it in the outbox and return the stored row.

    The payload is taken as it is at the call. Raises on a payload that is not
    a JSON-writable dictionary, an unknown remote method or verb, or a failed store.
    """
    from outbox.models import BusMessage

    if not isinstance(payload, dict):
        raise TypeError("message payload must be a dict, not {0}".format(type(payload).__name__))
    if not isinstance(action, str) or not action:
        raise ValueError("message action must be a non-empty text, not {0!r}".format(action))
    if remote_method not in REMOTE_METHODS:
        raise ValueError("unknown remote method {0!r}".format(remote_method))
    if verb not in VERBS:
        raise ValueError("unknown verb {0!r}".format(verb))
    target = None if agent_row is None else agent_row.agent_id
    return BusMessage.objects.create(
        payload=seal(snapshot(payload)),
        action=action,
        remote_method=remote_method,
        verb=verb,
        target_agent=target,
    )


# Acknowledgement action -> (SelfOperations handler, whether it takes `method`).
ACKNOWLEDGEMENT_HANDLERS = {
    constants.install_connector_ack: ("connector_install_ack", False),
    constants.uninstall_connector_ack: ("connector_uninstall_ack", False),
    constants.update_connector_ack: ("connector_update_ack", False),
    constants.configure_connector_ack: ("connector_config_ack", True),
    constants.configuration_update_ack: ("connector_config_ack", True),
    constants.configuration_removed_ack: ("delete_connector_config_ack", False),
}


def _named_agent(action, payload):
    """The agent that an acknowledgement payload speaks for."""
    named = payload.get("agent")
    if named is None and action == constants.configuration_removed_ack:
        # A successful removal names only its configuration: it speaks for
        # the agent that configuration belongs to.
        from connectors.models import Configuration

        named = (Configuration.objects.filter(config_id=payload.get("config_id"))
                 .values_list("agent_id", flat=True).first())
    return named


def dispatch_acknowledgement(message, sender_agent_id):
    """Apply a received acknowledgement `message` (a `BusMessage` row) sent by
    the agent `sender_agent_id`.

    The payload goes, with its `status` record, to the `SelfOperations` handler
    of its action, and only when the sender is the agent the payload speaks
    for. Returns True when a handler was called, False when the message was
    refused (logged); an error of the handler reaches the caller.
    """
    action = message.action
    payload = open_payload(message)
    handler = ACKNOWLEDGEMENT_HANDLERS.get(action)
    if handler is None:
        logger.warning("Acknowledgement %s from agent %s has no handler; ignored",
                       action, sender_agent_id)
        return False
    if not isinstance(payload, dict):
        logger.warning("Acknowledgement %s from agent %s is not an object; refused",
                       action, sender_agent_id)
        return False
    named = _named_agent(action, payload)
    if not isinstance(sender_agent_id, str) or not sender_agent_id or named != sender_agent_id:
        logger.warning("Acknowledgement %s from agent %s speaks for agent %s; refused",
                       action, sender_agent_id, named)
        return False
    status = payload.get("status")
    if not isinstance(status, dict):
        logger.warning("Acknowledgement %s from agent %s carries no status record; refused",
                       action, sender_agent_id)
        return False

    from connectors.helper import SelfOperations

    name, takes_method = handler
    method = getattr(SelfOperations(), name)
    if takes_method:
        method(payload, status, message.verb)
    else:
        method(payload, status)
    return True
