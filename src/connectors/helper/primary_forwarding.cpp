// Primary forwarding: on a full node that is not the active primary, the configurations
// of a connector with notification-based ingestion are changed on the primary only.
#include "connectors/helper/configuration_steps.hpp"

namespace connectors_helper {
namespace configuration {

py::object forward_to_primary(Call &c, py::handle conn_obj, py::handle request, const char *verb,
                              py::handle body, Reads order) {
    if (interp::truthy(c.attr(c.g("settings"), "LW_AGENT"))) return py::object();

    py::object ingestion_modes, is_primary, primary_node_id;
    auto read_modes = [&] {
        ingestion_modes = c.method(c.attr(conn_obj, "metadata"), "get", "ingestion_modes", py::list());
    };
    auto read_primary = [&] {
        std::array<py::object, 2> pair = interp::unpack<2>(interp::call(c.g("is_active_primary")));
        is_primary = pair[0];
        primary_node_id = pair[1];
    };
    if (order == Reads::ModesFirst) {
        read_modes();
        read_primary();
    } else {
        read_primary();
        read_modes();
    }

    if (interp::truthy(is_primary)) return py::object();
    if (!interp::contains(ingestion_modes, c.g("NOTIFICATION_BASED_INGESTION"))) return py::object();

    py::object request_uri = c.attr(request, "META")["REQUEST_URI"];
    py::object connector_response_json =
        body ? interp::call(c.g("get_response_primary"), primary_node_id, request_uri, verb,
                            c.attr(c.g("json"), "dumps")(body))
             : interp::call(c.g("get_response_primary"), primary_node_id, request_uri, verb);
    return response(c, connector_response_json, "HTTP_200_OK");
}

}  // namespace configuration
}  // namespace connectors_helper
