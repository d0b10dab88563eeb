// Creating a configuration interactively, asking for a configuration's health, and
// running one operation of a connector.
#include "sdk_utils/run/functions.hpp"

namespace sdk_run {

// check_health(name, version, config): the raw body of the answer, whatever its status.
py::object check_health(Call &c) {
    py::dict params;
    params["config"] = c[2];
    py::object prefix = add(py::str("/connectors/healthcheck/"), name_version(c, c[0], c[1]));
    py::object url = c.g("get_url")(prefix, "params"_a = params);
    return content(c, c.attr(c.g("requests"), "get")(url, "timeout"_a = timeouts()));
}

// configure(name, version, default=False): None for a connector the service does not
// have, else the filled success or failure template.
py::object configure(Call &c) {
    py::handle name = c[0], version = c[1], is_default = c[2];
    auto [registered, connector] = interp::unpack<2>(interp::call(c.g("get_connector_detail"), name, version));
    if (!interp::truthy(registered)) return py::none();
    py::object connector_id = connector["id"];
    py::object fields = connector["config_schema"]["fields"];
    py::object config_name = interp::call(c.g("get_input"), "Name for the configuration: ");
    py::dict config_data;
    py::object refusal = interp::call(c.g("get_config_inputs"), fields, config_data);
    if (!refusal.is_none()) return refusal;  // nothing half-filled is sent

    py::dict payload;
    payload["connector"] = connector_id;
    payload["name"] = config_name;
    payload["default"] = is_default;
    payload["config"] = config_data;
    payload["standalone"] = true;
    py::object url = interp::call(c.g("get_url"), "/configuration");
    py::object response = c.attr(c.g("requests"), "request")("post", url, "json"_a = payload, "verify"_a = false,
                                                             "timeout"_a = timeouts());
    if (ok(c, response)) {
        py::object health = interp::call(c.g("check_health"), name, version, config_name);
        c.g("print")(printable(c.method(health, "decode", "utf-8", "replace")));
        return c.attr(c.attr(c.g("messages"), "CONFIGURE_COMPLETE"), "format")(name, version, config_name);
    }
    c.g("print")(content(c, response));
    return c.attr(c.attr(c.g("messages"), "CONFIGURE_FAILED"), "format")(config_name);
}

// execute(name, version, config, operation): the raw body of the answer, whatever its
// status, or "Unsupported operation." for a connector or operation the service lacks.
py::object execute(Call &c) {
    py::handle name = c[0], version = c[1], config = c[2], operation = c[3];
    auto [registered, connector] = interp::unpack<2>(interp::call(c.g("get_connector_detail"), name, version));
    if (!interp::truthy(registered)) return py::str("Unsupported operation.");
    py::object chosen;
    for (py::handle entry : py::iter(connector["operations"])) {
        if (interp::eq(entry["operation"], operation)) {
            chosen = py::reinterpret_borrow<py::object>(entry);
            break;
        }
    }
    if (!chosen) return py::str("Unsupported operation.");
    py::dict params;
    py::object refusal = interp::call(c.g("get_params"), py::object(chosen["parameters"]), params);
    if (!refusal.is_none()) return refusal;  // nothing half-filled is sent

    py::dict request;
    request["operation"] = operation;
    request["params"] = params;
    request["connector"] = name;
    request["version"] = version;
    request["config"] = config;
    py::object body = c.attr(c.g("json"), "dumps")(request);
    py::dict headers;
    headers["Content-Type"] = "application/json";
    py::object url = c.g("get_url")("/execute/", "method"_a = "POST");
    py::object response = c.attr(c.g("requests"), "post")(url, "data"_a = body, "headers"_a = headers, "timeout"_a = 30);
    return content(c, response);
}

}  // namespace sdk_run
