// This node's record, as the platform API's cluster view reports it.
#include "postman/utils/helper/functions.hpp"

namespace postman_helper {

py::object get_self_node(Call &c) {
    if (interp::truthy(c.attr(c.g("settings"), "LW_AGENT"))) return py::dict();
    try {
        py::object answer = interp::call(c.g("make_request"), "/api/auth/cluster/?self=true", "GET");
        return c.method(answer, "get", "nodes")[py::int_(0)];
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        c.attr(c.g("logger"), "error")(
            interp::format("Error occurred while getting self node ERROR :: {0}", e.text()));
        return py::dict();
    }
}

}  // namespace postman_helper
