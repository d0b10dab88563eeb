// The functions of postman.utils.helper, one file per family; module.cpp puts them
// into the module in their order of definition.
#pragma once

#include "common/interp.hpp"

namespace postman_helper {
namespace py = pybind11;
using namespace pybind11::literals;
using interp::Call;

// The connector catalogue files on the package server (catalogue.cpp).
py::object load_connectors_json(Call &c);
py::object load_connectors_repo_name(Call &c);
py::object load_connectors_to_migrate(Call &c);

// This node's record in the cluster (cluster.cpp).
py::object get_self_node(Call &c);

}  // namespace postman_helper
