// The instruction messages, status records, guards, agent audit records and action
// request records of the remote executor.
#include "connectors/helper/instruction.hpp"

namespace connectors_helper {
namespace remote {

void send(Call &c, const Instruction &what, py::handle payload, py::handle target) {
    py::object verb = what.verb ? py::object(py::str(what.verb)) : py::object(py::none());
    interp::call(c.g("broadcast_message"), payload, c.g(what.action), what.method, verb, target);
}

py::dict status_record(Call &c, const char *key) {
    py::dict record;
    record["status"] = c.method(c.g("REMOTE_STATUS"), "get", key);
    return record;
}

py::dict status_record(Call &c, const char *key, py::handle message) {
    py::dict record = status_record(c, key);
    record["message"] = message;
    return record;
}

py::object stored_status(Call &c, py::handle remote_status) {
    py::object mapping = interp::import_from(c.rt, "collections.abc", "Mapping");
    int is_mapping = PyObject_IsInstance(remote_status.ptr(), mapping.ptr());
    if (is_mapping < 0) throw py::error_already_set();
    if (!is_mapping) return py::none();
    return c.method(remote_status, "get", "status");
}

bool status_is(py::handle status, std::initializer_list<const char *> texts) {
    for (const char *text : texts)
        if (interp::eq(status, py::str(text))) return true;
    return false;
}

void store_remote_status(Call &c, py::handle row, py::handle record) {
    py::setattr(row, "remote_status", record);
    c.attr(row, "save")("update_fields"_a = py::list(py::make_tuple("remote_status")));
}

void store_failed_status(Call &c, py::handle serializer, py::handle record, py::handle failure) {
    try {
        store_remote_status(c, c.attr(serializer, "instance"), record);
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        c.attr(c.g("logger"), "exception")(failure);
    }
}

py::object refusal(Call &c, py::handle text, const char *code) {
    py::dict body;
    body["message"] = text;
    return response(c, body, code);
}

py::object refusal(Call &c, const char *text, const char *code) { return refusal(c, py::str(text), code); }

py::object audit_operation(Call &c, const char *map, py::handle key) { return c.method(c.g(map), "get", key); }

py::object audit_operation(Call &c, const char *map, const char *key) {
    return audit_operation(c, map, py::str(key));
}

void publish_agent_audit(Call &c, py::handle data, const char *outcome, py::handle operation,
                         py::handle message, py::handle request) {
    py::dict record;
    record["data"] = data;
    record["status"] = outcome;
    c.g("publish_audit_and_notify")(record, operation, "Connectors", "texchange.ordax.agent", "key.agent.audit",
                                    message, "request"_a = request);
}

void validate_and_save(Call &c, py::handle serializer) {
    c.attr(serializer, "is_valid")("raise_exception"_a = true);
    c.method(serializer, "save");
}

py::object create_action_request(Call &c, py::handle fields) {
    py::object serializer = c.g("ExecuteActionSerializer")("data"_a = fields);
    validate_and_save(c, serializer);
    return serializer;
}

void add_connector_keys(Call &c, py::handle payload, py::handle connector) {
    payload["connector_name"] = c.attr(connector, "name");
    payload["connector_version"] = c.attr(connector, "version");
}

void add_request_id(Call &c, py::handle payload) { payload["request_id"] = c.method(payload, "get", "id"); }

bool has_key(py::handle mapping, const char *key) {
    return interp::contains(mapping, py::str(key));
}

}  // namespace remote
}  // namespace connectors_helper
