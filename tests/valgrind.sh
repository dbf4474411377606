#!/usr/bin/env bash
# Runs the client tests under valgrind memcheck: any memory error or leak fails.
# Needs a build in ../build (./test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake --build "$build" --parallel "$(nproc)" --target client_tests
# The fault table's time-outs are sized for native speed; under valgrind they still hold,
# only the whole run is slower.
exec valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
  --track-origins=yes "$build/tests/client_tests" "$@"
