"""This node's cluster record from the platform API."""
import json
import logging
from unittest import mock

import pytest
from loopback import LoopbackServer

import postman.utils.helper as helper

PATH = "/api/auth/cluster/?self=true"
TEMPLATE = "Error occurred while getting self node ERROR :: {0}"


@pytest.fixture
def full_node(settings):
    settings.LW_AGENT = False


@pytest.fixture
def errors(caplog):
    caplog.set_level(logging.ERROR, logger="connectors")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "connectors" and r.levelno == logging.ERROR]


def answering(value=None, error=None):
    return mock.patch.object(helper, "make_request", side_effect=error, return_value=value)


def test_a_light_weight_agent_asks_nothing_and_gets_fresh_empty_records(settings):
    settings.LW_AGENT = True
    with answering({"nodes": [{"id": 1}]}) as make_request:
        first = helper.get_self_node()
        first["filled"] = True
        second = helper.get_self_node()
    assert second == {} and type(second) is dict and second is not first
    make_request.assert_not_called()


@pytest.mark.parametrize("flag", [False, None, 0], ids=["false", "none", "zero"])
def test_a_full_node_asks_at_every_call_and_gets_its_first_record(settings, flag, errors):
    settings.LW_AGENT = flag
    nodes = [{"nodeId": "a", "primary": True}, {"nodeId": "b"}, {"nodeId": "c"}]
    with answering({"nodes": nodes}) as make_request:
        assert helper.get_self_node() is nodes[0]
        assert helper.get_self_node() is nodes[0]
    assert make_request.call_args_list == [mock.call(PATH, "GET")] * 2
    assert errors() == []


@pytest.mark.parametrize("answer,text", [
    ({"nodes": []}, "list index out of range"),
    ({"other": 1}, "'NoneType' object is not subscriptable"),
    ({"nodes": None}, "'NoneType' object is not subscriptable"),
    (["not", "a", "mapping"], "'list' object has no attribute 'get'"),
], ids=["no-nodes", "no-nodes-member", "null-nodes", "not-a-mapping"])
def test_an_answer_without_a_record_gives_an_empty_one_and_logs(full_node, errors, answer, text):
    with answering(answer):
        assert helper.get_self_node() == {}
    assert errors() == [TEMPLATE.format(text)]


def test_a_failed_request_is_logged_with_its_text(full_node, errors):
    with answering(error=RuntimeError("refused")):
        got = helper.get_self_node()
    assert got == {} and type(got) is dict
    assert errors() == ["Error occurred while getting self node ERROR :: refused"]


def test_errors_outside_the_general_class_pass(full_node):
    with answering(error=KeyboardInterrupt()), pytest.raises(KeyboardInterrupt):
        helper.get_self_node()


def test_a_missing_light_weight_flag_reaches_the_caller(settings, errors):
    del settings.LW_AGENT
    with answering({"nodes": [{}]}) as make_request, pytest.raises(AttributeError):
        helper.get_self_node()
    make_request.assert_not_called()
    assert errors() == []


class PlatformStandIn:
    """The platform API on a loopback port: answers PATH with `status` and `body`."""

    def __init__(self):
        self.status, self.body, self.paths = 200, {}, []
        self.server = LoopbackServer(self._answer)
        self.url = self.server.url

    def _answer(self, handler, body):
        self.paths.append(handler.path)
        return self.status, "application/json", json.dumps(self.body).encode()

    def close(self):
        self.server.close()


@pytest.fixture
def platform(settings, full_node, monkeypatch):
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    server = PlatformStandIn()
    settings.PLATFORM_API_URL = server.url
    yield server
    server.close()


def test_through_the_hosts_platform_call(platform, errors):
    platform.body = {"nodes": [{"nodeId": "self-1", "status": "active"}, {"nodeId": "peer"}]}
    assert helper.get_self_node() == {"nodeId": "self-1", "status": "active"}
    platform.status, platform.body = 503, {"detail": "down"}
    assert helper.get_self_node() == {}
    assert platform.paths == [PATH, PATH]
    (line,) = errors()
    assert line.startswith("Error occurred while getting self node ERROR :: 503 Server Error")
