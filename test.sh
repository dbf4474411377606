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

# CTest's own summary stays last (CI reads the end of this output): its lines from the
# summary on are held back until the skipped tests have been named.
junit="$work/junit.xml"
set +e
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600 --output-junit "$junit" 2>&1 |
  awk -v held="$work/summary" '/^[0-9]+% tests passed, / { hold = 1 } hold { print > held; next } { print; fflush() }'
status=${PIPESTATUS[0]}
set -e

skipped=""
[[ -f $junit ]] && skipped=$(tests/report-skipped.sh "$junit")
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
