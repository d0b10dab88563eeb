// connectors.helper: the module body. Its imports run first, in this order, then the
// classes and functions are made in their order of definition.
#include "connectors/helper/operations.hpp"

namespace connectors_helper {
namespace {

using interp::Default;
using interp::FunctionDecl;
constexpr Default None = Default::None;
constexpr Default False = Default::False;

void imports(interp::Runtime &rt) {
    interp::import_modules(rt, {"copy", "json", "os", "shutil", "subprocess", "time", "base64",
                                "traceback", "uuid"});
    interp::from_import(rt, "threading", {"Thread"});
    interp::from_import(rt, "django.http", {"Http404"});
    interp::from_import(rt, "django.utils", {"timezone"});
    interp::from_import(rt, "django.core.exceptions", {"PermissionDenied"});
    interp::from_import(rt, "rest_framework", {"status"});
    interp::from_import(rt, "rest_framework.response", {"Response"});
    interp::from_import(rt, "annotation.views", {"remove_connector_from_annotation"});
    interp::from_import(rt, "audit.audit", {"publish_audit_and_notify", "audit_connector_functions"});
    interp::from_import(rt, "connectors.core.connector", {"logger", "ConnectorError"});
    interp::star_import(rt, "connectors.core.constants");
    interp::star_import(rt, "connectors.errors.error_constants");
    interp::from_import(rt, "connectors.models",
                        {"Connector", "Configuration", "Operation", "ExecuteAction", "Team"});
    interp::from_import(rt, "connectors.serializers",
                        {"ConnectorConfigurationSerializer", "ConnectorDetailSerializer"});
    interp::from_import(rt, "connectors.utils",
                        {"broadcast_message", "validate_connector_operation_input",
                         "delete_functions_associated_with_connector"});
    interp::from_import(rt, "connectors.utils",
                        {"omit_password", "is_active_primary", "get_response_primary", "validate_config",
                         "get_connector_instance", "update_pwd_field", "decrypt_password",
                         "get_configuration", "on_active_status_update", "check_broadcast_to_cluster",
                         "on_connector_delete", "get_connector_path", "insert_connector",
                         "encrypt_password", "get_or_create_team_or_role", "get_update_list",
                         "sync_ha_nodes", "delete_workflow_collections", "get_ingestion_settings"});
    interp::from_import(rt, "connectors.utils", {"FolderRemoval"});
    interp::from_import(rt, "connector_development.utils", {"create_tar"});
    interp::from_import(rt, "integrations.crudhub", {"make_request"});
    interp::from_import(rt, "connectors.utils", {"PackageTurn", "settle_package_runs"});
    interp::from_import(rt, "postman.models", {"Agent"});
    interp::from_import(rt, "postman.serializer", {"ExecuteActionSerializer"});
    interp::star_import(rt, "postman.utils.constants");
}

void definitions(interp::Runtime &rt) {
    namespace s = self_ops;
    interp::make_class(rt, "SelfOperations", {
        {"create_connector_config", {"self", "data", {"request", None}}, s::create_connector_config},
        {"update_connector_config", {"self", "instance", "data", {"partial", False}, {"request", None}},
         s::update_connector_config},
        {"delete_connector_config", {"self", "instance", {"request", None}}, s::delete_connector_config},
        {"connector_install", {"self", "data", {"request", None}}, s::connector_install},
        {"connector_delete", {"self", "data", {"rbac_info", Default::EmptyDict}}, s::connector_delete},
        {"connector_health_check",
         {"self", "config_id", "name", "version", {"request", None}, {"agent", None}, {"request_id", None}},
         s::connector_health_check},
        {"agent_health_check", {"self", "data"}, s::agent_health_check},
        {"connector_detail_update", {"self", "data", "instance", {"request", None}, {"partial", False}},
         s::connector_detail_update},
        {"connector_detail_delete", {"self", "instance", "remove_rpm"}, s::connector_detail_delete, true, true},
        {"connector_install_ack", {"self", "data", "status"}, s::connector_install_ack},
        {"connector_uninstall_ack", {"self", "data", "status"}, s::connector_uninstall_ack},
        {"connector_update_ack", {"self", "data", "status"}, s::connector_update_ack},
        {"connector_config_ack", {"self", "data", "status", "method"}, s::connector_config_ack},
        {"delete_connector_config_ack", {"self", "data", "status"}, s::delete_connector_config_ack},
    });

    namespace r = remote_ops;
    interp::make_class(rt, "RemoteOperations", {
        {"create_connector_config", {"self", "data", {"request", None}}, r::create_connector_config},
        {"update_connector_config", {"self", "instance", "data", {"partial", False}, {"request", None}},
         r::update_connector_config},
        {"delete_connector_config", {"self", "instance", {"request", None}}, r::delete_connector_config},
        {"connector_install", {"self", "data", {"request", None}}, r::connector_install},
        {"connector_detail_update", {"self", "data", "instance", "request", {"partial", False}},
         r::connector_detail_update},
        {"connector_detail_delete", {"self", "instance", "remove_rpm"}, r::connector_detail_delete, true, true},
        {"connector_health_check", {"self", "config_id", "name", "version", {"request", None}, {"agent", None}},
         r::connector_health_check},
        {"agent_health_check", {"self", "data"}, r::agent_health_check},
        {"execute_connector_action", {"self", "config_id", "input_data", "agent", {"request", None}},
         r::execute_connector_action},
        {"agent_upgrade", {"self", "agent_id", "b_upgrade_file", "hkey"}, r::agent_upgrade},
        {"agent_log_collect", {"self", "agent_instance"}, r::agent_log_collect},
    });

    for (const FunctionDecl &f : std::initializer_list<FunctionDecl>{
             {"get_configuration_obj", {"pk"}, get_configuration_obj},
             {"get_agent_obj", {"agent_id"}, get_agent_obj},
             {"get_remove_rpm", {"remove_rpm", "rpm_name"}, get_remove_rpm},
             {"remove_connector_rpm", {"connector_name", "connector_version"}, remove_connector_rpm},
             {"identify_executable_class", {"agent_obj"}, identify_executable_class},
             {"brodacast_connector_operation_message",
              {"conn_id", "command", "status", {"name", None}, {"version", None}, {"agent_id", None},
               {"message", None}},
              brodacast_connector_operation_message},
         })
        rt.bind(f.name, interp::make_function(rt, f));

    refusing::prepare(rt);
    interp::make_class(rt, "AllowRemoteOperation", {
        {"__getattr__", {"self", "name"}, refusing::getattr_hook},
    });
}

void body(interp::Runtime &rt) {
    imports(rt);
    definitions(rt);
}

}  // namespace
}  // namespace connectors_helper

INTERP_MODULE(helper, "connectors.helper", connectors_helper::body)
