"""The values of the hostile calls, built inside a worker process: the hostile objects,
the rows of the throwaway database and the plausible value of each parameter kind."""
import collections.abc
import json
import math
import os
import sys
import types


class Boom(Exception):
    """What a hostile object raises: any call may let it through."""


class Halt(BaseException):
    """What a halting object raises: not an Exception, so nothing may swallow it."""


def _boom(*args, **kwargs):
    raise Boom("hostile object refuses")


# How many times a halting object has raised: a call that returns although one did
# has let something swallow a BaseException.
HALTS = [0]


def _halt(*args, **kwargs):
    HALTS[0] += 1
    raise Halt("hostile object halts")


_PROTOCOL = ("__bool__", "__len__", "__eq__", "__ne__", "__lt__", "__gt__", "__hash__", "__str__", "__repr__",
             "__format__", "__iter__", "__next__", "__contains__", "__getitem__", "__setitem__", "__delitem__",
             "__call__", "__int__", "__float__", "__index__", "__add__", "__radd__", "__fspath__", "__enter__",
             "__exit__", "__getattr__", "__getattribute__", "__setattr__", "__deepcopy__", "__copy__",
             "__reduce_ex__")


def _all_raising(name, raiser):
    return type(name, (), {method: raiser for method in _PROTOCOL})


class RaisesOnBool:
    __bool__ = __len__ = _boom


class RaisesOnEq:
    __eq__ = __ne__ = __lt__ = __gt__ = __hash__ = _boom


class RaisesOnStr:
    __str__ = __repr__ = __format__ = _boom


class RaisesOnGetattr:
    __getattribute__ = _boom


class RaisesOnIter:
    __iter__ = __len__ = __contains__ = __getitem__ = _boom


RaisesOnEverything = _all_raising("RaisesOnEverything", _boom)
HaltsOnEverything = _all_raising("HaltsOnEverything", _halt)


class AttrsAreInts:
    def __getattr__(self, name):
        return 42


class AttrsRaiseWhenUsed:
    def __getattr__(self, name):
        return RaisesOnEverything()


class AttrsAreBytes:
    def __getattr__(self, name):
        return b"\xff\xfe"


class Anything:
    """Says yes to everything: every attribute, item, call and iteration gives another
    such object, down to a depth where the answer is None (so that a loop following
    the chain ends)."""

    DEPTH = 6

    def __init__(self, depth=0):
        self._depth = depth

    def _next(self):
        return Anything(self._depth + 1) if self._depth < self.DEPTH else None

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        return self._next()

    def __call__(self, *args, **kwargs):
        return self._next()

    def __getitem__(self, key):
        return self._next()

    def __setitem__(self, key, value):
        pass

    def __iter__(self):
        return iter([self._next(), self._next()])

    def __len__(self):
        return 2

    def __contains__(self, item):
        return True

    def __bool__(self):
        return True

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__

    def __str__(self):
        return "anything"


class DictRaising(dict):
    get = pop = setdefault = update = copy = keys = items = values = __getitem__ = __setitem__ = _boom
    __contains__ = __iter__ = __len__ = __eq__ = __delitem__ = _boom


class DictWrongTypes(dict):
    def get(self, *args):
        return RaisesOnEverything()

    def pop(self, *args):
        return object()

    def __getitem__(self, key):
        return 42

    def items(self):
        return 5

    def keys(self):
        return None

    def values(self):
        return 7

    def copy(self):
        return []


class ListRaisingIter(list):
    __iter__ = __len__ = __contains__ = __getitem__ = _boom


class StrRaising(str):
    __eq__ = __ne__ = __hash__ = __format__ = __str__ = __contains__ = __add__ = __radd__ = _boom


class StrWrongMethods(str):
    def _wrong(self, *args, **kwargs):
        return 42

    find = split = startswith = isdigit = upper = lower = replace = rstrip = encode = join = format = _wrong
    __hash__ = str.__hash__


class IntRaising(int):
    __eq__ = __ne__ = __hash__ = __bool__ = __index__ = __str__ = __repr__ = __format__ = _boom


class BytesWrongDecode(bytes):
    def decode(self, *args, **kwargs):
        return 5


class MappingRaising(collections.abc.Mapping):
    __getitem__ = __iter__ = __len__ = _boom


def _deep(depth, make):
    value = make(None)
    for _ in range(depth):
        value = make(value)
    return value


def _generator():
    yield "x"


_DEPTH = 50000


