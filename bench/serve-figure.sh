#!/usr/bin/env bash
# The outbox service's figures, against the sandbox on loopback:
#  - latency: an application commits one row at a time at 10, 100 and 1,000 rows a second
#    for SECONDS each, and each row's time from its commit (the writer's clock, after COMMIT
#    returned) to the gateway's answer (the sandbox's log line) gives p50 and p99; on
#    PostgreSQL (woken by NOTIFY) and on SQLite (woken by inotify, its poll behind it);
#  - throughput: ROWS rows queued first, then one service and then two on one PostgreSQL
#    queue with no --rate, sends a second from start to the last row settled (and one
#    service on SQLite);
#  - memory: MEMORY_ROWS rows inserted (1,000 a transaction, as fast as the store takes them)
#    while one service drains them, its resident set (VmRSS) each time another tenth of them
#    is settled, on MEMORY_STORE (sqlite or pg).
#   bench/serve-figure.sh [BUILD_DIR] [SECONDS] [ROWS] [MEMORY_ROWS] [latency|throughput|memory|all] [MEMORY_STORE]
#   (defaults: build, 10, 20000, 1000000, all, sqlite)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
rows=${3:-20000}
memory_rows=${4:-1000000}
which=${5:-all}
memory_store=${6:-sqlite}
zelsms=$build/cli/zelsms
sandbox=$build/sandbox/zelsms-sandbox
writer=$build/tests/outbox_writer
work=$(mktemp -d -t zelsms-serve.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  [[ -f $work/pg.state ]] && sh "$root/tests/support/pg-server.sh" stop "$work/pg.state"
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export ZELSMS_USERNAME=demo ZELSMS_PASSWORD=demo HOME=$work

# A fresh gateway for each measurement, so that its log holds that measurement's sends alone.
start_sandbox() {
  "$sandbox" --keep-alive --credit 1000000000 --deliver-after 3600 >"$work/sandbox.out" 2>"$work/sandbox.log" &
  sandbox_pid=$!
  pids+=("$sandbox_pid")
  for _ in $(seq 200); do [[ -s $work/sandbox.out ]] && break; sleep 0.05; done
  ZELSMS_GATEWAY_URL=$(head -1 "$work/sandbox.out")
  export ZELSMS_GATEWAY_URL
}
stop_sandbox() { kill "$sandbox_pid" 2>/dev/null || true; wait "$sandbox_pid" 2>/dev/null || true; rm -f "$work/sandbox.out"; }

sh "$root/tests/support/pg-server.sh" start "$work/pg.state"
pg_dir=$(sed -n 1p "$work/pg.state")
pg_port=$(sed -n 2p "$work/pg.state")
databases=0
# A database of its own for each measurement.
new_pg_queue() {
  databases=$((databases + 1))
  psql -X -q -v ON_ERROR_STOP=1 "host=$pg_dir port=$pg_port user=zelsms dbname=postgres" -c "CREATE DATABASE q$databases"
  queue="postgresql:///q$databases?host=$pg_dir&port=$pg_port&user=zelsms"
  "$zelsms" serve --queue "$queue" --create-only 2>>"$work/serve.err"
}
new_sqlite_queue() {
  databases=$((databases + 1))
  queue="$work/q$databases.db"
  "$zelsms" serve --queue "$queue" --create-only 2>>"$work/serve.err"
}
settled() {
  local sql="SELECT count(*) FROM zelsms_outbox WHERE state IN ('sent', 'refused', 'unknown')"
  case $queue in
    postgresql://*) psql -X -At "$queue" -c "$sql" 2>/dev/null || echo 0 ;;
    *) sqlite3 -readonly "file:$queue?mode=ro" "$sql" 2>/dev/null || echo 0 ;;
  esac
}
# await_settled N [PAUSE]: polls until N rows are settled; fails, naming why, when every
# service has exited first.
await_settled() {
  while (($(settled) < $1)); do
    local alive=0 pid
    for pid in "${services[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    if ((!alive)); then
      echo "the service exited: $(tail -1 "$work/serve.err")" >&2
      return 1
    fi
    sleep "${2:-0.05}"
  done
}
services=()
serve() {  # serve [OPTIONS...]: starts a service on $queue in the background
  "$zelsms" serve --queue "$queue" --sender 10001234 "$@" >>"$work/serve.out" 2>>"$work/serve.err" &
  serve_pid=$!
  pids+=("$serve_pid")
  services+=("$serve_pid")
}
stop_services() {
  local pid
  for pid in "${services[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  services=()
}
now() { date +%s.%N; }

