#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Takes the kernel ELF out of a bzImage (its xz, zstd or gzip payload) when
# that ELF has a PVH entry point, so that QEMU can start it directly: under
# TCG the bzImage's own decompressor takes about five seconds a boot, the
# direct start a fraction of one.
#
# Usage: scripts/vm/extract-vmlinux.sh VMLINUZ OUT
# Exits 1, writing nothing, when no payload decompresses to an ELF with a PVH
# entry note (XEN_ELFNOTE_PHYS32_ENTRY): the caller then boots the bzImage.
set -euo pipefail
export LC_ALL=C # byte patterns, and binary text read by bash

if [ $# -ne 2 ]; then
    echo "usage: $0 VMLINUZ OUT" >&2
    exit 2
fi
in=$1
out=$2
tmp=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp"' EXIT

# A decompressed ELF whose notes hold type 0x12, the 32-bit PVH entry.
is_pvh_elf() {
    [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || return 1
    local notes
    notes=$(readelf -n "$1" 2> /dev/null) || return 1
    grep -Eq 'Xen[[:space:]]+0x[0-9a-f]+[[:space:]]+.*\(0x0*12\)' <<< "$notes"
}

try() { # MAGIC DECOMPRESSOR...
    local magic=$1 off
    shift
    while read -r off; do
        # A payload may be followed by its size or padding, which some
        # decompressors complain of after the whole stream is out.
        tail -c +$((off + 1)) "$in" | "$@" > "$tmp" 2> /dev/null || true
        if is_pvh_elf "$tmp"; then
            chmod 0644 "$tmp"
            mv -f "$tmp" "$out"
            trap - EXIT
            exit 0
        fi
    done < <(grep -aboP "$magic" "$in" | cut -d: -f1 | head -n 8)
}

try '\xfd7zXZ\x00' xz -dc --single-stream
try '\x28\xb5\x2f\xfd' zstd -qdc
try '\x1f\x8b\x08' gzip -dc
echo "extract-vmlinux: no PVH-bootable ELF in $in" >&2
exit 1
