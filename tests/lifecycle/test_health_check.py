"""Health checks answered on this node: a connector's, and the agent's own."""
import json
import types
from unittest import mock

import pytest
from rest_framework.response import Response

import connectors.helper as helper
from connectors.models import Configuration

pytestmark = pytest.mark.django_db

CODE = '''
from connectors.core.connector import BaseConnector, ConnectorError


class Sample(BaseConnector):
    def verify_health(self, config, active):
        if config.get("host") == "broken":
            raise ConnectorError("host unreachable")
        return {"checked": [config["host"], active], "name": "from the test", "_status": "x"}
'''


def check(config_id, name="abc", version="1.0.0", request=None, agent=None, request_id=None):
    return helper.SelfOperations().connector_health_check(config_id, name, version, request, agent, request_id)


@pytest.fixture
def installed(make_connector, root, settings):
    """A connector of this node with its code and a default configuration."""
    settings.LW_AGENT = True
    folder = root / "abc_1.0.0"
    folder.mkdir()
    (folder / "connector.py").write_text(CODE)
    row = make_connector(active=True, config_schema={"fields": [{"name": "host", "type": "text"}]})
    Configuration.objects.create(config_id="c-default", name="d", default=True, config={"host": "h1"},
                                 connector=row, agent=row.agent)
    Configuration.objects.create(config_id="c-broken", name="b", config={"host": "broken"}, connector=row,
                                 agent=row.agent)
    return row


def sent(outbox, agent_id):
    (message,) = outbox.messages()
    assert (message.action, message.remote_method, message.verb, message.target_agent) == (
        "health_check_ack", "receiveRemoteConnectorExecutionRequest", "GET", agent_id)
    return message.payload


class TestConnectorHealth:
    @pytest.mark.parametrize("config_id", [None, ""], ids=["none", "empty"])
    def test_default_configuration_is_checked(self, installed, config_id, outbox, settings):
        answer = check(config_id, request_id=17)
        assert answer.status_code == 200
        assert list(answer.data) == ["checked", "name", "_status", "version", "config_id", "request_id"]
        assert answer.data == {"checked": ["h1", True], "name": "abc", "_status": True, "version": "1.0.0",
                               "config_id": "c-default", "request_id": 17}
        assert sent(outbox, settings.SELF_ID) == answer.data

    def test_arguments_handed_to_the_host(self, installed, settings):
        with mock.patch("connectors.helper.get_configuration", return_value={"config_id": "c-9", "host": "h"}) \
                as configs, mock.patch("connectors.helper.get_connector_instance") as load, \
                mock.patch("connectors.helper.broadcast_message") as send:
            load.return_value.verify_health.return_value = {}
            answer = check("c-9", agent=settings.SELF_ID)
        configs.assert_called_once_with(conn_id=installed.id, config_id="c-9", decrypt=True,
                                        config_schema=installed.config_schema)
        assert list(configs.call_args.kwargs) == ["conn_id", "config_id", "decrypt", "config_schema"]
        load.assert_called_once_with("abc", "1.0.0", installed)
        load.return_value.verify_health.assert_called_once_with({"config_id": "c-9", "host": "h"}, True)
        assert send.call_args.args[4] == installed.agent and send.call_args.args[0] is answer.data
        assert answer.data["request_id"] is None

    def test_connector_not_installed(self, local_agent, outbox, logs, settings):
        answer = check(None)
        text = "Connector abc with version 1.0.0 not found"
        assert answer.status_code == 400
        assert list(answer.data) == ["name", "version", "status", "config_id", "_status", "request_id"]
        assert answer.data == {"name": "abc", "version": "1.0.0",
                               "status": {"status": "disconnected", "message": text},
                               "config_id": "get_default_config", "_status": False, "request_id": None}
        assert logs() == [("ERROR", text)] and logs.records()[0].exc_info is None
        assert sent(outbox, settings.SELF_ID) == answer.data

    @pytest.mark.parametrize("config_id", ["", "c-1"], ids=["empty", "given"])
    def test_unknown_agent(self, local_agent, config_id, outbox, logs):
        answer = check(config_id, agent="agent-404", request_id="r")
        assert answer.status_code == 400
        assert list(answer.data) == ["status", "message", "stack_trace", "config_id", "_status", "request_id"]
        assert (answer.data["status"], answer.data["message"], answer.data["config_id"]) == (
            "disconnected", "Error on health check of the connector abc version 1.0.0", config_id)
        assert answer.data["stack_trace"].splitlines()[-1] == \
            "postman.models.Agent.DoesNotExist: Agent matching query does not exist."
        assert sent(outbox, None) == answer.data
        line, *trace = logs("ERROR")[0][1].splitlines()
        assert line == "Error on health check of the connector abc version 1.0.0 ERROR Agent matching query does not exist."
        assert "\n".join(trace) == answer.data["stack_trace"].rstrip("\n")

    def test_connector_error(self, installed, outbox, logs):
        answer = check("c-broken")
        message = "Error on health check of the connector abc version 1.0.0: host unreachable"
        assert answer.status_code == 400
        assert (answer.data["message"], answer.data["config_id"], answer.data["_status"]) == (
            message, "c-broken", False)
        trace = answer.data["stack_trace"].splitlines()
        assert trace[0] == "Traceback (most recent call last):"
        assert trace[-1] == "connectors.core.connector.ConnectorError: host unreachable"
        ((level, text),) = logs("ERROR")
        assert (level, text.splitlines()[0]) == ("ERROR", message + " ERROR host unreachable")
        assert text.splitlines()[1:] == answer.data["stack_trace"].rstrip("\n").splitlines()

    def test_missing_configuration_is_a_connector_error(self, installed):
        answer = check("c-none")
        assert answer.data["message"] == ("Error on health check of the connector abc version 1.0.0: "
                                          "Configuration c-none not found for the connector")
        assert answer.data["config_id"] == "c-none"

    def test_failing_send_sends_an_error_report(self, installed):
        with mock.patch("connectors.helper.broadcast_message", side_effect=[RuntimeError("bus"), None]) as send:
            answer = check("c-default")
        assert answer.status_code == 400 and answer.data["message"] == (
            "Error on health check of the connector abc version 1.0.0")
        assert [c.args[0]["_status"] for c in send.call_args_list] == [True, False]
        assert answer.data["config_id"] == "c-default"

    def test_failing_error_send_reaches_the_caller(self, installed):
        with mock.patch("connectors.helper.broadcast_message", side_effect=RuntimeError("bus")), \
                pytest.raises(RuntimeError):
            check("c-default")


