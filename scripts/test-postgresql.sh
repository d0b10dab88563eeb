#!/bin/bash
# The whole test suite on PostgreSQL, on a throwaway cluster of its own.
#
# Installs Debian's postgresql when it is missing, starts a cluster in a temporary folder on a
# free port (trust authentication, listening on 127.0.0.1 only), creates the role "integrations"
# (with CREATEDB) and its database "integrations", runs scripts/test.sh against them (extra
# arguments go to pytest), then checks that the database the settings name holds exactly what it
# held before the run and that the run left no database behind. The cluster is stopped and
# removed at the end, whatever happened. Runs as root (the server then runs as the user
# "postgres") or as a user with sudo (used for the install only).
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=""
[ "$(id -u)" = 0 ] || as_root="sudo"

pg_bin() {
  local dir
  dir="$( (find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -name bin -type d 2>/dev/null || true) | sort -V | tail -n 1)"
  [ -n "$dir" ] && [ -x "$dir/initdb" ] && [ -x "$dir/pg_dump" ] && echo "$dir"
}

if ! pg_bin >/dev/null; then
  echo "installing: postgresql (Debian's)"
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get update
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends postgresql
fi
BIN="$(pg_bin)"

work="$(mktemp -d "${TMPDIR:-/tmp}/integrations-postgresql.XXXXXX")"
if [ "$(id -u)" = 0 ]; then
  # initdb and the server refuse to run as root
  chown postgres: "$work"
  as_server() { runuser -u postgres -- "$@"; }
else
  as_server() { "$@"; }
fi

# shellcheck disable=SC2317  # (run by the trap)
cleanup() {
  if [ -f "$work/data/postmaster.pid" ]; then
    as_server "$BIN/pg_ctl" -D "$work/data" -m fast -w stop >/dev/null 2>&1 \
      || as_server "$BIN/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ! as_server "$BIN/initdb" -D "$work/data" -A trust -U postgres -E UTF8 --locale=C --no-sync \
    >"$work/initdb.log" 2>&1; then
  cat "$work/initdb.log" >&2
  exit 1
fi

# A port of 127.0.0.1 where nothing listens just now (the server's start tells for sure).
free_port() {
  local port
  while :; do
    port=$(( 20000 + RANDOM % 40000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# A throwaway cluster: durability is not wanted, speed is; no autovacuum worker keeps a
# database of the run busy when a test drops it.
started=""
for _ in 1 2 3 4 5; do
  port="$(free_port)"
  if as_server "$BIN/pg_ctl" -D "$work/data" -l "$work/server.log" -w -t 60 -o "-p $port \
      -c listen_addresses=127.0.0.1 -c unix_socket_directories=$work -c max_connections=200 \
      -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c autovacuum=off" start >/dev/null; then
    started=yes
    break
  fi
done
if [ -z "$started" ]; then
  echo "the PostgreSQL server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
echo "PostgreSQL $("$BIN/postgres" --version | awk '{print $3}') on 127.0.0.1:$port ($work)"

sql() {
  local user="$1" database="$2"
  shift 2
  "$BIN/psql" -X -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U "$user" -d "$database" "$@"
}
sql postgres postgres -c "CREATE ROLE integrations LOGIN CREATEDB" \
                      -c "CREATE DATABASE integrations OWNER integrations"
# What the named database holds before the run, for the check after it.
sql integrations integrations -c "CREATE TABLE kept_by_its_owner (note text PRIMARY KEY)" \
                              -c "INSERT INTO kept_by_its_owner VALUES ('written before the test run')"
snapshot() {
  # (newer dumps hold a random key of their own in their \restrict lines)
  "$BIN/pg_dump" -h 127.0.0.1 -p "$port" -U postgres --no-owner integrations | sed '/^\\\(un\)\?restrict /d'
  echo "-- databases:"
  sql postgres postgres -c "SELECT datname FROM pg_database ORDER BY datname"
}
snapshot >"$work/before.sql"

set +e
INTEGRATIONS_DB_ENGINE=postgresql INTEGRATIONS_DB_NAME=integrations INTEGRATIONS_DB_USER=integrations \
  INTEGRATIONS_DB_PASSWORD="" INTEGRATIONS_DB_HOST=127.0.0.1 INTEGRATIONS_DB_PORT="$port" \
  scripts/test.sh "$@"
rc=$?
set -e

snapshot >"$work/after.sql"
if ! diff -u "$work/before.sql" "$work/after.sql" >&2; then
  echo "the test run changed the database the settings name, or left databases behind (diff above)" >&2
  [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
