"""Asking for configuration fields and operation parameters on the console."""
import pytest

import sdk_utils.run as run

HINT = '(Press Enter to use default value "{0}")'
REQUIRED = "{0} is a required, non-editable field, but no value is provided"
INVALID = "Invalid input for '{0}'. Provide a valid boolean input (t/true/f/false)."
NO_TYPE = "<not given>"


def field(name, **values):
    values.setdefault("title", name.capitalize())
    values.setdefault("type", "text")
    values.setdefault("editable", True)
    values.setdefault("visible", True)
    values.setdefault("required", False)
    return dict(name=name, **values)


PROMPTERS = {"config": run.get_config_inputs, "params": run.get_params}
both = pytest.mark.parametrize("kind", PROMPTERS)


@pytest.mark.parametrize("descriptor,config_prompt,params_prompt", [
    (field("mode", title="Mode", type="select", options=["fast", "safe"], value="safe"),
     "Mode: [fast / safe]" + HINT.format("safe") + ": ", "Mode [fast / safe]" + HINT.format("safe") + ": "),
    (field("verify", title="Verify SSL", type="checkbox"), "Verify SSL: [True/False]: ", "Verify SSL [True/False]: "),
    (field("flag", title="Flag", type="boolean", value=True), "Flag:" + HINT.format("True") + ": ",
     "Flag" + HINT.format("True") + ": "),
    (field("pick", title="Pick", type="select"), "Pick: []: ", "Pick []: "),
    (field("port", title="Port", value=""), "Port:: ", "Port: "),
    (field("server", title="Server URL", value="https://h"), "Server URL:" + HINT.format("https://h") + ": ",
     "Server URL" + HINT.format("https://h") + ": "),
    (field("marks", title="Marks", value=0), "Marks:" + HINT.format("0") + ": ", "Marks" + HINT.format("0") + ": "),
    (field("on", title="On", type="boolean", value=False), "On:" + HINT.format("False") + ": ",
     "On" + HINT.format("False") + ": "),
], ids=["select-with-default", "checkbox", "boolean-has-no-hint", "select-without-options", "empty-default",
        "text-default", "zero-default", "false-default"])
def test_prompts(console, descriptor, config_prompt, params_prompt):
    answers = console("t", "t")
    run.get_config_inputs([descriptor], {})
    run.get_params([descriptor], {})
    assert answers.prompts == [config_prompt, params_prompt]


@pytest.mark.parametrize("length,shown", [(75, "d" * 75), (76, "d" * 75 + ".."), (120, "d" * 75 + "..")])
@both
def test_a_long_default_is_cut_in_the_prompt_only(console, kind, length, shown):
    answers = console("")
    target = {}
    PROMPTERS[kind]([field("key", title="Key", value="d" * length)], target)
    assert answers.prompts[0].endswith(HINT.format(shown) + ": ")
    assert target == {"key": "d" * length}


@both
def test_enter_takes_the_default_and_an_answer_wins(console, kind):
    console("", "typed")
    target = {}
    assert PROMPTERS[kind]([field("a", value="da"), field("b", value="db")], target) is None
    assert target == {"a": "da", "b": "typed"}


@pytest.mark.parametrize("flags", [{"editable": False}, {"editable": True, "visible": False}],
                         ids=["not-editable", "not-visible"])
@both
def test_a_field_not_shown_keeps_its_default(console, kind, flags):
    answers = console()
    descriptors = [dict(field("a", value="kept"), **flags), dict(field("b"), **flags)]
    if not flags["editable"]:
        del descriptors[0]["visible"]  # not read for a field that is not editable
    target = {}
    assert PROMPTERS[kind](descriptors, target) is None
    assert target == {"a": "kept", "b": None}
    assert answers.asked == []


@pytest.mark.parametrize("default", [None, ""], ids=["none", "empty"])
@both
def test_a_required_field_left_empty_is_refused(console, kind, default):
    console("", "", "never asked")
    target = {}
    descriptors = [field("first", value="v"), field("token", title="API Token", required=True, value=default),
                   field("later")]
    assert PROMPTERS[kind](descriptors, target) == REQUIRED.format("API Token")
    assert target == {"first": "v"}


