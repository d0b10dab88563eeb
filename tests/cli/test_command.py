"""The command line itself, `manage.py sdk ...`: exit statuses that tell failure,
usage errors, interruption, the help, export's reason, and password fields read
without echo on a real terminal."""
import json
import os
import pathlib
import subprocess
import sys

import pexpect
import pytest

import sdk_utils.messages as messages
from connectors.management.commands.sdk import Command
from integrations import modules
from loopback import free_port

from .conftest import CONFIGURATION, DETAIL, EXECUTE, HEALTH, field

REPO = pathlib.Path(__file__).resolve().parents[2]
MANAGE = str(REPO / "host" / "manage.py")

IMPORT = "/integration/import-connector/sample/"
LISTING = "/integration/connectors/"

RECORD = {"id": 7, "config_schema": {"fields": [field("verify", type="checkbox")]}, "configuration": [],
          "operations": [{"operation": "echo", "parameters": [field("text", required=True)]}]}


def sdk(*argv):
    """Runs `manage.py sdk ARGV` in this process as the command line runs it; its exit status."""
    try:
        Command().run_from_argv(["manage.py", "sdk", *argv])
    except SystemExit as done:
        return done.code
    return 0


@pytest.fixture
def registered(service):
    service.on("POST", DETAIL, body=RECORD)
    return service


@pytest.fixture
def bundle(tmp_path):
    path = tmp_path / "sample.tgz"
    path.write_bytes(b"archive")
    return str(path)


