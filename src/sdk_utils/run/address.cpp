// Local API addresses (plain HTTP to this machine at SDK_PORT, under /integration) and
// the connector record fetched from a connector's detail path.
#include "sdk_utils/run/functions.hpp"

namespace sdk_run {


// Percent-encoding of a name, version, query key or value: nothing that is typed can add
// a path step, a query parameter or a fragment to the address.
py::object segment(Call &c, py::handle text) {
    if (!PyUnicode_Check(text.ptr())) add(py::str(""), text);  // the interpreter's TypeError for joining text
    return interp::import_from(c.rt, "urllib.parse", "quote")(text, "safe"_a = "");
}


py::object name_version(Call &c, py::handle name, py::handle version) {
    return add(add(segment(c, name), py::str("/")), segment(c, version));
}

py::object connector_prefix(Call &c, py::handle name, py::handle version) {
    return add(py::str("/connectors/"), name_version(c, name, version));
}

bool ok(Call &c, py::handle response) { return interp::truthy(c.attr(response, "ok")); }

py::object content(Call &c, py::handle response) { return c.attr(response, "content"); }

py::object parse_json(Call &c, py::handle body) {
    return c.attr(c.g("json"), "loads")(c.method(body, "decode", "utf-8"));
}

// get_url(prefix='', params={}, method=None)
py::object get_url(Call &c) {
    py::handle prefix = c[0], params = c[1], method = c[2];
    py::object url = add(add(add(py::str("http://127.0.0.1:"), c.g("SDK_PORT")), py::str("/integration")), prefix);
    if (!interp::truthy(method) || !interp::eq(c.method(method, "upper"), py::str("POST")))
        url = add(url, py::str("/?format=json"));
    for (py::handle item : py::iter(c.method(params, "items"))) {
        auto [key, value] = interp::unpack<2>(item);
        url = add(add(add(add(url, py::str("&")), segment(c, key)), py::str("=")), segment(c, value));
    }
    return url;
}

// get_connector_detail(name, version) -> (True, record) or (False, None)
py::object get_connector_detail(Call &c) {
    py::object url = interp::call(c.g("get_url"), connector_prefix(c, c[0], c[1]));
    py::object response = c.attr(c.g("requests"), "post")(url);
    if (ok(c, response)) return py::make_tuple(true, parse_json(c, content(c, response)));
    return py::make_tuple(false, py::none());
}

}  // namespace sdk_run
