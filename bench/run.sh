#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them: the client against a bare libcurl request,
# the conversions, and the window's start-up against a minimal Qt window. Prints a Markdown
# summary with the ratios of this one run. ./run.sh [WINDOW_RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
runs=${1:-20}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELSMS_BUILD_BENCH=ON \
  -DZELSMS_BUILD_TESTS=OFF -DZELSMS_BUILD_SANDBOX=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target client_bench window_startup >/dev/null

out=$(mktemp -d -t zelsms-bench.XXXXXX)
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
# Interleaved repetitions, so that both requests see the same machine over the run.
"$build/bench/client_bench" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=1 --benchmark_format=json --benchmark_out="$out/client.json" \
  --benchmark_out_format=json >/dev/null 2>"$out/client.err"

export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$out/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
for i in $(seq "$runs"); do
  for kind in minimal form; do "$build/bench/window_startup" "$kind" >>"$out/$kind.txt" 2>/dev/null; done
done

python3 - "$out" <<'PY'
import json, statistics, sys, re
out = sys.argv[1]
data = json.load(open(f"{out}/client.json"))
med = {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
def t(name): return med[name]["real_time"], med[name]["time_unit"]
print("| benchmark | median | unit | note |\n|---|---|---|---|")
for name, b in med.items():
    note = ""
    if "bytes_per_second" in b: note = f'{b["bytes_per_second"]/1e6:.0f} MB/s'
    elif "items_per_second" in b: note = f'{b["items_per_second"]/1e6:.1f} M calls/s'
    print(f'| {name} | {b["real_time"]:.1f} | {b["time_unit"]} | {note} |')
client, _ = t("GetCredit/real_time"); bare, _ = t("BareCurl/real_time")
print(f"\nGetCredit / bare libcurl request, separate runs: {client/bare:.3f}")
pairs = [b["ratio"] for b in data["benchmarks"]
         if b["run_name"].startswith("GetCreditOverBareCurl") and b.get("run_type") == "iteration"]
print(f"GetCredit / bare libcurl request, paired in each iteration: median {statistics.median(pairs):.3f} "
      f"over {len(pairs)} repetitions (min {min(pairs):.3f}, max {max(pairs):.3f})")
def read(kind):
    rows = [dict(re.findall(r"(\w+)=([\d.]+)", l)) for l in open(f"{out}/{kind}.txt")]
    return [float(r["first_paint_ms"]) for r in rows], [int(r["peak_rss_kb"]) for r in rows]
fp, fm = read("form"); mp, mm = read("minimal")
print(f"\n| window | first paint, median ms | peak RSS, median KiB | runs |\n|---|---|---|---|")
print(f"| test window (TForm1) | {statistics.median(fp):.2f} | {statistics.median(fm):.0f} | {len(fp)} |")
print(f"| minimal QWidget 633x217 | {statistics.median(mp):.2f} | {statistics.median(mm):.0f} | {len(mp)} |")
print(f"\nfirst paint ratio (test window / minimal): {statistics.median(fp)/statistics.median(mp):.2f}")
print(f"peak memory ratio (test window / minimal): {statistics.median(fm)/statistics.median(mm):.2f}")
PY
rm -rf "$out"
