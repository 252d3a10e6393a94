#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Debian packages' systemd units, live: Debian 12 with systemd as PID 1
# (scripts/vm/mksystemd-image.sh, cached) boots in QEMU under TCG on Debian
# 12's own kernel, installs the .deb files offline, and runs
# scripts/vm/systemd-checks.sh there: the units start, stop for good or
# restart on the exits they declare, keep an enablement across an upgrade,
# stop on removal and leave nothing on purge. One line per check; on a
# failure, the unit's journal and the console's tail.
#   scripts/ci-systemd-vm.sh PREV_DIR NEXT_DIR [KERNEL_DIR]
# PREV_DIR and NEXT_DIR hold libtolvane0, libtolvane-dev and tolvane .deb
# files of two builds, NEXT_DIR's of the higher version; KERNEL_DIR is a
# scripts/vm/fetch-kernels.sh directory (default: Debian 12's 6.1 in
# /var/cache/tolvane-kernels). TOLVANE_SYSTEMD_VM_TIMEOUT (default 480)
# bounds the guest's run in seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
fail() { echo "ci-systemd-vm: $*" >&2; exit 1; }
prev=$(realpath "${1:?usage: ci-systemd-vm.sh PREV_DIR NEXT_DIR [KERNEL_DIR]}")
next=$(realpath "${2:?usage: ci-systemd-vm.sh PREV_DIR NEXT_DIR [KERNEL_DIR]}")
kdir=${3:-}
if [ -z "$kdir" ]; then
    kdir=$(find /var/cache/tolvane-kernels -maxdepth 1 -name '6.1.0-*-amd64' ! -name '*-rt-*' | sort -V | tail -n 1)
    [ -n "$kdir" ] || fail "no Debian 12 6.1 kernel in /var/cache/tolvane-kernels (scripts/vm/fetch-kernels.sh)"
fi
kdir=$(realpath "$kdir")
timeout_s=${TOLVANE_SYSTEMD_VM_TIMEOUT:-480}

work=$(mktemp -d /tmp/tolvane-systemd-vm.XXXXXX)
keep=0
trap '[ "$keep" = 1 ] || rm -rf "$work"' EXIT
mkdir -p "$work/ci/debs/prev" "$work/ci/debs/next"
depends=
for d in prev next; do
    src=$prev
    [ "$d" = prev ] || src=$next
    for p in libtolvane0 libtolvane-dev tolvane; do
        files=("$src/${p}"_*.deb)
        if [ ${#files[@]} != 1 ] || [ ! -f "${files[0]}" ]; then fail "$src holds no single ${p}_*.deb"; fi
        cp "${files[0]}" "$work/ci/debs/$d/$p.deb"
        depends+=", $(dpkg-deb -f "${files[0]}" Depends)"
    done
done
# What the packages need from the archive goes into the image, so that the
# guest, which has no network, installs them offline; the names only, the
# versions being the suite's.
mapfile -t needed < <(tr ',|' '\n' <<< "$depends" | sed 's/(.*)//; s/:any//; s/[[:space:]]//g' |
    grep -v -x -E '|libtolvane0|libtolvane-dev|tolvane' | LC_ALL=C sort -u)

# The image, cached beside the minbase tarball: made again when its script,
# the minbase tarball (which scripts/deb-root.sh refreshes as it makes the
# image) or the packages it holds change.
cache=${TOLVANE_ROOT_CACHE:-/var/cache/tolvane-debootstrap}
mkdir -p "$cache"
image=$cache/bookworm-systemd.img
key=$({
    sha256sum scripts/vm/mksystemd-image.sh | cut -d' ' -f1
    stat -c '%s %Y' "$cache/bookworm-minbase.tar.gz" 2> /dev/null || echo none
    echo "${needed[*]}"
} | sha256sum | cut -d' ' -f1)
if [ ! -f "$image" ] || [ "$(cat "$image.key" 2>/dev/null)" != "$key" ]; then
    t0=$(date +%s)
    bash scripts/vm/mksystemd-image.sh "$image" "${needed[@]}"
    echo "$key" > "$image.key"
    echo "ci-systemd-vm: made $image in $(( $(date +%s) - t0 )) s"
fi

# The second disk: the packages and the checks.
install -m 0755 scripts/vm/systemd-checks.sh "$work/ci/run"
mkfs.ext4 -q -L tolvane-ci -d "$work/ci" "$work/ci.img" 64M > /dev/null

# The kernel, started at its ELF where it has a PVH entry (as scripts/vm/run.sh
# does), and an initramfs that reaches the virtio disk and ext4.
kernel=$work/vmlinux
bash scripts/vm/extract-vmlinux.sh "$kdir/vmlinuz" "$kernel" 2> /dev/null || kernel=$kdir/vmlinuz
bash scripts/vm/mkinitramfs.sh "$kdir" "$work/initrd.cpio.gz" scripts/vm/disk-init.sh \
    virtio_pci virtio_blk crc32c_generic ext4 2> /dev/null || fail "cannot build the initramfs"

# shellcheck disable=SC2054 # commas inside QEMU's option values
qemu=(
    qemu-system-x86_64
    -accel tcg,thread=multi -machine q35 -cpu max -smp 2 -m 2048
    -nodefaults -no-user-config -display none -no-reboot
    -kernel "$kernel" -initrd "$work/initrd.cpio.gz"
    -append "console=ttyS0,115200 root=/dev/vda rw panic=-1 oops=panic mitigations=off systemd.show_status=1"
    -chardev "file,id=console,path=$work/console.log" -serial chardev:console
    -chardev "file,id=output,path=$work/output.log" -serial chardev:output
    # The image stays as cached: the guest's writes go to a temporary file.
    -drive "file=$image,format=raw,if=virtio,snapshot=on"
    -drive "file=$work/ci.img,format=raw,if=virtio"
)
: > "$work/output.log"
booted=$(date +%s)
timeout -k 10 "$timeout_s" "${qemu[@]}" < /dev/null > "$work/qemu.log" 2>&1 &
qemu_pid=$!
tail -n +1 -s 0.2 -f --pid="$qemu_pid" "$work/output.log" 2> /dev/null | grep -v '^tolvane-ci: exit status' || true
qemu_status=0
wait "$qemu_pid" || qemu_status=$?
status=$(sed -n 's/^tolvane-ci: exit status \([0-9]*\).*/\1/p' "$work/output.log" | tail -n 1)

if [ "$status" != 0 ]; then
    keep=1
    if [ "$qemu_status" = 124 ] || [ "$qemu_status" = 137 ]; then
        why="TIMEOUT: the guest had not powered off after $timeout_s s"
    elif [ -z "$status" ]; then
        why="the guest ended without running the checks (QEMU exit status $qemu_status)"
    else
        why="the checks failed (exit status $status)"
    fi
    echo "ci-systemd-vm: $why" >&2
    [ ! -s "$work/qemu.log" ] || sed 's/^/  qemu | /' "$work/qemu.log" >&2
    echo "ci-systemd-vm: last 40 lines of the console ($work/console.log):" >&2
    tail -n 40 "$work/console.log" | sed 's/^/  | /' >&2
    exit 1
fi
echo "ci-systemd-vm: the units live under systemd on $(basename "$kdir"): guest $(( $(date +%s) - booted )) s, $(( $(date +%s) - start )) s in all"
