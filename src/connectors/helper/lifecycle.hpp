// Steps shared by the local connector lifecycle: install, uninstall, update, deletion,
// health checks and the acknowledgements the master applies.
#pragma once

#include "connectors/helper/operations.hpp"

#include <vector>

namespace connectors_helper {
namespace lifecycle {

using interp::contains;
using interp::item;
using interp::ne;
using interp::unpack;

// d.get(key, fallback)
inline py::object get(Call &c, py::handle d, const char *key, py::handle fallback = py::none()) {
    return c.method(d, "get", key, fallback);
}

// d.pop(key, fallback)
inline py::object pop(Call &c, py::handle d, const char *key, py::handle fallback = py::none()) {
    return c.method(d, "pop", key, fallback);
}

// d[key] = value, on the caller's own mapping
inline void set(py::handle d, const char *key, py::handle value) {
    if (PyObject_SetItem(d.ptr(), py::str(key).ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// obj.name = value
inline void set_attr(Call &c, py::handle obj, const char *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), c.rt.name(name), value.ptr()) != 0) throw py::error_already_set();
}

// [values...]
template <class... A>
py::list list_of(A &&...values) {
    py::list out;
    (out.append(std::forward<A>(values)), ...);
    return out;
}

// isinstance(value, <builtin name>)
inline bool isinstance(Call &c, py::handle value, const char *builtin) {
    return interp::truthy(interp::call(c.g("isinstance"), value, c.g(builtin)));
}

// REMOTE_STATUS.get(key), looked up now
inline py::object remote_status(Call &c, const char *key) { return get(c, c.g("REMOTE_STATUS"), key); }

// {"status": value, "message": message}
inline py::dict status_record(py::handle value, py::handle message) {
    py::dict record;
    record["status"] = value;
    record["message"] = message;
    return record;
}

// logger.<level>(text, values...)
template <class... A>
void log(Call &c, const char *level, A &&...values) {
    interp::call(c.attr(c.g("logger"), level), std::forward<A>(values)...);
}

// Model.objects.filter(**keywords)
template <class... K>
py::object rows(Call &c, const char *model, K &&...keywords) {
    return c.attr(c.g(model), "objects").attr("filter")(std::forward<K>(keywords)...);
}

// Thread(target=target, args=args).start()
inline void start_thread(Call &c, py::handle target, py::tuple args) {
    py::object thread = c.g("Thread")("target"_a = target, "args"_a = args);
    c.method(thread, "start");
}

// The host's package worker, taken from its views when it is needed.
inline py::object package_worker(Call &c) {
    return interp::import_from(c.rt, "connectors.views", "install_or_remove_connector");
}

// Name, version and agent of an acknowledgement or a request.
struct Identity {
    py::object name, version, agent;
};

// The one publication that ends every acknowledgement applied on the master: the
// acknowledgement audit record, then the notification text (`text_template` filled
// with the connector's name, version and agent).
inline void publish_acknowledgement(Call &c, py::handle data, py::handle status, const char *text_template,
                                    const Identity &who, const char *operation) {
    py::str text = interp::format(text_template, who.name, who.version, who.agent);
    py::dict record;
    record["data"] = data;
    record["status"] = status;
    record["message"] = text;
    record["agent_id"] = who.agent;
    interp::call(c.g("publish_audit_and_notify"), record, operation, "Connector", "texchange.ordax.integration",
                 "key.integration.notify", text);
}

// Inside a handler of an acknowledgement's row work: "<what failed> Error:: <error>".
inline void log_row_error(Call &c, const interp::Caught &e, const char *what_template, const Identity &who) {
    py::str what = interp::format(what_template, who.name, who.version, who.agent);
    log(c, "error", interp::format("{0} Error:: {1}", what, e.value()));
}

// {"message": text}
inline py::dict message_body(py::handle text) {
    py::dict body;
    body["message"] = text;
    return body;
}

// After an install or uninstall ended in an error: tells the master, through the
// acknowledgement writer, when this node has a row for the connector.
inline void report_failure(Call &c, const char *command, const Identity &who, py::handle error_text) {
    try {
        py::object row = c.method(
            rows(c, "Connector", "name"_a = who.name, "version"_a = who.version, "agent"_a = who.agent), "first");
        if (interp::truthy(row))
            c.g("brodacast_connector_operation_message")(c.attr(row, "id"), command, "failed",
                                                         "message"_a = error_text);
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        log(c, "exception", interp::format("Failed reporting the failure of connector: {0}, version: {1}", who.name,
                                           who.version));
    }
}

}  // namespace lifecycle
}  // namespace connectors_helper
