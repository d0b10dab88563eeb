"""The outbox: every message, audit entry, notification and cluster command
the service hands on is stored here first, as JSON.

A transport (or a test) reads the rows; the service itself never runs or
sends anything from these tables.
"""
from django.db import models

from outbox.fields import JSONTextField


class BusMessage(models.Model):
    """An instruction or acknowledgement message for an agent."""

    payload = JSONTextField()
    action = models.CharField(max_length=64)
    remote_method = models.CharField(max_length=128)
    verb = models.CharField(max_length=8, null=True, blank=True, default=None)
    # The target agent's identifier; null when the sender had no agent row.
    target_agent = models.CharField(max_length=255, null=True, blank=True, default=None)
    created = models.DateTimeField(auto_now_add=True)

    class Meta:
        ordering = ["id"]


class Notification(models.Model):
    """An audit publication and notification to an exchange."""

    record = JSONTextField()
    operation = models.CharField(max_length=128, null=True, blank=True, default=None)
    model = models.CharField(max_length=128, null=True, blank=True, default=None)
    exchange = models.CharField(max_length=255, null=True, blank=True, default=None)
    routing_key = models.CharField(max_length=255, null=True, blank=True, default=None)
    message = models.TextField(null=True, blank=True, default=None)
    # Path of the REST request that caused it, when there was one.
    request_path = models.CharField(max_length=2048, blank=True, default="")
    created = models.DateTimeField(auto_now_add=True)

    class Meta:
        ordering = ["id"]


class AuditEntry(models.Model):
    """An audit entry of a connector function."""

    data = JSONTextField()
    operation = models.CharField(max_length=128, null=True, blank=True, default=None)
    outcome = models.CharField(max_length=64, null=True, blank=True, default=None)
    model = models.CharField(max_length=128, null=True, blank=True, default=None)
    message = models.TextField(null=True, blank=True, default=None)
    rbac_info = JSONTextField(default=dict, blank=True)
    created = models.DateTimeField(auto_now_add=True)

    class Meta:
        ordering = ["id"]


class ClusterCommand(models.Model):
    """A command line handed on for the other high-availability nodes. It is
    recorded only: nothing here runs it."""

    payload = JSONTextField()
    command = models.TextField()
    handler_type = models.CharField(max_length=64)
    handler_name = models.CharField(max_length=128)
    created = models.DateTimeField(auto_now_add=True)

    class Meta:
        ordering = ["id"]
