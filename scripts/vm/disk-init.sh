#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# /init of the initramfs that scripts/ci-systemd-vm.sh builds with
# scripts/vm/mkinitramfs.sh, run by the guest kernel under busybox sh: loads
# the modules that reach the first virtio disk and its ext4 file system,
# mounts it read-write as the root and hands over to its /sbin/init
# (systemd). Nothing of the host is shared with the guest.

PATH=/bin
export PATH

say() { echo "tolvane-vm: $*" > /dev/console; }
fail() {
    say "FAILED: $*"
    busybox poweroff -f
    busybox reboot -f
}

busybox mkdir -p /proc /sys /dev /newroot
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev || fail "cannot mount devtmpfs"
say "initramfs of $(cat /release), kernel $(uname -r), booting from /dev/vda"
[ "$(cat /release)" = "$(uname -r)" ] || fail "this initramfs holds the modules of $(cat /release), not of $(uname -r)"
while read -r mod; do
    insmod "/modules/$mod" || fail "insmod $mod"
done < /modules/load

# The disk appears once virtio's probe has run.
n=0
while [ ! -b /dev/vda ]; do
    n=$((n + 1))
    [ "$n" -le 100 ] || fail "no /dev/vda after 10 s"
    sleep 0.1
done
mount -t ext4 -o rw /dev/vda /newroot || fail "cannot mount /dev/vda"
# An absolute link (to /lib/systemd/systemd) that resolves only in the new root.
[ -L /newroot/sbin/init ] || [ -x /newroot/sbin/init ] || fail "/dev/vda has no /sbin/init"
mount --move /dev /newroot/dev || fail "mount --move /dev"
umount /proc /sys
# shellcheck disable=SC2093 # fail runs only if the exec did not
exec switch_root /newroot /sbin/init
fail "switch_root"
