#!/bin/sh
# The PostgreSQL server of one CTest run: `start STATE` makes a cluster in a private folder
# under /tmp, started on a Unix socket there and on 127.0.0.1 at a free port, with a template
# database the tests copy one database a case from. STATE (a file in the build tree) then
# holds two lines: the folder (the socket's) and the TCP port. The socket is trusted (only
# its owner reaches the folder); TCP asks for a password (any local user reaches the port),
# which only the folder's pgpass file holds: clients name it with passfile=DIR/pgpass.
# `stop STATE` stops the server and removes the folder. The server refuses to run as root:
# under root it runs as nobody.
set -eu
action=$1
state=$2

bindir=$(pg_config --bindir 2>/dev/null || true)
[ -x "$bindir/initdb" ] || bindir=/usr/lib/postgresql/15/bin
[ -x "$bindir/initdb" ] || { echo "no PostgreSQL server binaries (install postgresql-15)" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

# A port below the system's range for outgoing connections (32768 on), so that no client's
# socket takes it meanwhile; another run's server may hold it, so a start that cannot bind
# tries the next pick.
random_port() {
  echo $((20000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 12000))
}

case $action in
start)
  [ -f "$state" ] && "$0" stop "$state"
  dir=$(mktemp -d /tmp/zelsms-pg-XXXXXX)
  [ "$(id -u)" = 0 ] && chown nobody "$dir"
  # The password is made here and goes to files only (never a command line): one for initdb,
  # removed at once, and the clients' pgpass, readable by this user alone.
  password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077 && printf '%s\n' "$password" >"$dir/initdb.pw" && printf '127.0.0.1:*:*:zelsms:%s\n' "$password" >"$dir/pgpass")
  [ "$(id -u)" = 0 ] && chown nobody "$dir/initdb.pw"
  as_owner "$bindir/initdb" -D "$dir/data" -U zelsms --auth-local=trust --auth-host=scram-sha-256 \
    --pwfile="$dir/initdb.pw" --no-sync -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; rm -f "$dir/initdb.pw"; exit 1; }
  rm -f "$dir/initdb.pw"
  # Durable commits as in production (fsync on): the figures and the kill tests mean what
  # they would there.
  started=
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    port=$(random_port)
    if as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -c unix_socket_directories=$dir -c port=$port -c max_connections=200" \
      start >/dev/null 2>&1; then
      started=yes
      break
    fi
  done
  [ -n "$started" ] || { cat "$dir/server.log" >&2; exit 1; }
  "$bindir/psql" -X -q -v ON_ERROR_STOP=1 "host=$dir port=$port user=zelsms dbname=postgres" \
    -c "CREATE DATABASE zelsms_template" >/dev/null
  printf '%s\n%s\n' "$dir" "$port" >"$state"
  ;;
stop)
  [ -f "$state" ] || exit 0
  dir=$(sed -n 1p "$state")
  case $dir in /tmp/zelsms-pg-*) ;; *) echo "$state names no server of ours" >&2; exit 1 ;; esac
  as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir" "$state"
  ;;
*)
  echo "usage: $0 start|stop STATE" >&2
  exit 2
  ;;
esac
