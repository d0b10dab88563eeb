#!/usr/bin/python3
"""Stand-ins for the operating-system tools the service runs: `rpm`, `sudo`, `ztadm`,
`systemctl`.

Each name here is a symlink to this script; the program it plays is the name it was
started by. Put this folder first on PATH (monkeypatch.setenv("PATH", ...)).

Environment (NAME is the program's name in capitals: RPM, SUDO, ZTADM, SYSTEMCTL):
  FAKEBIN_LOG         file that gets one JSON line per run: {"prog": name, "argv": [...],
                      "pid": its process id} (argv without the program itself); nothing is
                      recorded when unset
  FAKE_<NAME>_STDOUT  text written to standard output (default: nothing)
  FAKE_<NAME>_STDERR  text written to the error output (default: nothing)
  FAKE_<NAME>_EXIT    exit status (default 0)
  FAKE_<NAME>_STDOUT_FILE  a file whose text, read when answering, is written to standard
                      output in place of FAKE_<NAME>_STDOUT
  FAKE_<NAME>_WAIT    a file: the program, once recorded, waits until it exists, then answers

`sudo` records its run, then, unless FAKE_SUDO_EXIT is set (it then answers by
itself like the others), drops its own options (-u USER, -g GROUP, -n, -E, -H, --)
and runs the rest of its argument vector from PATH, so a fake `ztadm` is reached.

The installed packages, kept exactly (when FAKE_PACKAGES is set):
  FAKE_PACKAGES       a file of the installed packages, one a line: "name version release
                      architecture". `rpm -qia` lists them (Name, Version, Release,
                      Architecture, Summary fields) in place of its other answers, and
                      `ztadm package install|remove ... --name X ...`, once it has answered
                      with exit status 0, installs X (a file name N-V-R.A.rpm is package N
                      in that version; any other X is package X 1.0 1 noarch) or removes
                      the package named X
  FAKE_PACKAGE_FOLDER a folder that the install puts in place (with an info.json holding
                      FAKE_PACKAGE_INFO) and the removal takes away, as a connector
                      package's files
"""
import json
import os
import re
import shutil
import sys
import time

SUDO_OPTIONS_WITH_VALUE = {"-u", "-g"}
SUDO_FLAGS = {"-n", "-E", "-H"}


def record(prog, argv):
    log = os.environ.get("FAKEBIN_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as handle:
            handle.write(json.dumps({"prog": prog, "argv": argv, "pid": os.getpid()}) + "\n")


def answer(prog):
    key = "FAKE_{0}_".format(prog.upper())
    hold = os.environ.get(key + "WAIT")
    while hold and not os.path.exists(hold):
        time.sleep(0.05)
    stdout_file = os.environ.get(key + "STDOUT_FILE")
    if stdout_file:
        with open(stdout_file, encoding="utf-8") as handle:
            sys.stdout.write(handle.read())
    else:
        sys.stdout.write(os.environ.get(key + "STDOUT", ""))
    sys.stderr.write(os.environ.get(key + "STDERR", ""))
    sys.stdout.flush()
    sys.stderr.flush()
    return int(os.environ.get(key + "EXIT", "0") or 0)


# name-version-release.architecture.rpm
PACKAGE_FILE = re.compile(r"(?P<name>.+)-(?P<version>[^-]+)-(?P<release>[^-]+)\.(?P<arch>[^.-]+)\.rpm")


def installed(path):
    try:
        with open(path, encoding="utf-8") as handle:
            return [line.split() for line in handle if line.strip()]
    except FileNotFoundError:
        return []


def list_packages(path):
    for name, version, release, arch in installed(path):
        sys.stdout.write("Name        : {0}\nVersion     : {1}\nRelease     : {2}\nArchitecture: {3}\n"
                         "Summary     : the package {0}\n".format(name, version, release, arch))
    return 0


def change_packages(path, argv):
    """What `ztadm package install|remove ... --name X` does to the installed packages."""
    if argv[:1] != ["package"] or "--name" not in argv[:-1]:
        return
    verb, package = argv[1], argv[argv.index("--name") + 1]
    packages = installed(path)
    if verb == "install":
        found = PACKAGE_FILE.fullmatch(package)
        entry = list(found.group("name", "version", "release", "arch")) if found else [package, "1.0", "1", "noarch"]
        packages = [p for p in packages if p[0] != entry[0]] + [entry]
    elif verb == "remove":
        packages = [p for p in packages if p[0] != package]
    with open(path + ".new", "w", encoding="utf-8") as handle:
        handle.writelines(" ".join(p) + "\n" for p in packages)
    os.replace(path + ".new", path)
    folder = os.environ.get("FAKE_PACKAGE_FOLDER")
    if folder and verb == "install":
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "info.json"), "w", encoding="utf-8") as handle:
            handle.write(os.environ.get("FAKE_PACKAGE_INFO", "{}"))
    elif folder and verb == "remove":
        shutil.rmtree(folder, ignore_errors=True)


def sudo(argv):
    rest = list(argv)
    while rest:
        if rest[0] in SUDO_OPTIONS_WITH_VALUE:
            rest = rest[2:]
        elif rest[0] in SUDO_FLAGS:
            rest = rest[1:]
        elif rest[0] == "--":
            rest = rest[1:]
            break
        else:
            break
    if not rest:
        sys.stderr.write("usage: sudo command\n")
        return 1
    try:
        os.execvp(rest[0], rest)
    except OSError as error:
        sys.stderr.write("sudo: {0}: {1}\n".format(rest[0], error.strerror))
        return 1


def main():
    prog = os.path.basename(sys.argv[0])
    argv = sys.argv[1:]
    record(prog, argv)
    if prog == "sudo" and "FAKE_SUDO_EXIT" not in os.environ:
        return sudo(argv)
    packages = os.environ.get("FAKE_PACKAGES")
    if packages and prog == "rpm" and argv == ["-qia"]:
        return list_packages(packages)
    status = answer(prog)
    if packages and prog == "ztadm" and status == 0:
        change_packages(packages, argv)
    return status


if __name__ == "__main__":
    sys.exit(main())
