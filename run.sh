#!/usr/bin/env bash
# The demo: sets up a fresh machine, builds, starts the sandbox gateway on a free loopback
# port and the test window pointed at it, and stops the sandbox when the window closes.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target zelsmsHttpRequest zelsms-sandbox

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display to show the window on. On a machine without one, run it under Xvfb:" >&2
  echo "  xvfb-run -a ./run.sh" >&2
  exit 1
fi

log=$(mktemp -t zelsms-sandbox.XXXXXX.log)
coproc SANDBOX { exec "$build/sandbox/zelsms-sandbox" --listen 127.0.0.1:0 2>"$log"; }
sandbox_pid=$SANDBOX_PID
trap 'kill "$sandbox_pid" 2>/dev/null || true; wait "$sandbox_pid" 2>/dev/null || true' EXIT

read -r -t 10 address <&"${SANDBOX[0]}" || { echo "the sandbox did not start; see $log" >&2; exit 1; }
read -r -t 10 account <&"${SANDBOX[0]}" || true
echo "Sandbox gateway at $address (requests are logged to $log)."
echo "Type this into the window: $account."
echo "Sender Number must be the sender above; Test Number any digits, e.g. 09120000001."

ZELSMS_GATEWAY_URL=$address "$build/app/zelsmsHttpRequest"
