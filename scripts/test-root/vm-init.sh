#!/bin/bash
# The first process of the emulated machine (scripts/test-root/vm.sh): mounts what the test root's
# commands expect, the checkout at the host's path and the control folder, runs the command the
# host left there, keeps its exit status beside it and powers off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/lib/x86_64-linux-gnu/wine
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -o remount,rw /
modprobe 9pnet_virtio && modprobe 9p && modprobe virtiofs
# The checkout over virtiofs: 9p here keeps only whole seconds of a time a program sets, and
# the tests compare file times exactly.
checkout=$(sed -n 's/.*qor\.checkout=\([^ ]*\).*/\1/p' /proc/cmdline)
mkdir -p /run/qor-control "$checkout"
if mount -t 9p -o trans=virtio,version=9p2000.L control /run/qor-control &&
  mount -t virtiofs checkout "$checkout"; then
  # The console is the host's standard output. The command writes to a pipe, as in the root:
  # on a terminal Wine would give its console programs a console of their own.
  : >/run/qor-control/started
  bash /run/qor-control/command </dev/null 2>&1 | cat >/dev/console
  echo "${PIPESTATUS[0]}" >/run/qor-control/status
else
  echo "vm-init: the shared folders could not be mounted" >/dev/console
fi
# Waits on a pipe without touching the disk, which the power-off takes away.
mkfifo /tmp/off
sync
echo o >/proc/sysrq-trigger
read -r -t 60 _ <>/tmp/off
