#!/usr/bin/env bash
# The proof that the packages work where the source has never been: builds them
# (packaging/build-debs.sh), makes a minimal Debian 12 system with debootstrap, installs the
# four packages there with apt-get (their dependencies from Debian's archive), and inside,
# with no source tree, builds the README's example through CMake and through pkg-config and
# runs it against zelsms-sandbox (and the C interface's example, docs/c-interface.md), runs
# the Python docs' example with the system's python3, runs the command line (a query, a small
# batch, its bash
# completion once bash-completion is installed), shows the window under Xvfb and takes a
# screenshot (build-debs/window.xwd, and .png where ImageMagick is at hand), then purges the
# packages and checks that nothing of them is left.
# Needs root.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/fresh/debian-tree.sh
source "$repo/tests/fresh/debian-tree.sh"

if [[ $(id -u) -ne 0 ]]; then
  echo "check-debs.sh makes a Debian system with debootstrap and chroot: run it as root" >&2
  exit 1
fi

"$repo/packaging/build-debs.sh"
debs=$repo/build-debs
packages=(libzelsms1 libzelsms-dev zelsms-tools python3-zelsms)

dir=$(mktemp -d /var/tmp/zelsms-debs-check.XXXXXX)
trap 'tree_destroy "$dir"' EXIT
start=$SECONDS
echo "== making a minimal Debian 12 system in $dir"
tree_create "$dir"
mkdir -p "$dir/root/tmp/src/build-debs" "$dir/root/tmp/user"
for p in "${packages[@]}"; do cp "$debs/${p}_"*.deb "$dir/root/tmp/src/build-debs/"; done
# The docs' own commands, as written: docs/install.md's install line (run from a folder that
# holds build-debs/, as the checkout does) and docs/cmake.md's development packages of a
# static link. An indented block that starts with the line, to its end.
page_block() {
  awk -v start="$2" 'index($0, "    " start) == 1 { inside = 1 } inside { if (!/^    /) exit; print substr($0, 5) }' "$repo/$1"
}
page_block docs/install.md "apt install ./build-debs/" >"$dir/root/tmp/install-line.sh"
page_block docs/cmake.md "apt install libnghttp2-dev" >"$dir/root/tmp/user/static-deps.sh"
for f in "$dir/root/tmp/install-line.sh" "$dir/root/tmp/user/static-deps.sh"; do
  [[ -s $f ]] || { echo "docs/install.md or docs/cmake.md has no block for $(basename "$f")" >&2; exit 1; }
done
# apt asks before it installs; a person answers yes, and so does this configuration.
echo 'APT::Get::Assume-Yes "true";' >"$dir/root/etc/apt/apt.conf.d/90zelsms-check"
# What a user of the library writes: a CMake project and the README's example.
cp "$repo/tests/package/consumer/CMakeLists.txt" "$repo/tests/package/consumer/main.cpp" "$dir/root/tmp/user/"
awk '/^```cpp$/ { inside = 1; next } inside && /^```/ { exit } inside' "$repo/README.md" >"$dir/root/tmp/user/example.cpp"
awk '/^```c$/ { inside = 1; next } inside && /^```/ { exit } inside' "$repo/docs/c-interface.md" >"$dir/root/tmp/user/example.c"
awk '/^```python$/ { inside = 1; next } inside && /^```/ { exit } inside' "$repo/docs/python.md" >"$dir/root/tmp/user/example.py"
cp "$repo/packaging/check-inside.sh" "$dir/root/tmp/check-inside.sh"
echo "   done in $((SECONDS - start)) s"

start=$SECONDS
echo "== installing ${packages[*]} with docs/install.md's line: $(tr -d '\\\n' <"$dir/root/tmp/install-line.sh" | tr -s ' ')"
tree_run "$dir" "apt-get update -qq && cd /tmp/src && DEBIAN_FRONTEND=noninteractive bash -e /tmp/install-line.sh" \
  >"$dir/install.log" 2>&1 || { tail -n 30 "$dir/install.log" >&2; echo "the packages did not install as docs/install.md says" >&2; exit 1; }
for p in "${packages[@]}"; do
  tree_run "$dir" "dpkg-query -W -f='\${Status}' $p" | grep -q "install ok installed" ||
    { echo "docs/install.md's install line did not install $p" >&2; exit 1; }
done
echo "   done in $((SECONDS - start)) s"

start=$SECONDS
echo "== using them: the example, the command line, the window"
tree_run "$dir" "bash /tmp/check-inside.sh" 2>&1 | tee "$dir/check.log"
[[ ${PIPESTATUS[0]} -eq 0 ]] || { echo "the installed packages did not work" >&2; exit 1; }
cp "$dir/root/tmp/window.xwd" "$debs/window.xwd"
if [[ -x /usr/bin/convert ]]; then /usr/bin/convert "$debs/window.xwd" "$debs/window.png"; fi
echo "   done in $((SECONDS - start)) s"

echo "== apt-get purge"
# Every file the packages brought, from their own listings.
for p in "${packages[@]}"; do
  dpkg-deb -c "$debs/${p}_"*.deb | awk '{ print substr($6, 2) }' | grep -v '/$'
done >"$dir/files"
tree_run "$dir" "DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ${packages[*]}" >"$dir/purge.log" 2>&1 ||
  { tail -n 20 "$dir/purge.log" >&2; exit 1; }
left=$(tree_run "$dir" "dpkg-query -W -f='\${db:Status-Abbrev} \${Package}\n' ${packages[*]} 2>/dev/null | grep -v '^un ' || true")
while read -r f; do
  if [[ -e $dir/root$f || -L $dir/root$f ]]; then left+=$'\n'"$f"; fi
done <"$dir/files"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for d in usr/include/zelsms "usr/lib/$multiarch/cmake/zelsms" usr/share/doc/libzelsms1 usr/share/doc/libzelsms-dev usr/share/doc/zelsms-tools \
  usr/lib/python3/dist-packages/zelsms usr/share/doc/python3-zelsms etc/zelsms var/lib/zelsms; do
  if [[ -e $dir/root/$d ]]; then left+=$'\n'"/$d"; fi
done
if [[ -n ${left//$'\n'/} ]]; then
  echo "left after apt-get purge:$left" >&2
  exit 1
fi
echo "packages: installed, used and purged on a fresh Debian 12 system; nothing of them is left"
