// Finding the agent or the configuration an operation concerns.
#include "connectors/helper/operations.hpp"

namespace connectors_helper {

py::object get_agent_obj(Call &c) {
    py::object query = c.attr(c.g("Agent"), "objects").attr("filter")("agent_id"_a = c[0]);
    return c.method(query, "first");
}

// A digit text is a primary key, anything else a config_id.
py::object get_configuration_obj(Call &c) {
    py::handle pk = c[0];
    const bool numeric = interp::truthy(c.method(pk, "isdigit"));
    py::object objects = c.attr(c.g("Configuration"), "objects");
    py::object row;
    if (numeric) {
        try {
            row = c.method(c.call_kw(c.attr(objects, "filter"), {}, {{"pk", pk}}), "first");
        } catch (...) {
            // A digit text the key field cannot hold ("²", or out of range) matches nothing.
            interp::Caught e(c);
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) e.reraise();
        }
    } else {
        row = c.method(c.call_kw(c.attr(objects, "filter"), {}, {{"config_id", pk}}), "first");
    }
    if (!row || row.is_none())
        interp::raise(c.g("Http404"), interp::call(c.g("Http404"),
                                                   interp::percent("No matching config by id %s exists.", pk)));
    return row;
}

}  // namespace connectors_helper
