#!/usr/bin/env bash
# Run by check-debs.sh inside the fresh system once the packages are installed: uses them as
# a user would, with no source tree, and runs the service's unit command against the sandbox. /tmp/user holds a CMake project, the README's example and the C interface's.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
fail() { echo "FAILED: $*" >&2; exit 1; }

# A user brings their own compiler and build tools; a display for the window.
apt-get install -y -qq --no-install-recommends g++ make cmake pkg-config xvfb xauth x11-apps x11-utils >/dev/null

sandbox_out=$(mktemp)
zelsms-sandbox >"$sandbox_out" 2>&1 &
sandbox=$!
trap 'kill "$sandbox" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -s $sandbox_out ]] && break; sleep 0.1; done
ZELSMS_GATEWAY_URL=$(head -n 1 "$sandbox_out" | grep -o 'http://[^ ]*') || fail "the sandbox printed no address"
export ZELSMS_GATEWAY_URL
echo "sandbox: $ZELSMS_GATEWAY_URL"

cd /tmp/user
echo "-- the README's example through CMake (find_package(zelsms))"
cmake -S . -B build -DEXAMPLE_SOURCE=/tmp/user/example.cpp >build.log 2>&1 || { cat build.log; fail "cmake"; }
cmake --build build >>build.log 2>&1 || { cat build.log; fail "the CMake build"; }
./build/readme_example | tee cmake.out
grep -q '^credit: [0-9]' cmake.out || fail "the CMake-built example read no credit"

echo "-- the README's example through pkg-config"
echo "g++ -std=c++17 example.cpp $(pkg-config --cflags --libs zelsms)"
# shellcheck disable=SC2046
g++ -std=c++17 example.cpp $(pkg-config --cflags --libs zelsms) -o example
./example | tee pkg-config.out
grep -q '^credit: [0-9]' pkg-config.out || fail "the pkg-config-built example read no credit"
ldd ./example | grep -q 'libzelsms.so.1 => /[a-z/0-9_-]*/libzelsms.so.1' || fail "the example does not load the installed libzelsms.so.1"

echo "-- the C interface's example, as C99, through pkg-config"
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -pedantic -Werror example.c $(pkg-config --cflags --libs zelsms) -o c_example
./c_example | tee c.out
grep -q '^1000 250 .*; tsSuccessful; ' c.out || fail "the C example did not read the account and send"

echo "-- the Python package: the docs' example, and the library found by its SONAME"
python3 /tmp/user/example.py | tee python.out
[[ $(grep -c '^\[[0-9][0-9]*, .*SmsReturn.tsSuccessful' python.out) == 2 ]] ||
  fail "the Python example did not run every operation, blocking and with asyncio"
python3 - <<'PY' || fail "the Python package"
import asyncio, os, zelsms
url = os.environ["ZELSMS_GATEWAY_URL"]
with zelsms.Client("demo", "demo", url) as client:
    assert client.get_credit() >= 0
    sent = client.ptp_sms("10001234", "09120000001", "hello")
    assert sent.status is zelsms.SmsReturn.tsSuccessful, sent
async def many():
    async with zelsms.AsyncClient("demo", "demo", url) as client:
        return await asyncio.gather(*(client.get_credit() for _ in range(100)))
assert len(asyncio.run(many())) == 100
try:
    zelsms.Client("demo", "wrong", url).get_credit()
except zelsms.ZelsmsError as error:
    print("wrong password:", type(error).__name__, error)
else:
    raise SystemExit("a wrong password raised nothing")
print("python3-zelsms: sync and asyncio calls answered")
PY

echo "-- pkg-config --static, with the development packages docs/cmake.md names for it"
bash -e /tmp/user/static-deps.sh >static-deps.log 2>&1 || { cat static-deps.log; fail "docs/cmake.md's packages for --static"; }
# shellcheck disable=SC2046
g++ -std=c++17 example.cpp $(pkg-config --cflags --static --libs zelsms) -o example-static ||
  fail "pkg-config --static names a library that is not installed"
./example-static | grep -q '^credit: [0-9]' || fail "the example linked with pkg-config --static read no credit"

