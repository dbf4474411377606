#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks: ./setup.sh run for the window and the sandbox
# gateway (what ./run.sh needs), ./setup.sh (or ./setup.sh all) for everything, tests,
# benchmarks, fuzzing and screenshots included, and ./setup.sh bench for that and the servers
# the benchmarks measure against.
# Safe to run again: it installs only what is missing.
set -euo pipefail

profile=${1:-all}
run_packages=(
  build-essential cmake pkg-config
  ca-certificates             # https gateways: the authorities their certificates are checked against
  libcurl4-openssl-dev        # the HTTP transport
  qt6-base-dev                # the window
  fonts-wine                  # a Tahoma with the metrics the window was laid out for
  libcpp-httplib-dev nlohmann-json3-dev   # the sandbox gateway (and the library's JSON reading)
  libcli11-dev                # the command line's argument parsing
  libcsv-dev libsqlite3-dev libssl-dev    # zelsms batch: its CSV reader, journal and checksum
  libphonenumber-dev          # zelsms batch --region: recipients' numbers checked and compared
  libpq-dev                   # zelsms batch --journal postgresql://…: the journal in PostgreSQL
)
all_packages=(
  "${run_packages[@]}"
  libgtest-dev                # the tests
  postgresql-15               # the server the tests of a journal in PostgreSQL start (as their own, per run)
  # docs/queue.md's examples, run as written: an application's INSERT from sqlite3, and its
  # five lines of Python on PostgreSQL with Debian's driver.
  sqlite3 python3-psycopg2
  # The Python package: its tests (pytest), its offline build and a venv to install it into
  # with pip, and its Debian packaging.
  python3-pytest python3-setuptools python3-wheel python3-build python3-venv python3-pip
  dh-python pybuild-plugin-pyproject
  xvfb xauth                  # screenshots and the demo on a machine without a display
  libbenchmark-dev            # bench/
  clang libclang-rt-14-dev    # fuzz targets
  openssl                     # test certificates for the TLS tests
  valgrind
  curl                        # the command line's benchmark against curl
  locales
  chromium                    # batch-report --html is checked in a real browser, headless
  # `pkg-config --static --libs zelsms` names libcurl's own dependencies; linking the static
  # archive that way needs their development links.
  libnghttp2-dev libidn2-dev librtmp-dev libssh2-1-dev libpsl-dev libkrb5-dev
  libldap2-dev libzstd-dev libbrotli-dev zlib1g-dev
)
# The non-blocking client's benchmark: a fast static server and a load tool. The benchmark
# starts an nginx of its own on a free loopback port. Kept out of "all": installing nginx
# starts its own service where a service manager runs, which the tests have no use for.
bench_packages=(
  "${all_packages[@]}"
  nginx-light wrk
)
# What this script could not do is said on standard error, and appended to the file that
# ZELSMS_SETUP_NOTES names, so that ./test.sh can say it again after the build.
note() {
  echo "$*" >&2
  if [[ -n ${ZELSMS_SETUP_NOTES:-} ]]; then echo "$*" >>"$ZELSMS_SETUP_NOTES"; fi
}

case "$profile" in
  run) packages=("${run_packages[@]}") ;;
  all) packages=("${all_packages[@]}") ;;
  bench) packages=("${bench_packages[@]}") ;;
  *) echo "usage: ./setup.sh [run|all|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages. Run as root:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # The tests start a server of their own; the package would make and start a system cluster
  # (a service on port 5432) that nothing here uses. Said before the package is installed,
  # since it makes the cluster as it is installed.
  if [[ " ${missing[*]} " == *" postgresql-15 "* ]]; then
    mkdir -p /etc/postgresql-common
    conf=/etc/postgresql-common/createcluster.conf
    if [[ -f $conf ]] && grep -q '^[[:space:]]*create_main_cluster' "$conf"; then
      sed -i 's/^[[:space:]]*create_main_cluster.*/create_main_cluster = false/' "$conf"
    else
      echo 'create_main_cluster = false' >>"$conf"
    fi
    export UCF_FORCE_CONFFOLD=1  # the package keeps this file instead of asking about it
  fi
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

[[ "$profile" == run ]] && exit 0

# The conversion tests run under a few real locales; a minimal machine has only C.
wanted_locales=(de_DE en_US fa_IR)
for l in "${wanted_locales[@]}"; do
  if ! locale -a 2>/dev/null | grep -qi "^${l}\.utf-\?8$"; then
    if [[ $(id -u) -eq 0 ]]; then
      localedef -i "$l" -f UTF-8 "$l.UTF-8" || note "could not generate locale $l.UTF-8"
    else
      note "Locale $l.UTF-8 is missing (the tests under it are skipped); as root run: localedef -i $l -f UTF-8 $l.UTF-8"
    fi
  fi
done
