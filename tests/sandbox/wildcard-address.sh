#!/bin/sh
# zelsms-sandbox --listen 0.0.0.0:0 says the loopback address to use, not 0.0.0.0. Run only in a
# private network namespace (unshare -n), where listening on every address reaches no other
# machine. wildcard-address.sh SANDBOX
sandbox=$1
if ! unshare -n true 2>/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "no private network namespace here: this container does not allow one even to root"
  else
    echo "no private network namespace here (it needs root)"
  fi
  exit 77
fi
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
# The first line the sandbox printed, listening on $1 in a namespace of its own; what went to
# standard error (the namespace's, and the sandbox's) is left in $err.
first_line() {
  : >"$out"
  unshare -n sh -c '
    ip link set lo up 2>/dev/null
    "$1" --listen "$2:0" --allow-remote >"$3" & pid=$!
    i=0; while [ $i -lt 600 ] && ! grep -q "^account" "$3"; do sleep 0.1; i=$((i + 1)); done
    kill $pid; wait $pid; exit 0' sh "$sandbox" "$1" "$out" 2>"$err"
  head -n 1 "$out"
}
for host in 0.0.0.0 '[::]'; do
  # A namespace can fail to come up while many are made and torn down at once (every test
  # runs beside this one): tried a few times before the answer is taken as the sandbox's.
  tries=0
  while :; do
    line=$(first_line "$host")
    case "$host:$line" in
      0.0.0.0:http://127.0.0.1:[0-9]*) break ;;
      "[::]:http://[::1]:"[0-9]*) break ;;
    esac
    tries=$((tries + 1))
    if [ $tries -ge 3 ]; then
      echo "--listen $host:0 printed \"$line\", not its loopback address; standard error said:"
      cat "$err"
      exit 1
    fi
    sleep 1
  done
done
echo "the wildcard addresses print their loopback ones"
