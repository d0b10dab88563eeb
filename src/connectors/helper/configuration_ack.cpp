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
        py::object Connector = c.g("Connector");
        // The connector the acknowledgement names: Connector.objects.filter(name=..., version=..., agent=...).first()
        auto named_connector = [&] {
            return c.method(c.attr(Connector, "objects")
                                .attr("filter")("name"_a = c.method(data, "get", "connector_name"),
                                                "version"_a = c.method(data, "get", "connector_version"),
                                                "agent"_a = agent),
                            "first");
        };
        // The create branch: the status record into the payload, then the master's connector
        // it names (none: nothing to store).
        auto create_branch = [&]() -> py::object {
            c.attr(logger, "info")(interp::format("Connector configured at agent: {0}", agent));
            data["remote_status"] = status;
            py::object reported = c.method(c.method(data, "get", "remote_status", py::dict()), "get", "status");
            data["status"] = interp::eq(reported, c.method(c.g("REMOTE_STATUS"), "get", "finished")) ? 1 : 0;
            py::object found = named_connector();
            if (!interp::truthy(found))
                c.attr(logger, "error")(interp::format("Configuration received for connector {0} does not exist at master",
                                                       c.method(data, "get", "connector_name")));
            return found;
        };

        // The connector whose row this acknowledgement locks: that of the row the master
        // holds, or else the one it names.
        py::object held = c.method(config_instance, "first");
        py::object locked;
        if (!held.is_none()) {
            locked = c.attr(held, "connector_id");
        } else {
            py::object named = named_connector();
            if (!interp::truthy(named)) {
                create_branch();
                return py::none();
            }
            locked = c.attr(named, "pk");
        }

        // Update or create is decided under the connector's lock, on the row as stored then:
        // a row that a removal deleted meanwhile is not stored again by an update, and
        // the default flags, the row and its count change together or not at all. Should
        // the row decided on belong to another connector than the one locked (the row came
        // or went meanwhile), nothing is written and it starts again with that connector.
        py::object conn_obj, configuration_serializer;
        for (bool again = true; again;) {
            again = false;
            transaction::atomic(c, [&] {
                transaction::lock_row(c, Connector, locked);
                py::object row = transaction::lock_first(c, config_instance);
                conn_obj = row.is_none() ? create_branch() : c.attr(row, "connector");
                if (!interp::truthy(conn_obj)) return;
                if (!interp::eq(c.attr(conn_obj, "pk"), locked)) {
                    locked = c.attr(conn_obj, "pk");
                    again = true;
                    return;
                }
                if (row.is_none()) {
                    data["connector"] = c.attr(conn_obj, "pk");
                    configuration_serializer = c.g("ConnectorConfigurationSerializer")("data"_a = data);
                } else {
                    py::dict config_data;
                    config_data["name"] = name;
                    config_data["default"] = c.method(data, "get", "default", c.attr(row, "default"));
                    config_data["remote_status"] = status;
                    configuration_serializer = c.g("ConnectorConfigurationSerializer")(
                        row, "data"_a = config_data, "partial"_a = true);
                }

                c.attr(configuration_serializer, "is_valid")("raise_exception"_a = true);
                if (interp::contains(data, py::str("default")) && becomes_default(c, configuration_serializer))
                    clear_default_flags(c, c.attr(conn_obj, "id"), agent);
                c.method(configuration_serializer, "save");
                c.attr(logger, "info")("Connector configuration saved");
                raise_count(c, c.attr(Connector, "objects").attr("filter")("pk"_a = c.attr(conn_obj, "pk")));
            });
        }
        if (!interp::truthy(conn_obj)) return py::none();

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
    py::object Connector = c.g("Connector");
    if (interp::eq(c.method(status, "get", "status"), c.method(c.g("REMOTE_STATUS"), "get", "failed"))) {
        transaction::atomic(c, [&] {
            transaction::lock_row(c, Connector, c.attr(config_instance, "connector_id"));
            stored = transaction::update_stored(c, config_instance, "remote_status", status);
        });
    } else {
        py::object connector_id = c.attr(c.attr(config_instance, "connector"), "id");
        transaction::atomic(c, [&] {
            transaction::lock_row(c, Connector, connector_id);
            stored = transaction::delete_row(c, config_instance);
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
