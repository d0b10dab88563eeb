// Connector archives: packing a folder, importing it into the service, exporting an
// installed connector, and removing a connector from the service.
#include "sdk_utils/run/functions.hpp"

namespace sdk_run {
namespace {

// A connector's name and version become a file name and a folder name: each must be one
// path component, checked before any file is touched.
void require_component(Call &c, py::handle value, const char *what) {
    if (!PyUnicode_Check(value.ptr()))
        interp::raise(PyExc_TypeError, interp::format("connector {0} must be text, not {1}", what,
                                                      c.attr(py::type::handle_of(value), "__name__"))
                                           .cast<std::string>()
                                           .c_str());
    const bool bad = interp::eq(value, py::str("")) || interp::eq(value, py::str(".")) ||
                     interp::eq(value, py::str("..")) || interp::contains(value, py::str("/")) ||
                     interp::contains(value, py::str("\\")) ||
                     interp::contains(value, py::str(std::string(1, '\0')));
    if (bad)
        interp::raise(PyExc_ValueError,
                      interp::format("Invalid connector {0} {1!r}: it must be a single path component "
                                     "(not empty, \".\" or \"..\", without \"/\", \"\\\\\" or NUL)",
                                     what, value)
                          .cast<std::string>()
                          .c_str());
}

}  // namespace

// create_tar(path, name): <module folder>/temp/<name>.tgz holding `path` under the entry `name`.
py::object create_tar(Call &c) {
    py::handle path = c[0], name = c[1];
    require_component(c, name, "name");
    py::object tar_path = c.g("abspath")(
        c.g("join")(c.g("__file__"), c.g("pardir"), "temp", add(name, py::str(".tgz"))));
    c.g("print")(interp::percent("Creating tar at %s", tar_path));
    py::object tar = c.attr(c.g("tarfile"), "open")(tar_path, "w:gz");
    try {
        c.attr(tar, "add")(path, "arcname"_a = name);
        c.method(tar, "close");
    } catch (...) {
        // No half-written archive is left behind.
        interp::Caught e(c);
        try {
            c.method(tar, "close");
        } catch (...) {
            interp::Caught ignored(c);
            if (!ignored.is_exception()) ignored.reraise();
        }
        try {
            interp::call(c.g("remove"), tar_path);
        } catch (...) {
            interp::Caught ignored(c);
            if (!ignored.matches(PyExc_OSError)) ignored.reraise();
        }
        e.reraise();
    }
    return tar_path;
}

// register(name, path=None, bundle=None)
py::object register_connector(Call &c) {
    py::handle name = c[0];
    py::object path = c.arg(1), bundle = c.arg(2);
    if (!interp::truthy(path) && !interp::truthy(bundle))
        return py::str("Missing argument: Provide one of the two inputs - bundle, path.");
    require_component(c, name, "name");
    bool remove_tar = false;
    if (interp::truthy(path)) {
        path = c.method(c.method(path, "rstrip", "/"), "rstrip", "\\");
        bundle = interp::call(c.g("create_tar"), path, name);
        remove_tar = true;
    }
    py::object response;
    try {
        py::object url = c.g("get_url")(add(add(py::str("/import-connector/"), segment(c, name)), py::str("/")),
                                        "method"_a = "POST");
        py::object archive = interp::call(c.g("open"), bundle, "rb");
        try {
            response = c.attr(c.g("requests"), "post")(url, "data"_a = archive, "timeout"_a = timeouts(true));
        } catch (...) {
            interp::Caught e(c);
            c.method(archive, "close");
            e.reraise();
        }
        c.method(archive, "close");
    } catch (...) {
        // The archive made here goes also when the request fails.
        interp::Caught e(c);
        if (remove_tar) interp::call(c.g("remove"), bundle);
        e.reraise();
    }
    if (remove_tar) interp::call(c.g("remove"), bundle);
    if (ok(c, response)) return py::str("Successfully imported connector");
    return content(c, response);
}

// export_connector(name, version): packs <application folder>/connectors/<name>_<version
// with "_" for ".">.
py::object export_connector(Call &c) {
    py::handle name = c[0], version = c[1];
    require_component(c, name, "name");
    require_component(c, version, "version");
    py::object folder_name = add(add(name, py::str("_")), c.method(version, "replace", ".", "_"));
    py::object folder = c.g("abspath")(
        c.g("join")(c.g("dirname")(c.g("__file__")), c.g("pardir"), "connectors", folder_name));
    py::object tar_path = interp::call(c.g("create_tar"), folder, name);
    return interp::percent("exported connector to %s", tar_path);
}

// remove_connector(name, version)
py::object remove_connector(Call &c) {
    py::handle name = c[0], version = c[1];
    require_component(c, name, "name");
    require_component(c, version, "version");
    py::object url = interp::call(c.g("get_url"), connector_prefix(c, name, version));
    py::object response = c.attr(c.g("requests"), "delete")(url, "timeout"_a = timeouts());
    if (!ok(c, response)) return content(c, response);
    c.attr(c.g("config_util"), "remove_connector")(name, version);
    return py::str("Successfully removed connector");
}

}  // namespace sdk_run
