#!/usr/bin/env bash
# Runs every shell example of README.md and docs/*.md, read from the files themselves (the
# blocks indented by four spaces and the ```sh/```bash/```shell fences), against a sandbox
# gateway this script starts on 127.0.0.1, so that an example that stops working as written
# fails here. run-examples.sh SOURCE_DIR BUILD_DIR
#
# Examples run as a reader would run them, from a scratch folder where `build/` and
# `client/` are this tree's, with the few changes below (the gateway they name becomes the
# sandbox) and the blocks of each file in their order, so that a later one finds the files an
# earlier one made. A block whose first line is "NAME:" is the file NAME; a block of CSV lines
# is a file, named by the first *.csv the next example
# names. What cannot run here is skipped by name, with its reason, and said on the output.
set -uo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
# Flags the build compiled with (a sanitizer's), for an example that compiles against it.
example_cxxflags=${EXAMPLE_CXXFLAGS:-}

# ---- what cannot run here: the start of the example's first line, and why
skips=(
  "./run.sh|needs a display, and runs until its window is closed"
  "./test.sh|runs this whole suite, this test among it"
  "apt install|installs packages as root; packaging/check-debs.sh runs docs/install.md's and docs/cmake.md's apt lines as written"
  "g++ -std=c++17 main.cpp \$(pkg-config|needs the installed packages' zelsms.pc; packaging/check-inside.sh builds it so"
  "cmake -S . -B build-library|builds the library once more and installs it to /opt; the Package.* tests do both in folders of their own"
  "bench/run.sh|builds a Release tree and runs every benchmark, for many minutes"
  "build/sandbox/zelsms-sandbox [|the usage synopsis, not a command"
  "cd bindings/python && python3 -m build|builds the Python package in the source tree; Python.package builds and installs it so, in a folder of its own"
  "python3 -m venv --system-site-packages|installs the wheel the block before builds; Python.package does both in a folder of its own"
  "sudo adduser appuser zelsms|changes this machine's users and /var/lib; packaging/check-inside.sh sets up the queue so in a fresh system"
)
# ---- examples that run until stopped: each command line gets this long, then is stopped
follow_seconds=4
follows=(
  "zelsms --json inbox --follow"
  "zelsms batch-track"
  "build/sandbox/zelsms-sandbox --receive-every"
)
# A follower piped into the reader's own program: it runs, its reader is a stand-in.
handle_each='#!/bin/sh
cat >/dev/null'
# ---- the changes made to every example: from | to
substitutions=(
  "https://your.gateway|SANDBOX"
  "http://127.0.0.1:41235|SANDBOX"
  "ZELSMS_USERNAME=me|ZELSMS_USERNAME=demo"
)
# ---- files an example names that no block of its file shows
fixtures=(
  "reminder.txt|Hello {{name}}, see you at {{time}}."
  "opted-out.txt|09120000009"
)

