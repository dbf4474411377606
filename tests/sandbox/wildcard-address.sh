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
trap 'rm -f "$out"' EXIT
for host in 0.0.0.0 '[::]'; do
  unshare -n sh -c '
    ip link set lo up 2>/dev/null
    "$1" --listen "$2:0" --allow-remote >"$3" 2>/dev/null & pid=$!
    i=0; while [ $i -lt 100 ] && ! grep -q "^account" "$3"; do sleep 0.1; i=$((i + 1)); done
    kill $pid; wait $pid' sh "$sandbox" "$host" "$out"
  line=$(head -n 1 "$out")
  case "$host:$line" in
    0.0.0.0:http://127.0.0.1:[0-9]*) ;;
    "[::]:http://[::1]:"[0-9]*) ;;
    *) echo "--listen $host:0 printed \"$line\", not its loopback address"; exit 1 ;;
  esac
done
echo "the wildcard addresses print their loopback ones"
