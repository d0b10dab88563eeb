// Operations not built yet: each answers NotImplementedError until its family
// file defines it (a definition there replaces the one here at link time).
#include "connectors/helper/operations.hpp"

#define PENDING(ns, fn)                                                                    \
    namespace ns {                                                                         \
    __attribute__((weak)) py::object fn(Call &) {                                          \
        interp::raise(PyExc_NotImplementedError, #fn " is not available in this build"); \
    }                                                                                      \
    }

namespace connectors_helper {
PENDING(self_ops, create_connector_config)
PENDING(self_ops, update_connector_config)
PENDING(self_ops, delete_connector_config)
PENDING(self_ops, connector_install)
PENDING(self_ops, connector_delete)
PENDING(self_ops, connector_health_check)
PENDING(self_ops, agent_health_check)
PENDING(self_ops, connector_detail_update)
PENDING(self_ops, connector_detail_delete)
PENDING(self_ops, connector_install_ack)
PENDING(self_ops, connector_uninstall_ack)
PENDING(self_ops, connector_update_ack)
PENDING(self_ops, connector_config_ack)
PENDING(self_ops, delete_connector_config_ack)
PENDING(remote_ops, create_connector_config)
PENDING(remote_ops, update_connector_config)
PENDING(remote_ops, delete_connector_config)
PENDING(remote_ops, connector_install)
PENDING(remote_ops, connector_detail_update)
PENDING(remote_ops, connector_detail_delete)
PENDING(remote_ops, connector_health_check)
PENDING(remote_ops, agent_health_check)
PENDING(remote_ops, execute_connector_action)
PENDING(remote_ops, agent_upgrade)
PENDING(remote_ops, agent_log_collect)
}  // namespace connectors_helper
