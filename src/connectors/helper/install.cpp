// Installing a connector package on this node, and applying an agent's install
// acknowledgement on the master.
#include "connectors/helper/lifecycle.hpp"

namespace connectors_helper {
using namespace lifecycle;

namespace {

// What an install has done to its connector row so far, so that a failure can be
// undone as far as it must.
struct InstallState {
    py::object saved;          // the row saved "In-Progress", once saved
    py::object previous;       // its status before, when the row existed
    bool created = false;      // the save made the row
    bool started = false;      // the worker's thread runs
};

// A row left "In-Progress" without a worker would refuse every later install:
// give it back the status it had (a row made here: the installation failure).
void restore_status(Call &c, const InstallState &state, py::handle name, py::handle version) {
    try {
        py::object previous = state.created ? remote_status(c, "installation_failed") : state.previous;
        set_attr(c, state.saved, "status", previous);
        c.attr(state.saved, "save")("update_fields"_a = py::make_tuple("status"));
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        log(c, "exception",
            interp::format("Failed restoring the status of connector: {0}, version: {1}", name, version));
    }
}

}  // namespace

namespace self_ops {

py::object connector_install(Call &c) {
    py::handle data = c[1], request = c[2];
    interp::call(c.g("validate_connector_operation_input"), data);

    py::object rpm_name = pop(c, data, "rpm_name", py::str(""));
    py::object rpm_full_name = get(c, data, "rpm_full_name", py::str(""));
    py::object name = get(c, data, "name"), version = get(c, data, "version");
    py::object self_id = c.attr(c.g("settings"), "SELF_ID");
    py::object agent = get(c, data, "agent", self_id);
    set(data, "agent", agent);
    if (isinstance(c, get(c, data, "category", py::list()), "list"))
        set(data, "category", py::str(",").attr("join")(get(c, data, "category", py::list())));
    py::object rbac_info = py::dict();

    if (!interp::truthy(rpm_name) && !interp::truthy(rpm_full_name)) {
        py::str text("Invalid Input :: No connector rpm name or rpm_full_name was provided");
        interp::call(c.g("brodacast_connector_operation_message"), py::none(), "install", "failed", name, version,
                     agent, text);
        return response(c, message_body(text), "HTTP_400_BAD_REQUEST");
    }

    InstallState state;
    try {
        if (!interp::truthy(name) || !interp::truthy(version))
            return response(c, message_body(py::str("Invalid Input :: connector name or version was not provided.")),
                            "HTTP_400_BAD_REQUEST");

        py::object row = c.method(rows(c, "Connector", "name"_a = name, "version"_a = version, "agent"_a = agent),
                                  "first");
        // What a stopped package run of the row left is settled first, where its tool has
        // ended: the guards read the row as that leaves it (gone after a finished removal).
        if (interp::truthy(row)) row = interp::call(c.g("settle_package_runs"), row);
        if (interp::truthy(row)) {
            py::object current = c.attr(row, "status");
            if (interp::eq(current, py::str("In-Progress"))) {
                py::str text = interp::format(
                    "Connector you are trying to install is already in progress state Connector :: {0} v{1}", name,
                    version);
                interp::call(c.g("brodacast_connector_operation_message"), c.attr(row, "id"), "install",
                             "in-progress");
                return interp::call(c.g("Response"), message_body(text));
            }
            if (interp::eq(current, py::str("Completed"))) {
                py::str text = interp::format(
                    "Connector you are trying to install is already installed Connector :: {0} v{1}", name, version);
                interp::call(c.g("brodacast_connector_operation_message"), c.attr(row, "id"), "install", "Success");
                return interp::call(c.g("Response"), message_body(text));
            }
            state.previous = current;
        }

        set(data, "status", py::str("In-Progress"));
        py::object serializer = c.g("ConnectorDetailSerializer")(row, "data"_a = data, "partial"_a = true);
        c.attr(serializer, "is_valid")("raise_exception"_a = true);
        state.saved = c.method(serializer, "save");
        state.created = !interp::truthy(row);

        py::object worker = package_worker(c);
        start_thread(c, worker, py::make_tuple(rpm_name, c.attr(state.saved, "id"), "install", rpm_full_name));
        state.started = true;

        try {
            if (interp::truthy(request)) rbac_info = get(c, c.attr(request, "data"), "rbac_info", py::dict());
            py::str audit_message = interp::format("Connector [{0}] Version [{1}] Install Started", name, version);
            interp::call(c.g("audit_connector_functions"), data, "install_start", "started", "Connector",
                         audit_message, rbac_info);
        } catch (...) {
            interp::Caught e(c);
            if (!e.is_exception()) e.reraise();
            log(c, "exception", interp::format("Failed auditing start installation for connector: {0}, version: {1}",
                                               name, version));
        }
        return interp::call(c.g("Response"),
                            message_body(interp::format("Installing connector {0} version {1}", name, version)));
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        py::str text = interp::format("Error while installing the connector rpm Error :: {0}", e.value());
        log(c, "error", text);
        if (state.saved && !state.started) restore_status(c, state, name, version);
        report_failure(c, "install", {name, version, agent}, e.text());
        return response(c, message_body(text), "HTTP_400_BAD_REQUEST");
    }
}

py::object connector_install_ack(Call &c) {
    py::handle data = c[1], status = c[2];
    py::object info = get(c, data, "info", py::dict());
    py::object rpm_installed = get(c, data, "rpm_installed");
    py::object config = get(c, data, "config", py::list());
    py::object agent = get(c, data, "agent");
    set(info, "remote_status", status);
    set(info, "agent", agent);

    py::object reported = get(c, status, "status");
    if (interp::eq(reported, remote_status(c, "finished"))) {
        try {
            c.g("insert_connector")(info, "config"_a = config, "rpm_installed"_a = rpm_installed,
                                    "raise_exception"_a = true, "restore_ingestion_mapping"_a = true);
        } catch (...) {
            interp::Caught e(c);
            if (!e.is_exception()) e.reraise();
            py::str text = interp::format("Error occurred while updating the remote connector {0} of agent {1}",
                                          get(c, info, "name"), agent);
            log(c, "error", interp::format("{0} ERROR:: {1}", text, e.value()));
        }
    } else {
        py::object lookup_agent = get(c, data, "agent", c.attr(c.g("settings"), "SELF_ID"));
        py::object row = c.method(rows(c, "Connector", "name"_a = get(c, data, "name"),
                                       "version"_a = get(c, data, "version"), "agent"_a = lookup_agent),
                                  "first");
        if (!interp::truthy(row)) {
            log(c, "warn",
                interp::format("Connector {0} version {1} on agent {2} is not known here, install acknowledgement "
                               "ignored",
                               get(c, data, "name"), get(c, data, "version"), lookup_agent));
            return py::none();
        }
        if (interp::eq(reported, remote_status(c, "failed"))) {
            py::object stored = c.attr(row, "remote_status");
            if (interp::truthy(stored) &&
                interp::eq(get(c, stored, "status"), remote_status(c, "installation_in_progress")))
                set(status, "status", remote_status(c, "installation_failed"));
        }
        set_attr(c, row, "remote_status", status);
        py::object metadata = c.attr(row, "metadata");
        py::object current = get(c, metadata, "rpm_installed");
        set(metadata, "rpm_installed", get(c, data, "rpm_installed", current));
        c.method(row, "save");
    }

    publish_acknowledgement(c, data, status, "Installed  connector {0} version {1} on agent {2}",
                            {get(c, data, "name"), get(c, data, "version"), agent}, "Install");
    return py::none();
}

}  // namespace self_ops
}  // namespace connectors_helper