def _plain_values():
    """name -> factory of the plain hostile values (made anew for every call)."""
    return {
        "None": lambda: None,
        "True": lambda: True,
        "zero": lambda: 0,
        "minus_one": lambda: -1,
        "seven": lambda: 7,
        "huge_int": lambda: 2 ** 100,
        "minus_huge_int": lambda: -(2 ** 100),
        "float": lambda: 1.5,
        "nan": lambda: math.nan,
        "inf": lambda: math.inf,
        "complex": lambda: 1 + 2j,
        "bytes_empty": lambda: b"",
        "bytes_invalid_utf8": lambda: b"\xff\xfe\x00",
        "bytearray": lambda: bytearray(b"abc"),
        "memoryview": lambda: memoryview(b"abc"),
        "text_empty": lambda: "",
        "text_nul": lambda: "a\x00b",
        "text_surrogate": lambda: "a\ud800b",
        "text_superscript_two": lambda: "\u00b2",
        "text_dotdot": lambda: "../../..",
        "text_huge": lambda: _shared("text_huge", lambda: "A" * 1000000),
        "list_empty": lambda: [],
        "list_mixed": lambda: [1, None, "a", b"b", [2]],
        "tuple_three": lambda: (1, 2, 3),
        "set": lambda: {1, 2},
        "dict_empty": lambda: {},
        "dict_non_str_keys": lambda: {1: "a", None: "b", (2, 3): "c", b"k": "d"},
        "dict_nan_values": lambda: {"status": math.nan, "name": math.nan, "version": math.inf},
        "dict_huge": lambda: _shared("dict_huge", lambda: {"k{0}".format(i): i for i in range(30000)}),
        "dict_deep": lambda: _shared("dict_deep", lambda: _deep(_DEPTH, lambda inner: {"status": inner})),
        "list_deep": lambda: _shared("list_deep", lambda: _deep(_DEPTH, lambda inner: [inner])),
        "object": lambda: object(),
        "class_int": lambda: int,
        "function": lambda: (lambda *a, **k: None),
        "module_os": lambda: os,
        "ellipsis": lambda: Ellipsis,
        "generator": _generator,
        "dict_raising": lambda: DictRaising(status="finished", name="abc"),
        "dict_wrong_types": lambda: DictWrongTypes(status="finished", name="abc"),
        "list_raising_iter": lambda: ListRaisingIter([1, 2]),
        "str_raising": lambda: StrRaising("abc"),
        "str_wrong_methods": lambda: StrWrongMethods("abc"),
        "int_raising": lambda: IntRaising(3),
        "bytes_wrong_decode": lambda: BytesWrongDecode(b"{}"),
        "mapping_raising": lambda: MappingRaising(),
        "raises_on_bool": RaisesOnBool,
        "raises_on_eq": RaisesOnEq,
        "raises_on_str": RaisesOnStr,
        "raises_on_getattr": RaisesOnGetattr,
        "raises_on_iter": RaisesOnIter,
        "raises_on_everything": RaisesOnEverything,
        "attrs_are_ints": AttrsAreInts,
        "attrs_raise_when_used": AttrsRaiseWhenUsed,
        "attrs_are_bytes": AttrsAreBytes,
        "anything": Anything,
        "halts_on_everything": HaltsOnEverything,
    }


_SHARED = {}


def _shared(name, make):
    """The big values are made once: the calls may add to them, never make them smaller."""
    if name not in _SHARED:
        _SHARED[name] = make()
    return _SHARED[name]


SCHEMA = {"fields": [
    {"name": "host", "title": "Host", "type": "text", "required": True},
    {"name": "password", "title": "Password", "type": "password"},
]}


def _field(depth=1):
    field = {"name": "host", "title": "Host", "type": "text", "required": True, "editable": True,
             "visible": True, "value": "h1", "options": ["a", "b"], "onchange": {}}
    if depth:
        field["onchange"] = {"h1": [_field(depth - 1)], "true": [_field(depth - 1)]}
    return field


# What the stand-in local REST API answers sdk_utils.run by default: one record that
# serves each of its readers (connector detail, listings, health check).
SDK_RECORD = {
    "id": 1, "name": "abc", "version": "1.0.0", "status": "Completed",
    "config_schema": {"fields": [_field()]},
    "operations": [{"operation": "op", "parameters": [_field()]}],
    "configuration": [{"id": 1, "name": "c1", "default": True}],
    "data": [{"id": 1, "name": "abc", "version": "1.0.0", "status": "Completed"}],
}


UNSET = object()


