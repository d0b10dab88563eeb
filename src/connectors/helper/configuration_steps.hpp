// Steps that the configuration operations share: the acknowledgement messages sent
// back to the master, primary forwarding, the create refusal message, the default flags
// and the configuration count. The transaction steps they take are in transaction.hpp.
#pragma once

#include "connectors/helper/operations.hpp"
#include "connectors/helper/transaction.hpp"

#include <functional>

namespace connectors_helper {
namespace configuration {

// --- acknowledgement messages -------------------------------------------------------------

// {'status': REMOTE_STATUS.get(key), 'message': message}
py::dict status_record(Call &c, const char *key, py::handle message);

// broadcast_message(payload, <action>, "receiveRemoteConnectorInstructionRequest", verb, agent)
void send_acknowledgement(Call &c, py::handle payload, const char *action, const char *verb,
                          py::handle agent);

// {'config_id', 'name', 'agent' (its agent_id), 'config' (as stored)} of a configuration
// row: what a failed update or removal reports of it.
py::dict stored_fields(Call &c, py::handle instance);

// --- primary forwarding -------------------------------------------------------------------

// Which of the two reads comes first.
enum class Reads { ModesFirst, PrimaryFirst };

// On a full node that is not the active primary, for a connector with notification-based
// ingestion: the request sent on to the primary and its answer as a 200 Response. A null
// object when the operation goes on locally. `body` null: the request carries no body.
py::object forward_to_primary(Call &c, py::handle conn_obj, py::handle request, const char *verb,
                              py::handle body, Reads order);

// --- create -------------------------------------------------------------------------------

// The failure message of a refused create record, from the text of the refusal.
py::object refusal_message(Call &c, py::handle error);

// --- what a request may name ---------------------------------------------------------

// A configuration goes with its connector's row: the refusal message of a request whose
// `connector_name`, `connector_version` or `agent` names another connector or agent than
// `conn_obj` on the agent `agent_id`; a null object when each it gives names that one.
py::object other_names(Call &c, py::handle data, py::handle conn_obj, py::handle agent_id);

// The refusal message of teams given otherwise than as a list of team names or
// identifiers, each a non-empty text (None counts as no list): `teams`, the request's
// teams, and the `teams` of `link` and `unlink`, the request's `__link` and `__unlink`
// (null: not read), which are objects; a null object when they are lists of names.
py::object malformed_teams(Call &c, py::handle teams, py::handle link = {}, py::handle unlink = {});

// raise ConnectorError(message), when a message is given.
void refuse_with(Call &c, const py::object &message);

// --- the local operations' outcome ----------------------------------------------------

// The three handlers of the create and update error scope, tried in their order: the
// connector not found, a connector error, any other error. Logs and returns the error
// message; what none of them takes is raised again. The error's text is shown with the
// password values of `clear` masked (the clear values handed to the connector's code: a
// values dictionary or a list of them, by the connector's schema; none while unset).
py::object failure_message(Call &c, const interp::Caught &e, py::handle data, const py::object &conn_obj,
                           py::handle clear = py::handle());

// The audit of a local operation, skipped on a light-weight agent: the audit entry
// ("Config [name] <done> Connector [name] Version [version]"), then, when
// `api_consumer_data` is given and not empty, the data notification. Its failure is
// logged and goes no further. `config_name()` reads the configuration's name.
void audit_operation(Call &c, py::handle request, const py::object &conn_obj, py::handle response_data,
                     const char *operation, const char *audit_status, const char *message_template,
                     const std::function<py::object()> &config_name, py::handle api_consumer_data);

// --- database -----------------------------------------------------------------------------

// raise Connector.DoesNotExist
[[noreturn]] void connector_not_found(Call &c);

// Configuration.objects.filter(connector=connector, agent_id=agent_id, default=True).update(default=False)
void clear_default_flags(Call &c, py::handle connector, py::handle agent_id);

// serializer.validated_data.get('default', False), by its truth value: whether the record
// makes its configuration the default, read as the serializer read it ("false" is false).
bool becomes_default(Call &c, py::handle serializer);

// The refusal of an update whose record names another connector than its row's.
inline constexpr const char kNoMove[] = "A configuration cannot move to another connector";

// `query.update(config_count=F('config_count') + 1)`
void raise_count(Call &c, py::handle query);
// `query.filter(config_count__gt=0).update(config_count=F('config_count') - 1)`
void lower_count(Call &c, py::handle query);

// The answer to an operation on a configuration that is stored no more: as for one that
// never existed, 404 {"message": "No matching config by id <config_id> exists."}, the
// message logged as a warning.
py::object configuration_gone(Call &c, py::handle instance);

// --- locals -------------------------------------------------------------------------------

// obj.name, or None while `obj` has no value yet (a failure before the row was known).
py::object attr_or_none(Call &c, const py::object &obj, const char *name);
// obj.name; UnboundLocalError naming `local` while `obj` has no value.
py::object attr_of_bound(Call &c, const py::object &obj, const char *local, const char *name);
// The agent_id of the row's agent, None when the row has no agent row.
py::object agent_id_of(Call &c, py::handle row);
// The value, None while it has none.
inline py::object or_none(const py::object &v) { return v ? v : py::none(); }

}  // namespace configuration
}  // namespace connectors_helper
