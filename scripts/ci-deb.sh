#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Debian packages libtolvane0, libtolvane-dev and tolvane: built with
# dpkg-buildpackage from a copy of the tree, twice (the second time at a
# higher version, for the upgrade), checked by lintian (an error or a
# warning fails), by blhc (the hardening flags on every line of the build
# log) and by hardening-check (every ELF file), installed here with
# apt-get and used (the tools, the units, the consumer built against /usr
# both ways), purged; then installed, upgraded, removed and purged on a
# fresh Debian 12 root (scripts/ci-deb-root.sh).
#   scripts/ci-deb.sh [BUILD_DIR]   (default: build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
start=$(date +%s)
fail() { echo "ci-deb: $*" >&2; exit 1; }
packages=(libtolvane0 libtolvane-dev tolvane)

for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
        fail "$p is installed already; apt-get purge ${packages[*]} first"
    fi
done

# dpkg-buildpackage builds in the source tree and writes the packages beside
# it, so it gets a copy of the tree's files (committed or not, as git sees them).
rm -rf "$build"
mkdir -p "$build/src" "$build/prev" "$build/next"
build=$(realpath "$build")
git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -C "$build/src" -xf -
buildpackage() {
    (cd "$build/src" && DEB_BUILD_OPTIONS="parallel=${JOBS:-2}" dpkg-buildpackage -b -us -uc "$@") \
        > "$build/buildpackage.log" 2>&1 || { tail -n 60 "$build/buildpackage.log" >&2; fail "dpkg-buildpackage failed"; }
}
t0=$(date +%s)
buildpackage
mv "$build"/*.deb "$build"/*.changes "$build"/*.buildinfo "$build/prev/"
# Every compile and link line of the package build has dpkg-buildflags'
# hardening flags (blhc reads the build log).
blhc --bindnow "$build/buildpackage.log" || fail "blhc: hardening flags missing from the build (above)"
version=$(dpkg-parsechangelog -l "$build/src/debian/changelog" -S Version)
# The same tree at a higher version: the build tree is kept (-nc), so only
# the packages are made again.
{
    printf 'tolvane (%s+ci1) unstable; urgency=medium\n\n  * Rebuild for the upgrade test.\n\n' "$version"
    printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l "$build/src/debian/changelog" -S Maintainer)" \
        "$(dpkg-parsechangelog -l "$build/src/debian/changelog" -S Date)"
    cat "$build/src/debian/changelog"
} > "$build/changelog.next"
mv "$build/changelog.next" "$build/src/debian/changelog"
buildpackage -nc
mv "$build"/*.deb "$build"/*.changes "$build"/*.buildinfo "$build/next/"
echo "ci-deb: built $version and $version+ci1 in $(( $(date +%s) - t0 )) s"
for deb in "$build"/prev/{libtolvane0,libtolvane-dev,tolvane}_*.deb; do
    dpkg-deb -f "$deb" Package Version Depends Recommends | sed 's/^/  /'
    echo
done

# lintian, with the packages' own overrides: an error or a warning fails.
lintian --fail-on error,warning --tag-display-limit 0 -I "$build"/prev/*.changes \
    > "$build/lintian.log" 2>&1 || lintian_status=$?
grep -v 'running with root privileges' "$build/lintian.log" || true
[ "${lintian_status:-0}" = 0 ] || fail "lintian reports errors or warnings"

# Every ELF file of the packages is hardened as dpkg-buildflags asks.
mkdir -p "$build/contents"
for p in "${packages[@]}"; do dpkg-deb -x "$build/prev/${p}_${version}_"*.deb "$build/contents"; done
mapfile -t elves < <(find "$build/contents" -type f -exec sh -c 'head -c 4 "$1" | grep -q "^.ELF"' _ {} \; -print)
[ ${#elves[@]} = 3 ] || fail "expected 3 ELF files (the library and two tools), found: ${elves[*]}"
bash scripts/ci-hardening.sh "${elves[@]}"

work=$(mktemp -d /tmp/tolvane-deb.XXXXXX)
installed=0
cleanup() {
    if [ "$installed" = 1 ]; then apt-get purge -y -q "${packages[@]}" > /dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
for p in "${packages[@]}"; do
    dpkg-deb -c "$build/prev/${p}_${version}_"*.deb | awk '$1 !~ /^d/ {print $6}' | sed 's#^\.##'
done > "$work/contents"

# Here, as the README says (the dependencies are installed already).
apt-get install -y -q --no-install-recommends "$build"/prev/{libtolvane0,libtolvane-dev,tolvane}_*.deb \
    > "$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
installed=1

# The library under its SONAME, found by the loader through its cache.
ldconfig -p | grep -q 'libtolvane.so.0 ' || fail "libtolvane.so.0 is not in the loader cache"
for bin in /usr/bin/tolvane-top /usr/sbin/tolvane-load "$(readlink -f /usr/lib/*/libtolvane.so.0)"; do
    if readelf -d "$bin" | grep -q -E '\((RUNPATH|RPATH)\)'; then
        fail "$bin carries a RUNPATH: $(readelf -d "$bin" | grep -E 'R(UN)?PATH')"
    fi