class FakeResponse:
    """An HTTP answer: `content` as bytes; `json()` its decoded body unless `json_value`."""

    def __init__(self, content=UNSET, status_code=200, json_value=UNSET):
        self.content = json.dumps(SDK_RECORD).encode() if content is UNSET else content
        self.status_code = status_code
        self.ok = status_code < 400
        self.headers = {"Content-Type": "application/json"}
        self._json = json_value

    @property
    def text(self):
        return self.content.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.content) if self._json is UNSET else self._json

    def raise_for_status(self):
        if not self.ok:
            raise OSError("status {0}".format(self.status_code))


# The code of connector abc 1.0.0: every hook answers.
CONNECTOR_CODE = """
from connectors.core.connector import BaseConnector


class Abc(BaseConnector):
    def verify_health(self, config, active):
        return {"status": "Available", "message": "ok"}

    def execute(self, config, operation, params):
        return {"result": operation}
"""


class World:
    """The rows of the throwaway database, made once; every call gets fresh copies."""

    def __init__(self):
        from django.conf import settings

        from connectors.models import Configuration, Connector, Operation, Team
        from connectors.core.constants import NOTIFICATION_BASED_INGESTION
        from connectors.models import ExecuteAction
        from postman.models import Agent

        self.self_id = settings.SELF_ID
        local = Agent.objects.local()
        remote = Agent.objects.create(agent_id="agent-r", name="Remote", allow_remote_operation=True)
        closed = Agent.objects.create(agent_id="agent-c", name="Closed", allow_remote_operation=False)
        metadata = {"rpm_installed": True, "ingestion_modes": [NOTIFICATION_BASED_INGESTION],
                    "is_contain_function": True}
        collections = [{"@id": "/api/3/workflow_collections/abc-1", "image": "/api/3/images/abc.png"}]

        def connector(agent, **fields):
            return Connector.objects.create(
                name="abc", version="1.0.0", agent=agent, label="ABC", status="Completed",
                config_schema=SCHEMA, metadata=dict(metadata), remote_status={"status": "finished"},
                playbook_collections=collections, rpm_name="ordax-connector-abc-1.0.0", **fields)

        c_local = connector(local)
        c_remote = connector(remote)
        c_none = Connector.objects.create(name="loose", version="1.0.0", agent=None)
        cfg_local = Configuration.objects.create(config_id="cfg-local", name="first", connector=c_local,
                                                 agent=local, config={"host": "h", "password": "p"}, default=True)
        cfg_remote = Configuration.objects.create(config_id="cfg-remote", name="first", connector=c_remote,
                                                  agent=remote, config={"host": "h"},
                                                  remote_status={"status": "finished"})
        team = Team.objects.create(name="red")
        operation = Operation.objects.create(connector=c_local, operation="op")
        action = ExecuteAction.objects.create(action="health_check", agent="agent-r", connector=c_remote,
                                              configuration="cfg-remote", remote_status={"status": "finished"})
        self.rows = {
            "agent_local": (Agent, local.pk), "agent_remote": (Agent, remote.pk), "agent_closed": (Agent, closed.pk),
            "connector_local": (Connector, c_local.pk), "connector_remote": (Connector, c_remote.pk),
            "connector_without_agent": (Connector, c_none.pk),
            "config_local": (Configuration, cfg_local.pk), "config_remote": (Configuration, cfg_remote.pk),
            "execute_action": (ExecuteAction, action.pk), "team": (Team, team.pk),
            "operation": (Operation, operation.pk),
        }
        self.ids = {name: pk for name, (_, pk) in self.rows.items()}
        self.team_uuid = team.uuid
        self.models = types.SimpleNamespace(Connector=Connector, Configuration=Configuration)
        self.plain = _plain_values()
        code = os.path.join(settings.CONNECTORS_ROOT, "abc_1.0.0")
        os.makedirs(code, exist_ok=True)
        with open(os.path.join(code, "connector.py"), "w") as handle:
            handle.write(CONNECTOR_CODE)
        with open(os.path.join(code, "info.json"), "w") as handle:
            json.dump({"name": "abc", "version": "1.0.0", "label": "ABC"}, handle)
        folder = os.path.join(settings.VAR_DIR, "robustness")
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self.bundle = os.path.join(folder, "abc.tgz")
        with open(self.bundle, "wb") as handle:
            handle.write(b"archive")

    def row(self, name):
        model, pk = self.rows[name]
        return model.objects.get(pk=pk)

    # -- hostile values ---------------------------------------------------------------

    def hostile(self, name):
        if name.startswith("row_"):
            return self.wrong_row(name[len("row_"):])
        return self.plain[name]()

    def wrong_row(self, name):
        Connector, Configuration = self.models.Connector, self.models.Configuration
        if name == "connector_unsaved":
            return Connector(name="abc", version="9.9.9")
        if name == "config_gone":
            return Configuration(pk=987654, config_id="gone", name="gone", connector_id=987654)
        return self.row(name)

    # -- plausible values ---------------------------------------------------------------

    def plain_value(self, kind):
        import connectors.helper as helper

        sid = self.self_id
        request_data = {"rbac_info": {"user": "u"}}
        kinds = {
            "self_ops": lambda: helper.SelfOperations(),
            "remote_ops": lambda: helper.RemoteOperations(),
            "refusing_ops": lambda: helper.AllowRemoteOperation(),
            "request": lambda: types.SimpleNamespace(
                data=request_data, META={"REQUEST_URI": "/api/integration/connectors/abc/"},
                path="/api/integration/connectors/abc/", method="POST", user=None),
            "false": lambda: False,
            "true": lambda: True,
            "not_primary": lambda: (False, "primary-1"),
            "config_create_local": lambda: {"connector": self.ids["connector_local"], "name": "second",
                                            "config": {"host": "h2", "password": "p2"}, "default": True,
                                            "teams": [self.team_uuid], "agent": sid, "config_id": "cfg-new"},
            "config_create_remote": lambda: {"connector_name": "abc", "connector_version": "1.0.0",
                                             "name": "second", "config": {"host": "h2"}, "default": False,
                                             "teams": [self.team_uuid], "agent": "agent-r",
                                             "config_id": "cfg-new-r"},
            "config_update_local": lambda: {"connector": self.ids["connector_local"], "name": "renamed",
                                            "config": {"host": "h3", "password": "p3"}, "default": True,
                                            "teams": [self.team_uuid], "__link": {"teams": [self.team_uuid]},
                                            "__unlink": {"teams": []}, "config_id": "cfg-local"},
            "config_update_remote": lambda: {"name": "renamed", "config": {"host": "h3"}, "default": False,
                                             "__link": {"teams": [self.team_uuid]}, "__unlink": {"teams": []}},
            "install_local": lambda: {"name": "abc", "version": "2.0.0", "rpm_name": "ordax-connector-abc-2.0.0",
                                      "rpm_full_name": "ordax-connector-abc-2.0.0-1.x86_64.rpm",
                                      "category": ["a", "b"], "agent": sid},
            "install_remote": lambda: {"name": "abc", "version": "2.0.0", "rpm_name": "ordax-connector-abc-2.0.0",
                                       "rpm_full_name": "ordax-connector-abc-2.0.0-1.x86_64.rpm", "agent": "agent-r", "tags": ["t"],
                                       "_action": "install"},
            "delete_local": lambda: {"name": "abc", "version": "1.0.0", "rpm_name": "ordax-connector-abc-1.0.0",
                                     "agent": sid},
            "rbac_info": lambda: {"user": "u"},
            "config_id_local": lambda: "cfg-local",
            "config_id_remote": lambda: "cfg-remote",
            "connector_name": lambda: "abc",
            "connector_version": lambda: "1.0.0",
            "self_id": lambda: sid,
            "remote_agent_id": lambda: "agent-r",
            "request_id": lambda: 5,
            "agent_data_local": lambda: {"agent": sid},
            "agent_data_remote": lambda: {"agent": "agent-r"},
            "detail_update": lambda: {"active": False, "label": "ABC 2", "category": "x", "tags": ["t"],
                                      "metadata": {"rpm_installed": True}},
            "install_ack": lambda: {"name": "abc", "version": "1.0.0", "agent": "agent-r",
                                    "info": {"name": "abc", "version": "1.0.0", "label": "ABC"}, "config": [],
                                    "rpm_installed": True},
            "connector_ack": lambda: {"name": "abc", "version": "1.0.0", "agent": "agent-r",
                                      "upgrade_in_progress": False, "rpm_installed": True},
            "config_ack": lambda: {"config_id": "cfg-remote", "name": "first", "agent": "agent-r",
                                   "connector_name": "abc", "connector_version": "1.0.0", "config": {"host": "h"},
                                   "default": False},
            "status_finished": lambda: {"status": "finished", "message": "done"},
            "verb_post": lambda: "POST",
            "action_input": lambda: {"connector": "abc", "version": "1.0.0", "operation": "op", "params": {},
                                     "audit": True},
            "upgrade_file": lambda: b"PK\x03\x04upgrade",
            "hkey": lambda: "hkey-1",
            "operation_name": lambda: "connector_install",
            "config_pk_text": lambda: str(self.ids["config_local"]),
            "connector_pk_local": lambda: self.ids["connector_local"],
            "command_install": lambda: "install",
            "status_success": lambda: "Success",
            "message": lambda: "installed",
            "rpm_name": lambda: "ordax-connector-abc-1.0.0",
            "folder": lambda: self.folder,
            "bundle": lambda: self.bundle,
            "url_prefix": lambda: "/connectors",
            "url_params": lambda: {"config": "c1"},
            "fields": lambda: [_field()],
            "dict_target": lambda: {},
            "config_name": lambda: "c1",
            "operation": lambda: "op",
            "service_action": lambda: "restart",
        }
        if kind.startswith("row_"):
            return self.row(kind[len("row_"):])
        return kinds[kind]()

    def build(self, recipe):
        form = recipe[0]
        if form == "plain":
            return self.plain_value(recipe[1])
        if form == "hostile":
            return self.hostile(recipe[1])
        value = self.plain_value(recipe[1])
        target = value[0] if isinstance(value, list) else value
        if isinstance(target, types.SimpleNamespace):
            target = vars(target)
        if form == "with":
            target[recipe[2]] = self.hostile(recipe[3])
        elif form == "every":
            for key in list(target):
                target[key] = self.hostile(recipe[2])
        else:
            raise ValueError(recipe)
        return value


