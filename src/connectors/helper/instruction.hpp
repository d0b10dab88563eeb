// What the remote executor's operations share: the instructions they send to an
// agent, the status records they store before the send, the remote-status guard, the
// agent audit record and the action request records.
#pragma once

#include "connectors/helper/operations.hpp"

namespace connectors_helper {
namespace remote {

// Remote methods on the agent.
inline constexpr const char kInstructionRequest[] = "receiveRemoteConnectorInstructionRequest";
inline constexpr const char kExecutionRequest[] = "receiveRemoteConnectorExecutionRequest";
inline constexpr const char kUpgradeRequest[] = "receiveRemoteInstanceUpgradeRequest";

// One instruction: the host's action constant (by its name), the remote method and the
// HTTP verb (nullptr: the message carries None).
struct Instruction {
    const char *action;
    const char *method;
    const char *verb;
};

// Every instruction the remote executor sends. The target is the Agent row of the
// configuration or connector concerned, or the row found by the agent identifier of the
// request; the payload is the stored row as rendered, with the keys named here added.
namespace instruction {
// configuration + connector_name, connector_version
inline constexpr Instruction configure{"configure_connector", kInstructionRequest, "POST"};
// configuration + connector_name, connector_version
inline constexpr Instruction configuration_update{"configuration_update", kInstructionRequest, "PUT"};
// config_id, connector_name, connector_version
inline constexpr Instruction configuration_removed{"configuration_removed", kInstructionRequest, "DELETE"};
// connector + rpm_name, rpm_full_name
inline constexpr Instruction install{"install_connector", kInstructionRequest, "POST"};
// connector + rpm_name, rpm_full_name, file_content, filename
inline constexpr Instruction install_custom{"install_custom_connector", kInstructionRequest, "POST"};
// the request's fields + connector_name, connector_version, agent_id, without rbac_info
inline constexpr Instruction update{"update_connector", kInstructionRequest, "PUT"};
// connector_name, connector_version, agent_id, remove_rpm
inline constexpr Instruction uninstall{"uninstall_connector", kInstructionRequest, "DELETE"};
// action request + connector_name, connector_version, request_id
inline constexpr Instruction health_check{"health_check", kExecutionRequest, "GET"};
// action request + agent, request_id
inline constexpr Instruction agent_health_check{"agent_health_check", kExecutionRequest, "GET"};
// action request + connector_name, connector_version, request_id
inline constexpr Instruction execute{"execute_action", kExecutionRequest, "GET"};
// action request + request_id, upgrade_file_content, hkey, action, master_version, name
inline constexpr Instruction agent_upgrade{"agent_upgrade_request", kUpgradeRequest, nullptr};
// action request + request_id, action
inline constexpr Instruction log_collect{"collect_app_log", kUpgradeRequest, nullptr};
}  // namespace instruction

// broadcast_message(payload, action, method, verb, target); its result is not used.
void send(Call &c, const Instruction &what, py::handle payload, py::handle target);

// {"status": REMOTE_STATUS.get(key)}, and {"message": ...} when one is given.
py::dict status_record(Call &c, const char *key);
py::dict status_record(Call &c, const char *key, py::handle message);

// The `status` of a stored status record; a record that is None or not a mapping counts
// as an empty one (None).
py::object stored_status(Call &c, py::handle remote_status);
// Is this status one of these literal texts (an exact, case-sensitive comparison)?
bool status_is(py::handle status, std::initializer_list<const char *> texts);

// row.remote_status = record; row.save(update_fields=["remote_status"])
void store_remote_status(Call &c, py::handle row, py::handle record);

// Inside an `except` clause of an operation: the failed status record stored on the row
// the serializer saved. An error of that store is logged at exception level with
// `failure` and goes no further: the operation ends with its own outcome.
void store_failed_status(Call &c, py::handle serializer, py::handle record, py::handle failure);

// Response({"message": text}, status=status.<code>).
py::object refusal(Call &c, py::handle text, const char *code);
py::object refusal(Call &c, const char *text, const char *code);

// MAP.get(key), MAP being CONNECTOR_AUDIT_OPERATIONS or CONFIGURATION_AUDIT_OPERATIONS.
py::object audit_operation(Call &c, const char *map, py::handle key);
py::object audit_operation(Call &c, const char *map, const char *key);

// publish_audit_and_notify({"data": data, "status": outcome}, operation, "Connectors",
// "texchange.ordax.agent", "key.agent.audit", message, request=request).
void publish_agent_audit(Call &c, py::handle data, const char *outcome, py::handle operation,
                         py::handle message, py::handle request);

// serializer.is_valid(raise_exception=True), then serializer.save().
void validate_and_save(Call &c, py::handle serializer);

// An action request record: ExecuteActionSerializer(data=fields), validated and saved;
// the serializer is returned for its renderings.
py::object create_action_request(Call &c, py::handle fields);
// payload["connector_name"] = connector.name; payload["connector_version"] = connector.version
void add_connector_keys(Call &c, py::handle payload, py::handle connector);
// payload["request_id"] = payload.get("id")
void add_request_id(Call &c, py::handle payload);

// key in mapping
bool has_key(py::handle mapping, const char *key);

}  // namespace remote
}  // namespace connectors_helper
