#!/usr/bin/env bash
# Builds the Debian packages libzelsms1, libzelsms-dev, zelsms-tools and python3-zelsms into
# build-debs/, from a copy of the files git tracks (so nothing of an earlier build goes in), with
# packaging/debian as the copy's debian/, and runs lintian on them. Installs the build
# dependencies that debian/control names when they are missing (as root).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/build-debs

# git lists the files to build from; the rest build and check the packages.
need=(git dpkg-dev debhelper lintian)
missing=()
for p in "${need[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages. Run as root: apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# One version for everything: project(VERSION) in CMakeLists.txt, which --version, the manual
# pages and zelsms.pc take; the changelog, which names the packages' files, must say it too.
version=$(sed -n 's/^project(zelsms VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
changelog=$(dpkg-parsechangelog -l "$repo/packaging/debian/changelog" -S Version)
if [[ $changelog != "$version" ]]; then
  echo "packaging/debian/changelog is at $changelog, CMakeLists.txt at $version: add a changelog entry" >&2
  exit 1
fi

work=$(mktemp -d /var/tmp/zelsms-debs.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/zelsms-$version
mkdir "$src"
git -C "$repo" ls-files -z | (cd "$repo" && tar --null -T - -cf -) | tar -xf - -C "$src"
cp -r "$src/packaging/debian" "$src/debian"

if ! (cd "$src" && dpkg-checkbuilddeps) 2>/dev/null; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing build dependencies. Run as root: apt-get build-dep -y $src" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq "$src" >/dev/null
fi

echo "== building the packages"
# The system's tools alone, as on a build daemon: pybuild runs python3.X by name, and a
# version manager's (pyenv) earlier on PATH lacks Debian's modules.
(cd "$src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg-buildpackage -b -us -uc -j"$(nproc)") >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log" >&2; echo "the package build failed" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
mv "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out"/
echo "== lintian"
# lintian exits non-zero for errors only, with --fail-on error.
lintian --fail-on error --info --display-info "$out"/*.changes
ls -l "$out"/*.deb