# p50 and p99 of commit to answer, from the writer's lines and the sandbox's log.
percentiles() {
  python3 - "$work/writer.out" "$work/sandbox.log" <<'PY'
import datetime, re, sys
committed = {}
for line in open(sys.argv[1]):
    outcome, _, key, at = line.split()
    committed[key] = int(at) / 1e6
answered = {}
pattern = re.compile(r"^(\S+) \S+ (?:GroupSms|PtpSms) user=\S+ tsSuccessful ids=(\S+)")
for line in open(sys.argv[2]):
    m = pattern.match(line)
    if m:
        when = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
        answered[m.group(2)] = when.timestamp()
lat = sorted((answered[k] - committed[k]) * 1000 for k in committed if k in answered)
if not lat:
    print("| - | - | 0 |"); sys.exit()
pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
print(f"| {pick(0.50):.1f} ms | {pick(0.99):.1f} ms | {len(lat)} of {len(committed)} |")
PY
}

latency() {  # latency STORE RATE
  "new_$1_queue" >/dev/null
  start_sandbox
  serve --rate 100000
  local total
  total=$(awk -v r="$2" -v s="$seconds" 'BEGIN { printf "%d", r * s }')
  sleep 1  # the service up and waiting before the first row
  "$writer" "$queue" 0 1 "$total" 1 "$2" plain >"$work/writer.out"
  printf "| %s | %s rows/s " "$1" "$2"
  if await_settled "$total"; then percentiles; else echo "| - | - | the service exited |"; fi
  stop_services
  stop_sandbox
}

throughput() {  # throughput STORE SERVICES
  "new_$1_queue" >/dev/null
  start_sandbox
  local writers=()
  for w in 0 1 2 3; do
    "$writer" "$queue" "$w" 4 $((rows / 4)) 2 0 plain 500 >/dev/null &
    writers+=($!)
  done
  wait "${writers[@]}"
  local started ended
  started=$(now)
  for _ in $(seq "$2"); do serve --rate 100000; done
  await_settled $((rows / 4 * 4)) || { echo "| $1 | $2 | - | - | the service exited |"; stop_services; stop_sandbox; return; }
  ended=$(now)
  stop_services
  awk -v n=$((rows / 4 * 4)) -v a="$started" -v b="$ended" -v s="$1" -v k="$2" \
    'BEGIN { printf "| %s | %d | %d | %.1f s | %.0f |\n", s, k, n, b - a, n / (b - a) }'
  stop_sandbox
}

memory() {
  "new_${memory_store}_queue" >/dev/null
  start_sandbox
  serve --rate 100000
  "$writer" "$queue" 0 1 "$memory_rows" 3 0 plain 1000 >/dev/null &
  local writer_pid=$!
  pids+=("$writer_pid")
  echo "| rows settled | VmRSS |"
  echo "|---|---|"
  for tenth in $(seq 1 10); do
    await_settled $((memory_rows * tenth / 10)) 1 || break
    echo "| $((memory_rows * tenth / 10)) | $(awk '/VmRSS/ { print $2, $3 }' "/proc/$serve_pid/status") |"
  done
  wait "$writer_pid"
  stop_services
  stop_sandbox
}

if [[ $which == all || $which == latency ]]; then
  echo "Commit to the gateway's answer, $seconds s at each rate:"
  echo
  echo "| queue | rate | p50 | p99 | rows answered |"
  echo "|---|---|---|---|---|"
  for store in pg sqlite; do
    for rate in 10 100 1000; do latency "$store" "$rate"; done
  done
  echo
fi
if [[ $which == all || $which == throughput ]]; then
  echo "Sends a second, $rows rows queued before the services start, no --rate:"
  echo
  echo "| queue | services | rows | time | sends/s |"
  echo "|---|---|---|---|---|"
  throughput pg 1
  throughput pg 2
  throughput sqlite 1
  echo
fi
if [[ $which == all || $which == memory ]]; then
  echo "One service's memory while $memory_rows rows go through a $memory_store queue:"
  echo
  memory
fi
[[ -s $work/serve.err ]] && { echo; echo "the services said (last lines):"; tail -5 "$work/serve.err"; }
exit 0
