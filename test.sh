#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs all the tests. It ends with CTest's
# summary; just before it, the tests that were skipped and why, and what ./setup.sh could not
# do (a locale only root can make), which would otherwise have scrolled away under the build.
set -euo pipefail
cd "$(dirname "$0")"
build=${BUILD_DIR:-build}

# One build at a time in a folder: two make runs in one tree remove each other's files, and
# two test runs share the tests' work folders.
mkdir -p "$build"
exec 9>"$build/.build.lock"
if ! flock -n 9; then
  echo "Waiting for the other ./run.sh or ./test.sh that is building in $build ..."
  flock 9
fi

work=$(mktemp -d -t zelsms-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

ZELSMS_SETUP_NOTES="$work/setup-notes" ./setup.sh
# Tests on explicitly: the folder may have been configured by ./run.sh, which leaves them out,
# or for the library alone.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELSMS_BUILD_TESTS=ON -DZELSMS_LIBRARY_ONLY=OFF \
  ${ZELSMS_CMAKE_ARGS:-}
cmake --build "$build" --parallel "$(nproc)"

# Each skipped test with the reason it printed, from CTest's JUnit report: GoogleTest's
# "file:line: Skipped" is followed by the reason; other tests print it first.
report_skipped() {
  awk '
    function unescape(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
      gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
      return s
    }
    function take(line) {
      if (next_is_reason) { reason = line; next_is_reason = 0 }
      else if (line ~ /: Skipped$/) next_is_reason = 1
      else if (first == "" && line != "" && line !~ /^(\[|Note: |Running main)/) first = line
    }
    /<testcase / {
      match($0, /name="[^"]*"/)
      name = unescape(substr($0, RSTART + 6, RLENGTH - 7))
      sub(/  # GetParam\(\) = .*/, "", name)
      skipped = 0; reason = ""; first = ""; next_is_reason = 0; code = ""
    }
    /<skipped / { skipped = 1; match($0, /message="[^"]*"/); code = substr($0, RSTART + 9, RLENGTH - 10) }
    /<system-out>/ { in_output = 1; sub(/.*<system-out>/, "") }
    in_output {
      line = $0
      if (sub(/<\/system-out>.*/, "", line)) in_output = 0
      take(unescape(line))
    }
    /<\/testcase>/ && skipped {
      printf "  %s: %s\n", name, reason != "" ? reason : first != "" ? first : code
    }
  ' "$1"
}

# CTest's own summary stays last (CI reads the end of this output): its lines from the
# summary on are held back until the skipped tests have been named.
junit="$(cd "$build" && pwd)/Testing/junit.xml"
rm -f "$junit"
set +e
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600 --output-junit "$junit" 2>&1 |
  awk -v held="$work/summary" '/^[0-9]+% tests passed, / { hold = 1 } hold { print > held; next } { print; fflush() }'
status=${PIPESTATUS[0]}
set -e

skipped=""
[[ -f $junit ]] && skipped=$(report_skipped "$junit")
if [[ -n $skipped ]]; then
  echo "Skipped, and why:"
  echo "$skipped"
  echo
fi
if [[ -s $work/setup-notes ]]; then
  echo "./setup.sh said:"
  sed 's/^/  /' "$work/setup-notes"
  echo
fi
[[ -f $work/summary ]] && cat "$work/summary"
exit "$status"
