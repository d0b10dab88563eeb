#!/bin/bash
# Set-up, build, migrate, then serve the stand-in host with the modules loaded (gunicorn, as
# host/integrations/gunicorn.conf.py sets it up: SDK_WORKERS processes) on
# 127.0.0.1:${SDK_PORT:-8000}, on the database the settings name (SQLite under var/ by default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export PYTHONDONTWRITEBYTECODE=1
export CONNECTORS_BUILD_DIR="${CONNECTORS_BUILD_DIR:-$PWD/build}"
/usr/bin/python3 host/manage.py migrate --noinput
exec /usr/bin/python3 -m gunicorn --config host/integrations/gunicorn.conf.py
