// The operations of connectors.helper. Each family lives in its own file; module.cpp
// puts them into the module's classes in their order.
#pragma once

#include "common/interp.hpp"

namespace connectors_helper {
namespace py = pybind11;
using namespace pybind11::literals;
using interp::Call;

// The executor that runs operations on this node.
namespace self_ops {
py::object create_connector_config(Call &c);
py::object update_connector_config(Call &c);
py::object delete_connector_config(Call &c);
py::object connector_install(Call &c);
py::object connector_delete(Call &c);
py::object connector_health_check(Call &c);
py::object agent_health_check(Call &c);
py::object connector_detail_update(Call &c);
py::object connector_detail_delete(Call &c);
py::object connector_install_ack(Call &c);
py::object connector_uninstall_ack(Call &c);
py::object connector_update_ack(Call &c);
py::object connector_config_ack(Call &c);
py::object delete_connector_config_ack(Call &c);
}  // namespace self_ops

// The executor that records operations and sends them to a remote agent.
namespace remote_ops {
py::object create_connector_config(Call &c);
py::object update_connector_config(Call &c);
py::object delete_connector_config(Call &c);
py::object connector_install(Call &c);
py::object connector_detail_update(Call &c);
py::object connector_detail_delete(Call &c);
py::object connector_health_check(Call &c);
py::object agent_health_check(Call &c);
py::object execute_connector_action(Call &c);
py::object agent_upgrade(Call &c);
py::object agent_log_collect(Call &c);
}  // namespace remote_ops

// Module-level functions.
py::object get_configuration_obj(Call &c);
py::object get_agent_obj(Call &c);
py::object get_remove_rpm(Call &c);
py::object remove_connector_rpm(Call &c);
py::object identify_executable_class(Call &c);
py::object brodacast_connector_operation_message(Call &c);

// The executor that refuses every operation.
namespace refusing {
void prepare(interp::Runtime &rt);
py::object getattr_hook(Call &c);
}

// Response(body, status=status.<code>), with the names looked up now.
py::object response(Call &c, py::handle body, const char *code);

}  // namespace connectors_helper
