"""The executor classes, their methods' argument binding, the executor choice and the refusal."""
import inspect
from types import SimpleNamespace
from unittest import mock

import pytest
from binding import assert_binds_like_python

import connectors.helper as helper

SELF_OPERATIONS = [
    ("create_connector_config", "self, data, request=None"),
    ("update_connector_config", "self, instance, data, partial=False, request=None"),
    ("delete_connector_config", "self, instance, request=None"),
    ("connector_install", "self, data, request=None"),
    ("connector_delete", "self, data, rbac_info={}"),
    ("connector_health_check", "self, config_id, name, version, request=None, agent=None, request_id=None"),
    ("agent_health_check", "self, data"),
    ("connector_detail_update", "self, data, instance, request=None, partial=False"),
    ("connector_detail_delete", "self, instance, remove_rpm, *args, **kwargs"),
    ("connector_install_ack", "self, data, status"),
    ("connector_uninstall_ack", "self, data, status"),
    ("connector_update_ack", "self, data, status"),
    ("connector_config_ack", "self, data, status, method"),
    ("delete_connector_config_ack", "self, data, status"),
]
REMOTE_OPERATIONS = [
    ("create_connector_config", "self, data, request=None"),
    ("update_connector_config", "self, instance, data, partial=False, request=None"),
    ("delete_connector_config", "self, instance, request=None"),
    ("connector_install", "self, data, request=None"),
    ("connector_detail_update", "self, data, instance, request, partial=False"),
    ("connector_detail_delete", "self, instance, remove_rpm, *args, **kwargs"),
    ("connector_health_check", "self, config_id, name, version, request=None, agent=None"),
    ("agent_health_check", "self, data"),
    ("execute_connector_action", "self, config_id, input_data, agent, request=None"),
    ("agent_upgrade", "self, agent_id, b_upgrade_file, hkey"),
    ("agent_log_collect", "self, agent_instance"),
]
FUNCTIONS = [
    ("get_configuration_obj", "pk"),
    ("get_agent_obj", "agent_id"),
    ("get_remove_rpm", "remove_rpm, rpm_name"),
    ("remove_connector_rpm", "connector_name, connector_version"),
    ("identify_executable_class", "agent_obj"),
    ("brodacast_connector_operation_message",
     "conn_id, command, status, name=None, version=None, agent_id=None, message=None"),
]


@pytest.mark.parametrize("cls,operations", [
    (helper.SelfOperations, SELF_OPERATIONS),
    (helper.RemoteOperations, REMOTE_OPERATIONS),
    (helper.AllowRemoteOperation, [("__getattr__", "self, name")]),
], ids=["SelfOperations", "RemoteOperations", "AllowRemoteOperation"])
def test_plain_classes_with_their_methods_in_order(cls, operations):
    assert cls.__bases__ == (object,)
    assert type(cls) is type
    assert cls.__module__ == "connectors.helper"
    own = [k for k in vars(cls) if not k.startswith("__") or k == "__getattr__"]
    assert own == [name for name, _ in operations]
    executor = cls()
    assert vars(executor) == {}
    assert type(executor) is cls
    with pytest.raises(TypeError):
        cls(1)


CALL_SHAPES = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4, 5, 6, 7, 8, 9), {}),
    ((1,), {"data": 2}),
    ((1, 2), {"unknown": 3}),
    ((), {"self": 1}),
    ((1,), {"instance": 1, "data": 2, "partial": 3, "request": 4}),
    ((1,), {"config_id": 1, "name": 2, "version": 3, "request_id": 4}),
    ((1, 2, 3), {"status": 4}),
    ((1, 2, 3, 4, 5, 6), {"extra": 7}),
]


def all_callables():
    for cls, operations in [(helper.SelfOperations, SELF_OPERATIONS), (helper.RemoteOperations, REMOTE_OPERATIONS)]:
        for name, params in operations:
            qualname = f"{cls.__name__}.{name}"
            yield pytest.param(qualname, vars(cls)[name], params, id=qualname)
    for name, params in FUNCTIONS:
        yield pytest.param(name, getattr(helper, name), params, id=name)


@pytest.mark.parametrize("qualname,function,params", list(all_callables()))
def test_argument_errors_are_the_interpreters(qualname, function, params):
    assert_binds_like_python(function, qualname, params, CALL_SHAPES)


def test_functions_show_what_the_interpreter_shows_of_a_function():
    method = vars(helper.SelfOperations)["connector_delete"]
    assert helper.SelfOperations.connector_delete is method
    assert (method.__name__, method.__qualname__, method.__module__) == \
        ("connector_delete", "SelfOperations.connector_delete", "connectors.helper")
    assert repr(method).startswith("<function SelfOperations.connector_delete at 0x")
    assert method.__defaults__ == ({},) and method.__defaults__[0] is method.__defaults__[0]
    executor = helper.SelfOperations()
    bound = executor.connector_delete
    assert (bound.__self__, bound.__func__) == (executor, method)
    assert helper.get_agent_obj.__qualname__ == "get_agent_obj" and helper.get_agent_obj.__defaults__ is None


