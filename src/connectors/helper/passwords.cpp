// Password values kept out of what leaves an operation.
#include "connectors/helper/passwords.hpp"

namespace connectors_helper {
namespace passwords {

py::object masked(Call &c, py::handle text, py::handle values, py::handle schema) {
    py::object without = interp::import_from(c.rt, "connectors.utils.passwords", "without_passwords");
    return interp::call(without, text, values, schema);
}

py::object answered(Call &c, py::handle configuration, py::handle schema) {
    py::dict result;
    result["configuration"] = c.attr(c.g("copy"), "deepcopy")(configuration);
    result["config_schema"] = schema;
    interp::call(c.g("omit_password"), result);
    return result["configuration"];
}

}  // namespace passwords
}  // namespace connectors_helper