class TestPrimaryForwarding:
    @pytest.fixture
    def full_node(self, installed, settings):
        settings.LW_AGENT = False
        installed.metadata = {"ingestion_modes": ["notification_based"]}
        installed.save()
        with mock.patch("connectors.helper.is_active_primary", return_value=(False, "node-2")) as ask, \
                mock.patch("connectors.helper.get_response_primary", return_value={"from": "primary"}) as fwd:
            yield types.SimpleNamespace(ask=ask, forward=fwd, row=installed)

    def test_forwarded(self, full_node, rest_request, outbox):
        answer = check(None, request=rest_request(meta={"REQUEST_URI": "/integration/connectors/healthcheck/"}))
        assert (answer.status_code, answer.data) == (200, {"from": "primary"})
        full_node.forward.assert_called_once_with("node-2", "/integration/connectors/healthcheck/")
        assert not outbox.messages()

    def test_forwarding_without_request(self, full_node, outbox):
        answer = check(None)
        assert answer.status_code == 400
        assert answer.data["message"] == "Error on health check of the connector abc version 1.0.0"
        assert answer.data["config_id"] == "c-default"

    @pytest.mark.parametrize("is_primary,modes", [(True, ["notification_based"]), (False, [])],
                             ids=["primary", "no-notification-ingestion"])
    def test_checked_here(self, full_node, is_primary, modes, outbox):
        full_node.ask.return_value = (is_primary, "node-2")
        full_node.row.metadata = {"ingestion_modes": modes}
        full_node.row.save()
        assert check(None).status_code == 200
        full_node.ask.assert_called_once_with()
        full_node.forward.assert_not_called()

    def test_light_weight_agent_never_asks(self, full_node, settings):
        settings.LW_AGENT = True
        assert check(None).status_code == 200
        full_node.ask.assert_not_called()


