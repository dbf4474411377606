#!/usr/bin/env bash
# The demo: sets up what a fresh machine lacks for it, builds (the command line build/cli/zelsms
# too, for the README's shell examples), starts the sandbox gateway on a free loopback port
# and the test window pointed at it, and stops the sandbox when the window closes.
set -euo pipefail
cd "$(dirname "$0")"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display to show the window on. On a machine without one, run it under Xvfb:" >&2
  echo "  apt-get install -y xvfb xauth     (as root)" >&2
  echo "  xvfb-run -a ./run.sh" >&2
  exit 1
fi

build=${BUILD_DIR:-build}
# One build at a time in a folder (another ./run.sh or a ./test.sh): two make runs in one tree
# remove each other's files. The lock is let go once the build is done, before the demo.
mkdir -p "$build"
exec 9>"$build/.build.lock"
if ! flock -n 9; then
  echo "Waiting for the other ./run.sh or ./test.sh that is building in $build ..."
  flock 9
fi

./setup.sh run
# A build folder that ./test.sh configured keeps its tests; a new one builds without them,
# since the demo does not install the test framework. One configured for the library alone
# gets the window, the sandbox and the command line back.
if [[ -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -DZELSMS_LIBRARY_ONLY=OFF -DZELSMS_BUILD_APP=ON -DZELSMS_BUILD_SANDBOX=ON -DZELSMS_BUILD_CLI=ON >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELSMS_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)" --target zelsmsHttpRequest zelsms-sandbox zelsms
exec 9>&-

work=$(mktemp -d -t zelsms-demo.XXXXXX)
log="$work/sandbox.log"
coproc SANDBOX { exec "$build/sandbox/zelsms-sandbox" --listen 127.0.0.1:0 2>"$log"; }
sandbox_pid=$SANDBOX_PID
trap 'kill "$sandbox_pid" 2>/dev/null || true; wait "$sandbox_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

read -r -t 10 address <&"${SANDBOX[0]}" || { echo "the sandbox did not start:" >&2; cat "$log" >&2; exit 1; }
read -r -t 10 account <&"${SANDBOX[0]}" || true
echo "Sandbox gateway at $address (requests are logged to $log while it runs)."
echo "Type this into the window: ${account#account: }."
echo "Sender Number must be the sender above; Test Number any digits, e.g. 09120000001."

# Qt wants a private runtime folder; a bare session (su, ssh, a container) has none.
if [[ -z "${XDG_RUNTIME_DIR:-}" ]]; then
  export XDG_RUNTIME_DIR="$work/runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
fi
ZELSMS_GATEWAY_URL=$address "$build/app/zelsmsHttpRequest"
