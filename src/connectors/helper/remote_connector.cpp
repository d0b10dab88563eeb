// Connectors on a remote agent: install (from a package, or from this node's own folder
// packed into the instruction), update and uninstall, each recorded here and sent.
#include "connectors/helper/instruction.hpp"

namespace connectors_helper {
namespace remote_ops {

using namespace remote;


static py::object first_connector(Call &c, py::handle name, py::handle version, py::handle agent) {
    return c.method(c.attr(c.g("Connector"), "objects")
                        .attr("filter")("name"_a = name, "version"_a = version, "agent"_a = agent),
                    "first");
}

// A connector this node holds only as a folder travels inside the instruction: unless
// the request names a package, or this node's own copy came from one.
static bool is_custom_install(Call &c, py::handle rpm_full_name, py::handle own_row) {
    if (interp::truthy(rpm_full_name)) return false;
    if (own_row.is_none()) return true;
    py::object metadata = c.attr(own_row, "metadata");
    if (metadata.is_none()) return true;
    return !interp::truthy(c.method(metadata, "get", "rpm_installed"));
}

// This node's folder of the connector, packed: its archive read whole, in base64, and
// the folder's own name.
static std::pair<py::object, py::object> packed_folder(Call &c, py::handle own_row) {
    py::object name = c.attr(own_row, "name");
    py::object folder = interp::call(c.g("get_connector_path"), name, c.attr(own_row, "version"));
    py::object archive = interp::call(c.g("create_tar"), folder, name);
    py::object file = interp::call(c.g("open"), archive, "rb");
    py::object content;
    try {
        content = c.method(file, "read");
    } catch (...) {
        interp::Caught e(c);
        c.method(file, "close");
        e.reraise();
    }
    c.method(file, "close");
    py::object encoded = c.attr(c.g("base64"), "b64encode")(content);
    py::object parts = c.method(folder, "split", "/");
    return {encoded, parts[py::int_(-1)]};
}

// connector_install(self, data, request=None)
py::object connector_install(Call &c) {
    py::handle data = c[1], request = c[2];
    py::object name = c.method(data, "get", "name");
    py::object version = c.method(data, "get", "version");
    py::object rpm_full_name = c.method(data, "get", "rpm_full_name");
    py::object self_id = c.attr(c.g("settings"), "SELF_ID");
    py::object agent_id = c.method(data, "get", "agent", self_id);
    py::object action = c.method(data, "get", "_action", "install");
    py::object agent_obj = interp::call(c.g("get_agent_obj"), agent_id);

    py::dict values;
    values["name"] = name;
    values["rpm_name"] = c.method(data, "get", "rpm_name", "");
    values["rpm_full_name"] = rpm_full_name;
    values["version"] = version;
    values["agent"] = agent_id;
    values["label"] = name;
    values["status"] = "in-progress";
    values["remote_status"] = status_record(c, "installation_in_progress");
    values["tags"] = c.method(data, "get", "tags", py::list());
    c.attr(c.g("logger"), "info")(interp::format("Tags :: {0}", interp::str(c.method(data, "get", "tags"))));

    py::object agent_row = first_connector(c, name, version, agent_id);
    py::object own_row = first_connector(c, name, version, self_id);

    if (!agent_row.is_none()) {
        py::object installed = stored_status(c, c.attr(agent_row, "remote_status"));
        if (status_is(installed, {"in-progress", "deletion-in-progress"}))
            return refusal(c, "Connector you are trying to install is already in progress", "HTTP_200_OK");
        if (status_is(installed, {"finished"}))
            return refusal(c,
                           interp::format("Connector you are trying to install is already installed Connector "
                                          ":: {0} v{1}",
                                          name, version),
                           "HTTP_200_OK");
    }

    // The kind of install is settled before anything is stored: a folder to pack must be
    // this node's own.
    const bool custom = is_custom_install(c, rpm_full_name, own_row);
    if (custom && own_row.is_none()) return refusal(c, "Connector Does not exist", "HTTP_404_NOT_FOUND");

    py::object serializer = c.g("ConnectorDetailSerializer")(agent_row, "data"_a = values);
    validate_and_save(c, serializer);
    py::object payload = c.attr(serializer, "data");
    payload["rpm_name"] = c.method(data, "get", "rpm_name");
    payload["rpm_full_name"] = c.method(data, "get", "rpm_full_name");

    try {
        if (custom) {
            auto [file_content, filename] = packed_folder(c, own_row);
            payload["file_content"] = file_content;
            payload["filename"] = filename;
            send(c, instruction::install_custom, payload, agent_obj);
        } else {
            send(c, instruction::install, payload, agent_obj);
        }
    } catch (...) {
        interp::Caught e(c);
        if (!e.is_exception()) e.reraise();
        store_failed_status(c, serializer, status_record(c, "installation_failed"),
                            interp::format("Failed storing the failed installation status of connector: {0}, "
                                           "version: {1}, agent: {2}",
                                           name, version, agent_id));
        e.reraise();
    }
    c.method(payload, "pop", "file_content", py::none());
    c.method(payload, "pop", "filename", py::none());

    const bool upgrade = interp::eq(action, py::str("upgrade"));
    py::object agent_name = agent_obj.is_none() ? agent_id : c.attr(agent_obj, "name");
    py::str message = interp::format("{0} connector [{1}] version [{2}] on agent [{3}]",
                                     upgrade ? "Updating" : "Installing", name, version, agent_name);
    publish_agent_audit(c, payload, "Success", audit_operation(c, "CONNECTOR_AUDIT_OPERATIONS", action), message,
                        request);
    return response(c, c.attr(serializer, "data"), "HTTP_200_OK");
}

// connector_detail_update(self, data, instance, request, partial=False)
py::object connector_detail_update(Call &c) {
    py::handle data = c[1], instance = c[2], request = c[3], partial = c[4];
    py::object installed = stored_status(c, c.attr(instance, "remote_status"));
    if (!interp::eq(installed, c.method(c.g("REMOTE_STATUS"), "get", "finished")))
        return refusal(c, "Connector Installation Failed or Ack not received", "HTTP_400_BAD_REQUEST");

    py::object agent_obj = c.attr(instance, "agent");
    validate_and_save(c, c.g("ConnectorDetailSerializer")(instance, "data"_a = data, "partial"_a = partial));
    data["connector_name"] = c.attr(instance, "name");
    data["connector_version"] = c.attr(instance, "version");
    data["agent_id"] = c.attr(agent_obj, "agent_id");
    c.method(data, "pop", "rbac_info", py::none());
    send(c, instruction::update, data, agent_obj);

    py::str message = interp::format("Updating connector [{0}] version [{1}] on agent [{2}]", c.attr(instance, "name"),
                                     c.attr(instance, "version"), c.attr(agent_obj, "name"));
    publish_agent_audit(c, data, "Success", audit_operation(c, "CONNECTOR_AUDIT_OPERATIONS", "update"), message,
                        request);
    return c.g("Response")("status"_a = c.attr(c.g("status"), "HTTP_200_OK"));
}

// connector_detail_delete(self, instance, remove_rpm, *args, **kwargs)
py::object connector_detail_delete(Call &c) {
    py::handle instance = c[1], remove_rpm = c[2];
    py::object request = c.method(c.var_kwargs, "get", "request");
    py::object agent_obj = c.attr(instance, "agent");

    py::dict payload;
    payload["connector_name"] = c.attr(instance, "name");
    payload["connector_version"] = c.attr(instance, "version");
    payload["agent_id"] = c.attr(agent_obj, "agent_id");
    payload["remove_rpm"] = remove_rpm;
    send(c, instruction::uninstall, payload, agent_obj);

    store_remote_status(c, instance, status_record(c, "uninstall_in_progress"));

    py::str message = interp::format("Uninstalling  connector [{0}] version [{1}] on agent [{2}]",
                                     c.attr(instance, "name"), c.attr(instance, "version"), c.attr(agent_obj, "name"));
    publish_agent_audit(c, payload, "Success", audit_operation(c, "CONNECTOR_AUDIT_OPERATIONS", "delete"), message,
                        request);
    return c.g("Response")("status"_a = c.attr(c.g("status"), "HTTP_204_NO_CONTENT"));
}

}  // namespace remote_ops
}  // namespace connectors_helper
