// SelfOperations.create_connector_config: a configuration created on the node that
// holds its connector, acknowledged to the master and audited.
#include "connectors/helper/configuration_steps.hpp"
#include "connectors/helper/passwords.hpp"

namespace connectors_helper {
namespace {
using namespace configuration;

// The failed acknowledgement sends the caller's payload itself: its values must not go
// out in clear. Values not yet encrypted are encrypted by the connector's schema; without
// a schema (the connector was never found), or when they cannot be encrypted, none go out.
void protect_failed_payload(Call &c, py::handle data, const py::object &conn_obj, bool encrypted) {
    if (encrypted || !interp::contains(data, py::str("config"))) return;
    if (conn_obj) {
        try {
            interp::call(c.g("encrypt_password"), c.attr(conn_obj, "config_schema"), py::object(data["config"]));
            return;
        } catch (...) {
            interp::Caught e(c);
            if (!e.is_exception()) e.reraise();
        }
    }
    data["config"] = py::dict();
}

// The refusal's message tells only that the row was not stored; a database error's own
// text (a violated constraint, a lock not obtained) goes to the log.
void log_database_error(Call &c, const interp::Caught &e, py::handle data, const py::object &conn_obj) {
    if (!e.matches(interp::import_from(c.rt, "django.db", "DatabaseError"))) return;
    c.attr(c.g("logger"), "error")(
        interp::format("Configuration {0} of connector {1} version {2} could not be stored ERROR:: {3}",
                       c.method(data, "get", "config_id"), c.attr(conn_obj, "name"), c.attr(conn_obj, "version"),
                       e.text()));
}

// not connector.metadata.get('multi_configuration_allowed', True)
bool takes_one_configuration(Call &c, py::handle conn_obj) {
    return !interp::truthy(c.method(c.attr(conn_obj, "metadata"), "get", "multi_configuration_allowed", true));
}

// A connector that takes a single configuration and counts one already refuses another.
void refuse_a_second(Call &c, py::handle conn_obj, py::handle config_count) {
    if (!interp::truthy(config_count)) return;
    py::object Exception = c.g("Exception");
    interp::raise(Exception,
                  interp::call(Exception, interp::format("Connector \"{0}\" does not support more than one configuration",
                                                         c.attr(conn_obj, "name"))));
}

// The connector's count as stored now: query.values_list('config_count', flat=True).first()
py::object stored_count(Call &c, py::handle query) {
    return c.method(c.attr(query, "values_list")("config_count", "flat"_a = true), "first");
}

}  // namespace

py::object self_ops::create_connector_config(Call &c) {
    py::handle data = c[1], request = c[2];

    py::object agent_obj = py::none();
    py::dict api_consumer_data;
    py::object teams = c.method(data, "get", "teams", py::list());
    py::object error_message = py::none();
    py::object response_status = py::none();

    py::object conn_obj_list, conn_obj, config, decrypted_config, configuration_serializer, result;
    bool encrypted = false, failed = false;
    try {
        py::object Connector = c.g("Connector");
        conn_obj_list = c.attr(Connector, "objects").attr("filter")("id"_a = c.method(data, "get", "connector"));
        if (!interp::truthy(conn_obj_list)) connector_not_found(c);
        conn_obj = c.method(conn_obj_list, "first");

        // A connector that takes a single configuration refuses a second one.
        const bool single = takes_one_configuration(c, conn_obj);
        if (single) refuse_a_second(c, conn_obj, c.attr(conn_obj, "config_count"));
        agent_obj = c.attr(conn_obj, "agent");
        // The connector's row decides where the configuration goes; teams go by their names.
        refuse_with(c, other_names(c, data, conn_obj, agent_id_of(c, conn_obj)));
        refuse_with(c, malformed_teams(c, teams));

        py::object forwarded = forward_to_primary(c, conn_obj, request, "POST", data, Reads::ModesFirst);
        if (forwarded) return forwarded;

        config = c.method(data, "get", "config", py::dict());
        if (!interp::truthy(c.method(data, "get", "config_id")))
            data["config_id"] = interp::str(c.attr(c.g("uuid"), "uuid4")());
        py::object config_schema = c.attr(conn_obj, "config_schema");
        interp::call(c.g("validate_config"), config, config_schema);

        decrypted_config = c.attr(c.g("copy"), "deepcopy")(config);
        decrypted_config["config_id"] = c.method(data, "get", "config_id");
        decrypted_config["name"] = c.method(data, "get", "name");
        // Values that arrive stored (from the master) are clear for the listener, and
        // one that cannot be decrypted is refused now rather than at each later use.
        interp::call(c.g("decrypt_password"), decrypted_config, config_schema);

        interp::call(c.g("encrypt_password"), config_schema, config);
        encrypted = true;

        // The connector's code is loaded before anything is written: a connector that
        // cannot be loaded leaves no configuration behind its refusal.
        py::object conn_instance = interp::call(c.g("get_connector_instance"), c.attr(conn_obj, "name"),
                                                c.attr(conn_obj, "version"), conn_obj);

        // The default flags, the teams, the new row and its count change together or not at all,
        // after the connector's row is locked: the writers of its configurations take turns.
        transaction::atomic(c, [&] {
            transaction::lock_row(c, Connector, c.attr(conn_obj, "pk"));
            if (single) refuse_a_second(c, conn_obj, stored_count(c, conn_obj_list));

            py::dict create_data;
            create_data["config_id"] = c.method(data, "get", "config_id");
            create_data["name"] = c.method(data, "get", "name", "");
            create_data["default"] = c.method(data, "get", "default", false);
            create_data["config"] = config;
            create_data["connector"] = c.method(data, "get", "connector");
            create_data["agent"] = c.method(data, "get", "agent", c.attr(agent_obj, "agent_id"));
            if (interp::truthy(teams)) {
                py::object team_ids = interp::call(c.g("get_or_create_team_or_role"), "team", teams);
                create_data["team_ids"] = team_ids;
            }

            configuration_serializer = c.g("ConnectorConfigurationSerializer")("data"_a = create_data);
            auto refused = [&](const interp::Caught &e) {  // raises
                if (!e.is_exception()) e.reraise();
                log_database_error(c, e, data, conn_obj);
                error_message = refusal_message(c, e.value());
                py::object ConnectorError = c.g("ConnectorError");
                interp::raise(ConnectorError, interp::call(ConnectorError, error_message));
            };
            try {
                c.attr(configuration_serializer, "is_valid")("raise_exception"_a = true);
            } catch (...) {
                interp::Caught e(c);
                refused(e);
            }
            // The others lose the flag only when the record, as the serializer reads it,
            // makes this one the default.
            if (becomes_default(c, configuration_serializer))
                clear_default_flags(c, c.method(data, "get", "connector"), c.attr(agent_obj, "agent_id"));
            try {
                c.method(configuration_serializer, "save");
            } catch (...) {
                interp::Caught e(c);
                refused(e);
            }
            raise_count(c, conn_obj_list);
        });

        try {
            c.method(conn_instance, "on_add_config", decrypted_config, c.attr(conn_obj, "active"));
        } catch (...) {
            interp::Caught e(c);
            if (!e.is_exception()) e.reraise();
            response_status = c.attr(c.g("status"), "HTTP_207_MULTI_STATUS");
            c.attr(c.g("logger"), "error")(
                interp::format("Configuration add listener for the connector {0} failed with Error :: {1}",
                               c.attr(conn_obj, "name"),
                               passwords::masked(c, e.text(), decrypted_config, c.attr(conn_obj, "config_schema"))));
        }

        result = py::dict();
        result["configuration"] = c.attr(configuration_serializer, "data");
        result["config_schema"] = c.attr(conn_obj, "config_schema");

        py::object broadcast_data = result["configuration"];
        broadcast_data["connector_name"] = c.attr(conn_obj, "name");
        broadcast_data["connector_version"] = c.attr(conn_obj, "version");
        broadcast_data["status"] =
            status_record(c, "finished",
                          interp::format("Connector {0} version {1} as been configured successfully",
                                         c.attr(conn_obj, "name"), c.attr(conn_obj, "version")));
        send_acknowledgement(c, broadcast_data, "configure_connector_ack", "POST", agent_obj);
        interp::call(c.g("omit_password"), result);
    } catch (...) {
        interp::Caught e(c);
        error_message = failure_message(c, e, data, conn_obj, or_none(decrypted_config));
        failed = true;
    }

    py::object response_data;
    const char *audit_status;
    if (failed) {
        py::dict body;
        body["message"] = error_message;
        response_data = body;
        audit_status = "failed";
        response_status = c.attr(c.g("status"), "HTTP_400_BAD_REQUEST");
        protect_failed_payload(c, data, conn_obj, encrypted);
        data["status"] = status_record(c, "failed", error_message);
        send_acknowledgement(c, data, "configure_connector_ack", "POST", agent_obj);
    } else {
        response_data = result["configuration"];
        audit_status = "success";
        api_consumer_data["name"] = c.attr(conn_obj, "name");
        api_consumer_data["version"] = c.attr(conn_obj, "version");
        if (response_status.is_none()) response_status = c.attr(c.g("status"), "HTTP_201_CREATED");
    }

    audit_operation(c, request, conn_obj, response_data, "create_config", audit_status,
                    "Config [{0}] Added To Connector [{1}] Version [{2}]",
                    [&] { return c.method(data, "get", "name"); }, api_consumer_data);

    return c.g("Response")(response_data, "status"_a = response_status);
}

}  // namespace connectors_helper
