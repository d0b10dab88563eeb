// The connector's operating-system package: is it installed, and removing it.
#include "connectors/helper/operations.hpp"

namespace connectors_helper {

// Runs argv with standard input from /dev/null; the streams named are captured.
static py::object run(Call &c, py::list argv, bool capture_stderr) {
    py::object subprocess = c.g("subprocess");
    py::object pipe = c.attr(subprocess, "PIPE");
    py::object stderr_to = capture_stderr ? pipe : py::object(py::none());
    return c.attr(subprocess, "run")(argv, "stdin"_a = c.attr(subprocess, "DEVNULL"), "stdout"_a = pipe,
                                     "stderr"_a = stderr_to);
}

py::object get_remove_rpm(Call &c) {
    py::handle remove_rpm = c[0], rpm_name = c[1];
    if (!interp::truthy(remove_rpm)) return c.arg(0);
    py::object query = run(c, py::list(py::make_tuple("rpm", "-qia")), false);
    if (interp::truthy(c.attr(query, "returncode"))) return py::bool_(false);
    // The listing as text: a name that is not text fails here, as the `in` test would.
    py::object listing = c.method(c.attr(query, "stdout"), "decode", "utf-8", "replace");
    if (!interp::contains(listing, rpm_name)) return py::bool_(false);
    return c.arg(0);
}

py::object remove_connector_rpm(Call &c) {
    py::handle connector_name = c[0], connector_version = c[1];
    py::object package = interp::add(
        interp::add(interp::add(py::str("ordax-connector-"), connector_name), py::str("-")), connector_version);
    try {
        py::object done = run(c,
                              py::list(py::make_tuple("sudo", "ztadm", "package", "remove", "--type",
                                                      "connector", "--name", package, "--no-interaction")),
                              true);
        py::object output = c.attr(done, "stdout"), error = c.attr(done, "stderr");
        if (interp::truthy(error))
            interp::raise(PyExc_Exception, interp::call(py::handle(PyExc_Exception), error));
        py::object exit_status = c.attr(done, "returncode");
        if (interp::truthy(exit_status))
            interp::raise(PyExc_Exception,
                          interp::call(py::handle(PyExc_Exception),
                                       interp::format("exit status {0} OUTPUT :: {1}", exit_status, output)));
        if (interp::truthy(output))
            c.attr(c.g("logger"), "info")(interp::format(
                "Connector {0} v{1} rpm removed successfully OUTPUT :: {2}", connector_name, connector_version,
                output));
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        c.attr(c.g("logger"), "error")(interp::format("Error while removing the connector rpm Error :: {0}",
                                                      e.value()));
    }
    return py::none();
}

}  // namespace connectors_helper
