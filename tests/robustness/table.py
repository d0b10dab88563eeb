"""The table of hostile calls: every entry point of the three compiled modules, the
plausible value of each of its parameters (by kind), the hostile values put in their
place, and the host names whose answers are made hostile.

Pure data: the test process enumerates the calls from here without building a value;
a worker process (worker.py) builds the values on its own database and runs the calls.
A call's identifier is its index in `CALLS`, the same in both processes.
"""
from collections import namedtuple

# --- hostile values, by name (built by values.py) -------------------------------------

HOSTILE = [
    # plain values of the wrong type
    "None", "True", "zero", "minus_one", "seven", "huge_int", "minus_huge_int", "float", "nan", "inf",
    "complex", "bytes_empty", "bytes_invalid_utf8", "bytearray", "memoryview", "text_empty", "text_nul",
    "text_surrogate", "text_superscript_two", "text_dotdot", "text_huge", "list_empty", "list_mixed",
    "tuple_three", "set", "dict_empty", "dict_non_str_keys", "dict_nan_values", "dict_huge", "dict_deep",
    "list_deep", "object", "class_int", "function", "module_os", "ellipsis", "generator",
    # subclasses of the builtins whose methods misbehave
    "dict_raising", "dict_wrong_types", "list_raising_iter", "str_raising", "str_wrong_methods",
    "int_raising", "bytes_wrong_decode", "mapping_raising",
    # objects whose protocol methods raise, or whose attributes have the wrong type
    "raises_on_bool", "raises_on_eq", "raises_on_str", "raises_on_getattr", "raises_on_iter",
    "raises_on_everything", "attrs_are_ints", "attrs_raise_when_used", "attrs_are_bytes", "anything",
    "halts_on_everything",
    # model rows of the wrong model, unsaved or gone
    "row_agent_local", "row_agent_remote", "row_agent_closed", "row_connector_local", "row_connector_remote",
    "row_config_local", "row_config_remote", "row_execute_action", "row_team", "row_operation",
    "row_connector_unsaved", "row_connector_without_agent", "row_config_gone",
]

# The values put into the keys of a plausible dictionary.
NESTED = [
    "None", "seven", "huge_int", "nan", "bytes_invalid_utf8", "text_surrogate", "list_mixed",
    "tuple_three", "dict_non_str_keys", "dict_deep", "object", "dict_raising", "dict_wrong_types",
    "str_raising", "str_wrong_methods", "int_raising", "raises_on_bool", "raises_on_eq", "raises_on_str",
    "raises_on_iter", "raises_on_everything", "attrs_are_ints", "anything", "halts_on_everything",
    "row_connector_remote", "row_agent_local",
]

# What a patched host name is (HOST_IS), or what it answers (HOST_ANSWERS).
HOST_IS = ["None", "attrs_are_ints", "anything", "raises_on_everything", "halts_on_everything"]
HOST_ANSWERS = ["None", "tuple_three", "attrs_are_ints", "anything", "halts_on_everything"]
# A patched function that raises instead of answering.
HOST_RAISES = ["Boom", "Halt"]

# --- entry points ------------------------------------------------------------------------

# style: "method" (Class.name(self, *args)), "function" (module.name(*args)),
# "refused" (getattr(AllowRemoteOperation(), name)(*args)).
# params: (name, kind) pairs; kwargs_keys: keys of **kwargs to make hostile;
# hosts: (mode, name) pairs the host-answer calls patch ("is": the name is bound to the
# value, "returns": the name is a function answering the value).
Entry = namedtuple("Entry", "module owner name style params kwargs_keys hosts")

