// The connector catalogue: three files on the package server, fetched anew at every call.
#include "postman/utils/helper/functions.hpp"

namespace postman_helper {
namespace {

// GET https://<PRODUCT_YUM_SERVER><path>, the server's certificate verified, and the
// answer's body as parsed JSON. An error status is an error, like a failed connection.
py::object fetch(Call &c, const char *path) {
    py::object url = py::str("https://") + c.attr(c.g("settings"), "PRODUCT_YUM_SERVER") + py::str(path);
    py::object response = c.attr(c.g("requests"), "get")(url, "timeout"_a = 60, "verify"_a = true);
    c.method(response, "raise_for_status");
    return c.method(response, "json");
}

}  // namespace

py::object load_connectors_json(Call &c) {
    try {
        return fetch(c, "/connectors/info/connectors-all.json");
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        interp::raise(c.g("Exception"), interp::call(c.g("Exception"), e.value()));
    }
}

py::object load_connectors_repo_name(Call &c) {
    py::list names;
    py::object catalogue = fetch(c, "/connectors/info/connectors.json");
    for (py::handle entry : py::iter(c.method(catalogue, "values"))) names.append(c.method(entry, "get", "name"));
    return names;
}

py::object load_connectors_to_migrate(Call &c) {
    py::dict migrate;
    py::object entries = fetch(c, "/connectors/info/migrate_connectors_to_python39.json");
    for (py::handle entry : py::iter(entries)) migrate[c.method(entry, "get", "name")] = entry;
    return migrate;
}

}  // namespace postman_helper