# (routes: (method, path, status, body)), arguments, console answers, exit status, output
OUTCOMES = {
    "register-imported": ([("POST", IMPORT, 200, b"{}")], ["register", "sample", "--bundle", "{bundle}"], [],
                          0, "Successfully imported connector\n"),
    "register-refused": ([("POST", IMPORT, 400, b'{"message": "no info.json"}')],
                         ["register", "sample", "--bundle", "{bundle}"], [], 1, '{"message": "no info.json"}\n'),
    "register-empty-path": ([], ["register", "sample", "--path", ""], [], 1,
                            "Missing argument: Provide one of the two inputs - bundle, path.\n"),
    "remove-removed": ([("DELETE", DETAIL, 204, b"")], ["remove", "sample", "1.0.0"], [], 0,
                       "Successfully removed connector\n"),
    "remove-unknown": ([], ["remove", "sample", "1.0.0"], [], 1, '{"message": "Not found."}\n'),
    "configure-created": ([("POST", CONFIGURATION, 201, b"{}"), ("GET", HEALTH, 200, b'{"status": "Available"}')],
                          ["configure", "sample", "1.0.0"], ["a.b* (x)", "t"], 0,
                          '{"status": "Available"}\n' + messages.CONFIGURE_COMPLETE.format(
                              "sample", "1.0.0", "a.b* (x)") + "\n"),
    "configure-created-unhealthy": ([("POST", CONFIGURATION, 201, b"{}"), ("GET", HEALTH, 400, b'{"_status": false}')],
                                    ["configure", "sample", "1.0.0"], ["prod", "t"], 0,
                                    '{"_status": false}\n' + messages.CONFIGURE_COMPLETE.format(
                                        "sample", "1.0.0", "prod") + "\n"),
    "configure-refused": ([("POST", CONFIGURATION, 400, b'{"message": "taken"}')], ["configure", "sample", "1.0.0"],
                          ["prod", "t"], 1, "b'{\"message\": \"taken\"}'\nFailed to create configuration prod.\n"),
    "configure-answer-refused": ([], ["configure", "sample", "1.0.0"], ["prod", "maybe"], 1,
                                 "Invalid input for 'Verify'. Provide a valid boolean input (t/true/f/false).\n"),
    "healthcheck-healthy": ([("GET", HEALTH, 200, b'{"_status": true}')], ["healthcheck", "sample", "1.0.0", "prod"],
                            [], 0, '{"_status": true}\n'),
    "healthcheck-failed": ([("GET", HEALTH, 400, b'{"_status": false}')], ["healthcheck", "sample", "1.0.0", "prod"],
                           [], 1, '{"_status": false}\n'),
    "execute-done": ([("POST", EXECUTE, 200, b'{"status": "Success"}')], ["execute", "sample", "1.0.0", "echo"],
                     ["hi"], 0, '{"status": "Success"}\n'),
    "execute-error-page": ([("POST", EXECUTE, 500, b"<h1>Server Error (500)</h1>")],
                           ["execute", "sample", "1.0.0", "echo"], ["hi"], 1, "<h1>Server Error (500)</h1>\n"),
    "execute-unsupported": ([], ["execute", "sample", "1.0.0", "missing"], [], 1, "Unsupported operation.\n"),
    "execute-answer-refused": ([], ["execute", "sample", "1.0.0", "echo"], [""], 1,
                               "Text is a required, non-editable field, but no value is provided\n"),
    "operations-listed": ([], ["operations", "sample", "1.0.0"], [], 0,
                          "The following operations are supported on the connector sample:\necho\n"),
    "operations-unknown": ([], ["operations", "other", "1.0.0"], [], 1, "Failed to get connector data\n"),
    "configs-unknown": ([], ["configs", "other", "1.0.0"], [], 1, "Failed to get connector data\n"),
    "connectors-listed": ([("GET", LISTING, 200, b'{"data": []}')], ["connectors"], [], 0,
                          "id    name    version    status\n----  ------  ---------  --------\n"),
    "connectors-failed": ([("GET", LISTING, 500, b"")], ["connectors"], [], 1, "Failed to get connectors data.\n"),
    # Whatever the service answers, what is printed holds no control character but line breaks.
    "healthcheck-control-characters": ([("GET", HEALTH, 200, '{"m": "\u009b2J\u007f"}'.encode())],
                                       ["healthcheck", "sample", "1.0.0", "prod"], [], 0,
                                       '{"m": "\\x9b2J\\x7f"}\n'),
    "execute-control-characters": ([("POST", EXECUTE, 500, b"\x1b[2J\x1b]0;owned\x07\r\n<h1>Oops</h1>\r\n")],
                                   ["execute", "sample", "1.0.0", "echo"], ["hi"], 1,
                                   "\\x1b[2J\\x1b]0;owned\\x07\\x0d\n<h1>Oops</h1>\\x0d\n"),
    "register-refused-control-characters": ([("POST", IMPORT, 400, b"\x1b[31mrefused\x1b[0m\tnow")],
                                            ["register", "sample", "--bundle", "{bundle}"], [], 1,
                                            "\\x1b[31mrefused\\x1b[0m\tnow\n"),
    "configure-control-characters": ([("POST", CONFIGURATION, 201, b"{}"),
                                      ("GET", HEALTH, 200, '{"m": "\u0085\u009d"}'.encode())],
                                     ["configure", "sample", "1.0.0"], ["prod", "t"], 0,
                                     '{"m": "\\x85\\x9d"}\n' + messages.CONFIGURE_COMPLETE.format(
                                         "sample", "1.0.0", "prod") + "\n"),
}


@pytest.mark.parametrize("case", OUTCOMES)
def test_the_exit_status_tells_what_the_function_reported(registered, console, capsys, bundle, case):
    routes, argv, answers, status, output = OUTCOMES[case]
    for method, path, code, body in routes:
        registered.on(method, path, status=code, body=body)
    console(*answers)
    assert sdk(*[argument.format(bundle=bundle) for argument in argv]) == status
    assert capsys.readouterr() == (output, "")


