"""Audit entries and notifications, stored in the outbox. Both functions raise
when the record cannot be stored (for example a value that is not JSON)."""
from outbox.encoding import snapshot
from outbox.models import AuditEntry, Notification


def _text(value, what):
    if value is None or isinstance(value, str):
        return value
    raise TypeError("{0} must be text or None, not {1}".format(what, type(value).__name__))


def publish_audit_and_notify(data, operation, model, exchange, routing_key, message=None,
                             request=None):
    """Publish `data` as an audit record and notification to `exchange` with
    `routing_key`; returns the stored row."""
    return Notification.objects.create(
        record=snapshot(data),
        operation=_text(operation, "operation"),
        model=_text(model, "model"),
        exchange=_text(exchange, "exchange"),
        routing_key=_text(routing_key, "routing key"),
        message=_text(message, "message"),
        request_path=str(getattr(request, "path", "") or ""),
    )


def audit_connector_functions(data, operation, outcome, model, message, rbac_info):
    """Write the audit entry of a connector function; returns the stored row."""
    return AuditEntry.objects.create(
        data=snapshot(data),
        operation=_text(operation, "operation"),
        outcome=_text(outcome, "outcome"),
        model=_text(model, "model"),
        message=_text(message, "message"),
        rbac_info=snapshot(rbac_info if rbac_info is not None else {}),
    )
