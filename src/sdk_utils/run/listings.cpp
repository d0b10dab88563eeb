// Listings of what the service holds: a connector's operations and configurations, and
// every registered connector. Name, version and status cells are kept as text ("1.10"
// stays "1.10"), their control characters shown as escapes.
#include "sdk_utils/run/functions.hpp"

namespace sdk_run {
namespace {

// The table library takes the text columns only when there are rows below the heading.
py::object table(Call &c, const py::list &rows, py::handle text_columns) {
    if (rows.size() < 2) return c.g("tabulate")(rows, "headers"_a = "firstrow");
    return c.g("tabulate")(rows, "headers"_a = "firstrow", "disable_numparse"_a = text_columns);
}

template <class... A>
py::list row(A &&...cells) {
    py::list r;
    (r.append(std::forward<A>(cells)), ...);
    return r;
}

}  // namespace

// list_op(name, version)
py::object list_op(Call &c) {
    py::handle name = c[0];
    auto [registered, connector] = interp::unpack<2>(interp::call(c.g("get_connector_detail"), name, c[1]));
    if (!interp::truthy(registered)) return py::str("Failed to get connector data");
    py::object operations = c.method(connector, "get", "operations", py::list());
    py::object text = interp::percent("The following operations are supported on the connector %s:\n", name);
    for (py::handle entry : py::iter(operations))
        text = add(text, add(printable(entry["operation"]), py::str("\n")));
    return text;
}

// list_configs(name, version)
py::object list_configs(Call &c) {
    auto [registered, connector] = interp::unpack<2>(interp::call(c.g("get_connector_detail"), c[0], c[1]));
    if (!interp::truthy(registered)) return py::str("Failed to get connector data");
    py::object configurations = connector["configuration"];
    py::list rows;
    rows.append(row("id", "name", "default"));
    for (py::handle config : py::iter(configurations)) {
        py::str is_default(interp::truthy(config["default"]) ? "True" : "False");
        py::object id = interp::str(config["id"]);
        rows.append(row(printable(id), printable(config["name"]), is_default));
    }
    return table(c, rows, row(1));
}

// list_connectors()
py::object list_connectors(Call &c) {
    py::object url = interp::call(c.g("get_url"), "/connectors");
    py::object response = c.attr(c.g("requests"), "get")(url, "timeout"_a = timeouts());
    if (!ok(c, response)) return py::str("Failed to get connectors data.");
    py::object connectors = parse_json(c, content(c, response))["data"];
    py::list rows;
    rows.append(row("id", "name", "version", "status"));
    for (py::handle entry : py::iter(connectors)) {
        py::object id = interp::str(entry["id"]);
        py::object name = entry["name"];
        py::object version = entry["version"];
        py::object status = entry["status"];
        rows.append(row(printable(id), printable(name), printable(version), printable(status)));
    }
    return table(c, rows, row(1, 2, 3));
}

}  // namespace sdk_run
