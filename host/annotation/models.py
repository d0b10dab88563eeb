from django.db import models

from connectors.models import Connector


class Annotation(models.Model):
    """An annotation attached to an operation of a connector."""

    name = models.CharField(max_length=255)
    connector = models.ForeignKey(Connector, on_delete=models.CASCADE, related_name="annotations")
    operation = models.CharField(max_length=255, blank=True, default="")

    class Meta:
        ordering = ["id"]
