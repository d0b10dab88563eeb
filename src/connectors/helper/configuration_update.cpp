// SelfOperations.update_connector_config: a configuration changed on the node that
// holds its connector, acknowledged to the master and audited.
#include "connectors/helper/configuration_steps.hpp"

namespace connectors_helper {
namespace {
using namespace configuration;

// getattr(instance, '_prefetched_objects_cache', None)
py::object prefetched_cache(Call &c, py::handle instance) {
    try {
        return c.attr(instance, "_prefetched_objects_cache");
    } catch (...) {
        interp::Caught e(c);
        if (!e.matches(PyExc_AttributeError)) e.reraise();
        return py::none();
    }
}

}  // namespace

py::object self_ops::update_connector_config(Call &c) {
    py::handle instance = c[1], data = c[2], request = c[4];
    py::object partial = c.arg(3);

    py::object agent_obj, conn_obj, current, decrypted_config, prev_config, serializer, result;
    py::object error_message = py::none();
    bool failed = false;
    try {
        agent_obj = c.attr(instance, "agent");
        py::object Connector = c.g("Connector");
        conn_obj = c.attr(Connector, "objects").attr("get")("id"_a = c.method(data, "get", "connector"));
        // A configuration stays with its connector: its count and default flags are that one's.
        if (!interp::eq(c.attr(conn_obj, "pk"), c.attr(instance, "connector_id"))) {
            py::object ConnectorError = c.g("ConnectorError");
            interp::raise(ConnectorError, interp::call(ConnectorError, kNoMove));
        }
        // Nor does it move to another agent.
        refuse_with(c, other_names(c, data, conn_obj, agent_id_of(c, instance)));
        py::object conn_instance = interp::call(c.g("get_connector_instance"), c.attr(conn_obj, "name"),
                                                c.attr(conn_obj, "version"), conn_obj);
        py::object team_ids = py::list();

        py::object forwarded = forward_to_primary(c, conn_obj, request, "PUT", data, Reads::ModesFirst);
        if (forwarded) return forwarded;

        // The payload taken apart: the values stay in it, the team changes do not.
        py::object config = c.method(data, "get", "config", py::dict());
        py::object teams = c.method(data, "pop", "teams", py::none());
        py::object link = c.method(data, "pop", "__link", py::dict());
        py::object unlink = c.method(data, "pop", "__unlink", py::dict());
        refuse_with(c, malformed_teams(c, teams, link, unlink));
        py::object link_teams = c.method(link, "get", "teams", py::list());
        py::object unlink_teams = c.method(unlink, "get", "teams", py::list());

        // The request applies to the row as stored under the connector's lock, not to the
        // copy read before it: its passwords, its previous values, its teams and its
        // default flag are those another request may have changed meanwhile. The default
        // flags, the team links and the row change together or not at all, and only
        // while the row is stored: an update never stores it again.
        py::object config_schema = c.attr(conn_obj, "config_schema");
        bool stored = true;
        transaction::atomic(c, [&] {
            transaction::lock_row(c, Connector, c.attr(conn_obj, "pk"));
            current = transaction::read_locked(c, instance);
            if (current.is_none()) {
                stored = false;
                return;
            }
            interp::call(c.g("update_pwd_field"), config, c.attr(current, "config"), config_schema);
            interp::call(c.g("validate_config"), config, config_schema);

            py::object deepcopy = c.attr(c.g("copy"), "deepcopy");
            decrypted_config = deepcopy(config);
            decrypted_config["config_id"] = c.method(data, "get", "config_id");
            decrypted_config["name"] = c.method(data, "get", "name");
            interp::call(c.g("decrypt_password"), decrypted_config, config_schema);

            prev_config = deepcopy(c.attr(current, "config"));
            interp::call(c.g("decrypt_password"), prev_config, config_schema);
            prev_config["config_id"] = c.attr(current, "config_id");
            prev_config["name"] = c.attr(current, "name");

            interp::call(c.g("encrypt_password"), config_schema, config);

            data["status"] = 1;
            data["agent"] = c.attr(agent_obj, "agent_id");
            data["remote_status"] = py::dict();

            if (!teams.is_none()) {
                c.method(c.attr(current, "teams"), "clear");
                team_ids = interp::call(c.g("get_or_create_team_or_role"), "team", teams);
            }
            if (interp::truthy(unlink_teams) || interp::truthy(link_teams)) {
                if (interp::truthy(link_teams))
                    link_teams = interp::call(c.g("get_or_create_team_or_role"), "team", link_teams);
                if (teams.is_none()) {
                    py::object team_id_query = c.attr(c.method(c.attr(current, "teams"), "all"), "values")("uuid");
                    for (py::handle team_id : team_id_query)
                        c.method(team_ids, "append", c.method(team_id, "get", "uuid"));
                }
                team_ids = interp::call(c.g("get_update_list"), team_ids, link_teams, unlink_teams);
            }
            if (interp::truthy(team_ids))
                data["team_ids"] = team_ids;
            else
                partial = py::bool_(true);

            serializer = c.g("ConnectorConfigurationSerializer")(current, "data"_a = data, "partial"_a = partial);
            c.attr(serializer, "is_valid")("raise_exception"_a = true);
            if (becomes_default(c, serializer))
                clear_default_flags(c, c.attr(conn_obj, "pk"), c.attr(agent_obj, "agent_id"));
            c.method(serializer, "save");
        });
        if (!stored) return configuration_gone(c, instance);

        // Related rows cached on the instance are stale after the save.
        if (interp::truthy(prefetched_cache(c, instance)))
            py::setattr(instance, "_prefetched_objects_cache", py::dict());

        c.method(conn_instance, "on_update_config", prev_config, decrypted_config, c.attr(conn_obj, "active"));

        result = py::dict();
        result["configuration"] = c.attr(serializer, "data");
        result["config_schema"] = c.attr(conn_obj, "config_schema");
        py::object broadcast_data = result["configuration"];
        broadcast_data["status"] = status_record(
            c, "finished", interp::format("Configuration {0} has been updated successfully", c.attr(current, "name")));
        interp::call(c.g("omit_password"), result);
        send_acknowledgement(c, broadcast_data, "configuration_update_ack", "PUT", agent_obj);
    } catch (...) {
        interp::Caught e(c);
        // The listener's error may name the passwords it was handed, old or new.
        py::list clear;
        for (const py::object &values : {decrypted_config, prev_config})
            if (values) clear.append(values);
        error_message = failure_message(c, e, data, conn_obj, clear);
        failed = true;
    }

    py::object response_data, response_status;
    const char *audit_status;
    if (failed) {
        py::dict body;
        body["message"] = error_message;
        response_data = body;
        response_status = c.attr(c.g("status"), "HTTP_400_BAD_REQUEST");
        audit_status = "failed";

        // What the database holds now: a save rolled back leaves its values in memory only.
        c.method(data, "update", stored_fields(c, transaction::read_back(c, instance)));
        data["status"] = status_record(c, "failed", error_message);
        send_acknowledgement(c, data, "configuration_update_ack", "PUT", or_none(agent_obj));
    } else {
        response_data = result["configuration"];
        audit_status = "success";
        response_status = c.attr(c.g("status"), "HTTP_201_CREATED");
    }

    audit_operation(c, request, conn_obj, response_data, "update_config", audit_status,
                    "Config [{0}] Updated In Connector [{1}] Version [{2}]",
                    [&] { return c.method(data, "get", "name"); }, py::handle());

    return c.g("Response")(response_data, "status"_a = response_status);
}

}  // namespace connectors_helper
