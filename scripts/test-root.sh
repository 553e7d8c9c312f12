#!/usr/bin/env bash
# test-root.sh make | usable | emulated | preset | run <command...> | dir
# The product is a 32-bit Windows program; this machine runs no 32-bit Linux code. Wine from
# Debian unstable runs it all the same (WoW64: the 32-bit Windows DLLs ship in the amd64 package).
# This script keeps such a Debian unstable root beside the dependency cache, made once and reused
# while its recipe below is unchanged, and runs commands in it with the checkout at the same path,
# so that the builds made on this Debian 12 machine are tested there.
# Where this machine cannot execute 32-bit x86 code at all, the same root boots with its own
# kernel on an emulated machine whose processor can (scripts/test-root/vm.sh): several times
# slower, so only the product's tests and runs asked for by name go there.
#   make     makes the root if needed, prints the Wine version and proves that it runs a 32-bit
#            program here, or fails naming what is missing; where the machine cannot run 32-bit
#            code, makes the emulated machine instead and proves it there (exits 3 when that
#            cannot be made: no emulator) (scripts/bootstrap.sh calls it)
#   usable   exits 0 when the root runs 32-bit programs here; else prints why and exits 3 when
#            the machine cannot, 1 when the root or its Wine is missing or broken
#   emulated exits 0 when the emulated machine runs 32-bit programs; else prints why, exits 1
#   preset   prints the preset that runs here: win32 (the product) where the root runs it, else
#            win64, saying why on the standard error
#   run      runs a command inside, from the current folder, with the checkout at the same path:
#            in the root where it is usable, else on the emulated machine
#   dir      prints the root's folder
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
deps=${QOR_DEPS_CACHE:-/var/cache/qor-deps}
source "$checkout/scripts/apt-sources.sh"
suite=sid
# What the tests call inside: Wine, ctest, the chaos checker, and the scripts' tools (the
# package check reads the 32-bit programs with binutils).
packages=(wine wine64 cmake python3 procps xxd file binutils binutils-mingw-w64-i686)
recipe="2 $suite ${packages[*]}"
key=$(printf '%s' "$recipe" | sha256sum | cut -c1-12)
root="$deps/test-root-$key"
wine_libexec=/usr/lib/x86_64-linux-gnu/wine
# The emulated machine boots the root with Debian's kernel; its disk is made again when the
# first process's script changes.
vm_packages=(linux-image-amd64 initramfs-tools kmod)
vm_key=$(sha256sum <"$checkout/scripts/test-root/vm-init.sh" | cut -c1-12)
vm_image="$root.vm-$vm_key.img"
inside_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$wine_libexec

say() { printf '==> test-root: %s\n' "$*"; }
die() {
  printf 'test-root: FAILED: %s\n' "$*" >&2
  exit 1
}

