// Deleting a connector on this node with everything tied to it, and carrying the
// deletion to the other nodes of the cluster.
#include "connectors/helper/lifecycle.hpp"
#include "connectors/helper/transaction.hpp"

namespace connectors_helper {
using namespace lifecycle;

namespace {

const char *const kDefaultVirtualEnv = "/opt/ordax-integrations/.env/";
const char *const kManagementScript = "/opt/ordax-integrations/integrations/manage.py";

py::object settings_value(Call &c, const char *name) { return c.attr(c.g("settings"), name); }

// A name or version that is one path component: text, no "/", no NUL, not "." or "..".
bool one_component(Call &c, py::handle part) {
    if (!isinstance(c, part, "str")) return false;
    if (contains(part, py::str("/")) || contains(part, py::str(std::string(1, '\0')))) return false;
    return !interp::eq(part, py::str(".")) && !interp::eq(part, py::str(".."));
}

// Whether `folder` may be removed: a folder inside the connectors root, not the root itself.
bool inside_root(Call &c, py::handle folder) {
    py::object os_path = c.attr(c.g("os"), "path");
    py::object root = c.attr(os_path, "realpath")(settings_value(c, "CONNECTORS_ROOT"));
    py::object target = c.attr(os_path, "realpath")(folder);
    if (interp::eq(root, target)) return false;
    py::object common = c.attr(os_path, "commonpath")(list_of(root, target));
    return interp::eq(common, root);
}

// The connector's installation folder when it may be removed; None, with a warning, when
// it lies outside the connectors root. A name or version that is not one path component
// never reaches the path lookup.
py::object removable_folder(Call &c, py::handle name, py::handle version) {
    const bool named = one_component(c, name) && one_component(c, version);
    py::object folder = named ? interp::call(c.g("get_connector_path"), name, version) : py::none();
    if (!named || !inside_root(c, folder)) {
        log(c, "warn", "Connector %s version %s has no folder inside the connectors root, folder not removed", name,
            version);
        return py::none();
    }
    return folder;
}

// removal.set_aside(), with the warning when there is no folder to set aside.
void set_aside(Call &c, py::handle removal, py::handle name) {
    if (!interp::truthy(c.method(removal, "set_aside"))) log(c, "warn", "Connector %s folder is not found", name);
}

// Removes the connector's installation folder, when it may be removed, in turn with the
// imports of that folder: moved aside in one rename, then removed.
void remove_folder(Call &c, py::handle name, py::handle version) {
    py::object folder = removable_folder(c, name, version);
    if (folder.is_none()) return;
    transaction::with_block(c, interp::call(c.g("FolderRemoval"), folder),
                            [&](py::handle removal) { set_aside(c, removal, name); });
}

// Deletes the connector's folder and row together, in turn with the imports of the folder:
// the folder is moved aside in one rename and the row deleted in one transaction; once that
// has committed the moved folder is removed, and on an error it is put back. A row that
// another request deleted meanwhile leaves the folder to the row that holds it now.
void delete_folder_and_row(Call &c, py::handle instance, py::handle name, py::handle version) {
    py::object folder = removable_folder(c, name, version);
    transaction::with_block(c, interp::call(c.g("FolderRemoval"), folder), [&](py::handle removal) {
        transaction::atomic(c, [&] {
            if (!transaction::lock_row_to_delete(c, c.g("Connector"), c.attr(instance, "pk"))) return;
            if (!folder.is_none()) set_aside(c, removal, name);
            c.method(instance, "delete");
        });
    });
}

// Whether an image address is a path on the platform API: "/..." with no scheme and no host.
bool platform_path(Call &c, py::handle image) {
    if (!isinstance(c, image, "str")) return false;
    if (!interp::truthy(c.method(image, "startswith", "/")) || interp::truthy(c.method(image, "startswith", "//")))
        return false;
    py::object parts = interp::call(interp::import_from(c.rt, "urllib.parse", "urlsplit"), image);
    return !interp::truthy(c.attr(parts, "scheme")) && !interp::truthy(c.attr(parts, "netloc"));
}

// The playbook collections that came with the connector, and their images.
void delete_playbook_collections(Call &c, py::handle collections) {
    try {
        py::list identifiers;
        for (py::handle entry : collections) {
            py::object segments = c.method(item(entry, "@id"), "split", "/");
            identifiers.append(segments[py::int_(-1)]);
        }
        interp::call(c.g("delete_workflow_collections"), identifiers);
        for (py::handle entry : collections) {
            py::object image = get(c, entry, "image");
            if (!interp::truthy(image)) continue;
            if (!platform_path(c, image)) {
                log(c, "warn", "Error while deleting associated Playbook Collection : %s",
                    interp::format("image {0!r} is not a platform path", image));
                continue;
            }
            interp::call(c.g("make_request"), image, "DELETE", settings_value(c, "APPLIANCE_PUBLIC_KEY"));
        }
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        log(c, "warn", "Error while deleting associated Playbook Collection : %s", e.value());
    }
}

// The deletion reaches the other nodes: by the platform's cluster command, or by the
// management command line handed to them.
void propagate_to_cluster(Call &c, py::handle name, py::handle version, bool is_rpm_command, bool replace,
                          py::handle cluster_command) {
    try {
        if (interp::truthy(cluster_command)) {
            py::dict body;
            body["commandId"] = "connector-remove";
            body["command"] = cluster_command;
            py::object result = interp::call(c.g("make_request"), "/api/auth/clustercommand/", "POST", body);
            log(c, "info", "result for publish of connector command: %s", result);
        } else if (!is_rpm_command && !replace) {
            py::object os = c.g("os");
            py::object virtual_env = c.method(c.attr(os, "environ"), "get", "VIRTUAL_ENV");
            py::object base = interp::truthy(virtual_env) ? virtual_env : py::str(kDefaultVirtualEnv);
            py::object python_path = c.attr(c.attr(os, "path"), "join")(base, "bin", "python");
            py::object quote = interp::import_from(c.rt, "shlex", "quote");
            py::str command = interp::format("sudo -u nginx {0} {1} deleteconnector {2} {3} --zt-propagated",
                                             interp::call(quote, python_path),
                                             interp::call(quote, py::str(kManagementScript)),
                                             interp::call(quote, name), interp::call(quote, version));
            py::dict line;
            line["command"] = command;
            interp::call(c.g("sync_ha_nodes"), line, "custom", "cmd_handler");
        }
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        py::object error = c.g("ConnectorError");
        interp::raise(error, interp::call(error, "Failed to publish connector delete to cluster"));
    }
}

// The connector row's turn at its package runs (the host's PackageTurn), taken when this is
// made and left when it goes: a deletion waits for a package tool still running for the row
// (one that a stopped service left too, which is then settled), and no tool of the row starts
// until the deletion has decided and deleted.
class PackageRunsTurn {
public:
    PackageRunsTurn(Call &c, py::handle row) : c_(c), turn_(interp::call(c.g("PackageTurn"), c.attr(row, "pk"))) {
        c.method(turn_, "take");
    }
    ~PackageRunsTurn() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);  // an error being raised goes on after the turn is left
        try {
            c_.method(turn_, "leave");
        } catch (...) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, trace);
    }
    PackageRunsTurn(const PackageRunsTurn &) = delete;
    PackageRunsTurn &operator=(const PackageRunsTurn &) = delete;

    // Reads the row again, as the tool left it; false when it is stored no more.
    bool read_again(py::handle row) { return interp::truthy(c_.method(turn_, "read_again", row)); }

