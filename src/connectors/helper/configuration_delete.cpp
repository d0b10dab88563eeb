// SelfOperations.delete_connector_config: a configuration removed on the node that
// holds its connector, acknowledged to the master and audited.
#include "connectors/helper/configuration_steps.hpp"
#include "connectors/helper/passwords.hpp"

namespace connectors_helper {
using namespace configuration;

py::object self_ops::delete_connector_config(Call &c) {
    py::handle instance = c[1], request = c[2];

    py::object error_message = py::none();
    py::dict api_consumer_data;
    py::object agent_obj, conn_obj;
    // The removed row's values in clear, as its listener got them: masked in its error's text.
    py::object clear_values;
    bool failed = false;
    try {
        agent_obj = c.attr(instance, "agent");
        py::object Connector = c.g("Connector");
        py::object conn_obj_list =
            c.attr(Connector, "objects").attr("filter")("id"_a = c.attr(c.attr(instance, "connector"), "id"));
        if (!interp::truthy(conn_obj_list)) connector_not_found(c);
        conn_obj = c.method(conn_obj_list, "first");
        py::object conn_instance = interp::call(c.g("get_connector_instance"), c.attr(conn_obj, "name"),
                                                c.attr(conn_obj, "version"), conn_obj);

        py::object forwarded = forward_to_primary(c, conn_obj, request, "DELETE", py::handle(), Reads::PrimaryFirst);
        if (forwarded) return forwarded;

        // The row as stored under the connector's lock is the one removed, reported to the
        // listener (its own copy, in clear) and acknowledged; the row and its count go
        // together, and a row that another request removed first is that request's to count
        // and to acknowledge.
        py::object listener_config, config_id, config_name;
        bool removed = false;
        transaction::atomic(c, [&] {
            transaction::lock_row(c, Connector, c.attr(conn_obj, "pk"));
            py::object row = transaction::read_locked(c, instance);
            if (row.is_none()) return;
            listener_config = c.attr(c.g("copy"), "deepcopy")(c.attr(row, "config"));
            interp::call(c.g("decrypt_password"), listener_config, c.attr(conn_obj, "config_schema"));
            listener_config["config_id"] = c.attr(row, "config_id");
            listener_config["name"] = c.attr(row, "name");

            config_id = c.attr(row, "config_id");
            config_name = c.attr(row, "name");
            removed = transaction::delete_row(c, row);
            if (removed) lower_count(c, conn_obj_list);
        });
        if (!removed) return configuration_gone(c, instance);

        py::dict broadcast_data;
        broadcast_data["config_id"] = config_id;
        broadcast_data["name"] = config_name;
        broadcast_data["status"] =
            status_record(c, "finished", interp::percent("Configuration %s Successfully Deleted", config_name));
        send_acknowledgement(c, broadcast_data, "configuration_removed_ack", "DELETE", agent_obj);

        clear_values = c.attr(c.g("copy"), "deepcopy")(listener_config);
        c.method(conn_instance, "on_delete_config", listener_config);
    } catch (...) {
        interp::Caught e(c);
        py::object logger = c.g("logger");
        auto text = [&]() -> py::object {
            if (!clear_values) return e.text();
            return passwords::masked(c, e.text(), clear_values, c.attr(conn_obj, "config_schema"));
        };
        if (e.matches(c.attr(c.g("Connector"), "DoesNotExist"))) {
            // the stored reference: reading the connector again would raise the same error
            error_message = interp::format("Cannot find the connector with connector id {0}",
                                           c.attr(instance, "connector_id"));
            c.attr(logger, "error")(error_message);
        } else if (e.matches(c.g("ConnectorError"))) {
            error_message = text();
        } else if (e.is_exception()) {
            error_message = interp::format("Error occurred while deleting the config ERROR :: {0}", text());
            c.attr(logger, "error")(error_message);
        } else {
            e.reraise();
        }
        failed = true;
    }

    py::dict response_data;
    const char *audit_status;
    if (failed) {
        py::dict body;
        body["message"] = error_message;
        response_data["data"] = body;
        response_data["status"] = c.attr(c.g("status"), "HTTP_400_BAD_REQUEST");
        audit_status = "failed";

        py::dict data = stored_fields(c, instance);
        data["status"] = status_record(c, "failed", error_message);
        send_acknowledgement(c, data, "configuration_removed_ack", "DELETE", or_none(agent_obj));
    } else {
        response_data["status"] = c.attr(c.g("status"), "HTTP_204_NO_CONTENT");
        api_consumer_data["name"] = c.attr(conn_obj, "name");
        api_consumer_data["version"] = c.attr(conn_obj, "version");
        audit_status = "success";
    }

    audit_operation(c, request, conn_obj, response_data, "delete_config", audit_status,
                    "Config [{0}] Deleted From Connector [{1}] Version [{2}]",
                    [&] { return c.attr(instance, "name"); }, api_consumer_data);

    return c.g("Response")(**response_data);
}

}  // namespace connectors_helper
