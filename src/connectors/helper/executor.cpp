// Executor choice, and the executor that refuses every operation for an agent that
// does not allow remote operation.
#include "connectors/helper/operations.hpp"

namespace connectors_helper {

py::object response(Call &c, py::handle body, const char *code) {
    py::object cls = c.g("Response");
    py::object code_value = c.attr(c.g("status"), code);
    return c.call_kw(cls, {body}, {{"status", code_value}});
}

py::object identify_executable_class(Call &c) {
    py::handle agent_obj = c[0];
    if (!interp::truthy(agent_obj) || interp::truthy(c.attr(agent_obj, "is_local")))
        return interp::call(c.g("SelfOperations"));
    if (interp::truthy(c.attr(agent_obj, "allow_remote_operation")))
        return interp::call(c.g("RemoteOperations"));
    return interp::call(c.g("AllowRemoteOperation"));
}

namespace refusing {

// forbid_remote_op(*args, **kwargs): every operation answers 403, whatever it is called and
// however its arguments are given.
static py::object forbid_remote_op(Call &c) {
    py::object cls = c.g("Response");
    py::dict body;
    c.put(body, "message", c.g("zt_integration_16"));
    py::object code_value = c.attr(c.g("status"), "HTTP_403_FORBIDDEN");
    return c.call_kw(cls, {body}, {{"status", code_value}});
}

// Made once at load: the data behind every forbid_remote_op handed out.
void prepare(interp::Runtime &rt) {
    rt.keep("forbid_remote_op",
            interp::function_data(rt, {"forbid_remote_op", {}, forbid_remote_op, true, true},
                                  "AllowRemoteOperation.__getattr__.<locals>.forbid_remote_op"));
}

// __getattr__(self, name): a new forbid_remote_op for any name ordinary lookup misses.
py::object getattr_hook(Call &c) { return interp::new_function(c.rt.kept("forbid_remote_op")); }

}  // namespace refusing
}  // namespace connectors_helper
