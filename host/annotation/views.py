from connectors.core.connector import logger


def remove_connector_from_annotation(connector_id, operation):
    """Unlink the connector row `connector_id` from every annotation.
    `operation` names the operation the caller found for it; the connector is
    unlinked from the annotations of all its operations. Returns how many
    links were removed."""
    from annotation.models import Annotation

    removed, _ = Annotation.objects.filter(connector_id=connector_id).delete()
    logger.info("Connector %s (operation %s) removed from %s annotation(s)",
                connector_id, operation, removed)
    return removed
