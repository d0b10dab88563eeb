#!/usr/bin/python3
"""Cost per call of a few connectors.helper and sdk_utils.run entry points, against plain-Python
functions doing the same steps in the same module namespace. Run by hand after the build:

    /usr/bin/python3 bench/calls.py [--number N] [--rounds R]

Prints nanoseconds per call for both and their ratio (C++ / Python; below 1 is faster).
"""
import argparse
import os
import sys
import textwrap
import timeit
import types

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(REPO, "host"), os.path.join(REPO, "tests")]

import conftest  # noqa: E402  (the build-tree finder and the Django settings)
import django  # noqa: E402

django.setup()
from django.core.management import call_command  # noqa: E402

call_command("migrate", verbosity=0)

import connectors.helper as helper  # noqa: E402
import sdk_utils.run as run  # noqa: E402
from connectors.models import Configuration, Connector  # noqa: E402
from postman.models import Agent  # noqa: E402

# The same steps in Python, with the module's own namespace as their globals.
PYTHON = textwrap.dedent('''
    def identify_executable_class(agent_obj):
        if not agent_obj or agent_obj.is_local:
            return SelfOperations()
        if agent_obj.allow_remote_operation:
            return RemoteOperations()
        return AllowRemoteOperation()

    def forbid_remote_op(*args):
        return Response({"message": zt_integration_16}, status=status.HTTP_403_FORBIDDEN)

    class AllowRemoteOperation:
        def __getattr__(self, name):
            def forbid_remote_op(*args):
                return Response({"message": zt_integration_16}, status=status.HTTP_403_FORBIDDEN)
            return forbid_remote_op

    def get_configuration_obj(pk):
        if pk.isdigit():
            conf = Configuration.objects.filter(pk=pk).first()
        else:
            conf = Configuration.objects.filter(config_id=pk).first()
        if not conf:
            raise Http404("No matching config by id %s exists." % pk)
        return conf
''')

# The command line's address builder in Python, with `quote` bound once beside the
# module's own names.
SDK_PYTHON = textwrap.dedent('''
    def get_url(prefix='', params={}, method=None):
        url = "http://127.0.0.1:" + SDK_PORT + "/integration" + prefix
        if not method or method.upper() != "POST":
            url = url + "/?format=json"
        for key, value in params.items():
            url = url + "&" + quote(key, safe="") + "=" + quote(value, safe="")
        return url
''')


def sdk_twins():
    from urllib.parse import quote

    namespace = dict(vars(run), quote=quote)
    exec(compile(SDK_PYTHON, "<python twins>", "exec"), namespace)
    return {"get_url": namespace["get_url"]}


def python_twins():
    code = compile(PYTHON, "<python twins>", "exec")
    scratch = {}
    exec(code, scratch)  # only to collect the code objects
    twins = {}
    for name, obj in scratch.items():
        if isinstance(obj, types.FunctionType):
            twins[name] = types.FunctionType(obj.__code__, vars(helper), name)
    # the class's method must see the module namespace too
    twins["AllowRemoteOperation"] = type("AllowRemoteOperation", (object,), {
        "__getattr__": types.FunctionType(scratch["AllowRemoteOperation"].__dict__["__getattr__"].__code__,
                                          vars(helper), "__getattr__")})
    return twins


def measure(stmt, cpp_env, py_env, number, rounds):
    """Nanoseconds per call of both versions, measured in alternating rounds in this one
    process (C++ first in even rounds, Python first in odd ones) so that a slow spell of
    the machine falls on both. Returns the minimum of each, and the lower and upper
    quartile of the rounds' own C++ / Python ratios."""
    timers = {"cpp": timeit.Timer(stmt, globals=cpp_env), "py": timeit.Timer(stmt, globals=py_env)}
    for t in timers.values():
        t.timeit(max(1, number // 10))  # warm up: caches filled, bytecode specialised
    best = {"cpp": float("inf"), "py": float("inf")}
    ratios = []
    for r in range(rounds):
        order = ("cpp", "py") if r % 2 == 0 else ("py", "cpp")
        took = {}
        for side in order:
            took[side] = timers[side].timeit(number) / number * 1e9
            best[side] = min(best[side], took[side])
        ratios.append(took["cpp"] / took["py"])
    ratios.sort()
    return best["cpp"], best["py"], ratios[len(ratios) // 4], ratios[(3 * len(ratios)) // 4]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=20000,
                        help="calls per round of the fastest rows (the others scale down from it)")
    parser.add_argument("--rounds", type=int, default=60, help="alternating rounds per row")
    options = parser.parse_args()
    number, rounds = options.number, options.rounds

    remote = Agent.objects.create(agent_id="bench-remote", name="remote", is_local=False,
                                  allow_remote_operation=True)
    connector = Connector.objects.create(name="bench", version="1.0.0")
    configuration = Configuration.objects.create(name="bench", connector=connector, config_id="bench-config")
    pk = str(configuration.pk)

    twins = dict(python_twins(), **sdk_twins())
    # (label, statement, C++, Python, calls per round, rounds): the database-bound rows
    # take a few calls per round and many more rounds, so that their minimum settles.
    cases = [
        ("identify_executable_class(None)", "f(None)", helper.identify_executable_class,
         twins["identify_executable_class"], number, rounds),
        ("identify_executable_class(remote agent)", "f(a)", helper.identify_executable_class,
         twins["identify_executable_class"], number, rounds),
        ("AllowRemoteOperation().connector_install(d, r)", "f().connector_install(d, None)",
         helper.AllowRemoteOperation, twins["AllowRemoteOperation"], number // 20, rounds * 2),
        ("get_configuration_obj(primary key)", "f(pk)", helper.get_configuration_obj,
         twins["get_configuration_obj"], number // 1000, rounds * 5),
        ("get_configuration_obj(config_id)", "f('bench-config')", helper.get_configuration_obj,
         twins["get_configuration_obj"], number // 1000, rounds * 5),
        ("get_url(prefix)", "f('/connectors')", run.get_url, twins["get_url"], number, rounds),
        ("get_url(prefix, method POST)", "f('/execute/', method='POST')", run.get_url, twins["get_url"],
         number, rounds),
        ("get_url(prefix, one parameter)", "f(h, {'config': 'c1'})", run.get_url, twins["get_url"],
         number, rounds),
        ("get_url(prefix, parameters to encode)", "f(h, q)", run.get_url, twins["get_url"], number // 2, rounds),
    ]
    print("minimum ns per call of each version over alternating rounds; ratio = C++ / Python of the")
    print("minima (below 1 is faster); quartiles = the rounds' own ratios, lower and upper quartile")
    print(f"{'entry point':48} {'C++ ns':>10} {'Python ns':>10} {'ratio':>7} {'quartiles':>12}")
    for label, stmt, cpp, py, n, r in cases:
        env = {"a": remote, "d": {"name": "x"}, "pk": pk, "h": "/connectors/healthcheck/sample/1.0.0",
               "q": {"config": "my config", "name": "Ünïcode & co/1"}}
        c, p, low, high = measure(stmt, dict(env, f=cpp), dict(env, f=py), max(1, n), r)
        print(f"{label:48} {c:10.1f} {p:10.1f} {c / p:7.3f} {low:5.2f}-{high:4.2f}")


if __name__ == "__main__":
    main()
