#!/usr/bin/env bash
# fresh-machine.sh <command...>: runs a command in a fresh Debian 12 minbase root, as a new user
# would on a new machine: the checkout's committed HEAD cloned into /root/QorOAScanner, run as root
# with only the standard PATH. Only Debian's package archive and the dependency cache are shared
# with the host, so that a second run is fast; nothing else installed here is visible inside.
# Example: bash scripts/fresh-machine.sh bash scripts/test.sh
#
# Settings: QOR_FRESH_CACHE (default /var/cache/qor-fresh) keeps the pristine root and the package
# archive; QOR_DEPS_CACHE (default /var/cache/qor-deps) is the dependency cache; QOR_FRESH_KEEP=1
# keeps the root of the run for a look afterwards (its mounts are undone all the same).
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: $0 <command...>" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "fresh-machine: must run as root (debootstrap, chroot, mounts)" >&2; exit 2; }

checkout=$(cd "$(dirname "$0")/.." && pwd)
cache=${QOR_FRESH_CACHE:-/var/cache/qor-fresh}
deps=${QOR_DEPS_CACHE:-/var/cache/qor-deps}
release=bookworm
pristine="$cache/bookworm-minbase"
archives="$cache/apt-archives"
root=""
mirror=""
source "$checkout/scripts/apt-sources.sh"

say() { printf '\n==> fresh-machine: %s\n' "$*"; }
die() {
  printf 'fresh-machine: FAILED: %s\n' "$*" >&2
  exit 1
}

install_host_tools() {
  local missing=() tool
  for tool in debootstrap git; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  [ "${#missing[@]}" = 0 ] && return
  say "installing ${missing[*]} on the host"
  apt-get update -q || die "apt-get update on the host"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
    die "apt-get install ${missing[*]} on the host"
}

# The sources a Debian 12 installation has (debootstrap alone writes only the release itself),
# from this machine's own.
write_sources() {
  rm -f "$1/etc/apt/sources.list"
  apt_write_sources "$1/etc/apt/sources.list.d/debian.sources" deb \
    "$release" "$release-updates" "$release-security" || die "writing the fresh root's apt sources"
  # The mirror here may serve release files past their validity date.
  printf 'Acquire::Check-Valid-Until "false";\n' >"$1/etc/apt/apt.conf.d/99check-valid-until"
}

make_pristine() {
  [ -f "$pristine/.complete" ] && return
  say "debootstrap --variant=minbase $release from $mirror (once; kept in $pristine)"
  rm -rf "$pristine.new"
  mkdir -p "$archives"
  debootstrap --variant=minbase --cache-dir="$archives" "$release" "$pristine.new" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || {
    tail -n 20 "$cache/debootstrap.log" >&2
    die "debootstrap (log: $cache/debootstrap.log)"
  }
  rm -rf "$pristine"
  mv "$pristine.new" "$pristine"
  touch "$pristine/.complete"
}

mount_into() {  # mount_into <target under root> <mount arguments...>
  local target="$root$1"
  shift
  mkdir -p "$target"
  mount "$@" "$target" || die "mount $* $target"
}

# Everything mounted at or under a folder, deepest first.
mounts_under() {
  findmnt -rn -o TARGET | awk -v r="$1/" 'index($0 "/", r) == 1' | sort -r
}

# Ends whatever still runs inside a root (the command, a wineserver it left), so that nothing
# holds its mounts.
end_root_processes() {
  local proc pids=()
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$1" ] && pids+=("${proc#/proc/}")
  done
  [ "${#pids[@]}" = 0 ] || kill -KILL "${pids[@]}" 2>/dev/null || true
}

# release_root <dir> [keep]: ends the root's processes, undoes its mounts and removes it (unless
# keep); a root whose mounts cannot be undone is left in place, saying so.
release_root() {
  local dir=$1 keep=${2:-0} target
  end_root_processes "$dir"
  while IFS= read -r target; do
    mountpoint -q "$target" || continue
    umount -R "$target" 2>/dev/null || umount -R -l "$target" ||
      echo "fresh-machine: could not unmount $target" >&2
  done < <(mounts_under "$dir")
  if [ -n "$(mounts_under "$dir")" ]; then
    echo "fresh-machine: mounts remain under $dir; it is left in place" >&2
  elif [ "$keep" = 1 ]; then
    touch "$dir/.kept"
    echo "fresh-machine: the root stays in $dir"
  else
    rm -rf --one-file-system "$dir"
  fi
}

# A run that was killed before its cleanup leaves its root, perhaps with mounts: the next run
# starts clean by releasing every root whose run has ended (not those kept for a look).
release_stale_roots() {
  local dir pid
  for dir in "$cache"/run.*; do
    [ -d "$dir" ] && [ ! -f "$dir/.kept" ] || continue
    pid=$(cat "$dir.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q fresh-machine; then
      continue
    fi
    say "releasing the root of an earlier run that did not end cleanly: $dir"
    release_root "$dir"
    [ -d "$dir" ] || rm -f "$dir.pid"
  done
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$root" ] && [ -d "$root" ]; then
    release_root "$root" "${QOR_FRESH_KEEP:-0}"
    [ -d "$root" ] || rm -f "$root.pid"
  fi
  exit "$status"
}

main() {
  install_host_tools
  mkdir -p "$cache" "$archives" "$deps"
  mirror=$(apt_mirror "$release") || die "no Debian mirror for $release in this machine's apt sources"
  release_stale_roots
  make_pristine
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  root=$(mktemp -d "$cache/run.XXXXXX")
  echo "$$" >"$root.pid"
  say "copying the pristine root to $root"
  cp -a "$pristine/." "$root/"
  rm -f "$root/.complete"
  write_sources "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  say "cloning $checkout (committed HEAD $(git -C "$checkout" rev-parse --short HEAD))"
  git clone -q "$checkout" "$root/root/QorOAScanner" || die "git clone"

  # The root is a mount point of its own, as a machine's root is: the kernel refuses a change of
  # propagation (unshare --propagation, which the test root uses) at a root that is not one.
  # Private, so that nothing mounted inside reaches the host's mounts.
  mount_into "" --bind "$root"
  mount --make-private "$root" || die "mount --make-private $root"
  mount_into /proc -t proc proc
  mount_into /sys --rbind /sys
  mount --make-rslave "$root/sys"
  mount_into /dev --rbind /dev
  mount --make-rslave "$root/dev"
  mount_into /var/cache/apt/archives --bind "$archives"
  mount_into /var/cache/qor-deps --bind "$deps"

  say "running as root in the fresh root: $*"
  local status=0
  # In the background, so that an interruption reaches the traps at once.
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    chroot "$root" /bin/bash -c 'cd /root/QorOAScanner && exec "$@"' fresh-machine "$@" &
  wait "$!" || status=$?
  say "the command exited with $status"
  return "$status"
}

main "$@"
