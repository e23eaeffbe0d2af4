#!/usr/bin/env bash
# Debian roots for building and testing Lumvex on another Debian release than the machine's, with
# debootstrap from the machine's own Debian mirror and chroot. Must run as root.
#
#   scripts/debian-root.sh dev CODENAME       prints the path of a root with every package that
#                                             scripts/setup.sh installs on that release, made
#                                             (or made again) when it is missing or the package
#                                             list or this script changed since it was made
#   scripts/debian-root.sh clean CODENAME DIR  lays a fresh minimal root of that release in DIR
#                                             (for installing a package as a user would)
#   scripts/debian-root.sh run ROOT [--net] -- CMD...
#                                             runs CMD as root inside ROOT, with the work tree
#                                             at the same path as outside
#
# `run` gives CMD a mount namespace of its own (/proc, /sys, /dev, a fresh /run, /dev/shm and /tmp, the
# work tree, all gone when CMD ends, so nothing is left mounted and runs side by side do not
# meet) and a network namespace with loopback only, so that ports 8777-8790 in the root never
# meet another user's (--net keeps the machine's network, for apt). The environment is cleared
# but for what LUMVEX_ROOT_ENV names.
#
# The roots live in LUMVEX_ROOTS_DIR (default /var/cache/lumvex/roots): about 4 GB for a dev root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
roots_dir=${LUMVEX_ROOTS_DIR:-/var/cache/lumvex/roots}

die() { echo "debian-root: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "must run as root (debootstrap and chroot)"

# The machine's Debian mirror, from its deb822 or one-line apt sources (security archives left out).
mirror() {
  local found
  found=$( { sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null
             sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\) .*/\2/p' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
           } | tr ' ' '\n' | grep -v -e security -e '^$' | head -n 1)
  [ -n "$found" ] || die "no Debian mirror in the machine's apt sources"
  echo "$found"
}

# Runs CMD inside ROOT in namespaces of its own; see the header.
run_in_root() {
  local root=$1; shift
  local unshare_net=(--net)
  if [ "${1:-}" = "--net" ]; then unshare_net=(); shift; fi
  [ "${1:-}" = "--" ] && shift
  [ -x "$root/usr/bin/env" ] || die "no root at $root"
  local keep=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb
              DEBIAN_FRONTEND=noninteractive)
  local name
  for name in ${LUMVEX_ROOT_ENV:-}; do
    if [ -n "${!name+set}" ]; then keep+=("$name=${!name}"); fi
  done
  # A /tmp of the run's own (X displays' sockets and locks, the tests' folders), on the
  # machine's disk rather than in memory, removed when the run ends.
  local tmp
  mkdir -p "$roots_dir/tmp"
  tmp=$(mktemp -d "$roots_dir/tmp/run.XXXXXX")
  chmod 1777 "$tmp"
  # The inner script sees: ROOT WORKTREE TMP CMD...
  local status=0
  unshare --mount --propagation private "${unshare_net[@]}" --fork -- /bin/bash -c '
    set -eu
    root=$1 work=$2 tmp=$3; shift 3
    # The root bound onto itself, so that "/" inside it is a mount point: unshare refuses to
    # change the propagation of a "/" that is not, which a run from inside a root then needs.
    mount --bind "$root" "$root"
    for m in proc sys dev dev/pts; do mount --rbind "/$m" "$root/$m"; done
    mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
    mount -t tmpfs -o mode=755 run "$root/run"
    mkdir -p "$root/run/user" "$root/tmp"
    mount --bind "$tmp" "$root/tmp"
    # After /tmp, since the work tree may be under it.
    mkdir -p "$root$work"
    mount --bind "$work" "$root$work"
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    exec chroot "$root" /usr/bin/env -i "$@"
  ' inner "$root" "$repo" "$tmp" "${keep[@]}" /bin/sh -c \
    'ip link set lo up 2>/dev/null || true; cd "$0" && exec "$@"' "$repo" "$@" || status=$?
  rm -rf --one-file-system "$tmp"
  return $status
}

