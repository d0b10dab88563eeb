// Starting, stopping and restarting the agent service with its database, by systemctl.
#include "sdk_utils/run/functions.hpp"

#include <sys/wait.h>

namespace sdk_run {
namespace {

struct ServiceAction {
    const char *action;
    const char *command;
    const char *done;
};

// The database unit comes up first and goes down last.
constexpr ServiceAction kActions[] = {
    {"stop", "systemctl stop ordax-integrations-agent postgresql-14", "service stopped successfully"},
    {"start", "systemctl start postgresql-14 ordax-integrations-agent", "service started successfully"},
    {"restart", "systemctl restart postgresql-14 ordax-integrations-agent", "service restarted successfully"},
};

// The exit status of a finished command as os.system reports it: the code it exited
// with, or minus the signal that ended it.
long exit_status(long wait_status) {
    if (wait_status == -1) return -1;
    const int s = static_cast<int>(wait_status);
    if (WIFEXITED(s)) return WEXITSTATUS(s);
    if (WIFSIGNALED(s)) return -WTERMSIG(s);
    return wait_status;
}

}  // namespace

// service_operation(action, *args, **kwargs)
py::object service_operation(Call &c) {
    py::handle action = c[0];
    for (const ServiceAction &a : kActions) {
        if (!interp::eq(action, py::str(a.action))) continue;
        py::object status = c.attr(c.g("os"), "system")(a.command);
        const long raw = PyLong_AsLong(status.ptr());
        if (raw == -1 && PyErr_Occurred()) throw py::error_already_set();
        const long code = exit_status(raw);
        if (code != 0) return interp::format("service {0} failed (exit status {1})", a.action, code);
        return py::str(a.done);
    }
    return py::str("Invalid operation, please check help for usage");
}

}  // namespace sdk_run