# (type, answer, default, stored): 0, 0.0 and false are values, typed or taken from the default.
ZERO_AND_FALSE = {
    "typed-zero-over-a-default": ("integer", 0, 1, 0),
    "typed-zero-without-a-default": ("integer", 0, None, 0),
    "typed-zero-point-zero": ("decimal", 0.0, 2.5, 0.0),
    "typed-false-over-a-default": ("boolean", False, True, False),
    "typed-false-without-a-default": ("boolean", False, None, False),
    "zero-default": ("integer", "", 0, 0),
    "zero-point-zero-default": ("decimal", "", 0.0, 0.0),
    "false-default": ("boolean", "", False, False),
}


@pytest.mark.parametrize("case", ZERO_AND_FALSE)
@both
def test_zero_and_false_are_answers_not_empty_ones(console, kind, case):
    kind_of_field, answer, default, stored = ZERO_AND_FALSE[case]
    console(answer, "next")
    target = {}
    descriptors = [field("count", title="Count", type=kind_of_field, required=True, value=default),
                   field("after")]
    assert PROMPTERS[kind](descriptors, target) is None
    assert target == {"count": stored, "after": "next"}
    assert type(target["count"]) is type(stored)


@both
def test_a_hidden_required_field_without_a_default_is_refused(console, kind):
    console()
    descriptor = field("key", title="Key", required=True, editable=False)
    assert PROMPTERS[kind]([descriptor], {}) == REQUIRED.format("Key")


def test_required_fields_are_asked_through_get_input(console):
    answers = console("42", "p")
    config, params = {}, {}
    run.get_config_inputs([field("port", title="Port", type="integer", required=True)], config)
    run.get_params([field("query", title="Query", type="text", required=True)], params)
    assert answers.asked == [("get_input", "Port:: ", "integer"), ("get_input", "Query: ", NO_TYPE)]
    assert config == {"port": "42"} and params == {"query": "p"}


@pytest.mark.parametrize("required", [True, False], ids=["required", "optional"])
def test_password_fields_are_asked_through_get_input_with_their_type(console, monkeypatch, required):
    monkeypatch.setenv("SAMPLE_SECRET", "from-env")
    answers = console("pw-1", "$SAMPLE_SECRET", "plain")
    config, params = {}, {}
    secret = field("secret", title="Secret", type="password", required=required)
    run.get_config_inputs([secret], config)
    run.get_params([dict(secret, name="key", title="Key"), field("other", required=required)], params)
    other = ("get_input", "Other: ", NO_TYPE) if required else ("input", "Other: ")
    assert answers.asked == [("get_input", "Secret:: ", "password"), ("get_input", "Key: ", "password"), other]
    # An optional parameter is expanded as every optional parameter is; a required one is not.
    assert config == {"secret": "pw-1"}
    assert params == {"key": "$SAMPLE_SECRET" if required else "from-env", "other": "plain"}


def test_optional_parameters_pass_through_expand_string(console, monkeypatch):
    monkeypatch.setenv("SAMPLE_DATA", "/data")
    console("$SAMPLE_DATA/in.csv", "")
    params, config = {}, {}
    run.get_params([field("path"), field("other", value="dflt")], params)
    assert params == {"path": "/data/in.csv", "other": "dflt"}
    console("$SAMPLE_DATA/in.csv")
    run.get_config_inputs([field("path")], config)
    assert config == {"path": "$SAMPLE_DATA/in.csv"}


@pytest.mark.parametrize("typed,stored", [("t", True), ("T", True), ("true", True), ("True", True),
                                          ("TRUE", True), ("f", False), ("FALSE", False), ("False", False)])
@pytest.mark.parametrize("kind_of_field", ["boolean", "checkbox"])
def test_boolean_answers_of_a_configuration(console, typed, stored, kind_of_field):
    console(typed)
    config = {}
    assert run.get_config_inputs([field("flag", type=kind_of_field)], config) is None
    assert config == {"flag": stored} and type(config["flag"]) is bool
    console(typed)
    params = {}
    run.get_params([field("flag", type=kind_of_field)], params)
    assert params == {"flag": typed}


def test_a_configuration_boolean_that_is_no_boolean_is_refused(console):
    answers = console("yes", "not asked")
    config = {}
    descriptors = [field("flag", title="Enabled", type="boolean"), field("after")]
    assert run.get_config_inputs(descriptors, config) == INVALID.format("Enabled")
    assert config == {} and len(answers.asked) == 1


