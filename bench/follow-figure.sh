#!/usr/bin/env bash
# The follower's figure: `zelsms inbox --follow` against a sandbox that adds 50 messages a
# second for a minute prints each exactly once; then, with --state, the same minute with the
# follower killed (kill -9) and started again three times, counting the messages printed twice
# and those that were in flight at each kill (printed, not yet recorded in the state).
#   bench/follow-figure.sh [BUILD_DIR] [SECONDS] [EVERY]    (defaults: build, 60, 0.5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-60}
every=${3:-0.5}
zelsms=$build/cli/zelsms
sandbox=$build/sandbox/zelsms-sandbox
work=$(mktemp -d -t zelsms-follow.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export ZELSMS_USERNAME=demo ZELSMS_PASSWORD=demo HOME=$work

start_sandbox() {
  "$sandbox" --receive-every 0.02 >"$work/sandbox.out" 2>"$work/sandbox.log" &
  sandbox_pid=$!
  pids+=("$sandbox_pid")
  for _ in $(seq 200); do [[ -s $work/sandbox.out ]] && break; sleep 0.05; done
  ZELSMS_GATEWAY_URL=$(head -1 "$work/sandbox.out")
  export ZELSMS_GATEWAY_URL
  since=$(date +%Y-%m-%dT%H:%M:%S -d '-1 minute')
}

follow() {  # follow OUTPUT [--state FILE]: starts a follower in the background
  "$zelsms" --json inbox --follow --every "$every" "${@:2}" >>"$1" 2>>"$work/follower.err" &
  follower_pid=$!
  pids+=("$follower_pid")
}

ids_of() { grep -o '"id":[0-9]*' "$@" | cut -d: -f2; }

# Every message the sandbox added so far (the seeded ones, 1 to 10, are older than the window).
added() { "$zelsms" --json inbox --since "$since" --until now | grep -o '"id":[0-9]*' | cut -d: -f2 | awk '$1 > 10'; }

# What the follower printed of the messages in $work/added: how many once, twice, never.
tally() {
  sort -n "$@" | uniq -c | awk '{print $2, $1}' >"$work/printed"
  awk 'NR == FNR { times[$1] = $2; next } { n = times[$1] + 0; count[n > 2 ? 3 : n]++ }
       END { printf "%d added: %d printed once, %d twice, %d more often, %d never\n",
             FNR, count[1], count[2], count[3], count[0] }' "$work/printed" "$work/added"
}

finish() {  # lets the follower print what was added up to now, then stops it
  added >"$work/added"
  sleep 2
  peak=$(awk '/VmHWM/ {print $2, $3}' "/proc/$follower_pid/status")
  kill -TERM "$follower_pid"
  wait "$follower_pid" || { echo "follower exit status $?" >&2; exit 1; }
}

echo "## One follower, ${seconds} s, 50 messages a second, --every $every"
start_sandbox
follow "$work/plain.out"
sleep "$seconds"
finish
ids_of "$work/plain.out" >"$work/plain.ids"
tally "$work/plain.ids"
echo "follower's peak resident memory: $peak"
kill -TERM "$sandbox_pid"; wait "$sandbox_pid" || true

echo
echo "## With --state, killed (kill -9) and started again 3 times over ${seconds} s"
start_sandbox
state=$work/inbox.state
: >"$work/all.ids"
for round in 1 2 3 4; do
  follow "$work/run$round.out" --state "$state"
  if [[ $round -lt 4 ]]; then
    sleep "$(awk -v s="$seconds" 'BEGIN { print s / 4 }')"
    kill -9 "$follower_pid"; wait "$follower_pid" 2>/dev/null || true
    # In flight: printed by this run after the last state it recorded.
    recorded=$(grep -o '"ids":\[[0-9,]*' "$state" | grep -o '[0-9][0-9]*' | sort -n | tail -1)
    inflight=$(ids_of "$work/run$round.out" | awk -v r="${recorded:-0}" '$1 > r' | wc -l)
    echo "kill $round: $(ids_of "$work/run$round.out" | wc -l) printed by this run, $inflight of them not yet recorded (in flight); state file $(stat -c %s "$state") bytes"
  else
    sleep "$(awk -v s="$seconds" 'BEGIN { print s / 4 }')"
    finish
  fi
  ids_of "$work/run$round.out" >>"$work/all.ids"
done
tally "$work/all.ids"
echo "last follower's peak resident memory: $peak; state file $(stat -c %s "$state") bytes"
echo "polls that got no answer: $(grep -c 'asking again' "$work/follower.err" || true)"
kill -TERM "$sandbox_pid"; wait "$sandbox_pid" || true
