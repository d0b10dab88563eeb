#!/bin/bash
# Installs what a fresh Debian 12 machine lacks, then builds the extension modules into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
PKGS="g++ cmake ninja-build python3-dev pybind11-dev
      python3-django python3-djangorestframework python3-requests python3-urllib3
      python3-cryptography python3-tabulate python3-psycopg2
      python3-pytest python3-pytest-django python3-pexpect
      rpm sudo"
missing=""
for p in $PKGS; do
  [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null)" = "ii " ] || missing="$missing $p"
done
if [ -n "$missing" ]; then
  as_root=""
  [ "$(id -u)" = 0 ] || as_root="sudo"
  $as_root apt-get update -qq
  # shellcheck disable=SC2086
  $as_root apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))"
