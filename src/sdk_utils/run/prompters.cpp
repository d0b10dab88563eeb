// Console prompting: one answer per field shown to users, the field's default when no
// answer was given, refusal of a required field left without a value, then the dependent
// fields that the field's `onchange` names for the answer given, depth first.
#include "sdk_utils/run/functions.hpp"

namespace sdk_run {
namespace {

enum class Prompter { Configuration, Parameters };

constexpr const char *kRequired = "%s is a required, non-editable field, but no value is provided";
constexpr const char *kInvalidBoolean = "Invalid input for '%s'. Provide a valid boolean input (t/true/f/false).";
constexpr Py_ssize_t kShownDefault = 75;
constexpr const char *kPassword = "password";

py::object loose(Call &c, py::handle field, const char *key) { return c.method(field, "get", key); }
template <class F>
py::object loose(Call &c, py::handle field, const char *key, F &&fallback) {
    return c.method(field, "get", key, std::forward<F>(fallback));
}
py::object strict(py::handle field, const char *key) { return field[key]; }

// No answer: none or the empty text. A typed 0, 0.0 or false is an answer like any other.
bool no_value(py::handle value) {
    return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) == 0);
}

// title[":"] + option hint + default hint + ": "
py::object prompt_for(Call &c, py::handle field, py::handle fallback, Prompter kind) {
    py::object prompt = add(loose(c, field, "title"), py::str(kind == Prompter::Configuration ? ":" : ""));
    py::object hint = py::str("");
    if (interp::eq(loose(c, field, "type", ""), py::str("select")))
        hint = add(add(py::str(" ["), c.method(py::str(" / "), "join", loose(c, field, "options", py::list()))),
                   py::str("]"));
    if (interp::eq(loose(c, field, "type", ""), py::str("checkbox"))) hint = py::str(" [True/False]");
    prompt = add(prompt, hint);
    if (!no_value(fallback)) {
        py::object shown = interp::str(fallback);
        if (PyUnicode_GetLength(shown.ptr()) > kShownDefault) {
            PyObject *cut = PyUnicode_Substring(shown.ptr(), 0, kShownDefault);
            if (!cut) throw py::error_already_set();
            shown = add(py::reinterpret_steal<py::object>(cut), py::str(".."));
        }
        prompt = add(prompt, interp::format("(Press Enter to use default value \"{0}\")", shown));
    }
    return add(prompt, py::str(": "));
}

// A password field, required or not, is asked through get_input with its type, so that
// what is typed is not echoed.
py::object ask(Call &c, py::handle field, py::handle prompt, Prompter kind) {
    const bool secret = interp::eq(loose(c, field, "type", ""), py::str(kPassword));
    if (interp::truthy(strict(field, "required"))) {
        if (kind == Prompter::Configuration) return c.g("get_input")(prompt, "val_type"_a = strict(field, "type"));
        if (secret) return c.g("get_input")(prompt, "val_type"_a = kPassword);
        return interp::call(c.g("get_input"), prompt);
    }
    py::object line = secret ? c.g("get_input")(prompt, "val_type"_a = kPassword) : interp::call(c.g("input"), prompt);
    if (kind == Prompter::Parameters) return interp::call(c.g("expand_string"), line);
    return line;
}

// The walk over one list of fields. A refusal of one of its own fields ends it and is
// returned; a refusal among dependent fields ends only that nested walk, this one goes on
// with its next field and returns the first such refusal at the end, so that no caller
// mistakes half-filled values for a complete answer.
py::object walk(Call &c, Prompter kind) {
    py::handle fields = c[0], target = c[1];
    py::object nested_refusal = py::none();
    auto remember = [&nested_refusal](py::object refusal) {
        if (nested_refusal.is_none()) nested_refusal = std::move(refusal);
    };
    for (py::handle field : py::iter(fields)) {
        py::object name = strict(field, "name");
        py::object fallback = loose(c, field, "value");
        py::object answer = py::none();
        if (interp::truthy(strict(field, "editable")) && interp::truthy(strict(field, "visible")))
            answer = ask(c, field, prompt_for(c, field, fallback, kind), kind);
        if (no_value(answer)) answer = fallback;
        if (interp::truthy(strict(field, "required")) && no_value(answer))
            return interp::percent(kRequired, strict(field, "title"));

        if (kind == Prompter::Configuration) {
            // "t", "true", "f", "false" in any letter case make a boolean; the dependent
            // fields are looked up under the lower-cased text.
            py::object stored = answer;
            py::object type = strict(field, "type");
            if ((interp::eq(type, py::str("boolean")) || interp::eq(type, py::str("checkbox"))) &&
                PyUnicode_Check(answer.ptr())) {
                answer = c.method(answer, "lower");
                if (interp::eq(answer, py::str("t")) || interp::eq(answer, py::str("true")))
                    stored = py::bool_(true);
                else if (interp::eq(answer, py::str("f")) || interp::eq(answer, py::str("false")))
                    stored = py::bool_(false);
                else
                    return interp::percent(kInvalidBoolean, strict(field, "title"));
            }
            target[name] = stored;
            py::object onchange = loose(c, field, "onchange");
            if (interp::truthy(onchange)) {
                py::object nested = c.method(onchange, "get", answer);
                if (interp::truthy(nested)) {
                    remember(interp::call(c.g("get_config_inputs"), nested, target));
                }
            }
        } else {
            target[name] = answer;
            py::object onchange = loose(c, field, "onchange");
            if (interp::truthy(onchange)) {
                py::object key = PyBool_Check(answer.ptr()) ? answer : c.method(interp::str(answer), "lower");
                py::object nested = c.method(onchange, "get", key, py::list());
                remember(interp::call(c.g("get_params"), nested, target));
            }
        }
    }
    return nested_refusal;
}

}  // namespace

// get_config_inputs(config_fields, config_data)
py::object get_config_inputs(Call &c) { return walk(c, Prompter::Configuration); }

// get_params(params, op_input)
py::object get_params(Call &c) { return walk(c, Prompter::Parameters); }

}  // namespace sdk_run
