from django.conf import settings
from django.db import models


class AgentManager(models.Manager):
    def local(self):
        """The row of this node (agent identifier `SELF_ID`), created on first use."""
        agent, _ = self.get_or_create(
            agent_id=settings.SELF_ID,
            defaults={"name": settings.SELF_ID, "is_local": True},
        )
        return agent


class Agent(models.Model):
    """A node that holds connectors: this node or a remote agent."""

    agent_id = models.CharField(max_length=255, unique=True)
    name = models.CharField(max_length=255, blank=True, default="")
    is_local = models.BooleanField(default=False)
    allow_remote_operation = models.BooleanField(null=True, default=False)

    objects = AgentManager()

    class Meta:
        ordering = ["id"]

    def __str__(self):
        return self.agent_id