@pytest.mark.parametrize("exit_status,status", [(0, 0), (1, 1), (5, 1)], ids=["done", "failed", "denied"])
def test_service_exits_with_what_systemctl_did(systemctl, monkeypatch, capfd, exit_status, status):
    monkeypatch.setenv("FAKE_SYSTEMCTL_EXIT", str(exit_status))
    assert sdk("service", "stop") == status
    expected = "service stopped successfully" if not exit_status else \
        "service stop failed (exit status {0})".format(exit_status)
    assert capfd.readouterr().out == expected + "\n"
    assert systemctl() == [["stop", "ordax-integrations-agent", "postgresql-14"]]


def test_the_command_line_leaves_the_http_client_as_it_was(registered, console, monkeypatch, capsys):
    import sdk_utils.run as run

    client = run.requests
    console("hi")
    assert sdk("execute", "sample", "1.0.0", "echo") == 1
    assert sdk("connectors") == 1
    assert run.requests is client
    monkeypatch.setattr(run, "SDK_PORT", str(free_port()))
    assert sdk("connectors") == 1
    assert run.requests is client
    assert "CommandError: The service does not answer at http://127.0.0.1:" in capsys.readouterr().err


# --- first contact: nothing built, no service, no folder --------------------------------

NOT_ANSWERING = ("CommandError: The service does not answer at http://127.0.0.1:{port}/integration: start it with "
                 "scripts/serve.sh (SDK_PORT {port})\n")
# arguments, console answers, what is printed on standard error
FIRST_CONTACT = {
    "nothing-listening": (["connectors"], [], NOT_ANSWERING),
    "nothing-listening-after-questions": (["configure", "sample", "1.0.0"], [], NOT_ANSWERING),
    "register-a-missing-folder": (["register", "sample", "--path", "{tmp}/missing/"], [],
                                  "CommandError: No folder {tmp}/missing/: give the connector's folder with --path\n"),
}


@pytest.mark.parametrize("case", FIRST_CONTACT)
def test_first_contact_mistakes_are_one_line(nothing_listening, app, console, capsys, tmp_path, case):
    import sdk_utils.run as run

    argv, answers, error = FIRST_CONTACT[case]
    console(*answers)
    assert sdk(*[argument.format(tmp=tmp_path) for argument in argv]) == 1
    assert capsys.readouterr() == ("", error.format(port=run.SDK_PORT, tmp=tmp_path))
    assert os.listdir(app / "sdk_utils" / "temp") == []


def test_an_unbuilt_checkout_says_to_build(tmp_path):
    env = dict(os.environ, CONNECTORS_BUILD_DIR=str(tmp_path / "unbuilt"), INTEGRATIONS_VAR_DIR=str(tmp_path / "var"),
               PYTHONDONTWRITEBYTECODE="1")
    env.pop("DJANGO_SETTINGS_MODULE", None)
    for argv in (["connectors"], ["register", "sample", "--path", str(REPO / "examples" / "sample-connector")]):
        done = subprocess.run([sys.executable, MANAGE, "sdk", *argv], env=env, cwd=str(REPO), capture_output=True,
                              text=True, timeout=120)
        assert (done.returncode, done.stdout, done.stderr) == (
            1, "", "CommandError: The command line is not built: run scripts/setup.sh first (no sdk_utils.run in "
                   "{0})\n".format(tmp_path / "unbuilt" / "py" / "sdk_utils"))


def test_configure_of_an_unknown_connector(service, console, capsys):
    console()
    assert sdk("configure", "other", "1.0.0") == 1
    assert capsys.readouterr() == ("", "CommandError: Connector other version 1.0.0 is not registered\n")


# --- usage errors and interruption ---------------------------------------------------

