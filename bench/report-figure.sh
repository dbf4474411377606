#!/usr/bin/env bash
# The campaign report's figure: a journal of ROWS rows sent to the sandbox (a quarter
# delivered, a quarter failed, a quarter left queued, one row in 50 refused for a space in its
# number) and tracked once, then `zelsms batch-report --html` timed against
# `batch-report --csv >/dev/null`, which also reads every row: the median of RUNS runs each,
# in turns, and the page's size.
#   bench/report-figure.sh [BUILD_DIR] [ROWS] [RUNS]   (defaults: build, 1000000, 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rows=${2:-1000000}
runs=${3:-5}
zelsms=$build/cli/zelsms
sandbox=$build/sandbox/zelsms-sandbox
work=$(mktemp -d -t zelsms-report.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export ZELSMS_USERNAME=demo ZELSMS_PASSWORD=demo HOME=$work

"$sandbox" --keep-alive --credit 100000000 --deliver-after 0 >"$work/sandbox.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 200); do [[ -s $work/sandbox.out ]] && break; sleep 0.05; done
calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
ZELSMS_GATEWAY_URL=$(head -1 "$work/sandbox.out")
export ZELSMS_GATEWAY_URL

awk -v rows="$rows" 'BEGIN {
  print "to,message"
  split("09900000003 09900000021 09121234567 09900000002", to, " ")
  for (r = 1; r <= rows; r++) {
    if (r % 50 == 0) print "0912 " r ",reminder " r
    else print to[r % 4 + 1] ",reminder " r
  }
}' >"$work/list.csv"

start=$(date +%s.%N)
"$zelsms" batch "$work/list.csv" --sender 10001234 --parallel 8 >/dev/null 2>"$work/batch.err" || true
"$zelsms" batch-track "$work/list.csv.journal" >/dev/null 2>>"$work/batch.err"
made=$(calc "$(date +%s.%N) - $start")
journal=$work/list.csv.journal

seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  calc "$t1 - $t0"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
csv=() html=()
for ((k = 0; k < runs; k++)); do
  csv+=("$(seconds sh -c "'$zelsms' batch-report '$journal' --csv >/dev/null")")
  html+=("$(seconds "$zelsms" batch-report "$journal" --html "$work/report.html")")
done
csv_median=$(printf '%s\n' "${csv[@]}" | median)
html_median=$(printf '%s\n' "${html[@]}" | median)
size=$(stat -c %s "$work/report.html")

printf 'journal of %d rows made (sent and tracked once) in %.0f s, %.1f MiB\n\n' "$rows" "$made" \
  "$(calc "$(stat -c %s "$journal") / 1048576")"
echo "| $rows rows, median of $runs | time | ratio to --csv | output |"
echo "|---|---|---|---|"
printf '| `batch-report --csv >/dev/null` | %.2f s | 1 | |\n' "$csv_median"
printf '| `batch-report --html FILE` | %.2f s | %.2f | %d bytes (%.2f MB) |\n' "$html_median" \
  "$(calc "$html_median / $csv_median")" "$size" "$(calc "$size / 1000000")"
echo
echo "every run, --csv: ${csv[*]}"
echo "every run, --html: ${html[*]}"
