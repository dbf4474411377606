#!/bin/sh
# zelsms-serve.service as configured in the build tree: systemd-analyze verify finds nothing
# to say about it (run on the built zelsms, since the installed path does not exist here), and
# it keeps its promises: its own user, a read-only system but for the queue's folder, a restart
# on failure, and a stop that waits longer than the sample config lets a request take.
#   verify-serve-unit.sh UNIT ZELSMS SAMPLE_CONFIG
set -eu
unit=$1 zelsms=$2 config=$3
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is missing (Debian's systemd): the unit is checked by packaging/check-debs.sh"
  exit 77
fi
fail() { echo "FAILED: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

value() { sed -n "s/^$1=//p" "$2" | tail -n 1; }
[ "$(value User "$unit")" = zelsms ] || fail "the unit does not run as the user zelsms"
[ "$(value ProtectSystem "$unit")" = strict ] || fail "the unit's ProtectSystem is not strict"
case $(value ReadWritePaths "$unit") in */lib/zelsms) ;; *) fail "the unit may not write the queue's folder" ;; esac
[ "$(value Restart "$unit")" = on-failure ] || fail "the unit does not restart on failure"
stop=$(value TimeoutStopSec "$unit")
timeout=$(sed -n 's/^timeout *= *//p' "$config")
if [ -z "$stop" ] || [ -z "$timeout" ]; then fail "no TimeoutStopSec in the unit, or no timeout in the sample config"; fi
[ "$stop" -gt "$timeout" ] || fail "TimeoutStopSec=$stop does not outlast the config's timeout = $timeout"

# The program as built, at the path the unit names; the rest as it is.
program=$(value ExecStart "$unit" | cut -d' ' -f1)
sed "s|^ExecStart=$program |ExecStart=$zelsms |" "$unit" >"$work/zelsms-serve.service"
grep -q "^ExecStart=$zelsms serve " "$work/zelsms-serve.service" || fail "ExecStart does not run zelsms serve"
# verify exits 0 on an unknown key or a bad value and only warns: any word from it fails here.
said=$(cd "$work" && systemd-analyze verify --man=no ./zelsms-serve.service 2>&1) || fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify: $said"
echo "zelsms-serve.service: verified; runs as zelsms, ProtectSystem=strict, TimeoutStopSec=$stop > timeout = $timeout"
