#!/usr/bin/env bash
# vm.sh image <root> <image> | run <root> <image> <checkout> <command...>
# Where this machine cannot execute 32-bit code (its virtual machine has no compatibility mode),
# the test root still runs the product: booted with its own kernel on an emulated x86_64 machine
# (QEMU without acceleration, whose processor has the mode), the checkout shared at the same
# path. Several times slower than the root under chroot; everything else is the same.
#   image  makes the machine's disk from the root (the root's files and vm-init.sh as its first
#          process); the disk is only read: each run's changes are dropped when it ends
#   run    boots it, runs the command from the current folder with the QOR_* and CI variables,
#          its output on the standard output, and exits with the command's status (1 with a
#          message when the machine ended without one)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

die() {
  printf 'test-root vm: FAILED: %s\n' "$*" >&2
  exit 1
}

kernel_of() {
  local found=("$1"/boot/vmlinuz-*)
  [ -f "${found[0]}" ] || die "no kernel in $1/boot"
  printf '%s\n' "${found[-1]}"
}

make_image() {
  local root=$1 image=$2 kernel
  kernel=$(kernel_of "$root")
  [ -f "$root/boot/initrd.img-${kernel##*/vmlinuz-}" ] || die "no initrd beside $kernel"
  install -m 755 "$here/vm-init.sh" "$root/sbin/qor-vm-init"
  rm -f "$image.new"
  # Sparse: the root takes some 2 GB; the rest is room for what the tests write outside the
  # checkout (the prefixes they make under /tmp are in memory).
  truncate -s 16G "$image.new"
  mkfs.ext4 -q -F -L qor-root -d "$root" "$image.new" || die "mkfs.ext4 of $root"
  mv "$image.new" "$image"
}

run_in_vm() {
  local root=$1 image=$2 checkout=$3 kernel status cwd=$PWD
  shift 3
  case "$checkout" in *[[:space:]]*) die "the checkout's path has blanks: $checkout" ;; esac
  case "$cwd" in "$checkout" | "$checkout"/*) ;; *) cwd=$checkout ;; esac
  kernel=$(kernel_of "$root")
  control=$(mktemp -d)
  trap 'rm -rf "$control" "$control.sock"' EXIT
  {
    for var in $(compgen -e); do
      case "$var" in QOR_* | CI) printf 'export %s=%q\n' "$var" "${!var}" ;; esac
    done
    printf 'export HOME=/root LANG=C.UTF-8 LC_ALL=C.UTF-8 QOR_TEST_ROOT=1\n'
    printf 'cd %q || exit 1\n' "$cwd"
    printf 'exec'
    printf ' %q' "$@"
    printf '\n'
  } >"$control/command"
  # QEMU's emulation on several threads can race with the kernel's patching of its own code while
  # it boots (an int3 oops in the scheduler before the first process, seen in about one boot in
  # ten): a machine that never began the command boots again.
  local boot
  for boot in 1 2 3; do
    boot_vm "$root" "$image" "$checkout" "$kernel" "$control"
    [ -f "$control/started" ] && break
    printf 'test-root vm: the machine stopped before the command began (boot %d of 3)\n' "$boot" >&2
  done
  [ -f "$control/started" ] || die "the machine did not boot in three tries"
  [ -f "$control/status" ] || die "the machine ended without the command's status"
  status=$(cat "$control/status")
  return "$status"
}

boot_vm() {
  local root=$1 image=$2 checkout=$3 kernel=$4 control=$5
  # Half the memory, at most 12 GiB: the tests' largest need is the product's 2 GiB address space
  # several times over, beside the page cache of the shared checkout.
  local memory_mb
  memory_mb=$(awk '/^MemTotal:/ { m = int($2 / 2048); print (m > 12288 ? 12288 : m) }' /proc/meminfo)
  local vfs_pid waited=0
  rm -f "$control.sock"
  /usr/lib/qemu/virtiofsd --socket-path="$control.sock" -o source="$checkout" -o cache=always \
    -o sandbox=chroot -o log_level=err 2> >(grep -v 'Unexpected poll revents' >&2) &
  vfs_pid=$!
  while [ ! -S "$control.sock" ]; do
    [ "$waited" -lt 100 ] || die "virtiofsd did not make its socket"
    sleep 0.1
    waited=$((waited + 1))
  done
  qemu-system-x86_64 -accel tcg,thread=multi -cpu max,-smap -smp "$(nproc)" -m "$memory_mb" \
    -display none -vga none -nic none -serial stdio -no-reboot \
    -kernel "$kernel" -initrd "$root/boot/initrd.img-${kernel##*/vmlinuz-}" \
    -append "root=/dev/vda rw console=ttyS0 quiet loglevel=1 panic=1 init=/sbin/qor-vm-init qor.checkout=$checkout" \
    -drive "file=$image,if=virtio,format=raw,snapshot=on,cache=unsafe" \
    -object "memory-backend-memfd,id=memory,size=${memory_mb}M,share=on" -numa node,memdev=memory \
    -chardev "socket,id=checkout,path=$control.sock" \
    -device vhost-user-fs-pci,chardev=checkout,tag=checkout \
    -virtfs "local,path=$control,mount_tag=control,security_model=passthrough,id=control" \
    </dev/null | sed -u -E 's/\r$//; /^\[ *[0-9]+\.[0-9]+\] (sysrq|reboot): /d' ||
    die "qemu-system-x86_64 failed"
  kill "$vfs_pid" 2>/dev/null || true
  wait "$vfs_pid" 2>/dev/null || true
}

case "${1:-}" in
  image)
    [ "$#" = 3 ] || die "usage: $0 image <root> <image>"
    make_image "$2" "$3"
    ;;
  run)
    [ "$#" -ge 5 ] || die "usage: $0 run <root> <image> <checkout> <command...>"
    shift
    run_in_vm "$@"
    ;;
  *)
    echo "usage: $0 image <root> <image> | run <root> <image> <checkout> <command...>" >&2
    exit 2
    ;;
esac
