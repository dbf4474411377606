#!/usr/bin/env bash
# Sets up a fresh machine, builds the project and starts the test window.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target zelsmsHttpRequest
exec "$build/app/zelsmsHttpRequest"
