import uuid

from django.db import models

from postman.models import Agent


def new_identifier():
    return str(uuid.uuid4())


class Team(models.Model):
    """A team that configurations are assigned to; known across nodes by `uuid`."""

    name = models.CharField(max_length=255, unique=True)
    uuid = models.CharField(max_length=64, unique=True, default=new_identifier)

    class Meta:
        ordering = ["id"]

    def __str__(self):
        return self.name


class Connector(models.Model):
    """One version of a connector on one agent (`agent` null: this node's own
    record without an agent row)."""

    name = models.CharField(max_length=255)
    version = models.CharField(max_length=64, blank=True, default="")
    agent = models.ForeignKey(Agent, to_field="agent_id", null=True, blank=True,
                              on_delete=models.CASCADE, related_name="connectors")
    label = models.CharField(max_length=255, blank=True, default="")
    category = models.CharField(max_length=1024, blank=True, default="")
    active = models.BooleanField(default=True)
    # Install state of this node: "In-Progress", "Completed", or a status value.
    status = models.CharField(max_length=64, blank=True, default="")
    remote_status = models.JSONField(default=dict, blank=True)
    install_result = models.JSONField(default=dict, blank=True)
    metadata = models.JSONField(default=dict, blank=True)
    config_schema = models.JSONField(default=dict, blank=True)
    config_count = models.IntegerField(default=0)
    system = models.BooleanField(default=False)
    playbook_collections = models.JSONField(default=list, blank=True)
    development = models.BooleanField(default=False)
    installed = models.BooleanField(default=False)
    rpm_name = models.CharField(max_length=255, blank=True, default="")
    rpm_full_name = models.CharField(max_length=255, null=True, blank=True, default="")
    tags = models.JSONField(default=list, blank=True)

    class Meta:
        ordering = ["id"]

    def __str__(self):
        return "{0} v{1}".format(self.name, self.version)

    def save(self, *args, **kwargs):
        # A save that shows a package run in progress records its intent first.
        from connectors.utils.packagework import recording_intent

        with recording_intent(self, kwargs.get("update_fields")):
            super().save(*args, **kwargs)


class Configuration(models.Model):
    """A named set of values of one connector on one agent; password fields
    are stored encrypted."""

    config_id = models.CharField(max_length=64, unique=True, default=new_identifier)
    name = models.CharField(max_length=255)
    default = models.BooleanField(default=False)
    config = models.JSONField(default=dict, blank=True)
    connector = models.ForeignKey(Connector, on_delete=models.CASCADE,
                                  related_name="configurations")
    agent = models.ForeignKey(Agent, to_field="agent_id", null=True, blank=True,
                              on_delete=models.CASCADE, related_name="configurations")
    # 1 when the configuration is in force on its agent, 0 when its agent
    # reported a failure.
    status = models.IntegerField(default=1)
    remote_status = models.JSONField(default=dict, blank=True)
    teams = models.ManyToManyField(Team, blank=True, related_name="configurations")

    class Meta:
        ordering = ["id"]

    def __str__(self):
        return self.config_id


class Operation(models.Model):
    """An operation that a connector offers."""

    connector = models.ForeignKey(Connector, on_delete=models.CASCADE, related_name="operations")
    operation = models.CharField(max_length=255)
    title = models.CharField(max_length=255, blank=True, default="")

    class Meta:
        ordering = ["id"]


class ExecuteAction(models.Model):
    """An action request sent to an agent, tracked until its answer arrives.

    `agent` and `configuration` hold identifiers as the request gave them, so a
    request can be recorded for an agent or configuration this node has no row of.
    """

    action = models.CharField(max_length=64)
    agent = models.CharField(max_length=255, blank=True, default="")
    connector = models.ForeignKey(Connector, null=True, blank=True, on_delete=models.SET_NULL,
                                  related_name="action_requests")
    configuration = models.CharField(max_length=255, null=True, blank=True, default=None)
    remote_status = models.JSONField(default=dict, blank=True)
    request_payload = models.JSONField(default=dict, blank=True)
    result = models.JSONField(default=dict, blank=True)
    modified = models.DateTimeField(auto_now=True)

    class Meta:
        ordering = ["id"]


class IngestionSetting(models.Model):
    """A data-ingestion setting of a configuration.

    A setting retained across a connector upgrade belongs to no configuration
    and keeps the identifier of its former one in `previous_config_id`.
    """

    configuration = models.ForeignKey(Configuration, to_field="config_id", null=True, blank=True,
                                      on_delete=models.CASCADE, related_name="ingestion_settings")
    previous_config_id = models.CharField(max_length=64, null=True, blank=True, default=None)
    name = models.CharField(max_length=255, blank=True, default="")
    mode = models.CharField(max_length=64, blank=True, default="")
    settings = models.JSONField(default=dict, blank=True)

    class Meta:
        ordering = ["id"]


class CommittedFolderChange(models.Model):
    """The note that a change of a connector folder (an import, an install from
    an archive, a deletion) committed: written in the change's own transaction,
    it names the node (its host name), the connectors root there and the
    change's staging folder in it, and is removed once the staging folder is
    gone. After a stop at any moment it tells a change that committed (what
    stands in the folder's place stays) from one that did not (the folder it
    set aside is put back). Notes written before they named their node and
    root have both empty."""

    node = models.CharField(max_length=255, default="")
    root = models.CharField(max_length=4096, default="")
    staging = models.CharField(max_length=255, unique=True)
