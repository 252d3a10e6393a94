#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A bootable Debian 12 root with systemd as PID 1, as a raw ext4 image that
# scripts/ci-systemd-vm.sh boots in QEMU (scripts/vm/disk-init.sh mounts it):
# the fresh minbase root of scripts/deb-root.sh, plus systemd-sysv and the
# PACKAGEs from the archive, so that the guest installs .deb files offline.
#
# Usage: scripts/vm/mksystemd-image.sh OUT.img [PACKAGE...]
#
# The guest runs no getty and no apt timer. At boot, ci-checks.service (named
# apart from the packages, whose leftovers the checks look for)
# mounts the second disk (/dev/vdb, ext4) at /ci, runs `bash /ci/run /ci`
# with its output on the second serial port (ttyS1), prints
# "tolvane-ci: exit status N" there and powers the guest off.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: mksystemd-image.sh OUT.img [PACKAGE...]}
shift

work=$(mktemp -d /tmp/tolvane-systemd-image.XXXXXX)
trap 'rm -rf "$work"' EXIT
r=$work/root
bash "$here/../deb-root.sh" "$r"
in_root() {
    chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"
}
cp /etc/resolv.conf "$r/etc/resolv.conf"
# Nothing the packages install may start a service in the chroot.
printf '#!/bin/sh\nexit 101\n' > "$r/usr/sbin/policy-rc.d"
chmod 755 "$r/usr/sbin/policy-rc.d"
{
    in_root apt-get -q update &&
        in_root apt-get -y -q -o Dpkg::Use-Pty=0 --no-install-recommends install systemd-sysv "$@"
} > "$work/apt.log" 2>&1 || { tail -n 40 "$work/apt.log" >&2; echo "mksystemd-image: apt-get failed" >&2; exit 1; }
in_root apt-get clean
rm -rf "$r/var/lib/apt/lists/"* "$r/usr/sbin/policy-rc.d"
: > "$r/etc/resolv.conf"
echo tolvane-vm > "$r/etc/hostname"
printf '/dev/vda / ext4 rw,noatime 0 1\n' > "$r/etc/fstab"

for unit in getty@tty1.service serial-getty@ttyS0.service apt-daily.timer apt-daily-upgrade.timer \
    e2scrub_all.timer fstrim.timer; do
    ln -sf /dev/null "$r/etc/systemd/system/$unit"
done
cat > "$r/usr/local/sbin/ci-checks" <<'EOF'
#!/bin/sh
# Runs the checks of the second disk, says their status, powers off.
out=/dev/ttyS1
stty -F "$out" raw -echo 2> /dev/null || out=/dev/console
status=125
mkdir -p /ci
if mount -t ext4 /dev/vdb /ci; then
    bash /ci/run /ci > "$out" 2>&1 < /dev/null
    status=$?
    sync
    umount /ci
else
    echo "tolvane-ci: cannot mount /dev/vdb" > "$out"
fi
echo "tolvane-ci: exit status $status" > "$out"
systemctl --no-block poweroff
EOF
chmod 755 "$r/usr/local/sbin/ci-checks"
cat > "$r/etc/systemd/system/ci-checks.service" <<'EOF'
[Unit]
Description=Run the checks on the second disk
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/ci-checks
StandardOutput=journal+console

[Install]
WantedBy=multi-user.target
EOF
mkdir -p "$r/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/ci-checks.service "$r/etc/systemd/system/multi-user.target.wants/"

size_mb=$(( $(du -sm "$r" | cut -f1) + 512 ))
rm -f "$out.tmp"
mkfs.ext4 -q -L tolvane-root -d "$r" "$out.tmp" "${size_mb}M" > /dev/null
mv -f "$out.tmp" "$out"
echo "mksystemd-image: $out (${size_mb} MiB, systemd-sysv $*)" >&2
