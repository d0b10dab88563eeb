// Requests whose answer comes back later: health checks, action execution, agent upgrade
// and log collection. Each is stored as an action request record first; its id travels
// to the agent as request_id and comes back with the answer.
#include "connectors/helper/instruction.hpp"

namespace connectors_helper {
namespace remote_ops {

using namespace remote;

static py::dict waiting() {
    py::dict record;
    record["status"] = "in-progress";
    return record;
}

// connector_health_check(self, config_id, name, version, request=None, agent=None)
py::object connector_health_check(Call &c) {
    py::handle config_id = c[1], name = c[2], version = c[3];
    py::object agent = interp::truthy(c[5]) ? c.arg(5) : py::object(c.attr(c.g("settings"), "SELF_ID"));
    py::object agent_obj = interp::call(c.g("get_agent_obj"), agent);
    py::object connector = c.method(c.attr(c.g("Connector"), "objects")
                                        .attr("filter")("name"_a = name, "version"_a = version, "agent"_a = agent),
                                    "first");
    if (connector.is_none()) return refusal(c, "Connector Does not exist", "HTTP_404_NOT_FOUND");

    py::dict fields;
    fields["connector"] = c.attr(connector, "id");
    fields["configuration"] = config_id;
    fields["agent"] = agent;
    fields["remote_status"] = waiting();
    fields["action"] = c.g("health_check");

    // The newest earlier check of this configuration that is no longer waiting.
    py::object earlier = c.attr(c.g("ExecuteAction"), "objects")
                             .attr("filter")("configuration"_a = config_id, "action"_a = c.g("health_check"));
    earlier = earlier.attr("exclude")("remote_status__status"_a = c.method(c.g("REMOTE_STATUS"), "get", "in_progress"));
    py::object last_known = c.method(c.method(earlier, "order_by", "-id"), "first");

    py::object serializer = create_action_request(c, fields);
    py::object payload = c.attr(serializer, "data");
    add_connector_keys(c, payload, connector);
    add_request_id(c, payload);
    send(c, instruction::health_check, payload, agent_obj);

    py::object body = c.attr(serializer, "data");
    if (!last_known.is_none()) {
        body["last_known_health_status"] = c.attr(last_known, "result");
        body["last_known_health_status_time"] = c.attr(last_known, "modified");
    }
    return response(c, body, "HTTP_200_OK");
}

// agent_health_check(self, data): the stored request itself, not a REST response.
py::object agent_health_check(Call &c) {
    py::handle data = c[1];
    py::object agent = c.method(data, "get", "agent", c.attr(c.g("settings"), "SELF_ID"));
    py::object agent_obj = c.method(c.attr(c.g("Agent"), "objects").attr("filter")("agent_id"_a = agent), "first");

    py::dict fields;
    fields["agent"] = agent;
    fields["remote_status"] = waiting();
    fields["action"] = c.g("health_check");
    py::object serializer = create_action_request(c, fields);

    py::object payload = c.attr(serializer, "data");
    payload["agent"] = agent;
    add_request_id(c, payload);
    send(c, instruction::agent_health_check, payload, agent_obj);
    return c.attr(serializer, "data");
}

// execute_connector_action(self, config_id, input_data, agent, request=None)
py::object execute_connector_action(Call &c) {
    py::handle config_id = c[1], input_data = c[2], agent = c[3], request = c[4];
    py::object agent_obj = interp::call(c.g("get_agent_obj"), agent);
    py::object name = c.method(input_data, "get", "connector");
    py::object version = c.method(input_data, "get", "version");
    py::object connector = c.attr(c.g("Connector"), "objects")
                               .attr("get")("name"_a = name, "version"_a = version, "agent"_a = agent);

    py::dict fields;
    fields["connector"] = c.attr(connector, "id");
    fields["configuration"] = config_id;
    fields["agent"] = agent;
    fields["remote_status"] = "in-progress";
    fields["action"] = c.g("execute_action");
    fields["request_payload"] = input_data;
    py::object serializer = create_action_request(c, fields);

    py::object payload = c.attr(serializer, "data");
    add_connector_keys(c, payload, connector);
    add_request_id(c, payload);
    send(c, instruction::execute, payload, agent_obj);

    if (interp::truthy(c.method(input_data, "get", "audit", py::none()))) {
        py::object operation = c.method(input_data, "get", "operation");
        // Without an agent row the audit names the agent by its identifier.
        py::object agent_name = agent_obj.is_none() ? c.arg(3) : c.attr(agent_obj, "name");
        py::str message = interp::format("Executing action [{0}] of connector [{1}] version [{2}] on agent [{3}]",
                                         operation, c.attr(connector, "name"), c.attr(connector, "version"),
                                         agent_name);
        publish_agent_audit(c, c.attr(serializer, "data"), "Success",
                            audit_operation(c, "CONNECTOR_AUDIT_OPERATIONS", "execute"), message, request);
    }
    return response(c, c.attr(serializer, "data"), "HTTP_200_OK");
}

// agent_upgrade(self, agent_id, b_upgrade_file, hkey): the file and the key travel in
// the instruction only, never in the stored request or the answer.
py::object agent_upgrade(Call &c) {
    py::handle agent_id = c[1], b_upgrade_file = c[2], hkey = c[3];
    py::object agent_obj = c.method(c.attr(c.g("Agent"), "objects").attr("filter")("agent_id"_a = agent_id), "first");
    if (agent_obj.is_none()) return refusal(c, "Agent does not exist", "HTTP_404_NOT_FOUND");

    py::dict fields;
    fields["agent"] = agent_id;
    fields["remote_status"] = "in-progress";
    fields["action"] = c.g("agent_upgrade_request");
    py::object serializer = create_action_request(c, fields);

    py::object payload = c.attr(serializer, "data");
    add_request_id(c, payload);
    payload["upgrade_file_content"] = b_upgrade_file;
    payload["hkey"] = hkey;
    payload["action"] = c.g("agent_upgrade_request");
    payload["master_version"] = c.attr(c.g("settings"), "RELEASE_VERSION");
    payload["name"] = c.attr(agent_obj, "name");
    send(c, instruction::agent_upgrade, payload, agent_obj);
    return response(c, c.attr(serializer, "data"), "HTTP_200_OK");
}

// agent_log_collect(self, agent_instance): one log collection per agent in fifteen minutes.
py::object agent_log_collect(Call &c) {
    py::handle agent_instance = c[1];
    py::object timezone = c.g("timezone");
    py::object since = c.attr(timezone, "now")() - c.attr(timezone, "timedelta")("minutes"_a = 15);
    py::object agent_id = c.attr(agent_instance, "agent_id");
    py::object recent = c.attr(c.g("ExecuteAction"), "objects")
                            .attr("filter")("action"_a = c.g("collect_app_log"), "agent"_a = agent_id,
                                            "modified__gt"_a = since);
    if (interp::truthy(c.method(recent, "exists"))) {
        py::object blocking = c.attr(c.method(recent, "first"), "id");
        return refusal(c, py::str("log collect in progress with request ID: ") + interp::str(blocking),
                       "HTTP_400_BAD_REQUEST");
    }

    py::dict fields;
    fields["agent"] = agent_id;
    fields["remote_status"] = status_record(c, "in_progress");
    fields["action"] = c.g("collect_app_log");
    py::dict result;
    result["message"] = "log collect in progress";
    fields["result"] = result;
    py::object serializer = create_action_request(c, fields);

    py::object payload = c.attr(serializer, "data");
    add_request_id(c, payload);
    payload["action"] = c.g("collect_app_log");
    try {
        send(c, instruction::log_collect, payload, agent_instance);
    } catch (...) {
        interp::Caught e(c);
        py::object denied = c.g("PermissionDenied");
        if (!e.matches(denied)) e.reraise();
        // A refused request blocks nothing. Should its removal fail, the refusal is still
        // what the caller hears.
        py::object request_id = c.method(payload, "get", "id");
        try {
            c.method(c.attr(c.g("ExecuteAction"), "objects").attr("filter")("id"_a = request_id), "delete");
        } catch (...) {
            interp::Caught cleanup(c);
            if (!cleanup.is_exception()) cleanup.reraise();
            c.attr(c.g("logger"), "exception")(interp::format(
                "Failed removing the refused log collection request {0} of agent {1}", request_id, agent_id));
        }
        interp::raise(denied, interp::call(denied, e.text()));
    }

    py::dict body;
    body["message"] = "Agent log collect initiated";
    return response(c, body, "HTTP_200_OK");
}

}  // namespace remote_ops
}  // namespace connectors_helper