work=$(mktemp -d -t zelsms-examples.XXXXXX)
sandbox_pid=
pg_database=
cleanup() {
  [[ -n $sandbox_pid ]] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  if [[ -n $pg_database ]]; then
    for name in "$pg_database" "${pg_database}_made"; do
      psql -X -q "$pg_admin" -c "DROP DATABASE IF EXISTS $name WITH (FORCE)" >/dev/null 2>&1
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The database the examples name is one of the CTest run's PostgreSQL server
# (tests/support/pg-server.sh, whose state file ZELSMS_PG_STATE names), made for this run.
if [[ -n ${ZELSMS_PG_STATE:-} ]]; then
  pg_socket=$(cat "$ZELSMS_PG_STATE") || { echo "no PostgreSQL server for this run ($ZELSMS_PG_STATE)"; exit 1; }
  pg_admin="host=$pg_socket port=5432 user=zelsms dbname=postgres"
  pg_database=zelsms_examples_$$
  psql -X -q "$pg_admin" -c "CREATE DATABASE $pg_database TEMPLATE zelsms_template" >/dev/null ||
    { echo "cannot make a database for the examples"; exit 1; }
  # The socket's folder as the URI's host, percent-encoded: no '&' or '?', which the shell
  # and the substitution would read as their own.
  substitutions+=("postgresql://sms@db.example/sms|postgresql://zelsms@${pg_socket//\//%2F}:5432/$pg_database")
  # An example that makes its own database (createdb) makes it on this server, under a name
  # of this run's.
  substitutions+=("createdb -h db.example -U sms campaigns|createdb -h $pg_socket -p 5432 -U zelsms ${pg_database}_made")
  substitutions+=("postgresql://sms@db.example/campaigns|postgresql://zelsms@${pg_socket//\//%2F}:5432/${pg_database}_made")
  # The other roles an example connects as (an application's, a service's), to the same database.
  substitutions+=("@db.example/sms|@${pg_socket//\//%2F}:5432/$pg_database")
fi

# The sandbox: delivery states final after a second, as docs/sandbox.md's tracking example says.
"$build_dir/sandbox/zelsms-sandbox" --listen 127.0.0.1:0 --deliver-after 1 >"$work/sandbox.out" 2>"$work/sandbox.log" &
sandbox_pid=$!
for _ in $(seq 100); do grep -q '^account' "$work/sandbox.out" 2>/dev/null && break; sleep 0.1; done
sandbox=$(head -n 1 "$work/sandbox.out")
[[ $sandbox == http://127.0.0.1:* ]] || { echo "the sandbox did not start:"; cat "$work/sandbox.log"; exit 1; }
echo "sandbox at $sandbox"

failures=0
ran=0
skipped=0

# One example's text, with the substitutions made.
substituted() {
  local text=$1 pair
  for pair in "${substitutions[@]}"; do
    local to=${pair#*|}
    [[ $to == SANDBOX ]] && to=$sandbox
    text=${text//"${pair%%|*}"/$to}
  done
  text=${text//"g++ -std=c++17"/"g++ -std=c++17 $example_cxxflags"}
  printf '%s\n' "$text"
}

skip_reason() {
  local first=${1#"${1%%[![:space:]]*}"} entry
  for entry in "${skips[@]}"; do
    if [[ $first == "${entry%%|*}"* ]]; then
      printf '%s' "${entry#*|}"
      return 0
    fi
  done
  return 1
}

is_follower() {
  local line=$1 start
  for start in "${follows[@]}"; do [[ $line == *"$start"* ]] && return 0; done
  return 1
}

# Runs `script` in the file's folder, in a process group of its own that is stopped whole
# afterwards (a background sandbox, a follower); `limit` seconds, or none. Gives the status,
# 124 when it was stopped at its limit.
run_script() {
  local script=$1 limit=$2 folder=$3 log=$4
  printf '%s\n' "$script" >"$work/block.sh"
  (cd "$folder" && exec setsid bash -e "$work/block.sh" <<<"demo" >>"$log" 2>&1) &
  local pid=$! waited=0 status=124
  while kill -0 "$pid" 2>/dev/null; do
    if [[ $limit -gt 0 && $waited -ge $((limit * 10)) ]]; then break; fi
    sleep 0.1
    waited=$((waited + 1))
  done
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    status=$?
  fi
  stop_group "$pid"
  return $status
}

# Stops what is left of a block's process group (a follower, a background sandbox) and waits
# (bounded) until it is gone: the next example may need the journal it holds.
stop_group() {
  local group=$1
  kill -TERM -- "-$group" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 -- "-$group" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$group" 2>/dev/null
}

# The environment every example starts from: the built programs on PATH, a home of its own,
# the sandbox's account (as the README's export line sets it).
setup_folder() {
  local folder=$1
  mkdir -p "$folder/home"
  ln -s "$build_dir" "$folder/build"
  ln -s "$source_dir/client" "$folder/client"
  printf '%s\n' "$handle_each" >"$folder/handle-each"
  chmod +x "$folder/handle-each"
  local entry
  for entry in "${fixtures[@]}"; do printf '%s\n' "${entry#*|}" >"$folder/${entry%%|*}"; done
  # The README's library example, for the example that compiles it.
  awk '/^```cpp$/ { inside = 1; next } inside && /^```/ { exit } inside' "$source_dir/README.md" >"$folder/main.cpp"
}

export PATH="$build_dir/cli:$build_dir/sandbox:$PATH"
export ZELSMS_GATEWAY_URL=$sandbox ZELSMS_USERNAME=demo ZELSMS_PASSWORD=demo
unset ZELSMS_GATEWAY_LOCALE http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

# Splits a markdown file into its blocks: "LINE<TAB>KIND" then the block's lines, then a
# line holding only the separator.
blocks_of() {
  awk '
    function flush() { if (n) { print start "\t" kind; for (i = 1; i <= n; i++) print body[i]; print "\x1e" } n = 0 }
    /^```/ {
      if (fence) { fence = 0; if (keep) flush(); keep = 0; next }
      fence = 1; info = substr($0, 4); keep = (info == "sh" || info == "bash" || info == "shell")
      start = NR + 1; kind = "fence"; n = 0; next
    }
    fence { if (keep) body[++n] = $0; next }
    /^    / && (n || blank) { if (!n) { start = NR; kind = "indented" } body[++n] = substr($0, 5); next }
    { if (n) flush(); blank = ($0 ~ /^[[:space:]]*$/) }
    END { flush() }
  ' "$1"
}

shopt -s nullglob
for file in "$source_dir/README.md" "$source_dir"/docs/*.md; do
  name=${file#"$source_dir/"}
  folder="$work/$(basename "$file" .md)"
  mkdir -p "$folder"
  setup_folder "$folder"
  pending_csv=
  while IFS=$'\t' read -r line kind; do
    text=
    while IFS= read -r body && [[ $body != $'\x1e' ]]; do text+="$body"$'\n'; done
    first=${text%%$'\n'*}
    where="$name:$line"
    # "NAME:" alone on the first line: the rest of the block is that file, with the same
    # changes as a command (a program's file names the database it connects to, say).
    if [[ $first =~ ^[A-Za-z0-9_.-]+:$ ]]; then
      printf '%s\n' "$(substituted "${text#*$'\n'}")" >"$folder/${first%:}"
      continue
    fi
    # CSV lines: a file for the next example.
    if [[ $first =~ ^[a-z_]+(,[a-z_]+)+$ ]]; then
      pending_csv=$text
      continue
    fi
    if [[ -n $pending_csv ]]; then
      csv=$(grep -o '[A-Za-z0-9_.-]*\.csv' <<<"$text" | head -n 1)
      if [[ -z $csv ]]; then
        echo "FAILED $where: a block of CSV lines before it, and it names no .csv file to hold them"
        failures=$((failures + 1))
      else
        printf '%s' "$pending_csv" >"$folder/$csv"
      fi
      pending_csv=
    fi
    if reason=$(skip_reason "$first"); then
      echo "skipped $where: $first"
      echo "        ($reason)"
      skipped=$((skipped + 1))
      continue
    fi
    script=$(substituted "$text")
    log="$work/log"
    : >"$log"
    if is_follower "$text"; then
      # Each command of the block by itself (continued lines kept together), each for at most
      # follow_seconds: one that is still following then has done what it shows.
      status=0
      command=
      while IFS= read -r part; do
        command+="$part"$'\n'
        [[ $part == *\\ ]] && continue
        [[ -z ${command//[[:space:]]/} ]] && { command=; continue; }
        run_script "$command" "$follow_seconds" "$folder" "$log"
        s=$?
        if [[ $s -ne 0 && $s -ne 124 ]]; then
          status=$s
          break
        fi
        command=
      done <<<"$script"
    else
      run_script "$script" 120 "$folder" "$log"
      status=$?
    fi
    ran=$((ran + 1))
    if [[ $status -eq 0 ]]; then
      echo "ran     $where: $first"
    else
      echo "FAILED  $where (exit $status): $first"
      sed 's/^/        | /' <<<"$script"
      echo "        output:"
      sed 's/^/        > /' "$log"
      failures=$((failures + 1))
    fi
  done < <(blocks_of "$file")
done

echo "$ran examples ran, $skipped skipped (reasons above), $failures failed"
[[ $failures -eq 0 ]]
