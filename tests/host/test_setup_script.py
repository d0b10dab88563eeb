"""scripts/setup.sh on a machine that lacks packages: it says what it installs and
shows apt's progress, through sudo when not root; it is quiet when nothing is
missing. The package tools, the build tools and `id` are stand-ins here."""
import os
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "setup.sh"

STAND_INS = {
    # installed packages are listed one a line in $INSTALLED_LIST
    "dpkg-query": 'pkg="${@: -1}"; grep -qxF "$pkg" "$INSTALLED_LIST" && printf "ii " && exit 0; exit 1',
    "apt-get": 'echo "$*" >> "$RUN_LOG.apt"; echo "apt progress: $1"',
    "sudo": 'echo "sudo $*" >> "$RUN_LOG.apt"; exec "$@"',
    "id": 'echo "$FAKE_UID"',
    "cmake": 'echo "cmake $*" >> "$RUN_LOG.build"',
    "ninja": 'echo "ninja $*" >> "$RUN_LOG.build"',
}


def packages():
    text = SCRIPT.read_text()
    start = text.index('PKGS="') + len('PKGS="')
    return text[start:text.index('"', start)].split()


@pytest.fixture
def setup_run(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in STAND_INS.items():
        path = bin_dir / name
        path.write_text("#!/bin/bash\n" + body + "\n")
        path.chmod(0o755)
    log = tmp_path / "run"

    def run(installed, uid="0"):
        (tmp_path / "installed").write_text("".join(name + "\n" for name in installed))
        env = dict(os.environ, PATH="{0}:/usr/bin:/bin".format(bin_dir), INSTALLED_LIST=str(tmp_path / "installed"),
                   RUN_LOG=str(log), FAKE_UID=uid)
        done = subprocess.run(["/bin/bash", str(SCRIPT)], env=env, capture_output=True, text=True, timeout=60)
        apt = log.with_suffix(".apt")
        ran = apt.read_text().splitlines() if apt.exists() else []
        for path in (apt, log.with_suffix(".build")):
            if path.exists():
                path.unlink()
        return done, ran
    return run


def test_nothing_missing_installs_nothing_and_says_nothing(setup_run):
    done, ran = setup_run(packages())
    assert done.returncode == 0, done.stderr
    assert (done.stdout, done.stderr, ran) == ("", "", [])


INSTALL = "install -y --no-install-recommends cmake python3-pexpect"


@pytest.mark.parametrize("uid,runs", [
    ("0", ["update", INSTALL]),
    ("1000", ["sudo apt-get update", "update", "sudo apt-get " + INSTALL, INSTALL]),
], ids=["root", "with-sudo"])
def test_missing_packages_are_named_and_apt_shows_its_progress(setup_run, uid, runs):
    everything = packages()
    done, ran = setup_run([p for p in everything if p not in ("cmake", "python3-pexpect")], uid=uid)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("setup: installing the missing Debian packages: cmake python3-pexpect\n"
                           "apt progress: update\napt progress: install\n")
    assert ran == runs