# Runs a command in $1 (a root) in a mount namespace of its own, so that the mounts go with it.
enter() {
  local dir=$1
  shift
  unshare --mount --propagation private -- bash -euc '
    dir=$1 checkout=$2 cwd=$3 path=$4
    shift 4
    mount -t proc proc "$dir/proc"
    mount --rbind /sys "$dir/sys"
    mount --rbind /dev "$dir/dev"
    mkdir -p "$dir$checkout"
    mount --bind "$checkout" "$dir$checkout"
    case "$cwd" in "$checkout"|"$checkout"/*) ;; *) cwd=$checkout ;; esac
    passed=()
    while IFS= read -r var; do passed+=("$var"); done < <(env | grep -E "^(QOR_[A-Z0-9_]*|CI)=" || true)
    exec chroot "$dir" /usr/bin/env -i PATH="$path" HOME=/root LANG=C.UTF-8 LC_ALL=C.UTF-8 QOR_TEST_ROOT=1 \
      "${passed[@]}" /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$cwd" "$@"
  ' enter "$dir" "$checkout" "$PWD" "$inside_path" "$@"
}

write_apt_settings() {
  printf 'deb %s %s main\n' "$2" "$suite" >"$1/etc/apt/sources.list"
  # The mirror's unstable Release file is past its validity date.
  printf 'Acquire::Check-Valid-Until "false";\n' >"$1/etc/apt/apt.conf.d/99check-valid-until"
  printf 'APT::Install-Recommends "false";\n' >"$1/etc/apt/apt.conf.d/99no-recommends"
}

# Why this machine cannot execute 32-bit x86 code in a 64-bit process, as WoW64 needs of the
# processor and the kernel; nothing when it can. A far return to the 32-bit user code segment
# faults where the kernel has no IA32 emulation or the virtual machine has no compatibility mode.
machine_obstacle() {
  command -v clang >/dev/null || { echo "clang is missing: scripts/bootstrap.sh installs it"; return; }
  local probe
  probe=$(mktemp)
  if ! clang -O2 -o "$probe" "$checkout/scripts/test-root/compat_mode_probe.c"; then
    echo "building the compatibility-mode probe failed"
  elif ! "$probe" >/dev/null 2>&1; then
    echo "this machine cannot execute 32-bit x86 code in a 64-bit process (kernel $(uname -r)): a far return to the 32-bit user code segment faults, so the kernel has no IA32 emulation or the virtual machine has no compatibility mode; Wine's WoW64 runs 32-bit Windows programs only where it can"
  fi
  rm -f "$probe"
}

# Why the root's Wine does not run a 32-bit Windows program in WoW64; nothing when it does.
wine_obstacle() {
  local dir=$1 out
  [ -f "$dir$wine_libexec/i386-windows/kernel32.dll" ] || {
    echo "Wine in $dir has no 32-bit Windows DLLs ($wine_libexec/i386-windows/kernel32.dll is missing): it is not a WoW64 build"
    return
  }
  command -v i686-w64-mingw32-gcc-posix >/dev/null ||
    { echo "i686-w64-mingw32-gcc-posix is missing: scripts/bootstrap.sh installs it"; return; }
  build_probe "$dir/opt/qor-probe" || { echo "building the 32-bit probe failed"; return; }
  out=$(enter "$dir" bash -c 'export WINEPREFIX=/tmp/qor-probe-prefix WINEDEBUG=-all
      rm -rf "$WINEPREFIX"; wine /opt/qor-probe/wow64_probe.exe; status=$?
      wineserver -k 2>/dev/null; rm -rf "$WINEPREFIX"; exit $status' 2>&1) ||
    { echo "Wine in $dir does not run a 32-bit program: $(tail -n 3 <<<"$out" | tr '\n' ' ')"; return; }
  grep -q 'wow64=1 pointer=4' <<<"$out" || echo "the 32-bit probe did not run in WoW64: $out"
}

# The static 32-bit probe, built into the folder $1.
build_probe() {
  mkdir -p "$1" && i686-w64-mingw32-gcc-posix -static -O1 -o "$1/wow64_probe.exe" \
    "$checkout/scripts/test-root/wow64_probe.c"
}

# cached_verdict <file> <obstacle command...>: "ok" or the obstacle, found once and kept in file.
cached_verdict() {
  local verdict=$1 obstacle
  shift
  if [ ! -f "$verdict" ]; then
    obstacle=$("$@")
    printf '%s\n' "${obstacle:-ok}" >"$verdict"
  fi
  cat "$verdict"
}

# The Wine probe's verdict, kept in the root for this kernel.
wine_verdict() { cached_verdict "$root/.wow64-$(uname -r)" wine_obstacle "$root"; }

in_vm() { bash "$checkout/scripts/test-root/vm.sh" run "$root" "$vm_image" "$checkout" "$@"; }

# Why the emulated machine does not run a 32-bit Windows program; nothing when it does.
vm_obstacle() {
  local out
  build_probe "$checkout/build/test-root" || { echo "building the 32-bit probe failed"; return; }
  out=$(cd "$checkout" && in_vm bash -c 'export WINEPREFIX=/tmp/qor-probe-prefix WINEDEBUG=-all
      wine build/test-root/wow64_probe.exe; status=$?; wineserver -k 2>/dev/null; exit $status' 2>&1) ||
    { echo "the emulated machine does not run a 32-bit program: $(tail -n 3 <<<"$out" | tr '\n' ' ')"; return; }
  grep -q 'wow64=1 pointer=4' <<<"$out" || echo "the 32-bit probe did not run in WoW64 on the emulated machine: $out"
}

vm_verdict() { cached_verdict "$vm_image.verdict" vm_obstacle; }

make_vm() {
  local log="$deps/test-root-$key.log"
  if ! compgen -G "$root/boot/vmlinuz-*" >/dev/null; then
    say "installing ${vm_packages[*]} in the root, to boot it on an emulated machine"
    enter "$root" bash -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ${vm_packages[*]} && apt-get clean" \
      >>"$log" 2>&1 || { tail -n 20 "$log" >&2; die "apt-get install ${vm_packages[*]} in the root (log: $log)"; }
  fi
  if [ ! -f "$vm_image" ]; then
    say "making the emulated machine's disk from the root"
    rm -f "$root".vm-*.img "$root".vm-*.img.verdict
    bash "$checkout/scripts/test-root/vm.sh" image "$root" "$vm_image"
  fi
}

make_root() {
  command -v debootstrap >/dev/null || die "debootstrap is missing: scripts/bootstrap.sh installs it"
  local new="$root.new" log="$deps/test-root-$key.log" mirror codename
  codename=$(apt_codename)
  # The machine's own Debian mirror serves unstable too.
  mirror=$(apt_mirror "$codename") || die "no Debian mirror in this machine's apt sources (one that serves ${codename:-its release})"
  rm -rf "$new"
  mkdir -p "$deps/test-root-archives"
  say "debootstrap --variant=minbase $suite from $mirror (once; kept in $root; a few minutes)"
  debootstrap --variant=minbase --cache-dir="$deps/test-root-archives" "$suite" "$new" "$mirror" \
    >"$log" 2>&1 || { tail -n 20 "$log" >&2; die "debootstrap $suite (log: $log)"; }
  write_apt_settings "$new" "$mirror"
  cp /etc/resolv.conf "$new/etc/resolv.conf"
  say "installing ${packages[*]} in the root"
  enter "$new" bash -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(printf '%q ' "${packages[@]}") && apt-get clean" \
    >>"$log" 2>&1 || { tail -n 20 "$log" >&2; die "apt-get install in the $suite root (log: $log)"; }
  enter "$new" wine --version >"$new/.wine-version" 2>/dev/null || die "wine --version in the root"
  rm -rf "$root"
  mv "$new" "$root"
  touch "$root/.complete"
}

wine_version() { cat "$root/.wine-version" 2>/dev/null || echo unknown; }

case "${1:-}" in
  make)
    [ "$(id -u)" = 0 ] || die "must run as root (debootstrap, chroot, mounts)"
    obstacle=$(machine_obstacle)
    if [ -n "$obstacle" ] && ! command -v qemu-system-x86_64 >/dev/null; then
      printf 'test-root: not made: 32-bit programs cannot run here, and there is no emulator: %s\n' "$obstacle" >&2
      exit 3
    fi
    if [ -f "$root/.complete" ]; then
      say "cached in $root"
    else
      make_root
    fi
    say "Wine $(wine_version) in $root"
    if [ -n "$obstacle" ]; then
      say "$obstacle"
      make_vm
      [ -f "$vm_image.verdict" ] || say "proving the emulated machine (once for this disk; a minute or two)"
      verdict=$(vm_verdict)
      [ "$verdict" = ok ] || die "$verdict"
      say "a 32-bit program runs under Wine's WoW64 on the emulated machine (several times slower)"
    else
      verdict=$(wine_verdict)
      [ "$verdict" = ok ] || die "$verdict"
      say "a 32-bit program runs under Wine's WoW64 here"
    fi
    ;;
  usable)
    obstacle=$(machine_obstacle)
    [ -z "$obstacle" ] || { echo "$obstacle"; exit 3; }
    [ -f "$root/.complete" ] || { echo "no test root at $root: scripts/bootstrap.sh makes it"; exit 1; }
    verdict=$(wine_verdict)
    [ "$verdict" = ok ] || { echo "$verdict"; exit 1; }
    ;;
  emulated)
    [ -f "$root/.complete" ] || { echo "no test root at $root: scripts/bootstrap.sh makes it"; exit 1; }
    [ -f "$vm_image" ] || { echo "no emulated machine at $vm_image: scripts/bootstrap.sh makes it"; exit 1; }
    verdict=$(vm_verdict)
    [ "$verdict" = ok ] || { echo "$verdict"; exit 1; }
    ;;
  preset)
    if reason=$("$0" usable); then
      echo win32
    else
      printf 'test-root: the 32-bit product cannot run here (%s); using the x86_64 build\n' "$reason" >&2
      echo win64
    fi
    ;;
  run)
    shift
    [ "$#" -gt 0 ] || die "usage: $0 run <command...>"
    [ -f "$root/.complete" ] || die "no test root at $root: run scripts/bootstrap.sh first"
    if [ -z "$(machine_obstacle)" ]; then
      say "running under Wine $(wine_version) in $root: $*"
      enter "$root" "$@"
    else
      [ -f "$vm_image" ] || die "this machine cannot run 32-bit code and there is no emulated machine: run scripts/bootstrap.sh first"
      say "running under Wine $(wine_version) on the emulated machine (several times slower): $*"
      in_vm "$@"
    fi
    ;;
  dir) echo "$root" ;;
  *)
    echo "usage: $0 make | usable | emulated | preset | run <command...> | dir" >&2
    exit 2
    ;;
esac
