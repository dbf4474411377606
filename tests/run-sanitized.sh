#!/usr/bin/env bash
# Builds the tests with sanitizers in a second build tree and runs them; a report from any
# process (the tests, the sandbox and the command line they start) fails.
#   tests/run-sanitized.sh          AddressSanitizer and UndefinedBehaviorSanitizer, every test
#   tests/run-sanitized.sh thread   ThreadSanitizer, every test but the window's and the
#                                   non-blocking client's Qt one (Qt's own threads are not
#                                   instrumented); async_tests starts requests from threads
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-address}
case "$mode" in
  address)
    build=${SANITIZED_BUILD_DIR:-build-sanitized}
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    extra=()
    ;;
  thread)
    build=${SANITIZED_BUILD_DIR:-build-tsan}
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    extra=(-DZELSMS_BUILD_APP=OFF)
    ;;
  *) echo "usage: tests/run-sanitized.sh [address|thread]" >&2; exit 2 ;;
esac
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug "${extra[@]}" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="${flags%% -fno-sanitize-recover*}" >/dev/null
cmake --build "$build" --parallel "$(nproc)"

reports=$(mktemp -d -t zelsms-sanitizer-reports.XXXXXX)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export TSAN_OPTIONS="halt_on_error=1:log_path=$reports/tsan:suppressions=$PWD/tests/tsan.supp"
status=0
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600 || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  cat "$reports"/* >&2
  status=1
fi
rm -rf "$reports"
exit $status