class TestAgentHealth:
    @pytest.mark.parametrize("data", [{}, {"agent": "agent-404"}], ids=["no-agent", "unknown"])
    def test_unknown_agent(self, local_agent, data, outbox):
        before = dict(data)
        answer = helper.SelfOperations().agent_health_check(data)
        assert isinstance(answer, Response)
        assert (answer.status_code, answer.data) == (404, None)
        assert data == before and not outbox.messages()

    def test_known_agent(self, remote_agent, settings, outbox):
        data = {"agent": "agent-7", "request_id": 5, "status": "old", "_status": False}
        with mock.patch("connectors.helper.time") as clock:
            clock.time.return_value = 1700000000.9
            record = helper.SelfOperations().agent_health_check(data)
        assert record == {"version": settings.RELEASE_VERSION, "sync_time": 1700000000,
                          "health_status": {"status": "Agent Available"}}
        assert list(record) == ["version", "sync_time", "health_status"]
        assert type(record) is dict and type(record["sync_time"]) is int
        assert data == {"agent": "agent-7", "request_id": 5, "status": record, "_status": True}
        (message,) = outbox.messages()
        assert (message.payload, message.action, message.remote_method, message.verb, message.target_agent) == (
            data, "agent_health_check_ack", "receiveRemoteConnectorExecutionRequest", "GET", "agent-7")


# --- passwords in a failure ------------------------------------------------------------------

SECRET_SCHEMA = {"fields": [
    {"name": "host", "type": "text"},
    {"name": "password", "type": "password"},
    {"name": "auth", "type": "select", "onchange": {"token": [{"name": "api_key", "type": "password"}]}},
]}

# The connector's test fails naming a password of its configuration, in the way the case says.
SECRET_CODE = '''
from connectors.core.connector import BaseConnector, ConnectorError

KINDS = {"ConnectorError": ConnectorError, "RuntimeError": RuntimeError}


class Sample(BaseConnector):
    def verify_health(self, config, active):
        kind, field, how = config["host"].split(":")
        secret = config.pop(field) if how == "taken" else config[field]
        if how == "chained":
            try:
                raise KeyError("cause " + secret)
            except KeyError as cause:
                raise KINDS[kind]("Login refused") from cause
        raise KINDS[kind]("Login refused for password {0}".format(secret))
'''

FAILURES = {
    "connector-error-password": ("ConnectorError:password:named", ": Login refused for password ******"),
    "other-error-password": ("RuntimeError:password:named", ""),
    "connector-error-dependent-password": ("ConnectorError:api_key:named", ": Login refused for password ******"),
    "password-taken-by-the-test": ("ConnectorError:password:taken", ": Login refused for password ******"),
    "password-in-the-cause": ("RuntimeError:api_key:chained", ""),
}


@pytest.fixture
def guarded(make_connector, root, settings, monkeypatch):
    """A connector of this node whose test fails naming a password of its configuration."""
    from cryptography.fernet import Fernet

    from connectors.utils import encrypt_password

    monkeypatch.setenv("CONNECTORS_SECRET_KEY", Fernet.generate_key().decode("ascii"))
    settings.LW_AGENT = True
    folder = root / "abc_1.0.0"
    folder.mkdir()
    (folder / "connector.py").write_text(SECRET_CODE)
    row = make_connector(active=True, config_schema=SECRET_SCHEMA)

    def configure(host):
        values = encrypt_password(SECRET_SCHEMA, {"host": host, "password": "pw-Hunter2", "auth": "token",
                                                  "api_key": "key-Sword\\fish"})
        Configuration.objects.create(config_id="c-1", name="one", config=values, connector=row, agent=row.agent)
    return configure


@pytest.mark.parametrize("host,shown", FAILURES.values(), ids=FAILURES.keys())
def test_a_failure_shows_no_password(guarded, outbox, logs, settings, host, shown):
    guarded(host)
    answer = check("c-1")
    assert answer.status_code == 400
    assert list(answer.data) == ["status", "message", "stack_trace", "config_id", "_status", "request_id"]
    assert answer.data["message"] == "Error on health check of the connector abc version 1.0.0" + shown
    assert "******" in answer.data["stack_trace"]
    assert sent(outbox, settings.SELF_ID) == answer.data
    ((_, text),) = logs("ERROR")
    shown_anywhere = json.dumps([answer.data, outbox.messages()[0].payload, text])
    # (The key's backslash is doubled where a repr shows it, as a KeyError's text does.)
    for secret in ("pw-Hunter2", "key-Sword", "Hunter2", "fish"):
        assert secret not in shown_anywhere