def test_signatures_are_visible_to_inspect():
    assert str(inspect.signature(helper.SelfOperations.connector_install)) == "(self, data, request=None)"
    assert str(inspect.signature(helper.RemoteOperations().connector_detail_update)) == \
        "(data, instance, request, partial=False)"
    assert str(inspect.signature(helper.brodacast_connector_operation_message)) == \
        "(conn_id, command, status, name=None, version=None, agent_id=None, message=None)"


def agent(is_local, allow_remote_operation):
    return SimpleNamespace(is_local=is_local, allow_remote_operation=allow_remote_operation)


@pytest.mark.parametrize("agent_obj,expected", [
    (None, "SelfOperations"),
    (agent(True, True), "SelfOperations"),
    (agent(True, False), "SelfOperations"),
    (agent(False, True), "RemoteOperations"),
    (agent(False, False), "AllowRemoteOperation"),
    (agent(None, None), "AllowRemoteOperation"),
    (agent(0, "yes"), "RemoteOperations"),
], ids=["no-agent", "local-and-remote", "local", "remote-allowed", "remote-refused", "none-flags", "truth-values"])
def test_executor_choice(agent_obj, expected):
    first, second = helper.identify_executable_class(agent_obj), helper.identify_executable_class(agent_obj)
    assert type(first) is getattr(helper, expected)
    assert first is not second


def test_executor_choice_reads_only_what_it_needs():
    local_only = SimpleNamespace(is_local=True)
    assert type(helper.identify_executable_class(local_only)) is helper.SelfOperations
    with pytest.raises(AttributeError):
        helper.identify_executable_class(SimpleNamespace(is_local=False))
    with pytest.raises(AttributeError):
        helper.identify_executable_class(object())


def test_names_are_looked_up_at_each_call():
    with mock.patch("connectors.helper.RemoteOperations") as replaced:
        assert helper.identify_executable_class(agent(False, True)) is replaced.return_value
    assert type(helper.identify_executable_class(agent(False, True))) is helper.RemoteOperations
    with mock.patch.dict(vars(helper)):
        del vars(helper)["SelfOperations"]
        with pytest.raises(NameError, match="^name 'SelfOperations' is not defined$"):
            helper.identify_executable_class(None)


class TestRefusal:
    @pytest.mark.parametrize("name,args", [
        ("create_connector_config", ({"name": "x"}, None)),
        ("agent_upgrade", ("agent", b"file", "key")),
        ("no_such_operation_anywhere", ()),
        ("conector_instal", (1,)),
    ])
    def test_every_operation_answers_403(self, name, args):
        response = getattr(helper.AllowRemoteOperation(), name)(*args)
        assert response.status_code == 403
        assert response.data == {"message": helper.zt_integration_16}

    @pytest.mark.parametrize("name,args,kwargs", [
        ("update_connector_config", (1, {}), {"partial": True, "request": None}),
        ("update_connector_config", (), {"instance": 1, "data": {}, "partial": False}),
        ("delete_connector_config", (1,), {"request": object()}),
        ("connector_detail_delete", (1, False), {"request": None, "anything": 2}),
    ], ids=["update-partial-request", "update-all-by-name", "delete-request", "detail-delete-extra"])
    def test_arguments_given_by_name_are_refused_alike(self, name, args, kwargs):
        response = getattr(helper.AllowRemoteOperation(), name)(*args, **kwargs)
        assert (response.status_code, response.data) == (403, {"message": helper.zt_integration_16})

    def test_every_name_is_present_and_a_new_function_each_time(self):
        executor = helper.AllowRemoteOperation()
        assert hasattr(executor, "anything")
        first, second = executor.connector_install, executor.connector_install
        assert first is not second
        assert first.__name__ == "forbid_remote_op"
        assert executor.__class__ is helper.AllowRemoteOperation

    def test_the_message_is_looked_up_when_refusing(self):
        with mock.patch.dict(vars(helper), {"zt_integration_16": "patched"}):
            assert helper.AllowRemoteOperation().x().data == {"message": "patched"}
        with mock.patch.dict(vars(helper)):
            del vars(helper)["zt_integration_16"]
            with pytest.raises(NameError, match="zt_integration_16"):
                helper.AllowRemoteOperation().x()

    @pytest.mark.parametrize("missing,named", [
        (("Response", "zt_integration_16", "status"), "Response"),
        (("zt_integration_16", "status"), "zt_integration_16"),
        (("status",), "status"),
    ])
    def test_names_are_looked_up_in_the_order_of_the_expression(self, missing, named):
        with mock.patch.dict(vars(helper)):
            for name in missing:
                del vars(helper)[name]
            with pytest.raises(NameError, match="^name '{0}' is not defined$".format(named)):
                helper.AllowRemoteOperation().x()
