// Removing a connector package from this node, and applying an agent's uninstall
// acknowledgement on the master.
#include "connectors/helper/lifecycle.hpp"

namespace connectors_helper {
using namespace lifecycle;

namespace self_ops {

py::object connector_delete(Call &c) {
    py::handle data = c[1], rbac_info = c[2];
    interp::call(c.g("validate_connector_operation_input"), data);

    py::object rpm_name = pop(c, data, "rpm_name");
    py::object name = get(c, data, "name"), version = get(c, data, "version");
    py::object self_id = c.attr(c.g("settings"), "SELF_ID");
    py::object agent = get(c, data, "agent", self_id);

    if (!interp::truthy(rpm_name)) {
        py::str text("Invalid Input :: No connector rpm name was provided");
        interp::call(c.g("brodacast_connector_operation_message"), py::none(), "remove", "failed", name, version,
                     agent, text);
        return response(c, message_body(text), "HTTP_400_BAD_REQUEST");
    }

    try {
        if (!interp::truthy(name) || !interp::truthy(version))
            return response(c, message_body(py::str("Invalid Input :: connector name or version was not provided.")),
                            "HTTP_400_BAD_REQUEST");
        if (!contains(rpm_name, py::str("ordax-connector")))
            return response(c, message_body(py::str("Invalid Input :: rpm name provided was not for connector")),
                            "HTTP_400_BAD_REQUEST");

        py::object row = c.method(rows(c, "Connector", "name"_a = name, "version"_a = version, "agent"_a = agent),
                                  "first");
        // An uninstall never makes a row: without one there is nothing to remove.
        if (!interp::truthy(row))
            interp::raise(c.g("ConnectorError"),
                          interp::call(c.g("ConnectorError"),
                                       interp::format("Connector {0} version {1} is not installed on agent {2}", name,
                                                      version, agent)));

        set(data, "status", remote_status(c, "uninstall_in_progress"));
        py::object serializer = c.g("ConnectorDetailSerializer")(row, "data"_a = data, "partial"_a = true);
        c.attr(serializer, "is_valid")("raise_exception"_a = true);
        py::object saved = c.method(serializer, "save");

        py::object worker = package_worker(c);
        start_thread(c, worker, py::make_tuple(rpm_name, c.attr(saved, "id"), "remove"));

        try {
            py::str audit_message = interp::format("Connector [{0}] Version [{1}] Uninstall Started", name, version);
            interp::call(c.g("audit_connector_functions"), data, "uninstall_start", "started", "Connector",
                         audit_message, rbac_info);
        } catch (...) {
            interp::Caught e(c);
            if (!e.is_exception()) e.reraise();
            log(c, "exception",
                interp::format("Failed auditing start uninstallation for connector: {0}, version: {1}", name,
                               version));
        }
        return interp::call(c.g("Response"),
                            message_body(interp::format("Uninstalling connector {0} version {1}", name, version)));
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        py::str text = interp::format("Error while uninstalling the connector rpm Error :: {0}", e.value());
        log(c, "error", text);
        report_failure(c, "remove", {name, version, agent}, e.text());
        return response(c, message_body(text), "HTTP_400_BAD_REQUEST");
    }
}

py::object connector_uninstall_ack(Call &c) {
    py::handle data = c[1], status = c[2];
    py::object name = get(c, data, "name"), version = get(c, data, "version"), agent = get(c, data, "agent");
    py::object retained = py::list();

    py::object query = rows(c, "Connector", "name"_a = name, "version"_a = version, "agent"_a = agent);
    if (!interp::truthy(c.method(query, "exists"))) {
        log(c, "warn", interp::format("Connector {0} version {1} on agent {2}  has already been uninstalled", name,
                                      version, agent));
        return py::none();
    }

    try {
        py::object reported = get(c, status, "status");
        // A deletion reports its failure as "failure": the same outcome as the failed value.
        if (interp::eq(reported, py::str("failure"))) {
            set(status, "status", remote_status(c, "failed"));
            reported = get(c, status, "status");
        }
        if (interp::eq(reported, remote_status(c, "finished"))) {
            py::object row = c.method(query, "first");
            py::object upgrade = get(c, data, "upgrade_in_progress");
            // Taken as they stand now: the rows go with the connector below.
            retained = interp::call(c.g("list"), interp::call(c.g("get_ingestion_settings"), row, upgrade));
            py::dict flag;
            flag["upgrade_in_progress"] = upgrade;
            c.method(c.attr(row, "metadata"), "update", flag);
            c.attr(row, "save")("update_fields"_a = list_of("metadata"));
            c.method(query, "delete");
        } else if (interp::eq(reported, remote_status(c, "failed"))) {
            py::object row = c.method(query, "first");
            py::object stored = c.attr(row, "remote_status");
            if (interp::truthy(stored) &&
                interp::eq(get(c, stored, "status"), remote_status(c, "uninstall_in_progress")))
                set(status, "status", remote_status(c, "uninstall_failed"));
            set_attr(c, row, "remote_status", status);
            c.method(row, "save");
        }

        for (py::handle setting : retained) {
            set_attr(c, setting, "pk", py::none());
            set_attr(c, setting, "previous_config_id", c.attr(setting, "configuration_id"));
            set_attr(c, setting, "configuration_id", py::none());
            set_attr(c, setting, "configuration", py::none());
            try {
                c.method(setting, "save");
            } catch (...) {
                interp::Caught e(c);
                if (!e.is_exception()) e.reraise();
                log(c, "error",
                    interp::percent("Error while retaining data import on connector upgrade ERROR: %s", e.value()));
            }
        }
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        log_row_error(c, e, "Error while deleting the connector {0} v{1} of  agent {2}", {name, version, agent});
    }

    publish_acknowledgement(c, data, status, "Uninstalled  connector {0} version {1} on agent {2}",
                            {name, version, agent}, "Uninstall");
    return py::none();
}

}  // namespace self_ops
}  // namespace connectors_helper