@pytest.mark.parametrize("argv,usage,error", [
    ([], "usage: manage.py sdk [-h]", "the following arguments are required: command"),
    (["configure", "sample"], "usage: manage.py sdk configure [-h] [--default] name version",
     "manage.py sdk configure: error: the following arguments are required: version"),
    (["healthcheck", "sample", "1.0.0"], "usage: manage.py sdk healthcheck [-h] name version config",
     "manage.py sdk healthcheck: error: the following arguments are required: config"),
    (["service", "Restart"], "usage: manage.py sdk service [-h] {start,stop,restart}",
     "manage.py sdk service: error: argument action: invalid choice: 'Restart' (choose from 'start', 'stop', "
     "'restart')"),
    (["register", "sample", "--path", "a", "--bundle", "b.tgz"],
     "usage: manage.py sdk register [-h] (--path PATH | --bundle BUNDLE) name",
     "manage.py sdk register: error: argument --bundle: not allowed with argument --path"),
    (["register", "sample"], "usage: manage.py sdk register [-h] (--path PATH | --bundle BUNDLE) name",
     "manage.py sdk register: error: one of the arguments --path --bundle is required"),
    (["connectors", "extra"], "usage: manage.py sdk [-h]", "unrecognized arguments: extra"),
], ids=["no-command", "missing-version", "missing-config", "unknown-action", "path-and-bundle", "no-source",
        "extra-argument"])
def test_a_usage_error_prints_the_usage_and_exits_2(service, systemctl, capsys, argv, usage, error):
    assert sdk(*argv) == 2
    out, err = capsys.readouterr()
    lines = err.splitlines()
    assert out == "" and lines[0].startswith(usage) and lines[-1].endswith(error)
    assert "Traceback" not in err
    assert service.requests == [] and systemctl() == []


def test_an_interrupt_at_a_prompt_is_one_line_and_130(registered, console, capsys):
    console("prod", KeyboardInterrupt)
    assert sdk("configure", "sample", "1.0.0") == 130
    assert capsys.readouterr() == ("", "\nCommandError: Interrupted\n")
    assert [r["path"] for r in registered.requests] == [DETAIL]


# --- help --------------------------------------------------------------------------

def subcommands(parser):
    (group,) = [action for action in parser._actions if action.dest == "command"]
    return group.choices


def test_the_help_says_where_the_service_is_and_what_the_exit_status_means(capsys, settings):
    assert sdk("--help") == 0
    help_text = " ".join(capsys.readouterr().out.split())
    assert ("talks to the running service's local REST API at http://127.0.0.1:{0}/integration (SDK_PORT {0}): "
            "start the service first".format(settings.SDK_PORT)) in help_text
    assert ("Exit status: 0 when the command did what it was asked; 1 when it failed or the service refused it "
            "(the service's answer or the reason is printed); 2 for a usage error; 130 when interrupted "
            "(Ctrl-C).") in help_text


def test_every_command_and_argument_has_a_help_text():
    parser = Command().create_parser("manage.py", "sdk")
    commands = subcommands(parser)
    assert sorted(commands) == sorted(["register", "export", "remove", "configure", "healthcheck", "execute",
                                       "operations", "configs", "connectors", "service"])
    for name, sub in commands.items():
        assert sub.description, name
        for action in sub._actions:
            assert action.help, (name, action.dest)


# --- export ------------------------------------------------------------------------

def test_export_of_a_connector_not_installed_beside_the_module_says_where_it_looked(app, capsys, settings):
    assert sdk("export", "sample", "1.0.0") == 1
    out, err = capsys.readouterr()
    archive = app / "sdk_utils" / "temp" / "sample.tgz"
    assert out == "Creating tar at {0}\n".format(archive)
    assert err == ("CommandError: No connector sample version 1.0.0 installed at {0}: export packs a connector "
                   "from the installed layout of a real node beside the command line's module; the stand-in host "
                   "installs connectors under CONNECTORS_ROOT ({1}) instead\n".format(
                       app / "connectors" / "sample_1_0_0", settings.CONNECTORS_ROOT))
    assert not archive.exists()


def test_export_of_an_installed_connector(app, capsys):
    (app / "connectors" / "sample_1_0_0").mkdir()
    assert sdk("export", "sample", "1.0.0") == 0
    archive = app / "sdk_utils" / "temp" / "sample.tgz"
    assert capsys.readouterr() == ("Creating tar at {0}\nexported connector to {0}\n".format(archive), "")


