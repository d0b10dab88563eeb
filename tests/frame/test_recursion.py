"""Deep and endless chains of calls into the modules' functions end in RecursionError, as
they would in Python, and the interpreter goes on; each runs in a child process, where a
crash would show as the way the process ended."""
import json

import pytest
from loading import run_python

DEPTH = 20000

# Fields nested DEPTH deep: each one's answer (its default, nothing is asked) names the next.
NESTED_FIELDS = f"""
def nested_fields():
    top = fields = []
    for i in range({DEPTH}):
        deeper = []
        fields.append({{"name": "f%d" % i, "title": "F", "type": "text", "editable": False,
                        "visible": False, "required": False, "value": "v", "onchange": {{"v": deeper}}}})
        fields = deeper
    return top
"""

CHAINS = {
    "module-name-bound-to-a-module-function": (
        "run.get_connector_detail = run.list_op", "run.list_op('x', '1.0.0')"),
    "cycle-through-a-python-function": (
        "run.get_connector_detail = lambda name, version: run.list_op(name, version)",
        "run.list_op('x', '1.0.0')"),
    "configuration-fields-nested-deep": (NESTED_FIELDS, "run.get_config_inputs(nested_fields(), {})"),
    "operation-parameters-nested-deep": (NESTED_FIELDS, "run.get_params(nested_fields(), {})"),
}


@pytest.mark.parametrize("setup,call", CHAINS.values(), ids=CHAINS.keys())
def test_a_chain_too_deep_is_a_recursion_error(setup, call):
    result = run_python(f"""
        import json, traceback
        import django; django.setup()
        import sdk_utils.run as run
        detail = run.get_connector_detail
        exec({setup!r})

        def attempt():
            try:
                eval({call!r})
            except RecursionError as e:
                # the interpreter's text, whichever call met the limit first
                text = str(e).replace(" while calling a Python object", "")
                return [type(e).__name__, text, traceback.format_exc().splitlines()[0]]
            return None

        outcomes = [attempt(), attempt()]
        run.get_connector_detail = detail
        outcomes.append(run.get_url("/after", {{"k": "v"}}).endswith("/integration/after/?format=json&k=v"))
        print(json.dumps(outcomes))
    """)
    assert result.returncode == 0, result.stderr
    error = ["RecursionError", "maximum recursion depth exceeded", "Traceback (most recent call last):"]
    # The same error the second time: the limit is back where it was, and so is the module.
    assert json.loads(result.stdout.splitlines()[-1]) == [error, error, True]
