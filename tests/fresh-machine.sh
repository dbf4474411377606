#!/usr/bin/env bash
# The proof of "two commands on a fresh machine": makes a minimal Debian 12 system with
# debootstrap, clones this checkout's committed HEAD into it, and runs the README's two
# commands inside, as a new user would: the demo under a virtual display (stopped once the
# window is up), then the tests. Needs root and Debian's archive; takes some minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
# shellcheck source=tests/fresh/debian-tree.sh
source "$here/fresh/debian-tree.sh"

if [[ $(id -u) -ne 0 ]]; then
  echo "fresh-machine.sh makes a Debian system with debootstrap and chroot: run it as root" >&2
  exit 1
fi

dir=$(mktemp -d /var/tmp/zelsms-fresh.XXXXXX)
trap 'tree_destroy "$dir"' EXIT
seconds() { echo $((SECONDS - $1)); }

start=$SECONDS
echo "== making a minimal Debian 12 system in $dir"
tree_create "$dir"
git clone --quiet --no-hardlinks "$repo" "$dir/root/src/zelsms"
echo "   done in $(seconds $start) s"

# The demo needs a display; the harness brings a virtual one and a tool that sees the window.
# They are the harness's own, installed apart from what the project's scripts install.
start=$SECONDS
echo "== the demo: ./run.sh under a virtual display"
tree_run "$dir" "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends xvfb xauth xdotool >/dev/null"
cat >"$dir/root/src/demo-check.sh" <<'CHECK'
#!/bin/bash
# Starts the demo, waits (bounded) until its window is shown, then closes the window the way
# a user ends the demo, and waits for run.sh to stop the sandbox and exit.
cd /src/zelsms
./run.sh &
demo=$!
if timeout 1800 xdotool search --sync --onlyvisible --name '^Form1$' >/dev/null; then
  echo "the window is up"
  sleep 2
  pkill -f build/app/zelsmsHttpRequest
  wait "$demo" || true
  exit 0
fi
echo "no window appeared" >&2
kill "$demo"
exit 1
CHECK
chmod +x "$dir/root/src/demo-check.sh"
tree_run "$dir" "xvfb-run -a -s '-screen 0 1024x768x24' /src/demo-check.sh" >"$dir/demo.log" 2>&1 || true
grep -E '^(Sandbox gateway|Type this|the window is up|no window)' "$dir/demo.log" || true
grep -q '^the window is up' "$dir/demo.log" || { tail -n 40 "$dir/demo.log" >&2; echo "the demo did not show its window" >&2; exit 1; }
if [[ -n $(tree_pids "$dir") ]]; then
  echo "the demo left processes running: $(tree_pids "$dir" | xargs)" >&2
  exit 1
fi
demo_seconds=$(seconds $start)
echo "   done in $demo_seconds s"

start=$SECONDS
echo "== the tests: ./test.sh"
tree_run "$dir" "cd /src/zelsms && ./test.sh" >"$dir/test.log" 2>&1 || { tail -n 60 "$dir/test.log" >&2; echo "./test.sh failed on the fresh system" >&2; exit 1; }
grep -E 'tests passed|tests failed' "$dir/test.log"
echo "   done in $(seconds $start) s"
echo "fresh machine: the demo started in $demo_seconds s, the tests passed"