def test_export_without_an_archive_folder_names_the_archive(app, capsys):
    (app / "connectors" / "sample_1_0_0").mkdir()
    (app / "sdk_utils" / "temp").rmdir()
    assert sdk("export", "sample", "1.0.0") == 1
    err = capsys.readouterr().err
    assert err.startswith("CommandError: [Errno 2] No such file or directory: ") and "sample.tgz" in err


# --- on a real terminal ------------------------------------------------------------

@pytest.fixture
def terminal(service, tmp_path):
    """spawn(*argv): `manage.py sdk ARGV` on a terminal of its own that echoes what is typed."""
    env = dict(os.environ, SDK_PORT=str(service.port), INTEGRATIONS_VAR_DIR=str(tmp_path / "var"),
               CONNECTORS_BUILD_DIR=str(modules.build_dir()), PYTHONDONTWRITEBYTECODE="1",
               NO_PROXY="127.0.0.1,localhost", DJANGO_COLORS="nocolor")
    env.pop("DJANGO_SETTINGS_MODULE", None)
    children = []

    def spawn(*argv):
        child = pexpect.spawn(sys.executable, [MANAGE, "sdk", *argv], env=env, cwd=str(REPO), encoding="utf-8",
                              timeout=60, echo=True)
        children.append(child)
        return child
    yield spawn
    for child in children:
        child.close(force=True)


def finish(child):
    rest = child.read()
    child.close()
    return child.exitstatus, rest.replace("\r\n", "\n")


def test_password_fields_are_not_echoed(service, terminal):
    service.on("POST", DETAIL, body=dict(RECORD, config_schema={"fields": [
        field("user", required=True), field("secret", title="Secret", type="password", required=True),
        field("token", title="Token", type="password")]}))
    service.on("POST", CONFIGURATION, status=201, body={})
    service.on("GET", HEALTH, body=b'{"_status": true}')
    child = terminal("configure", "sample", "1.0.0")
    shown = []
    for prompt, line in [("Name for the configuration: ", "prod"), ("User:: ", "alice"),
                         ("Secret:: ", "s3cret-one"), ("Token:: ", "s3cret-two")]:
        child.expect_exact(prompt)
        shown.append(child.before)
        child.sendline(line)
    status, rest = finish(child)
    shown.append(rest)
    assert status == 0, rest
    # The terminal echoes what is typed at the other prompts, and nothing at a password's.
    assert [text.strip() for text in shown] == ["", "prod", "alice", "", '{"_status": true}\n' +
                                                messages.CONFIGURE_COMPLETE.format("sample", "1.0.0", "prod")]
    (posted,) = [r for r in service.requests if r["path"] == CONFIGURATION]
    assert json.loads(posted["body"])["config"] == {"user": "alice", "secret": "s3cret-one", "token": "s3cret-two"}


def test_ctrl_c_at_a_prompt(registered, terminal):
    child = terminal("configure", "sample", "1.0.0")
    child.expect_exact("Name for the configuration: ")
    child.sendintr()
    status, rest = finish(child)
    # The terminal shows ^C where the prompt waited; the line is ended, and one line follows.
    assert (status, rest) == (130, "^C\nCommandError: Interrupted\n")


@pytest.mark.parametrize("typed", [[], ["prod"]], ids=["at-the-name", "at-a-field"])
def test_ctrl_d_at_a_prompt_ends_its_line(registered, terminal, typed):
    child = terminal("configure", "sample", "1.0.0")
    prompts = ["Name for the configuration: ", "Verify: [True/False]: "]
    for prompt, line in zip(prompts, typed):
        child.expect_exact(prompt)
        child.sendline(line)
    child.expect_exact(prompts[len(typed)])
    child.sendeof()
    # Nothing is shown for Ctrl-D: the line of the prompt is ended, and one line follows.
    assert finish(child) == (1, "\nCommandError: Input ended before every question was answered\n")
    assert not any(r["path"] == CONFIGURATION for r in registered.requests)


