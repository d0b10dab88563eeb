// Password values kept out of what leaves an operation: error texts, logs and answers.
#pragma once

#include "connectors/helper/operations.hpp"

namespace connectors_helper {
namespace passwords {

// `text` with the clear password values of `values` (a configuration's values as its
// connector's code gets them, or a list of such) masked by the host's without_passwords.
py::object masked(Call &c, py::handle text, py::handle values, py::handle schema);

// A configuration as an answer shows it: a copy of its rendering `configuration`
// without its password values (omit_password on {configuration, config_schema}).
py::object answered(Call &c, py::handle configuration, py::handle schema);

}  // namespace passwords
}  // namespace connectors_helper