private:
    Call &c_;
    py::object turn_;
};

// rbac_info of the request: a dictionary's own entry, or the entry of a REST request's data.
py::object access_control(Call &c, py::handle request) {
    if (isinstance(c, request, "dict")) return get(c, request, "rbac_info", py::dict());
    if (interp::truthy(request)) return get(c, c.attr(request, "data"), "rbac_info", py::dict());
    return py::dict();
}

}  // namespace

namespace self_ops {

py::object connector_detail_delete(Call &c) {
    py::handle self = c[0], instance = c[1];
    py::object remove_rpm = c.arg(2);
    py::dict kwargs = c.var_kwargs;

    // Preparation: an error here reaches the caller.
    py::dict broadcast_data;
    py::object request = get(c, kwargs, "request");
    std::array<py::object, 3> steer = unpack<3>(interp::call(c.g("check_broadcast_to_cluster"), kwargs));
    py::object is_rpm_command = get(c, kwargs, "is_rpm_command", steer[0]);
    py::object replace = get(c, kwargs, "replace", py::bool_(false));
    py::object propagated = interp::truthy(steer[1]) ? steer[1] : get(c, kwargs, "zt_propagated", py::bool_(false));
    py::object cluster_command = steer[2];
    log(c, "info", "is_rpm_command %s, propagated: %s, cluster_command %s", is_rpm_command, propagated,
        cluster_command);

    if (!interp::truthy(replace) && contains(settings_value(c, "CONNECTORS_RESERVED"), c.attr(instance, "name")) &&
        !contains(c.attr(instance, "version"), settings_value(c, "CONNECTOR_DEVELOPMENT_VERSION_POSTFIX")))
        return response(c, message_body(py::str("Cannot delete the reserved connector.")), "HTTP_400_BAD_REQUEST");

    if (interp::truthy(propagated)) {
        py::object name = get(c, kwargs, "name"), version = get(c, kwargs, "version");
        remove_folder(c, name, version);
        if (!interp::truthy(is_rpm_command) && interp::truthy(remove_rpm))
            start_thread(c, c.g("remove_connector_rpm"), py::make_tuple(name, version));
        return py::none();
    }
    py::object rbac_info = access_control(c, request);

    py::object name = py::none(), version = py::none(), agent = py::none();
    bool agent_known = false;  // the acknowledgement needs the connector's agent row
    py::object response_data, audit_status;
    try {
        PackageRunsTurn turn(c, instance);
        if (!turn.read_again(instance)) {
            log(c, "warn", "Connector %s version %s was removed while its deletion waited for its package tool",
                c.attr(instance, "name"), c.attr(instance, "version"));
            return response(c, message_body(interp::format("Connector {0} version {1} not found",
                                                           c.attr(instance, "name"), c.attr(instance, "version"))),
                            "HTTP_404_NOT_FOUND");
        }
        name = c.attr(instance, "name");
        version = c.attr(instance, "version");
        py::object metadata = c.attr(instance, "metadata");
        broadcast_data["name"] = name;
        broadcast_data["version"] = version;
        broadcast_data["agent"] = c.attr(c.attr(instance, "agent"), "agent_id");
        broadcast_data["upgrade_in_progress"] = get(c, metadata, "upgrade_in_progress", py::bool_(false));
        agent = c.attr(instance, "agent");
        agent_known = true;

        py::object rpm_name = interp::truthy(version) ? interp::format("ordax-connector-{0}-{1}", name, version)
                                                      : interp::format("ordax-connector-{0}", name);
        remove_rpm = interp::call(c.g("get_remove_rpm"), remove_rpm, rpm_name);

        if (interp::truthy(c.attr(instance, "system")) &&
            !interp::truthy(get(c, kwargs, "system_delete", py::bool_(false))))
            return response(c, message_body(interp::percent("Reserved connector '%s' cannot be deleted.", name)),
                            "HTTP_400_BAD_REQUEST");

        const bool lw_agent = interp::truthy(settings_value(c, "LW_AGENT"));
        if (!lw_agent && !interp::truthy(is_rpm_command) && interp::truthy(remove_rpm)) {
            py::dict payload;
            payload["name"] = name;
            payload["version"] = version;
            payload["rpm_name"] = rpm_name;
            payload["agent"] = c.attr(agent, "agent_id");
            return c.attr(self, "connector_delete")(payload, "rbac_info"_a = rbac_info);
        }

        try {
            py::object configurations =
                c.g("get_configuration")("conn_id"_a = c.attr(instance, "id"), "decrypt"_a = true,
                                         "config_schema"_a = c.attr(instance, "config_schema"),
                                         "convert_to_dict"_a = true);
            interp::call(c.g("on_connector_delete"), name, version, configurations);
        } catch (...) {
            interp::Caught e(c);
            if (!e.is_exception()) e.reraise();
            log(c, "exception", "Error : %s", e.value());
        }

        if (!lw_agent) {
            delete_playbook_collections(c, c.attr(instance, "playbook_collections"));
            if (interp::truthy(get(c, metadata, "is_contain_function_ref", py::bool_(false))) ||
                interp::truthy(get(c, metadata, "is_contain_function", py::bool_(false))))
                interp::call(c.g("delete_functions_associated_with_connector"), name, version);
        }

        try {
            py::object operation =
                c.method(rows(c, "Operation", "connector"_a = c.attr(instance, "id")), "first");
            interp::call(c.g("remove_connector_from_annotation"), c.attr(instance, "id"),
                         c.attr(operation, "operation"));
        } catch (...) {
            interp::Caught e(c);
            if (!e.is_exception()) e.reraise();
            log(c, "warn", "Error while removing connector %s from annotation(s): %s", name, e.value());
        }

        delete_folder_and_row(c, instance, name, version);

        py::object postfix = settings_value(c, "CONNECTOR_DEVELOPMENT_VERSION_POSTFIX");
        py::object copies = rows(c, "Connector", "name"_a = name, "version"_a = interp::add(version, postfix),
                                 "development"_a = true);
        if (interp::truthy(c.method(copies, "exists"))) {
            try {
                py::dict installed;
                installed["installed"] = false;
                py::object serializer = c.g("ConnectorDetailSerializer")(c.method(copies, "first"),
                                                                         "data"_a = installed, "partial"_a = true);
                c.attr(serializer, "is_valid")("raise_exception"_a = true);
                c.method(serializer, "save");
            } catch (...) {
                interp::Caught e(c);
                if (!e.is_exception()) e.reraise();
                log(c, "warn", "Error occurred while updating install status of dev connector Error:: %s", e.value());
            }
        }

        if (interp::truthy(get(c, metadata, "rpm_installed", py::bool_(false))) &&
            !interp::truthy(is_rpm_command) && interp::truthy(remove_rpm))
            start_thread(c, c.g("remove_connector_rpm"), py::make_tuple(name, version));

        if (!lw_agent)
            propagate_to_cluster(c, name, version, interp::truthy(is_rpm_command), interp::truthy(replace),
                                 cluster_command);

        broadcast_data["_status"] = true;
        broadcast_data["status"] =
            status_record(remote_status(c, "finished"), py::str("connector delete successful"));
        interp::call(c.g("broadcast_message"), broadcast_data, c.g("uninstall_connector_ack"),
                     "receiveRemoteConnectorInstructionRequest", "GET", agent);
        py::dict done;
        done["status"] = c.attr(c.g("status"), "HTTP_204_NO_CONTENT");
        response_data = done;
        audit_status = py::str("success");
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        py::str error_message =
            interp::format("Error while deleting connector {0}v{1} ERROR:: {2}", name, version, e.value());
        log(c, "exception", error_message);
        broadcast_data["_status"] = false;
        broadcast_data["status"] = status_record(py::str("failure"), py::str("connector delete failed"));
        if (agent_known)
            interp::call(c.g("broadcast_message"), broadcast_data, c.g("uninstall_connector_ack"),
                         "receiveRemoteConnectorInstructionRequest", "GET", agent);
        py::dict failed;
        failed["data"] = message_body(error_message);
        failed["status"] = c.attr(c.g("status"), "HTTP_400_BAD_REQUEST");
        response_data = failed;
        audit_status = py::str("failed");
    }

    try {
        py::dict audit_data;
        audit_data["name"] = c.attr(instance, "name");
        audit_data["version"] = c.attr(instance, "version");
        audit_data["agent"] = c.attr(c.attr(instance, "agent"), "agent_id");
        audit_data["delete_sp"] = remove_rpm;
        c.method(audit_data, "update", response_data);
        const bool success = interp::eq(audit_status, py::str("success"));
        const char *audit_operation = success ? "uninstall_complete" : "uninstall_failed";
        py::str audit_message = interp::format("Connector [{0}] Version [{1}] {2}", c.attr(instance, "name"),
                                               c.attr(instance, "version"),
                                               success ? "Uninstalled" : "Uninstall Failed ");
        interp::call(c.g("audit_connector_functions"), audit_data, audit_operation, audit_status, "Connector",
                     audit_message, rbac_info);
        interp::call(c.g("publish_audit_and_notify"), audit_data,
                     get(c, c.g("CONNECTOR_AUDIT_OPERATIONS"), audit_operation), "Connector",
                     "ordax.crudhub.datanotify", "key.api.notify");
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        log(c, "exception", interp::format("Failed auditing deletion of connector: {0}, version: {1}", name, version));
    }

    return c.g("Response")(get(c, response_data, "data"), "status"_a = item(response_data, "status"));
}

}  // namespace self_ops
}  // namespace connectors_helper
