#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the initramfs that scripts/vm/run.sh boots a fetched kernel with:
# a static busybox, the modules that mount this machine's root over 9p and
# put a writable overlay on it (with their dependencies from that kernel's
# modules.dep, decompressed here: busybox insmod may not read .ko.xz or
# .ko.zst), and scripts/vm/guest-init.sh as /init.
#
# Usage: scripts/vm/mkinitramfs.sh KERNEL_DIR OUT.cpio.gz [INIT MODULE...]
#   KERNEL_DIR is a directory that scripts/vm/fetch-kernels.sh unpacked
#   (KERNEL_DIR/lib/modules/<release>/). INIT and the MODULEs replace
#   guest-init.sh and the 9p and overlay modules, for a guest that boots
#   from another root (scripts/vm/disk-init.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ $# -ne 2 ] && [ $# -lt 4 ]; then
    echo "usage: $0 KERNEL_DIR OUT.cpio.gz [INIT MODULE...]" >&2
    exit 2
fi
kdir=$(cd "$1" && pwd)
out=$2
init=${3:-$here/guest-init.sh}
busybox=${TOLVANE_BUSYBOX:-/bin/busybox}

die() { echo "mkinitramfs: $*" >&2; exit 1; }

shopt -s nullglob
moddirs=("$kdir"/lib/modules/*/)
shopt -u nullglob
[ ${#moddirs[@]} -eq 1 ] || die "$kdir/lib/modules holds ${#moddirs[@]} releases, not one"
moddir=${moddirs[0]%/}
rel=${moddir##*/}
[ -f "$moddir/modules.dep" ] || die "$moddir/modules.dep is missing"
# A static busybox: the initramfs has no libc.
[ -x "$busybox" ] || die "$busybox is missing (Debian's busybox-static)"
if ! "$busybox" --list | grep -qx switch_root; then
    die "$busybox has no switch_root applet"
fi
if command -v file > /dev/null && ! file -L "$busybox" | grep -q 'statically linked'; then
    die "$busybox is not statically linked (install busybox-static)"
fi

# What the guest must load to reach its root; anything built into this
# kernel is simply not in modules.dep and needs no loading.
wanted=(virtio_pci 9pnet_virtio 9p overlay)
[ $# -lt 4 ] || wanted=("${@:4}")

declare -A dep_of=() path_of=()
while IFS= read -r line; do
    mod=${line%%:*}
    name=${mod##*/}
    name=${name%%.ko*}
    name=${name//-/_}
    path_of[$name]=$mod
    dep_of[$mod]=${line#*:}
done < "$moddir/modules.dep"

# Dependencies first, each module once.
declare -A seen=()
order=()
visit() {
    local mod=$1 d
    [ -z "${seen[$mod]:-}" ] || return 0
    seen[$mod]=1
    for d in ${dep_of[$mod]}; do visit "$d"; done
    order+=("$mod")
}
for name in "${wanted[@]}"; do
    mod=${path_of[$name]:-}
    if [ -z "$mod" ]; then
        # Not a module: it must then be built in, or the guest cannot mount.
        grep -qE "(^|/)${name//_/[-_]}\.ko" "$moddir/modules.builtin" 2>/dev/null ||
            die "$name is neither a module nor built into $rel"
        continue
    fi
    visit "$mod"
done

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{bin,dev,proc,sys,tmp,mnt,newroot,modules}
cp "$busybox" "$tree/bin/busybox"
ln -s busybox "$tree/bin/sh"
install -m 0755 "$init" "$tree/init"
: > "$tree/modules/load"
for mod in "${order[@]}"; do
    src=$moddir/$mod
    base=${mod##*/}
    case $base in
    *.ko) cp "$src" "$tree/modules/$base" ;;
    *.ko.xz) xz -dc "$src" > "$tree/modules/${base%.xz}" ;;
    *.ko.zst) zstd -qdc "$src" > "$tree/modules/${base%.zst}" ;;
    *.ko.gz) gzip -dc "$src" > "$tree/modules/${base%.gz}" ;;
    *) die "$mod: unknown module compression" ;;
    esac
    base=${base%.ko*}.ko
    echo "$base" >> "$tree/modules/load"
done
echo "$rel" > "$tree/release"

mkdir -p "$(dirname "$out")"
(cd "$tree" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort |
    cpio --quiet -o -H newc -R 0:0) | gzip -9n > "$out.tmp"
mv "$out.tmp" "$out"
echo "mkinitramfs: $out for $rel: $(tr '\n' ' ' < "$tree/modules/load")($(stat -c %s "$out") bytes)" >&2
