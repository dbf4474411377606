#!/usr/bin/env bash
# Takes docs/window.png: the test window in a real X server (Xvfb), with sample input typed
# into nothing and the window as it first appears. Needs a build in ../build (./test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v xvfb-run >/dev/null || need+=(xvfb xauth)
command -v xwd >/dev/null || need+=(x11-apps)
command -v xwininfo >/dev/null || need+=(x11-utils)
[[ -x /usr/bin/convert ]] || need+=(imagemagick)
if ((${#need[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "as root run: apt-get install -y ${need[*]}" >&2
    exit 1
  fi
  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

app=${1:-build/app/zelsmsHttpRequest}
out=docs/window.png
xvfb-run -a -s "-screen 0 700x300x24" bash -c "
  QT_QPA_PLATFORM=xcb '$app' &
  pid=\$!
  for i in \$(seq 50); do
    id=\$(xwininfo -root -tree 2>/dev/null | awk '/\"Form1\"/ {print \$1; exit}')
    [[ -n \"\$id\" ]] && break
    sleep 0.1
  done
  sleep 0.5
  xwd -silent -id \"\$id\" > /tmp/zelsms-window.xwd
  kill \$pid
"
/usr/bin/convert /tmp/zelsms-window.xwd "$out"
rm -f /tmp/zelsms-window.xwd
echo "wrote $out"
