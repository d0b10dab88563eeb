// The functions of sdk_utils.run, the connector developer's command line. Each family
// lives in its own file; module.cpp puts them into the module in their order.
#pragma once

#include "common/interp.hpp"

namespace sdk_run {
namespace py = pybind11;
using namespace pybind11::literals;
using interp::add;
using interp::Call;

// Local API addresses and the connector record (address.cpp).
py::object get_url(Call &c);
py::object get_connector_detail(Call &c);

// Archives: packing, import into the service, export, removal (packaging.cpp).
py::object create_tar(Call &c);
py::object register_connector(Call &c);
py::object export_connector(Call &c);
py::object remove_connector(Call &c);

// The agent and database services (service.cpp).
py::object service_operation(Call &c);

// Console prompting of configuration fields and operation parameters (prompters.cpp).
py::object get_config_inputs(Call &c);
py::object get_params(Call &c);

// Configuration, health check, operation execution (configure.cpp).
py::object check_health(Call &c);
py::object configure(Call &c);
py::object execute(Call &c);

// Listings (listings.cpp).
py::object list_op(Call &c);
py::object list_configs(Call &c);
py::object list_connectors(Call &c);

// --- steps shared by the families (address.cpp) -----------------------------------------

// One path segment of a local API address: text, percent-encoded ("_", "-", "." and
// alphanumerics unchanged).
py::object segment(Call &c, py::handle text);
// A text of the service as the command line shows it: each control character (Unicode
// category Cc) written as its escape "\xNN"; any value but text as it is.
py::object printable(py::handle value);
// "<name>/<version>", each encoded: the tail of a connector's paths.
py::object name_version(Call &c, py::handle name, py::handle version);
// "/connectors/<name>/<version>": a connector's detail path.
py::object connector_prefix(Call &c, py::handle name, py::handle version);
// The answer's success flag (a status below 400) and its raw body.
bool ok(Call &c, py::handle response);
py::object content(Call &c, py::handle response);
// json.loads(body.decode("utf-8"))
py::object parse_json(Call &c, py::handle body);
// The time-outs of a request to the service: (connect, read), in seconds. The answer to
// an upload may take long: the service unpacks and checks the archive before it answers.
py::object timeouts(bool upload = false);

}  // namespace sdk_run
