#!/bin/sh
# The PostgreSQL server of one CTest run: `start STATE` makes a cluster in a private folder
# under /tmp, started on a Unix socket there alone (no TCP port), with a template database
# the tests copy one database a case from; STATE (a file in the build tree) then names the
# folder. `stop STATE` stops the server and removes the folder. The server refuses to run as
# root: under root it runs as nobody.
set -eu
action=$1
state=$2

bindir=$(pg_config --bindir 2>/dev/null || true)
[ -x "$bindir/initdb" ] || bindir=/usr/lib/postgresql/15/bin
[ -x "$bindir/initdb" ] || { echo "no PostgreSQL server binaries (install postgresql-15)" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

case $action in
start)
  [ -f "$state" ] && "$0" stop "$state"
  dir=$(mktemp -d /tmp/zelsms-pg-XXXXXX)
  [ "$(id -u)" = 0 ] && chown nobody "$dir"
  as_owner "$bindir/initdb" -D "$dir/data" -U zelsms --auth=trust --no-sync -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  # Durable commits as in production (fsync on): the figures and the kill tests mean what
  # they would there.
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses='' -c unix_socket_directories=$dir -c port=5432 -c max_connections=200" start >/dev/null ||
    { cat "$dir/server.log" >&2; exit 1; }
  "$bindir/psql" -X -q -v ON_ERROR_STOP=1 "host=$dir port=5432 user=zelsms dbname=postgres" \
    -c "CREATE DATABASE zelsms_template" >/dev/null
  echo "$dir" >"$state"
  ;;
stop)
  [ -f "$state" ] || exit 0
  dir=$(cat "$state")
  case $dir in /tmp/zelsms-pg-*) ;; *) echo "$state names no server of ours" >&2; exit 1 ;; esac
  as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir" "$state"
  ;;
*)
  echo "usage: $0 start|stop STATE" >&2
  exit 2
  ;;
esac
