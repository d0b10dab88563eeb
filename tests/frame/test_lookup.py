"""Finding an agent by its identifier and a configuration by either of its identifiers."""
import pytest
from django.http import Http404

import connectors.helper as helper
from connectors.models import Configuration, Connector
from postman.models import Agent

pytestmark = pytest.mark.django_db


@pytest.fixture
def configurations():
    connector = Connector.objects.create(name="abc", version="1.0.0")
    by_pk = Configuration.objects.create(name="first", connector=connector, config_id="first-id")
    # a config_id that reads like the other row's primary key
    numeric_id = Configuration.objects.create(name="second", connector=connector, config_id=str(by_pk.pk))
    lettered = Configuration.objects.create(name="third", connector=connector, config_id="a1")
    return by_pk, numeric_id, lettered


def test_agent_by_identifier():
    first = Agent.objects.create(agent_id="agent-1", name="one")
    Agent.objects.create(agent_id="agent-2", name="two")
    assert helper.get_agent_obj("agent-1") == first
    assert helper.get_agent_obj("agent-3") is None
    assert helper.get_agent_obj(agent_id="agent-2").name == "two"


def test_a_digit_text_is_a_primary_key(configurations):
    by_pk, numeric_id, _ = configurations
    assert helper.get_configuration_obj(str(by_pk.pk)) == by_pk
    assert helper.get_configuration_obj(str(numeric_id.pk)) == numeric_id


def test_any_other_text_is_a_config_id(configurations):
    _, _, lettered = configurations
    assert helper.get_configuration_obj("a1") == lettered
    assert helper.get_configuration_obj("first-id").name == "first"


@pytest.mark.parametrize("pk", ["", "4242", "no-such-id", " 1", "²", "99999999999999999999999"],
                         ids=["empty", "unknown-pk", "unknown-id", "blank-prefix", "superscript", "too-large"])
def test_nothing_matches(configurations, pk):
    with pytest.raises(Http404) as e:
        helper.get_configuration_obj(pk)
    assert str(e.value) == "No matching config by id %s exists." % pk


@pytest.mark.parametrize("pk", [42, None])
def test_a_key_that_is_not_text(pk):
    with pytest.raises(AttributeError, match="isdigit"):
        helper.get_configuration_obj(pk)