def test_a_service_that_does_not_answer_in_time_is_one_line(registered, console, monkeypatch, capsys):
    import socket

    import requests

    import sdk_utils.run as run

    console()
    with socket.socket() as silent:  # takes connections, never answers
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        monkeypatch.setattr(run, "SDK_PORT", str(silent.getsockname()[1]))
        post = requests.post
        monkeypatch.setattr(requests, "post", lambda *args, **kwargs: post(*args, **dict(kwargs, timeout=0.2)))
        assert sdk("execute", "sample", "1.0.0", "echo") == 1
    assert capsys.readouterr().err == (
        "CommandError: The service at http://127.0.0.1:{0}/integration did not answer in time\n".format(run.SDK_PORT))


# the request that is never answered (method, path), the answers before it, arguments, console answers
NEVER_ANSWERED = {
    "detail": (("POST", DETAIL), [], ["operations", "sample", "1.0.0"], []),
    "listing": (("GET", LISTING), [], ["connectors"], []),
    "health-check": (("GET", HEALTH), [], ["healthcheck", "sample", "1.0.0", "prod"], []),
    "configuration": (("POST", CONFIGURATION), [("POST", DETAIL, 200, RECORD)], ["configure", "sample", "1.0.0"],
                      ["prod", "t"]),
    "health-check-after-configure": (("GET", HEALTH), [("POST", DETAIL, 200, RECORD), ("POST", CONFIGURATION, 201, {})],
                                     ["configure", "sample", "1.0.0"], ["prod", "t"]),
    "execute": (("POST", EXECUTE), [("POST", DETAIL, 200, RECORD)], ["execute", "sample", "1.0.0", "echo"], ["hi"]),
    "remove": (("DELETE", DETAIL), [], ["remove", "sample", "1.0.0"], []),
    "upload": (("POST", IMPORT), [], ["register", "sample", "--bundle", "{bundle}"], []),
}


@pytest.mark.parametrize("case", NEVER_ANSWERED)
def test_every_request_waits_for_a_time_then_the_command_says_so_in_one_line(service, console, monkeypatch, capsys,
                                                                               bundle, case):
    """Each request has a connect and a read time-out; the one never answered here is held
    to a short read time-out, and its end is one line."""
    import threading
    import urllib.parse

    import requests

    import sdk_utils.run as run

    (silent_method, silent_path), routes, argv, answers = NEVER_ANSWERED[case]
    for method, path, code, body in routes:
        service.on(method, path, status=code, body=body)
    released = threading.Event()

    def never(request):  # takes the request, does not answer while the test runs
        released.wait()
    service.routes[(silent_method, silent_path)] = never
    service.server.httpd.handle_error = lambda request, address: None  # its late answer finds no one

    timeouts = []
    send = requests.adapters.HTTPAdapter.send

    def held(adapter, request, **kwargs):
        timeout = kwargs.get("timeout")
        path = urllib.parse.urlsplit(request.url).path
        timeouts.append((request.method, path, timeout))
        pair = timeout if isinstance(timeout, tuple) else (timeout, timeout)
        assert None not in pair, "{0} {1} may wait forever".format(request.method, path)
        if (request.method, path) == (silent_method, silent_path):
            kwargs["timeout"] = (pair[0], 0.2)
        return send(adapter, request, **kwargs)

    monkeypatch.setattr(requests.adapters.HTTPAdapter, "send", held)
    console(*answers)
    try:
        assert sdk(*[argument.format(bundle=bundle) for argument in argv]) == 1
        out, err = capsys.readouterr()
    finally:
        released.set()
    assert (out, err) == ("", "CommandError: The service at http://127.0.0.1:{0}/integration did not answer in "
                              "time\n".format(run.SDK_PORT))
    assert [(method, path) for method, path, _ in timeouts][-1] == (silent_method, silent_path)