bootstrap() {
  local codename=$1 dir=$2
  command -v debootstrap >/dev/null || die "debootstrap is missing (scripts/setup.sh installs it)"
  local source
  source=$(mirror)
  debootstrap --variant=minbase --include=ca-certificates,iproute2,sudo,locales "$codename" "$dir" "$source" \
    >"$dir.debootstrap.log" 2>&1 || { tail -n 20 "$dir.debootstrap.log" >&2; die "debootstrap $codename failed"; }
  printf 'deb %s %s main\ndeb %s %s-updates main\n' "$source" "$codename" "$source" "$codename" \
    >"$dir/etc/apt/sources.list"
  echo "$codename" >"$dir/etc/debian_chroot"
}

# How a root is laid out by this script; raised when a change here changes what is in a root.
root_format=1

# What a dev root is made of: the package lists, the script that installs them, and the layout.
dev_stamp() {
  { cat "$here/setup.sh" "$here/release.sh"; echo "$root_format"; } | sha256sum | cut -d' ' -f1
}

# Holds a lock on the roots folder for the rest of the script, so that two runs never make or
# replace the same root at once (the second waits, then finds it made).
lock_roots() {
  mkdir -p "$roots_dir"
  exec {lock_fd}>"$roots_dir/.lock"
  flock "$lock_fd"
}

make_dev_root() {
  local codename=$1
  local root=$roots_dir/$codename-dev
  local stamp
  stamp=$(dev_stamp)
  lock_roots
  if [ -f "$root/.lumvex-stamp" ] && [ "$(cat "$root/.lumvex-stamp")" = "$stamp" ]; then
    echo "$root"
    return
  fi
  echo "debian-root: making the $codename root in $root (debootstrap, then scripts/setup.sh)" >&2
  mkdir -p "$roots_dir"
  rm -rf "$root.new" "$root.new.debootstrap.log"
  mkdir -p "$root.new"
  local started=$SECONDS
  bootstrap "$codename" "$root.new"
  echo "debian-root: bootstrapped in $((SECONDS - started)) s" >&2
  (run_in_root "$root.new" --net -- scripts/setup.sh) >&2 \
    || die "scripts/setup.sh failed in the $codename root"
  echo "debian-root: packages installed, $((SECONDS - started)) s in all" >&2
  # The test kit runs the desktops as this user; Debian's minimal root has it already.
  echo "$stamp" >"$root.new/.lumvex-stamp"
  rm -rf "$root"
  mv "$root.new" "$root"
  echo "$root"
}

# A clean root comes from a minimal root bootstrapped once and kept as an archive.
make_clean_root() {
  local codename=$1 dir=$2
  local archive=$roots_dir/$codename-minbase.tar
  lock_roots
  if [ ! -f "$archive" ] || [ "$(cat "$archive.stamp" 2>/dev/null)" != "$root_format" ]; then
    mkdir -p "$roots_dir"
    rm -rf "$roots_dir/$codename-minbase"
    mkdir -p "$roots_dir/$codename-minbase"
    bootstrap "$codename" "$roots_dir/$codename-minbase"
    tar -C "$roots_dir/$codename-minbase" -cf "$archive.new" .
    rm -rf "$roots_dir/$codename-minbase"
    mv "$archive.new" "$archive"
    echo "$root_format" >"$archive.stamp"
  fi
  mkdir -p "$dir"
  tar -C "$dir" -xf "$archive"
}

case "${1:-}" in
  dev) [ $# -eq 2 ] || die "usage: dev CODENAME"; make_dev_root "$2" ;;
  clean) [ $# -eq 3 ] || die "usage: clean CODENAME DIR"; make_clean_root "$2" "$3" ;;
  run) [ $# -ge 3 ] || die "usage: run ROOT [--net] -- CMD..."; root=$2; shift 2; run_in_root "$root" "$@" ;;
  *) die "usage: dev CODENAME | clean CODENAME DIR | run ROOT [--net] -- CMD..." ;;
esac
