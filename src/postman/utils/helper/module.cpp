// postman.utils.helper: the module body. Its imports run first, in this order, then the
// functions are made in their order of definition.
#include "postman/utils/helper/functions.hpp"

namespace postman_helper {
namespace {

void imports(interp::Runtime &rt) {
    interp::import_modules(rt, {"requests"});
    interp::from_import(rt, "django.conf", {"settings"});
    interp::from_import(rt, "integrations.crudhub", {"make_request"});
    interp::from_import(rt, "connectors.core.connector", {"logger"});
}

void definitions(interp::Runtime &rt) {
    for (const interp::FunctionDecl &f : std::initializer_list<interp::FunctionDecl>{
             {"load_connectors_json", {}, load_connectors_json},
             {"load_connectors_repo_name", {}, load_connectors_repo_name},
             {"load_connectors_to_migrate", {}, load_connectors_to_migrate},
             {"get_self_node", {}, get_self_node},
         })
        rt.bind(f.name, interp::make_function(rt, f));
}

void body(interp::Runtime &rt) {
    imports(rt);
    definitions(rt);
}

}  // namespace
}  // namespace postman_helper

INTERP_MODULE(helper, "postman.utils.helper", postman_helper::body)