def install_fakes(world):
    """Nothing the calls do reaches the network, runs a command, starts a thread or
    touches a file outside the worker's own folder: the names of the modules that would
    are replaced here, once, for the whole run. `fakes.answer` is what the stand-in
    servers and console answer (a call's environment changes it)."""
    import requests
    from unittest import mock

    import connectors.helper as helper
    import postman.utils.helper as postman_helper
    import sdk_utils.run as run

    fakes = types.SimpleNamespace()
    fakes.reset = lambda: vars(fakes).update(response=UNSET, json=UNSET, content=UNSET, console="true")
    fakes.reset()

    def answer(*args, **kwargs):
        if fakes.response is not UNSET:
            return fakes.response
        return FakeResponse(content=fakes.content, json_value=fakes.json)

    class FakeRequests(types.ModuleType):
        def __getattr__(self, name):
            return getattr(requests, name)

    fake_requests = FakeRequests("requests")
    fake_requests.get = fake_requests.post = fake_requests.delete = fake_requests.put = answer
    fake_requests.request = answer
    # host code under the modules (the platform API, the primary node) answers the same
    requests.request = requests.api.request = answer
    requests.Session.request = lambda self, *args, **kwargs: answer()

    class FakeThread:
        def __init__(self, *args, **kwargs):
            self.args, self.kwargs = args, kwargs

        def start(self):
            pass

    class Completed:
        def __init__(self, argv, *args, **kwargs):
            self.args = argv
            self.returncode = 0
            self.stdout = b"ordax-connector-abc-1.0.0\n"
            self.stderr = b""

    fake_subprocess = types.SimpleNamespace(PIPE=-1, DEVNULL=-3, STDOUT=-2, run=Completed)
    fake_shutil = types.SimpleNamespace(rmtree=lambda *args, **kwargs: None)

    class KeptFolder:
        """A folder removal that leaves the folder where it is."""

        def __init__(self, folder):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            return False

        def set_aside(self):
            return True

    class FakeTar:
        def add(self, *args, **kwargs):
            pass

        def close(self):
            pass

    class FakeOs(types.ModuleType):
        def __getattr__(self, name):
            return getattr(os, name)

    fake_os = FakeOs("os")
    fake_os.system = lambda command: 0

    def console(*args, **kwargs):
        return fakes.console

    namespaces = {
        helper: {"make_request": mock.Mock(return_value={"ok": True}),
                 "get_response_primary": mock.Mock(return_value={"ok": True}),
                 "Thread": FakeThread, "subprocess": fake_subprocess, "shutil": fake_shutil,
                 "FolderRemoval": KeptFolder,
                 "create_tar": lambda path, name: world.bundle},
        postman_helper: {"requests": fake_requests, "make_request": lambda *a, **k: {"nodes": [{"id": 1}]}},
        run: {"requests": fake_requests, "tarfile": types.SimpleNamespace(open=lambda *a, **k: FakeTar()),
              "open": lambda *a, **k: open(world.bundle, "rb"), "remove": lambda path: None,
              "config_util": mock.Mock(), "get_input": console, "input": console, "os": fake_os,
              "print": lambda *a, **k: None},
    }
    for module, names in namespaces.items():
        for name, value in names.items():
            setattr(module, name, value)
    return fakes


MODULES = {}


def module(name):
    if name not in MODULES:
        MODULES[name] = sys.modules[name]
    return MODULES[name]
