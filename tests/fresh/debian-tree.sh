# Shell functions (sourced, not run) for a minimal Debian 12 system in a folder: made with
# debootstrap from Debian's archive, entered with chroot, with /proc, /sys and /dev mounted
# while it is in use and unmounted on the way out. Needs root.
#
#   tree_create DIR     make the system in DIR/root (the mirror is the one this machine's apt uses)
#   tree_run DIR CMD…   run a bash command line inside, as root, with a clean environment
#   tree_pids DIR       the processes running inside
#   tree_destroy DIR    end them, unmount everything and remove DIR

# The Debian mirror this machine's apt already uses, so that the tree comes from the same
# place; debootstrap's own default when none can be read.
tree_mirror() {
  local sources=/etc/apt/sources.list.d/debian.sources
  if [[ -f $sources ]]; then
    awk '/^URIs:/ { print $2; exit }' "$sources"
  elif [[ -f /etc/apt/sources.list ]]; then
    awk '$1 == "deb" && $3 ~ /^bookworm$/ { print $2; exit }' /etc/apt/sources.list
  fi
}

tree_create() {
  local dir=$1 root=$1/root
  if ! command -v debootstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap >/dev/null
  fi
  mkdir -p "$dir"
  # shellcheck disable=SC2046
  debootstrap --variant=minbase bookworm "$root" $(tree_mirror) >"$dir/debootstrap.log" 2>&1 ||
    { tail -n 20 "$dir/debootstrap.log" >&2; return 1; }
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  # rslave: unmounting the tree's /dev later must not reach this machine's own mounts.
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
}

tree_run() {
  local root=$1/root
  shift
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb /bin/bash -c "$*"
}

tree_pids() {
  local root=$1/root p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/root" 2>/dev/null) == "$root" ]] && echo "${p#/proc/}"
  done
  return 0
}

tree_destroy() {
  local dir=$1 root=$1/root
  [[ -d $root ]] || { rm -rf "$dir"; return 0; }
  # Whatever the tree still runs (a sandbox, a display) holds its mounts.
  local pids
  pids=$(tree_pids "$dir")
  if [[ -n $pids ]]; then
    kill -9 $pids 2>/dev/null || true
    sleep 0.5
  fi
  for m in dev sys proc; do
    mountpoint -q "$root/$m" && umount -R -l "$root/$m"
  done
  # Only once nothing is mounted below it, so that no host folder is removed through a mount.
  if findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "left $dir in place: something is still mounted below it" >&2
    return 1
  fi
  rm -rf --one-file-system "$dir"
}
