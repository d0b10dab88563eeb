// The install and uninstall acknowledgement that a node sends back to the master.
#include "connectors/helper/operations.hpp"

namespace connectors_helper {

py::object brodacast_connector_operation_message(Call &c) {
    py::handle conn_id = c[0], command = c[1], status = c[2], message = c[6];
    py::object row = c.method(c.attr(c.g("Connector"), "objects").attr("filter")("id"_a = conn_id), "first");
    if (row.is_none()) return py::none();

    // The record, not the arguments, names the connector and its agent.
    py::object name = c.attr(row, "name"), version = c.attr(row, "version");
    py::object agent_id = c.attr(c.attr(row, "agent"), "agent_id");

    py::dict payload;
    payload["name"] = name;
    payload["version"] = version;
    const bool success = interp::eq(status, py::str("Success"));
    py::dict outcome;
    outcome["status"] = c.method(c.g("REMOTE_STATUS"), "get", success ? "finished" : "failed");
    outcome["message"] = interp::truthy(message) ? c.arg(6)
                                                 : c.method(c.attr(row, "install_result"), "get", "message");
    payload["status"] = outcome;
    payload["command"] = command;
    payload["agent"] = agent_id;
    payload["rpm_installed"] = c.method(c.attr(row, "metadata"), "get", "rpm_installed", false);

    const bool install = interp::eq(command, py::str("install"));
    py::object action = c.g(install ? "install_connector_ack" : "uninstall_connector_ack");

    if (install && success) {
        py::object folder = interp::call(c.g("get_connector_path"), name, version);
        py::object path = c.attr(c.attr(c.g("os"), "path"), "join")(folder, "info.json");
        py::object file = interp::call(c.g("open"), path);
        py::object text;
        try {
            text = c.method(file, "read");
        } catch (...) {
            interp::Caught e(c);
            c.method(file, "close");
            e.reraise();
        }
        c.method(file, "close");
        py::object info = c.attr(c.g("json"), "loads")(text);

        py::object id = c.attr(row, "id");
        py::object objects = c.attr(c.g("Configuration"), "objects");
        if (interp::truthy(c.method(objects.attr("filter")("connector"_a = id), "exists"))) {
            py::object configurations = objects.attr("filter")("connector"_a = id);
            payload["config"] = c.attr(c.g("ConnectorConfigurationSerializer")(configurations, "many"_a = true),
                                       "data");
        }
        payload["info"] = info;
    }

    interp::call(c.g("broadcast_message"), payload, action, "receiveRemoteConnectorInstructionRequest", "POST",
                 c.attr(row, "agent"));
    return py::none();
}

}  // namespace connectors_helper