# Names of connectors.helper's namespace whose value or answer the operations use.
_HELPER_RETURNS = [
    "is_active_primary", "check_broadcast_to_cluster", "get_configuration", "get_connector_instance",
    "get_connector_path", "get_agent_obj", "get_remove_rpm", "get_or_create_team_or_role", "get_update_list",
    "get_ingestion_settings", "encrypt_password", "decrypt_password", "omit_password", "update_pwd_field",
    "insert_connector", "validate_config", "validate_connector_operation_input", "create_tar",
    "get_response_primary", "make_request", "broadcast_message", "publish_audit_and_notify",
    "audit_connector_functions", "brodacast_connector_operation_message", "on_connector_delete",
    "on_active_status_update", "delete_workflow_collections", "remove_connector_from_annotation", "Thread",
    "Response", "ConnectorConfigurationSerializer", "ConnectorDetailSerializer", "ExecuteActionSerializer",
    "SelfOperations", "RemoteOperations", "AllowRemoteOperation", "open", "FolderRemoval",
]
_HELPER_IS = [
    "settings", "REMOTE_STATUS", "NOTIFICATION_BASED_INGESTION", "CONNECTOR_AUDIT_OPERATIONS",
    "CONFIGURATION_AUDIT_OPERATIONS", "Connector", "Configuration", "Agent", "ExecuteAction", "Operation",
    "status", "logger", "ConnectorError", "Http404", "PermissionDenied", "timezone", "zt_integration_6",
    "zt_integration_7", "zt_integration_8", "zt_integration_16", "copy", "json", "os", "time", "uuid",
    "traceback", "base64", "subprocess", "shutil",
]
HELPER_HOSTS = tuple([("returns", n) for n in _HELPER_RETURNS] + [("is", n) for n in _HELPER_IS])

_POSTMAN_HOSTS = (("is", "@response"), ("is", "@json"), ("is", "requests"), ("is", "settings"),
                  ("returns", "make_request"), ("is", "logger"), ("is", "Exception"))

_SDK_RETURNS = ["get_url", "get_connector_detail", "get_config_inputs", "get_params", "check_health",
                "create_tar", "get_input", "input", "expand_string", "tabulate", "join", "abspath", "dirname",
                "open", "remove", "print"]
_SDK_IS = ["@response", "@content", "requests", "messages", "json", "os", "tarfile", "config_util",
           "SDK_PORT", "pardir", "__file__"]
SDK_HOSTS = tuple([("returns", n) for n in _SDK_RETURNS] + [("is", n) for n in _SDK_IS])

_H = "connectors.helper"
_P = "postman.utils.helper"
_S = "sdk_utils.run"
_REQ = ("request", "request")
_SELF = ("self", "self_ops")
_REMOTE = ("self", "remote_ops")
_DETAIL_DELETE_KWARGS = ("request", "name", "version", "zt_propagated", "replace", "is_rpm_command",
                         "system_delete", "cluster_command")

