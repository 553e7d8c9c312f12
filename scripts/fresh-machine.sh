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
mirror=http://deb.debian.org/debian
pristine="$cache/bookworm-minbase"
archives="$cache/apt-archives"
root=""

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

# The sources a Debian 12 installation has (debootstrap alone writes only the release itself).
write_sources() {
  rm -f "$1/etc/apt/sources.list"
  cat >"$1/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  # The mirror here may serve release files past their validity date.
  printf 'Acquire::Check-Valid-Until "false";\n' >"$1/etc/apt/apt.conf.d/99check-valid-until"
}

make_pristine() {
  [ -f "$pristine/.complete" ] && return
  say "debootstrap --variant=minbase bookworm (once; kept in $pristine)"
  rm -rf "$pristine.new"
  mkdir -p "$archives"
  debootstrap --variant=minbase --cache-dir="$archives" bookworm "$pristine.new" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || {
    tail -n 20 "$cache/debootstrap.log" >&2
    die "debootstrap (log: $cache/debootstrap.log)"
  }
  write_sources "$pristine.new"
  rm -rf "$pristine"
  mv "$pristine.new" "$pristine"
  touch "$pristine/.complete"
}

# Mount points under the run's root, deepest last, so they are undone in reverse.
mounts=()
mount_into() {  # mount_into <target under root> <mount arguments...>
  local target="$root$1"
  shift
  mkdir -p "$target"
  mount "$@" "$target" || die "mount $* $target"
  mounts+=("$target")
}

undo_mounts() {
  local i target
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    target=${mounts[$i]}
    mountpoint -q "$target" || continue
    umount -R "$target" 2>/dev/null || umount -R -l "$target" ||
      echo "fresh-machine: could not unmount $target" >&2
  done
  mounts=()
}

# Ends whatever still runs inside the root (the command, a wineserver it left), so that nothing
# holds the mounts.
end_root_processes() {
  local proc pids=()
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] && pids+=("${proc#/proc/}")
  done
  [ "${#pids[@]}" = 0 ] || kill -KILL "${pids[@]}" 2>/dev/null || true
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  [ -n "$root" ] && end_root_processes
  undo_mounts
  if [ -n "$root" ] && [ -d "$root" ]; then
    if [ -n "$(findmnt -rn -o TARGET | awk -v r="$root/" 'index($0 "/", r) == 1')" ]; then
      echo "fresh-machine: mounts remain under $root; it is left in place" >&2
    elif [ "${QOR_FRESH_KEEP:-0}" = 1 ]; then
      echo "fresh-machine: the root stays in $root"
    else
      rm -rf --one-file-system "$root"
    fi
  fi
  exit "$status"
}

main() {
  install_host_tools
  mkdir -p "$cache" "$archives" "$deps"
  make_pristine
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  root=$(mktemp -d "$cache/run.XXXXXX")
  say "copying the pristine root to $root"
  cp -a "$pristine/." "$root/"
  rm -f "$root/.complete"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  say "cloning $checkout (committed HEAD $(git -C "$checkout" rev-parse --short HEAD))"
  git clone -q "$checkout" "$root/root/QorOAScanner" || die "git clone"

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
