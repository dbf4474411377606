#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer,
# LeakSanitizer) and runs each for a bounded time, 60 s by default: ./run.sh [SECONDS].
# Starts from the committed seeds in corpus/; any crash, leak or sanitizer report fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
# libFuzzer would otherwise take the longest seed as its bound (4096 bytes at least); answers
# nested a hundred thousand deep, and texts past a message's length, need room.
max_len=${FUZZ_MAX_LEN:-262144}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
flags="-g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"

CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DZELSMS_BUILD_FUZZERS=ON -DZELSMS_LIBRARY_ONLY=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"

status=0
# Emptied once per run, a folder per target, so that every crash file printed stays to be read.
rm -rf "$build/findings"
for target in IntegerText DateTimeText FormEncoding Utf8 Answers; do
  work="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$work" "$findings"
  echo "== ${target}Fuzz for ${seconds}s"
  if ! (cd "$findings" && "$build/tests/fuzz/${target}Fuzz" -max_total_time="$seconds" \
          -max_len="$max_len" -print_final_stats=1 -detect_leaks=1 "$work" "$here/corpus/$target" 2>"$build/$target.log"); then
    echo "${target}Fuzz found a problem; see $build/$target.log and $findings" >&2
    tail -n 40 "$build/$target.log" >&2
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE' "$build/$target.log" || true
done
exit $status