ENTRIES = [
    # SelfOperations
    Entry(_H, "SelfOperations", "create_connector_config", "method",
          (_SELF, ("data", "config_create_local"), _REQ), (), HELPER_HOSTS),
    Entry(_H, "SelfOperations", "update_connector_config", "method",
          (_SELF, ("instance", "row_config_local"), ("data", "config_update_local"), ("partial", "false"), _REQ), (),
          HELPER_HOSTS),
    Entry(_H, "SelfOperations", "delete_connector_config", "method",
          (_SELF, ("instance", "row_config_local"), _REQ), (), HELPER_HOSTS),
    Entry(_H, "SelfOperations", "connector_install", "method",
          (_SELF, ("data", "install_local"), _REQ), (), HELPER_HOSTS),
    Entry(_H, "SelfOperations", "connector_delete", "method",
          (_SELF, ("data", "delete_local"), ("rbac_info", "rbac_info")), (), HELPER_HOSTS),
    Entry(_H, "SelfOperations", "connector_health_check", "method",
          (_SELF, ("config_id", "config_id_local"), ("name", "connector_name"), ("version", "connector_version"),
           _REQ, ("agent", "self_id"), ("request_id", "request_id")), (), HELPER_HOSTS),
    Entry(_H, "SelfOperations", "agent_health_check", "method",
          (_SELF, ("data", "agent_data_local")), (), HELPER_HOSTS),
    Entry(_H, "SelfOperations", "connector_detail_update", "method",
          (_SELF, ("data", "detail_update"), ("instance", "row_connector_local"), _REQ, ("partial", "true")), (),
          HELPER_HOSTS),
    Entry(_H, "SelfOperations", "connector_detail_delete", "method",
          (_SELF, ("instance", "row_connector_local"), ("remove_rpm", "true")), _DETAIL_DELETE_KWARGS,
          HELPER_HOSTS),
    Entry(_H, "SelfOperations", "connector_install_ack", "method",
          (_SELF, ("data", "install_ack"), ("status", "status_finished")), (), HELPER_HOSTS),
    Entry(_H, "SelfOperations", "connector_uninstall_ack", "method",
          (_SELF, ("data", "connector_ack"), ("status", "status_finished")), (), HELPER_HOSTS),
    Entry(_H, "SelfOperations", "connector_update_ack", "method",
          (_SELF, ("data", "connector_ack"), ("status", "status_finished")), (), HELPER_HOSTS),
    Entry(_H, "SelfOperations", "connector_config_ack", "method",
          (_SELF, ("data", "config_ack"), ("status", "status_finished"), ("method", "verb_post")), (),
          HELPER_HOSTS),
    Entry(_H, "SelfOperations", "delete_connector_config_ack", "method",
          (_SELF, ("data", "config_ack"), ("status", "status_finished")), (), HELPER_HOSTS),
    # RemoteOperations
    Entry(_H, "RemoteOperations", "create_connector_config", "method",
          (_REMOTE, ("data", "config_create_remote"), _REQ), (), HELPER_HOSTS),
    Entry(_H, "RemoteOperations", "update_connector_config", "method",
          (_REMOTE, ("instance", "row_config_remote"), ("data", "config_update_remote"), ("partial", "false"), _REQ), (),
          HELPER_HOSTS),
    Entry(_H, "RemoteOperations", "delete_connector_config", "method",
          (_REMOTE, ("instance", "row_config_remote"), _REQ), (), HELPER_HOSTS),
    Entry(_H, "RemoteOperations", "connector_install", "method",
          (_REMOTE, ("data", "install_remote"), _REQ), (), HELPER_HOSTS),
    Entry(_H, "RemoteOperations", "connector_detail_update", "method",
          (_REMOTE, ("data", "detail_update"), ("instance", "row_connector_remote"), _REQ, ("partial", "true")), (),
          HELPER_HOSTS),
    Entry(_H, "RemoteOperations", "connector_detail_delete", "method",
          (_REMOTE, ("instance", "row_connector_remote"), ("remove_rpm", "true")), _DETAIL_DELETE_KWARGS,
          HELPER_HOSTS),
    Entry(_H, "RemoteOperations", "connector_health_check", "method",
          (_REMOTE, ("config_id", "config_id_remote"), ("name", "connector_name"),
           ("version", "connector_version"), _REQ, ("agent", "remote_agent_id")), (), HELPER_HOSTS),
    Entry(_H, "RemoteOperations", "agent_health_check", "method",
          (_REMOTE, ("data", "agent_data_remote")), (), HELPER_HOSTS),
    Entry(_H, "RemoteOperations", "execute_connector_action", "method",
          (_REMOTE, ("config_id", "config_id_remote"), ("input_data", "action_input"), ("agent", "remote_agent_id"),
           _REQ), (), HELPER_HOSTS),
    Entry(_H, "RemoteOperations", "agent_upgrade", "method",
          (_REMOTE, ("agent_id", "remote_agent_id"), ("b_upgrade_file", "upgrade_file"), ("hkey", "hkey")), (),
          HELPER_HOSTS),
    Entry(_H, "RemoteOperations", "agent_log_collect", "method",
          (_REMOTE, ("agent_instance", "row_agent_remote")), (), HELPER_HOSTS),
    # AllowRemoteOperation: its hook, and what the refused operations answer
    Entry(_H, "AllowRemoteOperation", "__getattr__", "method",
          (("self", "refusing_ops"), ("name", "operation_name")), (), HELPER_HOSTS),
    Entry(_H, "AllowRemoteOperation", "connector_install", "refused",
          (("data", "install_remote"), _REQ), (), HELPER_HOSTS),
    # module functions
    Entry(_H, None, "get_configuration_obj", "function", (("pk", "config_pk_text"),), (), HELPER_HOSTS),
    Entry(_H, None, "get_agent_obj", "function", (("agent_id", "remote_agent_id"),), (), HELPER_HOSTS),
    Entry(_H, None, "get_remove_rpm", "function", (("remove_rpm", "true"), ("rpm_name", "rpm_name")), (),
          HELPER_HOSTS),
    Entry(_H, None, "remove_connector_rpm", "function",
          (("connector_name", "connector_name"), ("connector_version", "connector_version")), (), HELPER_HOSTS),
    Entry(_H, None, "identify_executable_class", "function", (("agent_obj", "row_agent_remote"),), (),
          HELPER_HOSTS),
    Entry(_H, None, "brodacast_connector_operation_message", "function",
          (("conn_id", "connector_pk_local"), ("command", "command_install"), ("status", "status_success"),
           ("name", "connector_name"), ("version", "connector_version"), ("agent_id", "self_id"),
           ("message", "message")), (), HELPER_HOSTS),
    # postman.utils.helper: no parameters; its input is what the host and the server answer
    Entry(_P, None, "load_connectors_json", "function", (), (), _POSTMAN_HOSTS),
    Entry(_P, None, "load_connectors_repo_name", "function", (), (), _POSTMAN_HOSTS),
    Entry(_P, None, "load_connectors_to_migrate", "function", (), (), _POSTMAN_HOSTS),
    Entry(_P, None, "get_self_node", "function", (), (), _POSTMAN_HOSTS),
    # sdk_utils.run
    Entry(_S, None, "create_tar", "function", (("path", "folder"), ("name", "connector_name")), (), SDK_HOSTS),
    Entry(_S, None, "get_url", "function", (("prefix", "url_prefix"), ("params", "url_params"),
                                            ("method", "verb_post")), (), SDK_HOSTS),
    Entry(_S, None, "get_connector_detail", "function",
          (("name", "connector_name"), ("version", "connector_version")), (), SDK_HOSTS),
    Entry(_S, None, "register", "function",
          (("name", "connector_name"), ("path", "folder"), ("bundle", "bundle")), (), SDK_HOSTS),
    Entry(_S, None, "export_connector", "function",
          (("name", "connector_name"), ("version", "connector_version")), (), SDK_HOSTS),
    Entry(_S, None, "check_health", "function",
          (("name", "connector_name"), ("version", "connector_version"), ("config", "config_name")), (), SDK_HOSTS),
    Entry(_S, None, "get_config_inputs", "function",
          (("config_fields", "fields"), ("config_data", "dict_target")), (), SDK_HOSTS),
    Entry(_S, None, "configure", "function",
          (("name", "connector_name"), ("version", "connector_version"), ("default", "false")), (), SDK_HOSTS),
    Entry(_S, None, "remove_connector", "function",
          (("name", "connector_name"), ("version", "connector_version")), (), SDK_HOSTS),
    Entry(_S, None, "get_params", "function", (("params", "fields"), ("op_input", "dict_target")), (), SDK_HOSTS),
    Entry(_S, None, "execute", "function",
          (("name", "connector_name"), ("version", "connector_version"), ("config", "config_name"),
           ("operation", "operation")), (), SDK_HOSTS),
    Entry(_S, None, "list_op", "function", (("name", "connector_name"), ("version", "connector_version")), (),
          SDK_HOSTS),
    Entry(_S, None, "list_configs", "function",
          (("name", "connector_name"), ("version", "connector_version")), (), SDK_HOSTS),
    Entry(_S, None, "list_connectors", "function", (), (), SDK_HOSTS),
    Entry(_S, None, "service_operation", "function", (("action", "service_action"),), ("unit", "force"),
          SDK_HOSTS),
]

