#!/usr/bin/env bash
# The throttling figure: `zelsms batch` with no --rate against a sandbox that takes at most
# 200 sends a second (--max-rate 200; the rest are answered HTTP 429, Retry-After: 1). After
# the first 10 s, the rate achieved and the share of sends answered 429; and from the
# sandbox's log, every row taken once (none lost, none twice).
#   bench/throttle-figure.sh [BUILD_DIR] [ROWS] [MAX_RATE] [PARALLEL]   (defaults: build, 8000, 200, 8)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rows=${2:-8000}
max_rate=${3:-200}
parallel=${4:-8}
zelsms=$build/cli/zelsms
sandbox=$build/sandbox/zelsms-sandbox
work=$(mktemp -d -t zelsms-throttle.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export ZELSMS_USERNAME=demo ZELSMS_PASSWORD=demo HOME=$work

"$sandbox" --keep-alive --max-rate "$max_rate" --credit 100000000 --deliver-after 3600 \
  >"$work/sandbox.out" 2>"$work/sandbox.log" &
pids+=($!)
for _ in $(seq 200); do [[ -s $work/sandbox.out ]] && break; sleep 0.05; done
ZELSMS_GATEWAY_URL=$(head -1 "$work/sandbox.out")
export ZELSMS_GATEWAY_URL

{
  echo "to,message,id"
  for ((r = 1; r <= rows; r++)); do echo "0912$((1000000 + r)),reminder $r,r$r"; done
} >"$work/list.csv"

sent() { sqlite3 -readonly "file:$work/list.csv.journal?mode=ro" "SELECT count(*) FROM rows WHERE state = 'sent'" 2>/dev/null || echo 0; }
throttled() { grep -c "429 over the rate" "$work/sandbox.log" || true; }
sends() { grep -cE " (GroupSms|PtpSms) " "$work/sandbox.log" || true; }

start=$(date +%s.%N)
"$zelsms" --json batch "$work/list.csv" --sender 10001234 --parallel "$parallel" >"$work/summary.json" 2>"$work/batch.err" &
batch_pid=$!
pids+=("$batch_pid")
sleep 10
at10=$(date +%s.%N)
sent10=$(sent)
throttled10=$(throttled)
sends10=$(sends)
wait "$batch_pid" || echo "batch exit status $?"
end=$(date +%s.%N)
sentN=$(sent)
throttledN=$(throttled)
sendsN=$(sends)
answered=$(( (sendsN - sends10) + (throttledN - throttled10) ))
echo "rows $rows, --max-rate $max_rate, --parallel $parallel, no --rate"
echo "whole run: $(printf '%.1f' "$(echo "$end - $start" | bc)") s, $throttledN of $((sendsN + throttledN)) sends answered 429"
awk -v s="$sentN" -v s10="$sent10" -v t="$end" -v t10="$at10" -v cap="$max_rate" -v thr="$((throttledN - throttled10))" -v all="$answered" \
  'BEGIN { r = (s - s10) / (t - t10); printf "after the first 10 s: %.1f sends/s taken (%.1f %% of %d), %d of %d answered 429 (%.2f %%)\n", r, 100 * r / cap, cap, thr, all, all ? 100 * thr / all : 0 }'
# Each row's id taken once by the gateway: none lost, none twice.
grep -oE "(GroupSms|PtpSms) user=demo tsSuccessful (repeat )?ids=\S+" "$work/sandbox.log" |
  awk -v rows="$rows" '{ if ($4 == "repeat") twice++; else { split($4, a, "="); seen[a[2]]++ } }
       END { n = 0; for (k in seen) n++; printf "taken: %d of %d rows once, %d repeats\n", n, rows, twice + 0 }'
cat "$work/summary.json"
tail -2 "$work/batch.err"
