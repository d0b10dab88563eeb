// Configurations of connectors on a remote agent: stored here in progress, then sent to
// the agent, whose acknowledgement settles them.
#include "connectors/helper/configuration_steps.hpp"
#include "connectors/helper/instruction.hpp"
#include "connectors/helper/passwords.hpp"
#include "connectors/helper/transaction.hpp"

namespace connectors_helper {
namespace remote_ops {

using namespace remote;

// Does the configuration named by config_id belong to this connector of this agent?
static bool belongs_to(Call &c, py::handle configuration, py::handle connector) {
    return interp::eq(c.attr(configuration, "connector_id"), c.attr(connector, "id")) &&
           interp::eq(c.attr(configuration, "agent_id"), c.attr(connector, "agent_id"));
}


// create_connector_config(self, data, request=None)
py::object create_connector_config(Call &c) {
    py::handle data = c[1], request = c[2];
    // A request that gives the row id of the connector makes a configuration of that row:
    // the names it gives must be that row's, those it leaves out are taken from it.
    py::object connector = py::none();
    py::object row_id = c.method(data, "get", "connector");
    if (!row_id.is_none()) {
        connector = c.method(c.attr(c.g("Connector"), "objects").attr("filter")("id"_a = row_id), "first");
        if (connector.is_none()) return refusal(c, "Connector Does not exist", "HTTP_404_NOT_FOUND");
        py::object elsewhere = configuration::other_names(c, data, connector, c.attr(connector, "agent_id"));
        if (elsewhere) return refusal(c, elsewhere, "HTTP_400_BAD_REQUEST");
    }
    auto named = [&](const char *key, const char *field) {
        return connector.is_none() ? c.method(data, "get", key) : c.method(data, "get", key, c.attr(connector, field));
    };

    py::object name = c.method(data, "get", "name", "");
    py::object connector_name = named("connector_name", "name");
    py::object connector_version = named("connector_version", "version");
    py::object agent = named("agent", "agent_id");
    py::object agent_obj = interp::call(c.g("get_agent_obj"), agent);
    py::object teams = c.method(data, "pop", "teams", py::list());
    py::object malformed = configuration::malformed_teams(c, teams);
    if (malformed) return refusal(c, malformed, "HTTP_400_BAD_REQUEST");

    if (connector.is_none())
        connector = c.method(c.attr(c.g("Connector"), "objects")
                                 .attr("filter")("name"_a = connector_name, "version"_a = connector_version,
                                                 "agent_id"_a = agent),
                             "first");
    if (connector.is_none()) return refusal(c, "Connector Does not exist", "HTTP_404_NOT_FOUND");

    py::object installed = stored_status(c, c.attr(connector, "remote_status"));
    if (status_is(installed, {"in-progress", "deletion-in-progress"}))
        return refusal(c, "Connector Installation in Progress, please try once ack recieved",
                       "HTTP_400_BAD_REQUEST");
    if (status_is(installed, {"failed"}))
        return refusal(c, "Connector installation failed on agent, please retry the installation",
                       "HTTP_400_BAD_REQUEST");

    py::object config_id = c.method(data, "get", "config_id");
    py::dict record = status_record(c, "in_progress",
                                    interp::format("Configuration has been published to agent {0}", agent));

    py::object existing = py::none();
    if (interp::truthy(config_id))
        existing = c.method(c.attr(c.g("Configuration"), "objects").attr("filter")("config_id"_a = config_id),
                            "first");
    if (!existing.is_none() && !belongs_to(c, existing, connector))
        return refusal(c,
                       interp::format("connector configuration failed: configuration {0} belongs to another "
                                      "connector",
                                      config_id),
                       "HTTP_400_BAD_REQUEST");

    // A configuration the agent reported as failed is sent again as it is stored.
    py::dict serializer_data;
    py::object audited = py::reinterpret_borrow<py::object>(data);
    bool retry = false;
    if (!existing.is_none()) {
        py::object earlier = c.method(data, "get", "remote_status", py::dict());
        retry = interp::eq(c.method(earlier, "get", "status"), c.method(c.g("REMOTE_STATUS"), "get", "failed"));
    }
    if (retry) {
        serializer_data["remote_status"] = record;
        // The audit shows what is sent: the stored, encrypted values, never the caller's.
        if (has_key(data, "config")) {
            audited = c.attr(c.g("copy"), "copy")(data);
            audited["config"] = c.attr(existing, "config");
        }
    } else {
        py::object config = c.method(data, "get", "config");
        interp::call(c.g("encrypt_password"), c.attr(connector, "config_schema"), config);
        py::object new_id = interp::str(c.attr(c.g("uuid"), "uuid4")());
        serializer_data["config_id"] = has_key(data, "config_id") ? config_id : new_id;
        serializer_data["name"] = name;
        serializer_data["default"] = c.method(data, "get", "default", false);
        serializer_data["config"] = config;
        serializer_data["connector"] = c.attr(connector, "id");
        serializer_data["agent"] = agent;
        serializer_data["remote_status"] = record;
    }

    // The row is written after the connector's lock, on the configuration named by
    // config_id as stored under it: one that its removal deleted meanwhile is not stored
    // again. New teams are made under the lock too, and go with a refused row.
    bool success = true;
    py::object body;
    py::object serializer;
    bool saved = false, gone = false;
    try {
        transaction::atomic(c, [&] {
            transaction::lock_row(c, c.g("Connector"), c.attr(connector, "id"));
            py::object row = py::none();
            if (!existing.is_none()) {
                row = transaction::read_locked(c, existing);
                gone = row.is_none();
                if (gone) return;
            }
            if (!retry && interp::truthy(teams))
                serializer_data["team_ids"] = interp::call(c.g("get_or_create_team_or_role"), "team", teams);
            serializer = c.g("ConnectorConfigurationSerializer")(row, "data"_a = serializer_data);
            validate_and_save(c, serializer);
        });
        if (gone) return configuration::configuration_gone(c, existing);
        saved = true;
        py::object payload = c.attr(serializer, "data");
        add_connector_keys(c, payload, connector);
        send(c, instruction::configure, payload, agent_obj);
        body = passwords::answered(c, c.attr(serializer, "data"), c.attr(connector, "config_schema"));
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        success = false;
        py::str reason = interp::format("connector configuration failed: {0}", e.value());
        if (saved)
            store_failed_status(c, serializer, status_record(c, "failed", reason),
                                interp::format("Failed storing the failed status of the configuration for "
                                               "connector: {0}, version: {1}, agent: {2}",
                                               connector_name, connector_version, agent));
        py::dict failure;
        failure["message"] = reason;
        body = failure;
    }

    try {
        py::object agent_name = agent_obj.is_none() ? agent : c.attr(agent_obj, "name");
        py::str message = interp::format("Configuration connector [{0}] version [{1}] on agent [{2}]",
                                         connector_name, connector_version, agent_name);
        publish_agent_audit(c, audited, success ? "success" : "failed", audit_operation(c, "CONFIGURATION_AUDIT_OPERATIONS", "create"),
                            message, request);
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        c.attr(c.g("logger"), "exception")(interp::format(
            "Failed auditing configuration add operation for connector: {0}, version: {1}, agent: {2}",
            connector_name, connector_version, agent));
    }

    return response(c, body, success ? "HTTP_200_OK" : "HTTP_400_BAD_REQUEST");
}

// update_connector_config(self, instance, data, partial=False, request=None)
py::object update_connector_config(Call &c) {
    py::handle instance = c[1], data = c[2], request = c[4];
    // A configuration stays with its connector: its count and default flags are that one's.
    py::object named = c.method(data, "get", "connector");
    if (!named.is_none() && !interp::eq(interp::str(named), interp::str(c.attr(instance, "connector_id"))))
        return refusal(c, configuration::kNoMove, "HTTP_400_BAD_REQUEST");
    // Nor to another agent.
    py::object elsewhere = configuration::other_names(c, data, c.attr(instance, "connector"),
                                                      configuration::agent_id_of(c, instance));
    if (elsewhere) return refusal(c, elsewhere, "HTTP_400_BAD_REQUEST");

    py::object agent_obj = c.attr(instance, "agent");
    py::object teams = c.method(data, "pop", "teams", py::none());
    py::object link_change = c.method(data, "pop", "__link", py::dict());
    py::object unlink_change = c.method(data, "pop", "__unlink", py::dict());
    py::object malformed = configuration::malformed_teams(c, teams, link_change, unlink_change);
    if (malformed) return refusal(c, malformed, "HTTP_400_BAD_REQUEST");
    py::object link = c.method(link_change, "get", "teams", py::list());
    py::object unlink = c.method(unlink_change, "get", "teams", py::list());
    py::object base = py::list();
    data["remote_status"] = status_record(c, "in_progress");
    py::object connector = c.attr(instance, "connector");
    py::object config_schema = c.attr(connector, "config_schema");
    py::object config = c.method(data, "get", "config");

    // The change applies to the row as stored under the connector's lock, its team links
    // included; the links are cleared and the change saved together, or not at all, and
    // only while the row is stored: an update never stores it again.
    py::object serializer;
    bool stored = true;
    transaction::atomic(c, [&] {
        transaction::lock_row(c, c.g("Connector"), c.attr(connector, "id"));
        py::object row = transaction::read_locked(c, instance);
        if (row.is_none()) {
            stored = false;
            return;
        }
        // Passwords left out or masked keep the ones stored now, as on the agent's own update.
        interp::call(c.g("update_pwd_field"), config, c.attr(row, "config"), config_schema);
        interp::call(c.g("encrypt_password"), config_schema, config);
        if (!teams.is_none()) {
            c.method(c.attr(row, "teams"), "clear");
            base = interp::call(c.g("get_or_create_team_or_role"), "team", teams);
        }
        if (interp::truthy(unlink) || interp::truthy(link)) {
            if (interp::truthy(link)) link = interp::call(c.g("get_or_create_team_or_role"), "team", link);
            if (teams.is_none()) {
                py::list current;
                py::object linked = c.method(c.method(c.attr(row, "teams"), "all"), "values", "uuid");
                for (py::handle team : linked) current.append(team["uuid"]);
                base = current;
            }
            base = interp::call(c.g("get_update_list"), base, link, unlink);
        }
        if (interp::truthy(base)) data["team_ids"] = base;
        serializer = c.g("ConnectorConfigurationSerializer")(row, data, "partial"_a = true);
        validate_and_save(c, serializer);
    });
    if (!stored) return configuration::configuration_gone(c, instance);

    py::object payload = c.attr(serializer, "data");
    add_connector_keys(c, payload, connector);
    send(c, instruction::configuration_update, payload, agent_obj);

    py::str message = interp::format("Updating Configuration of connector [{0}] version [{1}] on agent [{2}]",
                                     c.attr(connector, "name"), c.attr(connector, "version"),
                                     c.attr(agent_obj, "name"));
    publish_agent_audit(c, data, "Success", audit_operation(c, "CONFIGURATION_AUDIT_OPERATIONS", "update"), message,
                        request);
    return response(c, passwords::answered(c, c.attr(serializer, "data"), config_schema), "HTTP_200_OK");
}

// delete_connector_config(self, instance, request=None)
py::object delete_connector_config(Call &c) {
    py::handle instance = c[1], request = c[2];
    py::object agent_obj = c.attr(instance, "agent");
    // Marked after the connector's lock, on the row as stored then: one that its removal
    // acknowledgement deleted meanwhile is not stored again.
    py::object row;
    transaction::atomic(c, [&] {
        transaction::lock_row(c, c.g("Connector"), c.attr(instance, "connector_id"));
        row = transaction::read_locked(c, instance);
        if (!row.is_none())
            transaction::update_stored(c, row, "remote_status", status_record(c, "deletion_in_progress"));
    });
    if (row.is_none()) return configuration::configuration_gone(c, instance);

    py::object connector = c.attr(row, "connector");
    py::dict payload;
    payload["config_id"] = c.attr(row, "config_id");
    add_connector_keys(c, payload, connector);
    send(c, instruction::configuration_removed, payload, agent_obj);

    py::str message = interp::format("Deleting Configuration of connector [{0}] version [{1}] on agent [{2}]",
                                     c.attr(connector, "name"), c.attr(connector, "version"),
                                     c.attr(agent_obj, "name"));
    publish_agent_audit(c, payload, "Success", audit_operation(c, "CONFIGURATION_AUDIT_OPERATIONS", "delete"),
                        message, request);
    py::object rendered = c.attr(interp::call(c.g("ConnectorConfigurationSerializer"), row), "data");
    return response(c, passwords::answered(c, rendered, c.attr(connector, "config_schema")), "HTTP_200_OK");
}

}  // namespace remote_ops
}  // namespace connectors_helper