# The keys of the plausible dictionaries (and of the first field of a field list) that
# get the nested hostile values.
KIND_KEYS = {
    "config_create_local": ("connector", "name", "config", "default", "teams", "agent", "config_id"),
    "config_create_remote": ("connector_name", "connector_version", "name", "config", "default", "teams",
                             "agent", "config_id"),
    "config_update_local": ("connector", "name", "config", "default", "teams", "__link", "__unlink", "config_id"),
    "config_update_remote": ("name", "config", "default", "__link", "__unlink"),
    "install_local": ("name", "version", "rpm_name", "rpm_full_name", "category", "agent"),
    "install_remote": ("name", "version", "rpm_name", "rpm_full_name", "agent", "tags", "_action"),
    "delete_local": ("name", "version", "rpm_name", "agent"),
    "rbac_info": ("user",),
    "agent_data_local": ("agent",),
    "agent_data_remote": ("agent",),
    "detail_update": ("active", "label", "category", "tags", "metadata"),
    "install_ack": ("name", "version", "agent", "info", "config", "rpm_installed"),
    "connector_ack": ("name", "version", "agent", "upgrade_in_progress", "rpm_installed"),
    "config_ack": ("config_id", "name", "agent", "connector_name", "connector_version", "config", "default"),
    "status_finished": ("status", "message"),
    "action_input": ("connector", "version", "operation", "params", "audit"),
    "request": ("data", "META"),
    "url_params": ("config",),
    "fields": ("name", "title", "type", "required", "editable", "visible", "value", "onchange", "options"),
}

