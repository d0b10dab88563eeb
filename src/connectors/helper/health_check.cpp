// Health checks answered on this node: a connector's, with one of its configurations,
// and the agent's own.
#include "connectors/helper/lifecycle.hpp"
#include "connectors/helper/passwords.hpp"

namespace connectors_helper {
using namespace lifecycle;

namespace {

void send_health_report(Call &c, py::handle report, const char *action, py::handle agent) {
    interp::call(c.g("broadcast_message"), report, c.g(action), "receiveRemoteConnectorExecutionRequest", "GET",
                 agent);
}

// The report of a check that failed, for an error that is not a missing connector.
py::dict error_report(Call &c, py::handle message, py::handle stack_trace) {
    py::dict report;
    report["status"] = remote_status(c, "disconnected");
    report["message"] = message;
    report["stack_trace"] = stack_trace;
    return report;
}

// The failure of a check, logged: "<message> ERROR <error's text>", then its stack
// trace, all with the configuration's passwords masked. Logged at error level with
// the masked trace in the text: the handler's own formatting of the error would show
// them.
void log_failure(Call &c, py::handle message, py::handle error_text, py::handle stack_trace) {
    log(c, "error", interp::format("{0} ERROR {1}\n{2}", message, error_text, c.method(stack_trace, "rstrip", "\n")));
}

}  // namespace

namespace self_ops {

py::object connector_health_check(Call &c) {
    py::handle name = c[2], version = c[3], request = c[4], request_id = c[6];
    py::object config_id = c.arg(1);
    py::object agent = interp::truthy(c[5]) ? c.arg(5) : c.attr(c.g("settings"), "SELF_ID");
    py::object agent_row = py::none();
    py::object config = py::none();
    // The configuration's values as read, before the connector's code may change them:
    // its passwords are masked in whatever the failure shows.
    py::object secrets = py::none(), schema = py::none();
    auto without_secrets = [&](py::handle text) { return passwords::masked(c, text, secrets, schema); };

    py::object report;
    try {
        agent_row = c.attr(c.g("Agent"), "objects").attr("get")("agent_id"_a = agent);
        if (!interp::truthy(config_id)) config_id = py::str("get_default_config");
        py::object row = c.attr(c.g("Connector"), "objects")
                             .attr("get")("name"_a = name, "version"_a = version, "agent"_a = agent);
        config = c.g("get_configuration")("conn_id"_a = c.attr(row, "id"), "config_id"_a = config_id,
                                          "decrypt"_a = true, "config_schema"_a = c.attr(row, "config_schema"));
        schema = c.attr(row, "config_schema");
        secrets = c.attr(c.g("copy"), "copy")(config);
        config_id = get(c, config, "config_id");
        py::object connector = interp::call(c.g("get_connector_instance"), name, version, row);

        if (!interp::truthy(c.attr(c.g("settings"), "LW_AGENT"))) {
            std::array<py::object, 2> primary = unpack<2>(interp::call(c.g("is_active_primary")));
            py::object ingestion_modes = get(c, c.attr(row, "metadata"), "ingestion_modes", py::list());
            if (!interp::truthy(primary[0]) && contains(ingestion_modes, c.g("NOTIFICATION_BASED_INGESTION"))) {
                py::object uri = item(c.attr(request, "META"), "REQUEST_URI");
                return response(c, interp::call(c.g("get_response_primary"), primary[1], uri), "HTTP_200_OK");
            }
        }

        report = interp::call(c.attr(connector, "verify_health"), config, c.attr(row, "active"));
        set(report, "name", name);
        set(report, "version", version);
        set(report, "config_id", config_id);
        set(report, "_status", py::bool_(true));
        set(report, "request_id", request_id);
        send_health_report(c, report, "health_check_ack", agent_row);
        return response(c, report, "HTTP_200_OK");
    } catch (...) {
        interp::Caught e(c);
        if (e.matches(c.attr(c.g("Connector"), "DoesNotExist"))) {
            py::str message = interp::format("Connector {0} with version {1} not found", name, version);
            log(c, "error", message);
            py::dict not_found;
            not_found["name"] = name;
            not_found["version"] = version;
            not_found["status"] = status_record(remote_status(c, "disconnected"), message);
            report = not_found;
        } else if (e.matches(c.g("ConnectorError"))) {
            py::object stack_trace = without_secrets(c.attr(c.g("traceback"), "format_exc")());
            py::object error_text = without_secrets(e.text());
            py::object message = interp::format("Error on health check of the connector {0} version {1}: {2}",
                                                name, version, error_text);
            log_failure(c, message, error_text, stack_trace);
            report = error_report(c, message, stack_trace);
        } else {
            if (!e.is_exception()) e.reraise();
            py::object stack_trace = without_secrets(c.attr(c.g("traceback"), "format_exc")());
            py::str message = interp::format("Error on health check of the connector {0} version {1}", name, version);
            report = error_report(c, message, stack_trace);
            log_failure(c, message, without_secrets(e.text()), stack_trace);
        }
    }

    set(report, "config_id", interp::truthy(config) ? get(c, config, "config_id") : config_id);
    set(report, "_status", py::bool_(false));
    set(report, "request_id", request_id);
    send_health_report(c, report, "health_check_ack", agent_row);
    return response(c, report, "HTTP_400_BAD_REQUEST");
}

py::object agent_health_check(Call &c) {
    py::handle data = c[1];
    py::object agent = c.method(c.attr(c.g("Agent"), "objects").attr("filter")("agent_id"_a = get(c, data, "agent")),
                                "first");
    if (!interp::truthy(agent)) return c.g("Response")("status"_a = c.attr(c.g("status"), "HTTP_404_NOT_FOUND"));

    py::dict health_status;
    health_status["status"] = "Agent Available";
    py::dict record;
    record["version"] = c.attr(c.g("settings"), "RELEASE_VERSION");
    record["sync_time"] = interp::call(c.g("int"), c.attr(c.g("time"), "time")());
    record["health_status"] = health_status;

    set(data, "status", record);
    set(data, "_status", py::bool_(true));
    send_health_report(c, data, "agent_health_check_ack", agent);
    return std::move(record);
}

}  // namespace self_ops
}  // namespace connectors_helper
