#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them: the client against a bare libcurl request,
# the conversions, the answer parser, connection reuse, the command line against curl, a
# batch with and without its journal, tracking a batch of 100,000 rows, the non-blocking client against a bare multi loop, the Python package beside the C++ clients, wrk
# and nginx (both from ./setup.sh bench, which this runs first), and the window's start-up
# against a minimal Qt window. Prints the tables
# of docs/performance.md, with the figures of this one run. ./run.sh [WINDOW_RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${1:-20}
"$root/setup.sh" bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELSMS_BUILD_BENCH=ON \
  -DZELSMS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target client_bench answers_bench cli_bench reuse_bench batch_bench pg_journal_bench pg_rate_bench track_bench async_bench python_peers zelsms_bench_shared window_startup >/dev/null

out=$(mktemp -d -t zelsms-bench.XXXXXX)
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
# Interleaved repetitions, so that both requests see the same machine over the run.
"$build/bench/client_bench" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=1 --benchmark_format=json --benchmark_out="$out/client.json" \
  --benchmark_out_format=json >/dev/null 2>"$out/client.err"

"$build/bench/answers_bench" --benchmark_repetitions=5 --benchmark_format=json \
  --benchmark_out="$out/answers.json" --benchmark_out_format=json >/dev/null 2>"$out/answers.err"

"$build/bench/cli_bench" 200 >"$out/cli.md"
"$build/bench/reuse_bench" 1000 >"$out/reuse.md"
"$build/bench/batch_bench" 10000 7 >"$out/batch.md"
"$build/bench/pg_journal_bench" 10000 5 100000 >"$out/pg-journal.md"
"$build/bench/pg_rate_bench" 3 >"$out/pg-rate.md"
"$build/bench/track_bench" 100000 >"$out/track.md"
"$build/bench/async_bench" 5 >"$out/async.md"
# The Python package beside the C++ clients; Debian's own python3, which the package targets.
/usr/bin/python3 "$root/bench/python_bench.py" "$build/sandbox/zelsms-sandbox" "$build/bench/python_peers" \
  "$build/bench/lib/libzelsms.so.1" >"$out/python.md"

export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$out/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
for i in $(seq "$runs"); do
  for kind in minimal form; do "$build/bench/window_startup" "$kind" >>"$out/$kind.txt" 2>/dev/null; done
done

python3 - "$out" <<'PY'
# Prints the tables of docs/performance.md, in its layout and units, from this run.
import json, statistics, sys, re
out = sys.argv[1]
data = json.load(open(f"{out}/client.json"))
med = {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
def seconds(b): return b["real_time"] * scale[b["time_unit"]]
def shown(s):
    for unit, size in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if s >= size: return f"{s / size:.1f} {unit}"
    return f"{s / 1e-9:.0f} ns"

client = seconds(med["GetCredit/real_time"]); bare = seconds(med["BareCurl/real_time"])
pairs = [b["ratio"] for b in data["benchmarks"]
         if b["run_name"].startswith("GetCreditOverBareCurl") and b.get("run_type") == "iteration"]
print("## One request: the client against bare libcurl\n")
print("| measurement | result |\n|---|---|")
print(f"| `GetCredit`, median | {shown(client)} |")
print(f"| bare libcurl request, median | {shown(bare)} |")
print(f"| ratio, separate runs | {client / bare:.3f} |")
print(f"| ratio, paired in each iteration | **{statistics.median(pairs):.3f}** (median of {len(pairs)}; "
      f"min {min(pairs):.3f}, max {max(pairs):.3f}) |")

labels = {"FormEncode/16": "`FormEncode`, 16 bytes", "FormEncode/256": "`FormEncode`, 256 bytes",
          "FormEncode/4096": "`FormEncode`, 4096 bytes",
          "StrToInt": "`StrToInt` (decimal, spaced, hexadecimal in turn)",
          "StrToDateTime": '`StrToDateTime` ("03/02/2016 08:03:05.007")', "DateTimeToStr": "`DateTimeToStr`"}
print("\n## Conversions\n")
print("| benchmark | median | throughput |\n|---|---|---|")
for name, label in labels.items():
    b = med[name]
    rates = []
    if "items_per_second" in b: rates.append(f'{b["items_per_second"] / 1e6:.1f} M calls/s')
    if "bytes_per_second" in b: rates.append(f'{b["bytes_per_second"] / 1e6:.0f} MB/s')
    print(f"| {label} | {shown(seconds(b))} | {', '.join(rates)} |")

answers = json.load(open(f"{out}/answers.json"))
amed = {b["run_name"]: b for b in answers["benchmarks"] if b.get("aggregate_name") == "median"}
ratios = [b["ratio"] for b in answers["benchmarks"]
          if b["run_name"].startswith("ParseReceivedMessagesOverJsonParse") and b.get("run_type") == "iteration"]
print("\n## Reading answers and counting parts\n")
print("| benchmark | median | throughput |\n|---|---|---|")
for name, label in (("ParseReceivedMessages", "`ParseReceivedMessages`, 10,000 messages"),
                    ("JsonParseAlone", "nlohmann-json `parse` of the same text alone"),
                    ("MeasureMessage/0", "`MeasureMessage`, 64 KiB of GSM-7 text"),
                    ("MeasureMessage/1", "`MeasureMessage`, 64 KiB of Persian text")):
    b = amed[name]
    print(f"| {label} | {shown(seconds(b))} | {b['bytes_per_second'] / 1e6:.0f} MB/s |")
print(f"| ratio, parser over parse alone, paired | **{statistics.median(ratios):.2f}** (median of {len(ratios)}; "
      f"min {min(ratios):.2f}, max {max(ratios):.2f}) | |")

print("\n## Connection reuse, threads and a long run\n")
print(open(f"{out}/reuse.md").read().rstrip())
print("\n## The command line against curl\n")
print(open(f"{out}/cli.md").read().rstrip())
print("\n## Sending a list: zelsms batch\n")
print(open(f"{out}/batch.md").read().rstrip())
print("\n### One account's rate shared through PostgreSQL\n")
print(open(f"{out}/pg-rate.md").read().rstrip())
print("\n## Tracking a batch: zelsms batch-track\n")
print(open(f"{out}/track.md").read().rstrip())
print("\n## The non-blocking client: many requests on one thread\n")
print(open(f"{out}/async.md").read().rstrip())
print("\n## The Python package\n")
print(open(f"{out}/python.md").read().rstrip())

def read(kind):
    rows = [dict(re.findall(r"(\w+)=([\d.]+)", l)) for l in open(f"{out}/{kind}.txt")]
    return (statistics.median(float(r["first_paint_ms"]) for r in rows),
            statistics.median(int(r["peak_rss_kb"]) for r in rows) / 1024, len(rows))
fp, fm, n = read("form"); mp, mm, _ = read("minimal")
print(f"\n## The window: start to first paint, and peak memory ({n} runs each, medians)\n")
print("| window | first paint | peak RSS |\n|---|---|---|")
print(f"| test window (`TForm1`) | {fp:.1f} ms | {fm:.1f} MiB |")
print(f"| minimal `QWidget` | {mp:.1f} ms | {mm:.1f} MiB |")
print(f"| ratio | **{fp / mp:.1f}** | **{fm / mm:.2f}** |")
PY
rm -rf "$out"
