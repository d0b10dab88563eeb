// sdk_utils.run: the module body. Its imports run first, in this order, then the
// functions are made in their order of definition.
#include "sdk_utils/run/functions.hpp"

namespace sdk_run {
namespace {

using interp::Default;
constexpr Default None = Default::None;

void imports(interp::Runtime &rt) {
    interp::from_import(rt, "sdk_utils.sdkutil", {"config_util", "get_input", "expand_string"});
    interp::from_import(rt, "sdk_utils", {"messages"});
    interp::import_modules(rt, {"os"});
    interp::from_import(rt, "tabulate", {"tabulate"});
    interp::from_import(rt, "os.path", {"join", "abspath", "dirname"});
    interp::from_import(rt, "os", {"pardir", "remove"});
    interp::import_modules(rt, {"json"});
    interp::import_modules(rt, {"tarfile"});
    interp::import_modules(rt, {"requests"});
    interp::from_import(rt, "integrations.settings", {"SDK_PORT"});
}

void definitions(interp::Runtime &rt) {
    for (const interp::FunctionDecl &f : std::initializer_list<interp::FunctionDecl>{
             {"create_tar", {"path", "name"}, create_tar},
             {"get_url", {{"prefix", Default::EmptyText}, {"params", Default::EmptyDict}, {"method", None}},
              get_url},
             {"get_connector_detail", {"name", "version"}, get_connector_detail},
             {"register", {"name", {"path", None}, {"bundle", None}}, register_connector},
             {"export_connector", {"name", "version"}, export_connector},
             {"check_health", {"name", "version", "config"}, check_health},
             {"get_config_inputs", {"config_fields", "config_data"}, get_config_inputs},
             {"configure", {"name", "version", {"default", Default::False}}, configure},
             {"remove_connector", {"name", "version"}, remove_connector},
             {"get_params", {"params", "op_input"}, get_params},
             {"execute", {"name", "version", "config", "operation"}, execute},
             {"list_op", {"name", "version"}, list_op},
             {"list_configs", {"name", "version"}, list_configs},
             {"list_connectors", {}, list_connectors},
             {"service_operation", {"action"}, service_operation, true, true},
         })
        rt.bind(f.name, interp::make_function(rt, f));
}

void body(interp::Runtime &rt) {
    imports(rt);
    definitions(rt);
}

}  // namespace
}  // namespace sdk_run

INTERP_MODULE(run, "sdk_utils.run", sdk_run::body)
