#!/bin/bash
# Installs what a fresh Debian 12 machine lacks, then builds the extension modules into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
PKGS="g++ cmake ninja-build python3-dev pybind11-dev
      python3-django python3-djangorestframework python3-requests python3-urllib3
      python3-cryptography python3-tabulate python3-psycopg2 python3-gunicorn
      python3-pytest python3-pytest-django python3-pexpect
      rpm sudo"
# install_missing PKG...: installs those of the Debian packages named that are not
# installed yet, saying which and showing apt's progress; says nothing when none is missing.
install_missing() {
  local missing="" p
  for p in "$@"; do
    [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null)" = "ii " ] || missing="$missing $p"
  done
  [ -n "$missing" ] || return 0
  local as_root=""
  [ "$(id -u)" = 0 ] || as_root="sudo"
  echo "setup: installing the missing Debian packages:$missing"
  $as_root apt-get update
  # shellcheck disable=SC2086
  $as_root apt-get install -y --no-install-recommends $missing
}
# shellcheck disable=SC2086
install_missing $PKGS
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))"