# --- the calls ---------------------------------------------------------------------------

Call = namedtuple("Call", "entry args kwargs env label")


def entry_id(entry):
    owner = entry.owner + "." if entry.owner else ""
    suffix = " (refused)" if entry.style == "refused" else ""
    return "{0}:{1}{2}{3}".format(entry.module, owner, entry.name, suffix)


def _plain(entry):
    return tuple(("plain", kind) for _, kind in entry.params)


def _calls_of(index, entry):
    plain = _plain(entry)
    out = [Call(index, plain, (), (), "plausible arguments")]
    for hostile in HOSTILE:
        if entry.params:
            out.append(Call(index, tuple(("hostile", hostile) for _ in plain), (), (),
                            "every argument {0}".format(hostile)))
        for i, (pname, _) in enumerate(entry.params):
            args = plain[:i] + (("hostile", hostile),) + plain[i + 1:]
            out.append(Call(index, args, (), (), "{0}={1}".format(pname, hostile)))
            if pname == "request" and entry.module == "connectors.helper":
                # the same request on a node that forwards to its primary
                env = (("returns", "is_active_primary", ("plain", "not_primary")),)
                out.append(Call(index, args, (), env, "{0}={1}, not the primary".format(pname, hostile)))
        for key in entry.kwargs_keys:
            out.append(Call(index, plain, ((key, ("hostile", hostile)),), (),
                            "**{{{0}: {1}}}".format(key, hostile)))
    if entry.style == "refused" or entry.kwargs_keys:
        out.append(Call(index, plain + tuple(("hostile", h) for h in NESTED), (), (), "surplus positional"))
    for i, (pname, kind) in enumerate(entry.params):
        keys = KIND_KEYS.get(kind, ())
        for hostile in NESTED if keys else ():
            for key in keys:
                args = plain[:i] + (("with", kind, key, hostile),) + plain[i + 1:]
                out.append(Call(index, args, (), (), "{0}[{1!r}]={2}".format(pname, key, hostile)))
            args = plain[:i] + (("every", kind, hostile),) + plain[i + 1:]
            out.append(Call(index, args, (), (), "every value of {0} {1}".format(pname, hostile)))
    for mode, name in entry.hosts:
        for hostile in HOST_IS if mode == "is" else HOST_ANSWERS:
            env = ((mode, name, ("hostile", hostile)),)
            verb = "is" if mode == "is" else "answers"
            out.append(Call(index, plain, (), env, "{0} {1} {2}".format(name, verb, hostile)))
        if mode == "returns":
            for error in HOST_RAISES:
                env = (("raises", name, error),)
                out.append(Call(index, plain, (), env, "{0} raises {1}".format(name, error)))
    return out


CALLS = [call for index, entry in enumerate(ENTRIES) for call in _calls_of(index, entry)]
