// The master's side of a configuration operation run by an agent: its create, update
// and removal acknowledgements applied to the master's own rows, then notified.
#include "connectors/helper/configuration_steps.hpp"

namespace connectors_helper {
using namespace configuration;

namespace {
// A removal acknowledgement for a configuration the master holds no row of changes
// nothing and notifies nothing.
py::object not_held(Call &c, py::handle config_id) {
    c.attr(c.g("logger"), "error")(interp::format("Configuration {0} does not exist at master", config_id));
    return py::none();
}
}  // namespace

py::object self_ops::connector_config_ack(Call &c) {
    py::handle data = c[1], status = c[2];

    py::object config_id = c.method(data, "get", "config_id");
    py::object agent = c.method(data, "get", "agent");
    py::object name = c.method(data, "get", "name");
    py::object version = c.method(data, "get", "version");
    py::object config_instance =
        c.attr(c.g("Configuration"), "objects").attr("filter")("config_id"_a = config_id, "agent"_a = agent);
    try {
        py::object logger = c.g("logger");
        py::object conn_obj, configuration_serializer;
        if (!interp::truthy(c.method(config_instance, "exists"))) {
            c.attr(logger, "info")(interp::format("Connector configured at agent: {0}", agent));
            data["remote_status"] = status;
            py::object reported = c.method(c.method(data, "get", "remote_status", py::dict()), "get", "status");
            data["status"] = interp::eq(reported, c.method(c.g("REMOTE_STATUS"), "get", "finished")) ? 1 : 0;
            conn_obj = c.method(c.attr(c.g("Connector"), "objects")
                                    .attr("filter")("name"_a = c.method(data, "get", "connector_name"),
                                                    "version"_a = c.method(data, "get", "connector_version"),
                                                    "agent"_a = agent),
                                "first");
            if (!interp::truthy(conn_obj)) {
                c.attr(logger, "error")(interp::format("Configuration received for connector {0} does not exist at master",
                                                       c.method(data, "get", "connector_name")));
                return py::none();
            }
            data["connector"] = c.attr(conn_obj, "pk");
            configuration_serializer = c.g("ConnectorConfigurationSerializer")("data"_a = data);
        } else {
            config_instance = c.method(config_instance, "first");
            conn_obj = c.attr(config_instance, "connector");
            py::dict config_data;
            config_data["name"] = name;
            config_data["default"] = c.method(data, "get", "default", c.attr(config_instance, "default"));
            config_data["remote_status"] = status;
            configuration_serializer = c.g("ConnectorConfigurationSerializer")(config_instance, "data"_a = config_data,
                                                                               "partial"_a = true);
        }

        // The default flags, the row and its count change together or not at all, after
        // the connector's other writers.
        atomic(c, [&] {
            lock_row(c, c.g("Connector"), c.attr(conn_obj, "pk"));
            if (interp::truthy(c.method(data, "get", "default", false)))
                clear_default_flags(c, c.attr(conn_obj, "id"), agent);
            c.attr(configuration_serializer, "is_valid")("raise_exception"_a = true);
            c.method(configuration_serializer, "save");
            c.attr(logger, "info")("Connector configuration saved");
            raise_count(c, c.attr(c.g("Connector"), "objects").attr("filter")("pk"_a = c.attr(conn_obj, "pk")));
        });

        py::object notify_message =
            interp::format("Configuration connector {0} version {1} on agent {2}", name, version, agent);
        py::dict notify_data;
        notify_data["data"] = c.attr(configuration_serializer, "data");
        notify_data["status"] = status;
        notify_data["message"] = notify_message;
        notify_data["agent_id"] = agent;
        interp::call(c.g("publish_audit_and_notify"), notify_data, "Create/Update", "ConnectorConfiguration",
                     "texchange.ordax.integration", "key.integration.notify", notify_message);
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        py::object error_message = interp::format(c.g("zt_integration_8"), agent);
        c.attr(c.g("logger"), "error")(interp::format("{0} ERROR:: {1}", error_message, e.text()));
    }
    return py::none();
}

py::object self_ops::delete_connector_config_ack(Call &c) {
    py::handle data = c[1], status = c[2];

    py::object config_id = c.method(data, "get", "config_id");
    // The acknowledging agent's row first, where several rows share the identifier.
    py::object rows = c.attr(c.g("Configuration"), "objects").attr("filter")("config_id"_a = config_id);
    py::object config_instance = py::none();
    py::object named_agent = c.method(data, "get", "agent");
    if (!named_agent.is_none()) config_instance = c.method(c.attr(rows, "filter")("agent"_a = named_agent), "first");
    if (config_instance.is_none()) config_instance = c.method(rows, "first");
    if (config_instance.is_none()) return not_held(c, config_id);
    py::object agent = c.attr(config_instance, "agent");

    // A row that another acknowledgement removed since the lookup is neither stored
    // again nor counted twice.
    bool stored = false;
    if (interp::eq(c.method(status, "get", "status"), c.method(c.g("REMOTE_STATUS"), "get", "failed"))) {
        stored = update_stored(c, config_instance, "remote_status", status);
    } else {
        py::object connector_id = c.attr(c.attr(config_instance, "connector"), "id");
        py::object Connector = c.g("Connector");
        atomic(c, [&] {
            lock_row(c, Connector, connector_id);
            stored = delete_row(c, config_instance);
            if (stored) lower_count(c, c.attr(Connector, "objects").attr("filter")("id"_a = connector_id));
        });
    }
    if (!stored) return not_held(c, config_id);

    py::object notify_message = interp::format("Deleting Configuration connector configuration {0}", config_id);
    py::dict notify_data;
    notify_data["data"] = data;
    notify_data["status"] = status;
    notify_data["message"] = notify_message;
    notify_data["agent_id"] = c.attr(agent, "agent_id");
    interp::call(c.g("publish_audit_and_notify"), notify_data, "DELETE", "ConnectorConfiguration",
                 "texchange.ordax.integration", "key.integration.notify", notify_message);
    return py::none();
}

}  // namespace connectors_helper