echo "-- the command line"
zelsms --help | head -n 3
zelsms --help | grep -q credit || fail "zelsms --help lists no credit command"
echo demo | zelsms --user demo --password-stdin credit | tee cli.out
grep -q '^[0-9][0-9]*$' cli.out || fail "zelsms credit printed no credit"
printf 'to,message\n09120000001,hello\n09120000002,"سلام, دنیا"\n' >list.csv
echo demo | zelsms --user demo --password-stdin --json batch list.csv --sender 10001234 | tee batch.out
grep -q '"sent":2' batch.out || fail "zelsms batch did not send its two rows"
zelsms batch-report list.csv.journal --csv | grep -c ',sent,' | grep -qx 2 || fail "the journal does not say both rows were sent"
man -w zelsms >/dev/null 2>&1 || [[ -f /usr/share/man/man1/zelsms.1.gz ]] || fail "no manual page for zelsms"
[[ -f /usr/share/bash-completion/completions/zelsms ]] || fail "no bash completion for zelsms"
# With bash-completion, which zelsms-tools suggests, bash finds it by the command's name.
apt-get install -y -qq --no-install-recommends bash-completion >/dev/null
# (_completion_loader returns 124, "try again", once it has loaded a completion.)
completed=$(bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader zelsms
  complete -p zelsms >/dev/null || exit 1
  COMP_WORDS=(zelsms cre) COMP_CWORD=1 COMP_LINE="zelsms cre" COMP_POINT=10
  _zelsms && echo "${COMPREPLY[*]}"') || true
[[ $completed == credit ]] || fail "bash-completion does not complete 'zelsms cre' to credit (it gave '$completed')"
echo "bash completion: zelsms cre -> $completed"

echo "-- zelsms-serve.service: systemd-analyze verify, then its ExecStart by hand, as its user, with its config"
serve_started=$SECONDS
# These machines do not boot systemd: its tools check the installed unit, and the command the
# unit runs is run here as systemd would run it (its user, its umask, a clean environment).
apt-get install -y -qq --no-install-recommends systemd man-db sqlite3 curl >/dev/null
unit=/lib/systemd/system/zelsms-serve.service
[[ -f $unit ]] || fail "no $unit"
# verify exits 0 on an unknown key and only warns: any word from it fails here.
said=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $said"
[[ -z $said ]] || fail "systemd-analyze verify $unit: $said"
[[ $(getent passwd zelsms | cut -d: -f7) == /usr/sbin/nologin ]] || fail "no system user zelsms without a shell"
[[ $(stat -c '%a %U:%G' /etc/zelsms/serve.conf) == "640 root:zelsms" ]] || fail "/etc/zelsms/serve.conf is not 0640 root:zelsms"
[[ $(stat -c '%a %U:%G' /var/lib/zelsms) == "2770 zelsms:zelsms" ]] || fail "/var/lib/zelsms is not 2770 zelsms:zelsms"
grep -qx 'ReadWritePaths=/var/lib/zelsms' "$unit" || fail "the unit may not write /var/lib/zelsms"
# What an administrator does first (zelsms(1), SERVICE): the account in the config, its
# password in a file of the service's user alone, the queue made and shared with the group.
sed -i -e "s|^#gateway = .*|gateway = $ZELSMS_GATEWAY_URL|" -e 's|^#user = .*|user = demo|' \
  -e 's|^#sender = .*|sender = 10001234|' /etc/zelsms/serve.conf
install -m 0600 -o zelsms -g zelsms /dev/null /etc/zelsms/password
echo demo >/etc/zelsms/password
runuser -u zelsms -- zelsms serve --queue /var/lib/zelsms/outbox.db --create-only || fail "zelsms serve --create-only"
chmod 0660 /var/lib/zelsms/outbox.db
# An application's user beside the service, in its group, inserts one row.
adduser --system --quiet --no-create-home app >/dev/null
adduser --quiet app zelsms >/dev/null
runuser -u app -- sqlite3 /var/lib/zelsms/outbox.db \
  "INSERT INTO zelsms_outbox (recipients, message, app_key) VALUES ('09120000001', 'order 17 shipped', 'order-17')" ||
  fail "an application in the group zelsms could not insert into the queue"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
echo "ExecStart: $exec_start"
serve_err=$(mktemp)
# setpriv, not runuser: it execs the command itself, so that the SIGTERM below reaches the
# service as systemd's would, with no PAM session in between to end it otherwise.
# shellcheck disable=SC2086
(umask 0007 && exec setpriv --reuid=zelsms --regid=zelsms --init-groups env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
  $exec_start) 2>"$serve_err" &
serve=$!
state=
for _ in $(seq 200); do
  state=$(runuser -u app -- sqlite3 /var/lib/zelsms/outbox.db "SELECT state FROM zelsms_outbox WHERE app_key = 'order-17'")
  [[ $state == sent ]] && break
  sleep 0.1
done
[[ $state == sent ]] || { cat "$serve_err"; fail "the service did not send the queued row (state '$state')"; }
curl -sf http://127.0.0.1:9479/healthz | grep -qx ok || { cat "$serve_err"; fail "/healthz is not ok"; }
curl -sf http://127.0.0.1:9479/metrics | grep -qx 'zelsms_outbox_sent_total 1' || fail "/metrics does not count the sent row"
kill -TERM "$serve"
wait "$serve" || { cat "$serve_err"; fail "the service did not exit 0 on SIGTERM"; }
sed 's/^/   /' "$serve_err"
# The queue is the check's own data: gone, so that the purge below can leave nothing.
rm -f /var/lib/zelsms/outbox.db* /etc/zelsms/password
echo "zelsms-serve.service: verified; its ExecStart sent an application's row as the user zelsms ($((SECONDS - serve_started)) s)"

echo "-- the window under Xvfb"
[[ -f /usr/share/applications/zelsmsHttpRequest.desktop ]] || fail "no menu entry for the window"
xvfb-run -a -s "-screen 0 700x300x24" bash -c '
  QT_QPA_PLATFORM=xcb zelsmsHttpRequest 2>/tmp/window.err &
  pid=$!
  id=
  for _ in $(seq 100); do
    id=$(xwininfo -root -tree 2>/dev/null | awk "/\"Form1\"/ { print \$1; exit }")
    [[ -n $id ]] && break
    sleep 0.1
  done
  [[ -n $id ]] || { cat /tmp/window.err >&2; kill $pid; exit 1; }
  sleep 0.5
  xwd -silent -id "$id" >/tmp/window.xwd
  kill $pid
' || fail "the window did not appear"
[[ -s /tmp/window.xwd ]] || fail "no screenshot"
echo "the window is up; screenshot taken"
