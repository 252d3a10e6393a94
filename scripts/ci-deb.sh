#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Debian package: built by CPack from a /usr build without tests and
# benchmarks (which is also the configure of the README's main job, so it
# must not need GoogleTest or Google Benchmark), checked by lintian (no
# errors), installed with dpkg -i, used (the tools, the units, the consumer
# built against /usr with pkg-config), and removed and purged leaving
# nothing behind.
#   scripts/ci-deb.sh [BUILD_DIR]   (default: build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
start=$(date +%s)
fail() { echo "ci-deb: $*" >&2; exit 1; }

if dpkg-query -W -f='${Status}' tolvane 2>/dev/null | grep -q 'installed'; then
    fail "a tolvane package is installed already; dpkg --purge tolvane first"
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTOLVANE_WERROR=ON -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    > "$build.configure.log" || { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" -j"${JOBS:-2}"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB > cpack.log) || { cat "$build/cpack.log" >&2; exit 1; }
deb=$(ls "$build"/tolvane_*.deb)
dpkg-deb -I "$deb" | sed -n 's/^ \(Package\|Version\|Depends\):/\1:/p'

# lintian: errors fail; warnings are shown.
lintian --tag-display-limit 0 "$deb" > "$build/lintian.log" 2>&1 || true
grep -v 'running with root privileges' "$build/lintian.log" || true
if grep -q '^E: ' "$build/lintian.log"; then fail "lintian reports errors"; fi

work=$(mktemp -d /tmp/tolvane-deb.XXXXXX)
installed=0
cleanup() {
    [ "$installed" = 1 ] && dpkg --purge tolvane > /dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\.##' > "$work/contents"

dpkg -i "$deb"
installed=1

# The library under its SONAME, found by the loader through its cache.
ldconfig -p | grep -q 'libtolvane.so.0 ' || fail "libtolvane.so.0 is not in the loader cache"
for bin in /usr/bin/tolvane-top /usr/sbin/tolvane-load "$(readlink -f /usr/lib/*/libtolvane.so.0)"; do
    if readelf -d "$bin" | grep -q -E '\((RUNPATH|RPATH)\)'; then
        fail "$bin carries a RUNPATH: $(readelf -d "$bin" | grep -E 'R(UN)?PATH')"
    fi
done
version=$(sed -n 's/^project(tolvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(tolvane-top --version)" = "tolvane-top $version" ] ||
    fail "tolvane-top --version printed '$(tolvane-top --version 2>&1)', not 'tolvane-top $version'"
tolvane-load --help > /dev/null || fail "tolvane-load --help failed"
man -w tolvane-top libtolvane tolvane-load > /dev/null || fail "manual pages not found by man"
grep -q '^ExecStart=/usr/sbin/tolvane-load$' /lib/systemd/system/tolvane-load.service ||
    fail "tolvane-load.service does not run /usr/sbin/tolvane-load"
grep -q '^ExecStart=/usr/bin/tolvane-top ' /lib/systemd/system/tolvane-exporter.service ||
    fail "tolvane-exporter.service does not run /usr/bin/tolvane-top"
bash scripts/ci-units.sh /lib/systemd/system --verify
# Installed, not enabled.
for unit in tolvane-load.service tolvane-exporter.service; do
    [ "$(systemctl is-enabled "$unit" 2>/dev/null)" != enabled ] || fail "$unit was enabled by the install"
done

# The consumer, against /usr through pkg-config alone.
[ "$(pkg-config --modversion tolvane)" = "$(sed -n 's/^project(tolvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ] ||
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

# Removal keeps the configuration file; purging takes it too.
dpkg -r tolvane > /dev/null
[ -f /etc/default/tolvane-exporter ] || fail "dpkg -r removed the configuration file"
while read -r path; do
    [ "$path" = /etc/default/tolvane-exporter ] && continue
    if [ -f "$path" ] || [ -L "$path" ]; then fail "$path left after dpkg -r"; fi
done < "$work/contents"
dpkg --purge tolvane > /dev/null
installed=0
while read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then fail "$path left after dpkg --purge"; fi
done < "$work/contents"
for dir in /usr/share/doc/tolvane /usr/share/tolvane /usr/lib/*/cmake/tolvane /usr/include/tolvane.h; do
    [ ! -e "$dir" ] || fail "$dir left after dpkg --purge"
done
! dpkg-query -W tolvane > /dev/null 2>&1 || fail "dpkg still knows the package"
! ldconfig -p | grep -q libtolvane || fail "libtolvane still in the loader cache"
echo "ci-deb: $(basename "$deb") built, lint-clean of errors, installed, used, removed and purged in $(( $(date +%s) - start )) s"
