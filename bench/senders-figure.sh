#!/usr/bin/env bash
# Many senders on one campaign in PostgreSQL (a server of the figure's own, started by
# tests/support/pg-server.sh, fsync on), against the sandbox on loopback:
#  1. rows a second of one, two and four senders on a campaign of ROWS rows, no rate cap,
#     beside one sender with its journal in SQLite: from the first sender's start to the last
#     one's end (the joiners start once the campaign's rows are in);
#  2. from a sender's kill -9 to the rows it had claimed and not marked being sent by the
#     others (two senders, --rate 200, --lease LEASE);
#  3. the room the campaign's tables take once a campaign of BIG rows has been sent by four
#     senders, autovacuum on (pg_total_relation_size, heap, TOAST and indexes).
#   bench/senders-figure.sh [BUILD_DIR] [ROWS] [LEASE] [BIG]   (defaults: build, 100000, 5, 1000000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rows=${2:-100000}
lease=${3:-5}
big=${4:-1000000}
zelsms=$build/cli/zelsms
sandbox=$build/sandbox/zelsms-sandbox
work=$(mktemp -d -t zelsms-senders.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  sh "$root/tests/support/pg-server.sh" stop "$work/pg.state" || true
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export ZELSMS_USERNAME=demo ZELSMS_PASSWORD=demo HOME=$work

"$sandbox" --keep-alive --credit 2000000000 --deliver-after 3600 >"$work/sandbox.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 200); do [[ -s $work/sandbox.out ]] && break; sleep 0.05; done
ZELSMS_GATEWAY_URL=$(head -1 "$work/sandbox.out")
export ZELSMS_GATEWAY_URL

sh "$root/tests/support/pg-server.sh" start "$work/pg.state"
socket=$(sed -n 1p "$work/pg.state")
port=$(sed -n 2p "$work/pg.state")
psql_on() { psql -X -A -t -q -v ON_ERROR_STOP=1 "host=$socket port=$port user=zelsms dbname=$1" -c "$2"; }
# A database for the figures' campaigns, and one for the big campaign alone.
psql_on postgres "CREATE DATABASE zelsms_figure" >/dev/null
psql_on postgres "CREATE DATABASE zelsms_big" >/dev/null
db=zelsms_figure
uri() { echo "postgresql:///$db?host=$socket&port=$port&user=zelsms"; }
sql() { psql_on "$db" "$1"; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.2f\", $* }"; }

list() {
  {
    echo "to,message,id"
    awk -v n="$2" 'BEGIN { for (r = 1; r <= n; r++) printf "0912%d,reminder %d,r%d\n", 1000000 + r, r, r }'
  } >"$1"
}
rows_of() { sql "SELECT count(*) FROM zelsms.rows r JOIN zelsms.campaigns c ON c.id = r.campaign WHERE c.name = '$1'"; }
sent_of() {
  sql "SELECT count(*) FROM zelsms.rows r JOIN zelsms.campaigns c ON c.id = r.campaign
       WHERE c.name = '$1' AND r.state = 'sent'"
}

# A campaign sent by SENDERS processes: the first makes it from FILE, the others join once its
# rows are in. Sets `seconds`, from the first start to the last end (not in a subshell, so
# that the clean-up knows every sender).
campaign() {
  local name=$1 file=$2 senders=$3 count=$4
  shift 4
  local started ended i
  local -a running=()
  started=$(now)
  "$zelsms" batch "$file" --sender 10001234 --parallel 8 --journal "$(uri)" --campaign "$name" "$@" \
    >"$work/$name.0.out" 2>"$work/$name.0.err" &
  running+=($!)
  pids+=($!)
  until [[ $(rows_of "$name" 2>/dev/null || echo 0) -ge $count ]]; do sleep 0.02; done
  for ((i = 1; i < senders; i++)); do
    "$zelsms" batch --parallel 8 --journal "$(uri)" --campaign "$name" "$@" \
      >"$work/$name.$i.out" 2>"$work/$name.$i.err" &
    running+=($!)
    pids+=($!)
  done
  for i in "${running[@]}"; do wait "$i" || echo "a sender of $name ended with status $?" >&2; done
  ended=$(now)
  [[ $(sent_of "$name") -eq $count ]] || echo "$name: $(sent_of "$name") of $count rows sent" >&2
  seconds=$(calc "$ended - $started")
}

# 1. Rows a second.
list "$work/sqlite.csv" "$rows"
started=$(now)
"$zelsms" batch "$work/sqlite.csv" --sender 10001234 --parallel 8 >/dev/null 2>"$work/sqlite.err"
sqlite_rate=$(calc "$rows / ($(now) - $started)")
echo "| senders on one campaign ($rows rows, \`--parallel 8\` each, no rate cap) | rows/s | × one SQLite sender |"
echo "|---|---|---|"
echo "| one sender, journal in SQLite | $sqlite_rate | 1 |"
for senders in 1 2 4; do
  list "$work/pg$senders.csv" "$rows"
  campaign "pg$senders" "$work/pg$senders.csv" "$senders" "$rows"
  rate=$(calc "$rows / $seconds")
  echo "| $senders PostgreSQL sender(s) | $rate | $(calc "$rate / $sqlite_rate") |"
done

# 2. From a sender's loss to the other having sent the rows it had claimed and not marked:
# killed with kill -9 (another sender on its host sees its process gone), and stopped with
# SIGSTOP (as one on a machine that died: its lease has to run out).
takeover() {
  local name=$1 signal=$2 label=$3 count=$((lease * 200 * 4)) first second claimed held taken lost
  list "$work/$name.csv" "$count"
  "$zelsms" batch "$work/$name.csv" --sender 10001234 --parallel 8 --rate 200 --lease "$lease" \
    --journal "$(uri)" --campaign "$name" >/dev/null 2>"$work/$name.0.err" &
  first=$!
  pids+=("$first")
  until [[ $(rows_of "$name" 2>/dev/null || echo 0) -ge $count ]]; do sleep 0.02; done
  "$zelsms" batch --parallel 8 --lease "$lease" --journal "$(uri)" --campaign "$name" >/dev/null \
    2>"$work/$name.1.err" &
  second=$!
  pids+=("$second")
  until [[ $(sent_of "$name") -ge $((count / 4)) ]]; do sleep 0.05; done
  kill "-$signal" "$first"
  lost=$(now)
  sleep 0.2  # what the server was given before the signal is in
  claimed=$(sql "SELECT coalesce(string_agg(r.num::text, ','), '') FROM zelsms.rows r
                 JOIN zelsms.senders s ON s.campaign = r.campaign AND s.id = r.claimed_by
                 WHERE s.pid = $first AND r.state = 'pending'")
  held=0
  taken=—
  if [[ -n $claimed ]]; then
    held=$(awk -F, '{ print NF }' <<<"$claimed")
    until [[ $(sql "SELECT count(*) FROM zelsms.rows r JOIN zelsms.campaigns c ON c.id = r.campaign
                    WHERE c.name = '$name' AND r.num IN ($claimed) AND r.state = 'sent'") -eq $held ]]; do
      sleep 0.02
    done
    taken=$(calc "$(now) - $lost")
  fi
  kill -9 "$first" 2>/dev/null || true
  wait "$first" 2>/dev/null || true
  wait "$second" || true
  echo "| $label: rows it had claimed and not marked | $held |"
  echo "| $label: from the signal to their being sent by the other | $taken s |"
}
echo
echo "| a sender lost (two senders, \`--rate 200\`, \`--lease $lease\`, a heartbeat every third of it) | result |"
echo "|---|---|"
takeover killed KILL "kill -9"
takeover frozen STOP SIGSTOP

# 3. The room a finished campaign takes, in a database of its own.
db=zelsms_big
list "$work/big.csv" "$big"
campaign big "$work/big.csv" 4 "$big"
autovacuum=$(sql "SHOW autovacuum")
bytes=$(sql "SELECT pg_total_relation_size('zelsms.rows') + pg_total_relation_size('zelsms.ids')")
live=$(sql "SELECT n_live_tup || ' live, ' || n_dead_tup || ' dead; ' || autovacuum_count || ' autovacuum(s)'
            FROM pg_stat_user_tables WHERE schemaname = 'zelsms' AND relname = 'rows'")
echo
echo "| a finished campaign of $big rows (four senders, $(calc "$big / $seconds") rows/s; autovacuum $autovacuum) | result |"
echo "|---|---|"
echo "| \`rows\` and \`ids\`, heap, TOAST and indexes | $(calc "$bytes / 1e6") MB |"
echo "| \`rows\` tuples | $live |"