def test_a_non_text_default_of_a_boolean_is_kept(console):
    console("", "")
    config = {}
    run.get_config_inputs([field("a", type="boolean", value=False), field("b", type="checkbox", value=None)], config)
    assert config == {"a": False, "b": None}


DEPENDENT = {"fast": [field("threads")], "t": [field("under_t")], "true": [field("under_true")],
             True: [field("under_boolean")], "abc": [field("under_lower")]}


def test_configuration_dependent_fields(console):
    answers = console("t", "4", "")
    config = {}
    descriptors = [field("flag", type="checkbox", onchange=DEPENDENT), field("next")]
    assert run.get_config_inputs(descriptors, config) is None
    assert config == {"flag": True, "under_t": "4", "next": None}
    assert answers.prompts == ["Flag: [True/False]: ", "Under_t:: ", "Next:: "]


@both
def test_a_boolean_default_looks_up_its_dependents_under_true(console, kind):
    console("", "x")
    target = {}
    PROMPTERS[kind]([field("flag", type="checkbox", value=True, onchange=DEPENDENT)], target)
    assert target == {"flag": True, "under_boolean": "x"}


def test_parameter_dependents_are_looked_up_under_the_lower_cased_text(console):
    console("ABC", "x")
    params = {}
    run.get_params([field("mode", onchange=DEPENDENT)], params)
    assert params == {"mode": "ABC", "under_lower": "x"}


def test_dependents_come_depth_first_and_a_later_name_replaces(console):
    tree = {"a": [field("child", onchange={"b": [field("grandchild")]}), field("shared")]}
    answers = console("a", "b", "g", "first", "second")
    target = {}
    run.get_params([field("root", onchange=tree), field("shared")], target)
    assert answers.prompts == ["Root: ", "Child: ", "Grandchild: ", "Shared: ", "Shared: "]
    assert target == {"root": "a", "child": "b", "grandchild": "g", "shared": "second"}


@both
def test_a_refusal_among_dependent_fields_ends_only_their_walk_and_is_returned_at_the_end(console, kind):
    answers = console("fast", "", "later", "kept")
    target = {}
    onchange = {"fast": [field("threads", title="Threads", required=True), field("skipped")]}
    descriptors = [field("mode", onchange=onchange), field("after"), field("last")]
    assert PROMPTERS[kind](descriptors, target) == REQUIRED.format("Threads")
    assert target == {"mode": "fast", "after": "later", "last": "kept"}
    assert len(answers.asked) == 4


@both
def test_the_first_dependent_refusal_is_kept_and_an_own_refusal_ends_the_walk(console, kind):
    onchange = {"on": [field("first", title="First", required=True)],
                "yes": [field("second", title="Second", required=True)]}
    console("on", "", "yes", "")
    descriptors = [field("a", onchange=onchange), field("b", onchange=onchange)]
    assert PROMPTERS[kind](descriptors, {}) == REQUIRED.format("First")
    answers = console("on", "", "")
    descriptors = [field("a", onchange=onchange), field("own", title="Own", required=True), field("never")]
    assert PROMPTERS[kind](descriptors, {}) == REQUIRED.format("Own")
    assert len(answers.asked) == 3


@pytest.mark.parametrize("kind,descriptor,error", [
    ("config", {"title": "x"}, KeyError),
    ("config", {"name": "a", "visible": True, "required": False, "type": "text"}, KeyError),
    ("config", {"name": "a", "editable": True, "required": False, "type": "text"}, KeyError),
    ("config", {"name": "a", "editable": False, "required": False}, KeyError),
    ("params", {"name": "a", "title": "A", "editable": True, "visible": True}, KeyError),
    ("params", {"name": "a", "editable": True, "visible": True, "required": False}, TypeError),
    ("config", dict(field("a"), title=None), TypeError),
    ("config", dict(field("a"), type="select", options=["a", 1]), TypeError),
    ("params", "not a mapping", TypeError),
], ids=["no-name", "no-editable", "no-visible", "config-no-type", "no-required", "params-no-title",
        "title-not-text", "option-not-text", "not-a-mapping"])
def test_descriptors_that_cannot_be_read(console, kind, descriptor, error):
    console("x")
    target = {}
    with pytest.raises(error):
        PROMPTERS[kind]([field("before", value="kept", editable=False), descriptor], target)
    assert target == {"before": "kept"}


@both
def test_end_of_input(console, kind):
    console()
    with pytest.raises(EOFError):
        PROMPTERS[kind]([field("a")], {})
