// Updating a connector's details on this node, and applying an agent's update
// acknowledgement on the master.
#include "connectors/helper/lifecycle.hpp"

namespace connectors_helper {
using namespace lifecycle;

namespace {

// Sends an update acknowledgement towards the master.
void send_update_ack(Call &c, py::handle payload, py::handle agent) {
    interp::call(c.g("broadcast_message"), payload, c.g("update_connector_ack"),
                 "receiveRemoteConnectorInstructionRequest", "PUT", agent);
}

}  // namespace

namespace self_ops {

py::object connector_detail_update(Call &c) {
    py::handle data = c[1], instance = c[2], request = c[3], partial = c[4];
    py::object agent = c.attr(instance, "agent");
    try {
        py::object old_active = c.attr(instance, "active");
        py::object new_active = get(c, data, "active", c.attr(instance, "active"));
        py::object ingestion_modes = get(c, c.attr(instance, "metadata"), "ingestion_modes", py::list());

        const bool flag_changes = ne(old_active, new_active);
        if (flag_changes && !interp::truthy(c.attr(c.g("settings"), "LW_AGENT"))) {
            std::array<py::object, 2> primary = unpack<2>(interp::call(c.g("is_active_primary")));
            if (!interp::truthy(primary[0]) && contains(ingestion_modes, c.g("NOTIFICATION_BASED_INGESTION"))) {
                py::object uri = item(c.attr(request, "META"), "REQUEST_URI");
                py::object answer = interp::call(c.g("get_response_primary"), primary[1], uri, "PUT",
                                                 c.attr(c.g("json"), "dumps")(data));
                return response(c, answer, "HTTP_200_OK");
            }
        }

        py::object serializer = c.g("ConnectorDetailSerializer")(instance, "data"_a = data, "partial"_a = partial);
        c.attr(serializer, "is_valid")("raise_exception"_a = true);
        c.method(serializer, "save");

        if (flag_changes) {
            py::object configurations =
                c.g("get_configuration")("conn_id"_a = c.attr(instance, "id"), "decrypt"_a = true,
                                         "config_schema"_a = c.attr(instance, "config_schema"),
                                         "convert_to_dict"_a = true);
            interp::call(c.g("on_active_status_update"), c.attr(instance, "name"), c.attr(instance, "version"),
                         old_active, new_active, configurations);
        }

        py::object result = c.attr(serializer, "data");
        set(result, "status",
            status_record(remote_status(c, "finished"),
                          interp::format("Connector {0} version {1} has been updated successfully",
                                         c.attr(instance, "name"), c.attr(instance, "version"))));
        interp::call(c.g("omit_password"), result);
        send_update_ack(c, result, agent);
        return interp::call(c.g("Response"), result);
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        py::str text = interp::format("Error occurred while updating the connector ERROR :: {0}", e.value());
        log(c, "exception", text);
        set(data, "status", status_record(remote_status(c, "failed"), text));
        // No password value goes onto the bus, whatever the request carried.
        interp::call(c.g("omit_password"), data);
        send_update_ack(c, data, agent);
        return response(c, message_body(py::str("Error occurred while updating the connector, please check the logs")),
                        "HTTP_400_BAD_REQUEST");
    }
}

py::object connector_update_ack(Call &c) {
    py::handle data = c[1], status = c[2];
    py::object name = pop(c, data, "name");
    py::object version = pop(c, data, "version");
    py::object agent = pop(c, data, "agent");

    py::object query = rows(c, "Connector", "name"_a = name, "version"_a = version, "agent"_a = agent);
    if (!interp::truthy(c.method(query, "exists"))) {
        log(c, "warn",
            interp::format("Connector {0} version {1} on agent {2} has already been deleted", name, version, agent));
        return py::none();
    }

    try {
        py::object row = c.method(query, "first");
        set_attr(c, row, "remote_status", status);
        c.method(row, "save");
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        log_row_error(c, e, "Error while deleting the connector {0} v{1} on  agent {2}", {name, version, agent});
    }

    publish_acknowledgement(c, data, status, "Updated  connector {0} version {1} on agent {2}",
                            {name, version, agent}, "Update");
    return py::none();
}

}  // namespace self_ops
}  // namespace connectors_helper
