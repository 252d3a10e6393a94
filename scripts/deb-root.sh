#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A fresh Debian 12 root (debootstrap --variant=minbase) from the mirror this
# machine's apt uses, kept as a tarball under /var/cache/tolvane-debootstrap
# and unpacked anew for every use, so that the packages meet the same
# untouched system each time. The tarball is made again when it is older
# than TOLVANE_ROOT_MAX_AGE_DAYS (default 14) or the archives changed.
#   scripts/deb-root.sh DIR    unpacks a fresh root into DIR (made, must be empty)
set -euo pipefail
dir=${1:?usage: deb-root.sh DIR}
cache=${TOLVANE_ROOT_CACHE:-/var/cache/tolvane-debootstrap}
suite=bookworm
max_age=${TOLVANE_ROOT_MAX_AGE_DAYS:-14}

# The archives apt is configured with for the suite (deb822 or one-line
# sources alike), as apt itself reads them.
sources() {
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' |
        awk -v s="$1" '$2 == s && $3 == "main" { print $1; exit }'
}
mirror=$(sources "$suite")
security=$(sources "$suite-security")
[ -n "$mirror" ] || { echo "deb-root: apt has no $suite main archive configured" >&2; exit 1; }

tarball=$cache/$suite-minbase.tar.gz
stamp=$cache/$suite-minbase.mirror
if [ ! -f "$tarball" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$mirror $security" ] ||
    [ -n "$(find "$tarball" -mtime +"$max_age" 2>/dev/null)" ]; then
    mkdir -p "$cache"
    work=$(mktemp -d "$cache/root.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    echo "deb-root: debootstrap $suite from $mirror into the cache" >&2
    debootstrap --variant=minbase "$suite" "$work/root" "$mirror" > "$work/debootstrap.log" 2>&1 ||
        { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
    # The root's apt sees the same archives as this machine's.
    {
        printf 'deb %s %s main\ndeb %s %s-updates main\n' "$mirror" "$suite" "$mirror" "$suite"
        [ -z "$security" ] || printf 'deb %s %s-security main\n' "$security" "$suite"
    } > "$work/root/etc/apt/sources.list"
    rm -rf "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/lib/apt/lists/"*
    tar -C "$work/root" --numeric-owner -czf "$work/root.tar.gz" .
    mv -f "$work/root.tar.gz" "$tarball"
    echo "$mirror $security" > "$stamp"
fi
mkdir -p "$dir"
[ -z "$(ls -A "$dir")" ] || { echo "deb-root: $dir is not empty" >&2; exit 1; }
tar -C "$dir" --numeric-owner -xzf "$tarball"
