// Steps shared by the configuration operations of this node and their acknowledgements.
#include "connectors/helper/configuration_steps.hpp"
#include "connectors/helper/passwords.hpp"

namespace connectors_helper {
namespace configuration {

py::dict status_record(Call &c, const char *key, py::handle message) {
    py::dict record;
    record["status"] = c.method(c.g("REMOTE_STATUS"), "get", key);
    record["message"] = message;
    return record;
}

void send_acknowledgement(Call &c, py::handle payload, const char *action, const char *verb,
                          py::handle agent) {
    interp::call(c.g("broadcast_message"), payload, c.g(action), "receiveRemoteConnectorInstructionRequest",
                 verb, agent);
}

py::dict stored_fields(Call &c, py::handle instance) {
    py::dict fields;
    fields["config_id"] = c.attr(instance, "config_id");
    fields["name"] = c.attr(instance, "name");
    fields["agent"] = agent_id_of(c, instance);
    fields["config"] = c.attr(instance, "config");
    return fields;
}

py::object failure_message(Call &c, const interp::Caught &e, py::handle data, const py::object &conn_obj,
                           py::handle clear) {
    py::object logger = c.g("logger");
    auto error_text = [&]() -> py::object {
        if (!clear || !conn_obj) return e.text();
        return passwords::masked(c, e.text(), clear, c.attr(conn_obj, "config_schema"));
    };
    py::object error_message;
    if (e.matches(c.attr(c.g("Connector"), "DoesNotExist"))) {
        error_message = interp::format(c.g("zt_integration_6"), c.method(data, "get", "connector"));
        c.attr(logger, "error")(error_message);
    } else if (e.matches(c.g("ConnectorError"))) {
        error_message = error_text();
        c.attr(logger, "error")(error_message);
    } else if (e.is_exception()) {
        error_message = interp::format(c.g("zt_integration_7"), attr_or_none(c, conn_obj, "name"),
                                       attr_or_none(c, conn_obj, "version"));
        c.attr(logger, "error")(interp::format("{0} ERROR:: {1}", error_message, error_text()));
    } else {
        e.reraise();
    }
    return error_message;
}

void audit_operation(Call &c, py::handle request, const py::object &conn_obj, py::handle response_data,
                     const char *operation, const char *audit_status, const char *message_template,
                     const std::function<py::object()> &config_name, py::handle api_consumer_data) {
    try {
        if (interp::truthy(c.attr(c.g("settings"), "LW_AGENT"))) return;
        py::object rbac_info = c.method(c.attr(request, "data"), "get", "rbac_info", py::dict());
        py::object name = config_name();
        py::object connector_name = attr_of_bound(c, conn_obj, "conn_obj", "name");
        py::object connector_version = attr_of_bound(c, conn_obj, "conn_obj", "version");
        py::object audit_message = interp::format(message_template, name, connector_name, connector_version);
        interp::call(c.g("audit_connector_functions"), response_data, operation, audit_status, "Connector",
                     audit_message, rbac_info);
        if (api_consumer_data && interp::truthy(api_consumer_data))
            interp::call(c.g("publish_audit_and_notify"), api_consumer_data,
                         c.method(c.g("CONNECTOR_AUDIT_OPERATIONS"), "get", operation), "Connector",
                         "ordax.crudhub.datanotify", "key.api.notify");
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        c.attr(c.g("logger"), "exception")(
            interp::format("Failed auditing configuration add operation for connector: {0}, version: {1}",
                           attr_or_none(c, conn_obj, "name"), attr_or_none(c, conn_obj, "version")));
    }
}

py::object refusal_message(Call &c, py::handle error) {
    py::object error_message = py::str("Bad request data for configuration create");
    py::str text = interp::str(error);
    const ssize_t index = c.method(text, "find", "string=").cast<ssize_t>();
    if (index != -1) {
        const ssize_t start_index = index + 8;  // past "string='"
        const ssize_t end_index = c.method(text, "find", "'", start_index).cast<ssize_t>();
        error_message = error_message + py::str(", ") + text[py::slice(start_index, end_index, 1)];
    } else {
        error_message = error_message + py::str("Error:: Data missing or Unique constraint violated");
    }
    return error_message;
}

py::object other_names(Call &c, py::handle data, py::handle conn_obj, py::handle agent_id) {
    py::object name = c.attr(conn_obj, "name"), version = c.attr(conn_obj, "version");
    const std::pair<const char *, py::handle> named[] = {
        {"connector_name", name}, {"connector_version", version}, {"agent", agent_id}};
    for (const auto &[key, expected] : named) {
        if (!interp::contains(data, py::str(key))) continue;
        py::object given = data[key];
        if (!interp::eq(given, expected))
            return interp::format("Invalid Input :: the request names {0} {1}, but the configuration's connector "
                                  "is {2} version {3} on agent {4}",
                                  key, given, name, version, agent_id);
    }
    return py::object();
}

namespace {
// None, or a list of non-empty texts.
bool team_names(py::handle value) {
    if (value.is_none()) return true;
    if (!PyList_Check(value.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
        PyObject *item = PyList_GET_ITEM(value.ptr(), i);
        if (!PyUnicode_Check(item) || PyUnicode_GET_LENGTH(item) == 0) return false;
    }
    return true;
}
}  // namespace

py::object malformed_teams(Call &c, py::handle teams, py::handle link, py::handle unlink) {
    static constexpr const char kNames[] = "a list of team names or identifiers, each a non-empty text";
    if (!team_names(teams)) return interp::format("Invalid Input :: teams must be {0}", kNames);
    const std::pair<const char *, py::handle> changes[] = {{"__link", link}, {"__unlink", unlink}};
    for (const auto &[key, change] : changes) {
        if (!change) continue;
        if (!PyDict_Check(change.ptr()) || !team_names(c.method(change, "get", "teams")))
            return interp::format("Invalid Input :: {0} must be an object whose teams are {1}", key, kNames);
    }
    return py::object();
}

void refuse_with(Call &c, const py::object &message) {
    if (!message) return;
    py::object ConnectorError = c.g("ConnectorError");
    interp::raise(ConnectorError, interp::call(ConnectorError, message));
}

void connector_not_found(Call &c) {
    py::object not_found = c.attr(c.g("Connector"), "DoesNotExist");
    interp::raise(not_found, interp::call(not_found));
}

void clear_default_flags(Call &c, py::handle connector, py::handle agent_id) {
    py::object defaults = c.attr(c.g("Configuration"), "objects")
                              .attr("filter")("connector"_a = connector, "agent_id"_a = agent_id, "default"_a = true);
    c.attr(defaults, "update")("default"_a = false);
}

bool becomes_default(Call &c, py::handle serializer) {
    return interp::truthy(c.method(c.attr(serializer, "validated_data"), "get", "default", false));
}

namespace {
py::object count_plus(Call &c, long delta) {
    py::object F = interp::import_from(c.rt, "django.db.models", "F");
    py::object count = interp::call(F, "config_count");
    return delta > 0 ? count + py::int_(delta) : count - py::int_(-delta);
}
}  // namespace

void raise_count(Call &c, py::handle query) {
    c.attr(query, "update")("config_count"_a = count_plus(c, 1));
}

void lower_count(Call &c, py::handle query) {
    py::object above_zero = c.attr(query, "filter")("config_count__gt"_a = 0);
    c.attr(above_zero, "update")("config_count"_a = count_plus(c, -1));
}

py::object configuration_gone(Call &c, py::handle instance) {
    py::str message = interp::percent("No matching config by id %s exists.", c.attr(instance, "config_id"));
    c.attr(c.g("logger"), "warning")(message);
    py::dict body;
    body["message"] = message;
    return response(c, body, "HTTP_404_NOT_FOUND");
}

py::object attr_or_none(Call &c, const py::object &obj, const char *name) {
    return obj ? c.attr(obj, name) : py::none();
}

py::object attr_of_bound(Call &c, const py::object &obj, const char *local, const char *name) {
    if (!obj) {
        PyErr_Format(PyExc_UnboundLocalError,
                     "cannot access local variable '%s' where it is not associated with a value", local);
        throw py::error_already_set();
    }
    return c.attr(obj, name);
}

py::object agent_id_of(Call &c, py::handle row) {
    py::object agent;
    try {
        agent = c.attr(row, "agent");
    } catch (...) {
        // A reference to an agent row that is gone is no agent row.
        interp::Caught e(c);
        if (!e.matches(interp::import_from(c.rt, "django.core.exceptions", "ObjectDoesNotExist"))) e.reraise();
        return py::none();
    }
    return agent.is_none() ? py::none() : c.attr(agent, "agent_id");
}

}  // namespace configuration
}  // namespace connectors_helper
