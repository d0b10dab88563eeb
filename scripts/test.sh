#!/bin/bash
# Set-up, build, then the whole test suite with Debian's interpreter. Fails when a test
# fails and when no test ran at all (pytest's exit status 5).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export PYTHONDONTWRITEBYTECODE=1
# Settings the service cannot use, or a database server that does not answer: one line, before
# anything runs.
PYTHONPATH="host${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 -m integrations.database
set +e
timeout --signal=INT --kill-after=30 3600 /usr/bin/python3 -m pytest "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
  echo "no tests were collected: failing" >&2
  exit 1
fi
exit "$rc"