done
upstream=$(sed -n 's/^project(tolvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(tolvane-top --version)" = "tolvane-top $upstream" ] ||
    fail "tolvane-top --version printed '$(tolvane-top --version 2>&1)', not 'tolvane-top $upstream'"
tolvane-load --help > /dev/null || fail "tolvane-load --help failed"
man -w tolvane-top libtolvane tolvane-load > /dev/null || fail "manual pages not found by man"
grep -qxF 'ExecStart=/usr/sbin/tolvane-load $TOLVANE_LOAD_OPTIONS' /lib/systemd/system/tolvane-load.service ||
    fail "tolvane-load.service does not run /usr/sbin/tolvane-load"
grep -qxF 'EnvironmentFile=-/etc/default/tolvane-load' /lib/systemd/system/tolvane-load.service &&
    grep -qx 'TOLVANE_LOAD_OPTIONS=' /etc/default/tolvane-load ||
    fail "tolvane-load.service does not read /etc/default/tolvane-load, or it sets options"
dpkg-query --showformat='${Conffiles}\n' -W tolvane | grep -q ' /etc/default/tolvane-load ' ||
    fail "/etc/default/tolvane-load is not a conffile of tolvane"
grep -q '^ExecStart=/usr/bin/tolvane-top ' /lib/systemd/system/tolvane-exporter.service ||
    fail "tolvane-exporter.service does not run /usr/bin/tolvane-top"
bash scripts/ci-units.sh /lib/systemd/system --verify
for unit in tolvane-load.service tolvane-exporter.service; do
    [ "$(systemctl is-enabled "$unit" 2>/dev/null)" != enabled ] || fail "$unit was enabled by the install"
done

# The consumer, against /usr through pkg-config alone.
[ "$(pkg-config --modversion tolvane)" = "$upstream" ] ||
    fail "pkg-config reports version $(pkg-config --modversion tolvane)"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -pedantic tests/consumer/consumer.c -o "$work/consumer" \
    $(pkg-config --cflags --libs tolvane)
"$work/consumer" > "$work/consumer.out"
grep -q '^kiln_is_rapl_available: \(true\|false\)$' "$work/consumer.out" || fail "consumer output"
# And through find_package(tolvane) from the system prefix.
cmake -S tests/consumer -B "$work/consumer-cmake" > "$work/consumer-cmake.log" ||
    { cat "$work/consumer-cmake.log"; exit 1; }
cmake --build "$work/consumer-cmake" > /dev/null
"$work/consumer-cmake/consumer" | cmp -s - "$work/consumer.out" || fail "the two consumers disagree"

apt-get purge -y -q "${packages[@]}" > /dev/null
installed=0
while read -r path; do
    if [ -e "$path" ] || [ -L "$path" ]; then fail "$path left after the purge"; fi
done < "$work/contents"
! ldconfig -p | grep -q libtolvane || fail "libtolvane still in the loader cache"
echo "ci-deb: installed, used and purged here"

t0=$(date +%s)
bash scripts/ci-deb-root.sh "$build/prev" "$build/next"
echo "ci-deb: the fresh root's steps took $(( $(date +%s) - t0 )) s"
echo "ci-deb: ${packages[*]} $version built twice, lint-clean, hardened, installed, used, upgraded, removed and purged in $(( $(date +%s) - start )) s"
