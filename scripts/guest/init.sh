#!/bin/busybox sh
# First process of the emulated guest (inside its initramfs): mount this machine's root file
# system over 9p and hand over to the job runner on it. The job runner ends the guest.
/bin/busybox mkdir -p /proc /sys /dev /newroot
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mount -t devtmpfs devtmpfs /dev
for module in $(/bin/busybox cat /modules/order); do
  /bin/busybox insmod "/modules/$module" || echo "guest: cannot load $module"
done
run=$(/bin/busybox sed -n 's/.*run=\([^ ]*\).*/\1/p' /proc/cmdline)
if ! /bin/busybox mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose hostroot /newroot; then
  echo "guest: cannot mount the shared root file system"
  echo "guest-exit-status 125"
  /bin/busybox sync
  echo o > /proc/sysrq-trigger
fi
/bin/busybox mount --move /dev /newroot/dev
/bin/busybox umount /proc /sys
exec /bin/busybox switch_root /newroot /bin/bash "$run"
