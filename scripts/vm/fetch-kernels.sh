#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Fetches the newest Debian 12 kernel of each family the real-kernel tests
# run on, without installing anything on this machine: `apt-get download`
# brings the image package, `dpkg-deb -x` unpacks it into
# OUT_DIR/<kernel release>/ (boot/vmlinuz-<release>, lib/modules/<release>/,
# and a vmlinuz link beside them).
#
# Families (the newest package version of each, as apt's lists know it):
#   linux-image-6.1.0-N-amd64              Debian 12's own kernel
#   linux-image-6.1.0-N-rt-amd64           the same with PREEMPT_RT
#   linux-image-6.12.N+deb12-amd64         the backported 6.12
#   linux-image-6.12.N+deb12-rt-amd64      the backported 6.12, PREEMPT_RT
# The signed and the -unsigned image carry the same kernel; either is taken.
#
# A release already unpacked from the same package version is not fetched
# again; one of the same family that is no longer the newest is removed. The chosen releases are printed on stdout, one per line, and listed
# in OUT_DIR/releases.txt; what was chosen and why goes to stderr.
#
# Usage: scripts/vm/fetch-kernels.sh OUT_DIR
# Environment: TOLVANE_KERNEL_FAMILIES, a space-separated subset of
#   "6.1 6.1-rt 6.12 6.12-rt" (all four by default).
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 OUT_DIR" >&2
    exit 2
fi
out=$1
mkdir -p "$out"
out=$(cd "$out" && pwd)

# family -> extended regex over package names
declare -A family_re=(
    [6.1]='^linux-image-6\.1\.0-[0-9]+-amd64(-unsigned)?$'
    [6.1-rt]='^linux-image-6\.1\.0-[0-9]+-rt-amd64(-unsigned)?$'
    [6.12]='^linux-image-6\.12\.[0-9]+\+deb12-amd64(-unsigned)?$'
    [6.12-rt]='^linux-image-6\.12\.[0-9]+\+deb12-rt-amd64(-unsigned)?$'
)
read -r -a families <<< "${TOLVANE_KERNEL_FAMILIES:-6.1 6.1-rt 6.12 6.12-rt}"

log() { echo "fetch-kernels: $*" >&2; }

# Prints "PACKAGE VERSION" for the newest real (not purely virtual) package
# whose name matches $1, or nothing.
newest_package() {
    local re=$1 names best_pkg='' best_ver='' pkg ver
    mapfile -t names < <(apt-cache pkgnames linux-image-6. | grep -E "$re" | sort)
    [ ${#names[@]} -gt 0 ] || return 0
    # One apt-cache call for every candidate; purely virtual names (left in the
    # cache by other packages' dependencies) print nothing and are skipped.
    while read -r pkg ver; do
        if [ -z "$best_ver" ] || dpkg --compare-versions "$ver" gt "$best_ver"; then
            best_pkg=$pkg
            best_ver=$ver
        elif [ "$ver" = "$best_ver" ] && [ "$best_pkg" = "$pkg-unsigned" ]; then
            best_pkg=$pkg # the same kernel: prefer the signed package's name
        fi
    done < <(apt-cache show --no-all-versions "${names[@]}" 2>/dev/null |
        awk '/^Package: /{p=$2} /^Version: /{print p, $2}')
    [ -z "$best_pkg" ] || echo "$best_pkg $best_ver"
}

chosen=()
status=0
for fam in "${families[@]}"; do
    re=${family_re[$fam]:-}
    if [ -z "$re" ]; then
        log "unknown kernel family '$fam' (known: ${!family_re[*]})"
        exit 2
    fi
    read -r pkg ver <<< "$(newest_package "$re")"
    if [ -z "$pkg" ]; then
        log "no package of family $fam in apt's lists (run apt-get update?)"
        status=1
        continue
    fi
    rel=${pkg#linux-image-}
    rel=${rel%-unsigned}
    dest=$out/$rel
    # An older release of this family that an earlier run unpacked is gone
    # from the choice: remove it, so that the cache does not grow with each.
    for stamp_file in "$out"/*/.package; do
        [ -f "$stamp_file" ] || continue
        old_dir=${stamp_file%/.package}
        read -r old_pkg _ < "$stamp_file"
        if [[ $old_pkg =~ $re ]] && [ "$old_dir" != "$dest" ]; then
            log "$fam: removing ${old_dir##*/}, no longer the newest"
            rm -rf "$old_dir"
        fi
    done
    stamp="$pkg $ver"
    if [ -f "$dest/.package" ] && [ "$(cat "$dest/.package")" = "$stamp" ] &&
        [ -e "$dest/vmlinuz" ] && [ -f "$dest/lib/modules/$rel/modules.dep" ]; then
        log "$fam: $rel ($pkg $ver), already unpacked"
        chosen+=("$rel")
        continue
    fi

    log "$fam: $rel ($pkg $ver), downloading"
    work=$(mktemp -d "$out/.fetch.XXXXXX")
    # apt-get download drops root for the _apt user, who must be able to write
    # here; otherwise it warns and downloads as root, which works too.
    if id _apt > /dev/null 2>&1; then chown _apt "$work"; fi
    if ! (cd "$work" && apt-get download -q "$pkg=$ver" >&2); then
        log "$fam: apt-get download $pkg=$ver failed"
        rm -rf "$work"
        status=1
        continue
    fi
    deb=$(ls "$work"/*.deb)
    mkdir "$work/root"
    dpkg-deb -x "$deb" "$work/root"
    if [ ! -f "$work/root/boot/vmlinuz-$rel" ] ||
        [ ! -d "$work/root/lib/modules/$rel" ]; then
        log "$fam: $deb holds no boot/vmlinuz-$rel or lib/modules/$rel"
        rm -rf "$work"
        status=1
        continue
    fi
    ln -s "boot/vmlinuz-$rel" "$work/root/vmlinuz"
    # The package leaves modules.dep to its postinst (depmod); make it here.
    if [ ! -f "$work/root/lib/modules/$rel/modules.dep" ]; then
        depmod -b "$work/root" "$rel"
    fi
    echo "$stamp" > "$work/root/.package"
    rm -rf "$dest"
    mv "$work/root" "$dest"
    rm -rf "$work"
    log "$fam: $rel unpacked into $dest ($(du -sh "$dest" | cut -f1))"
    chosen+=("$rel")
done

printf '%s\n' "${chosen[@]}" > "$out/releases.txt"
printf '%s\n' "${chosen[@]}"
exit $status
