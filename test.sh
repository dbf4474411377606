#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs all the tests.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
build=${BUILD_DIR:-build}
# Tests on explicitly: the folder may have been configured by ./run.sh, which leaves them out.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELSMS_BUILD_TESTS=ON ${ZELSMS_CMAKE_ARGS:-}
cmake --build "$build" --parallel "$(nproc)"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
