#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs a built tree into a temporary prefix and builds and runs the
# out-of-tree consumer (tests/consumer) against it twice: through pkg-config
# and through find_package(tolvane). Also checks the installed layout.
#   scripts/ci-install-consumer.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
start=$(date +%s)

work=$(mktemp -d /tmp/tolvane-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > "$work/install.log"

# The libdir as the build chose it (lib, or lib/<multiarch> under /usr).
libdir=$(dirname "$(find "$prefix" -name 'libtolvane.so' -print -quit)")
fail() { echo "ci-install-consumer: $*" >&2; exit 1; }
[ -n "$libdir" ] || fail "libtolvane.so not installed"

# Shared object with its SONAME and both links.
soname=$(readelf -d "$libdir/libtolvane.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ -n "$soname" ] || fail "libtolvane.so has no SONAME"
[ -L "$libdir/libtolvane.so" ] || fail "libtolvane.so is not a link"
[ -L "$libdir/$soname" ] || fail "$soname is not a link"
[ "$(readlink -f "$libdir/$soname")" = "$(readlink -f "$libdir/libtolvane.so")" ] ||
    fail "$soname and libtolvane.so point at different files"
for f in include/tolvane.h bin/tolvane-top sbin/tolvane-load lib/systemd/system/tolvane-load.service \
         "${libdir#"$prefix"/}/pkgconfig/tolvane.pc" \
         "${libdir#"$prefix"/}/cmake/tolvane/tolvaneConfig.cmake" \
         "${libdir#"$prefix"/}/cmake/tolvane/tolvaneConfigVersion.cmake" \
         "${libdir#"$prefix"/}/cmake/tolvane/tolvaneTargets.cmake"; do
    [ -e "$prefix/$f" ] || fail "$f not installed"
done
load_unit=$prefix/lib/systemd/system/tolvane-load.service
grep -qxF "ExecStart=$prefix/sbin/tolvane-load \$TOLVANE_LOAD_OPTIONS" "$load_unit" ||
    fail "the unit does not run the installed tolvane-load"
# Its options come from the installed environment file.
load_env=$(sed -n 's/^EnvironmentFile=-//p' "$load_unit")
[ -n "$load_env" ] && [ -f "$load_env" ] && grep -q '^TOLVANE_LOAD_OPTIONS=$' "$load_env" ||
    fail "the unit's environment file ($load_env) is not installed with empty options"
# The installed tolvane-top runs: it has the library's core built in.
"$prefix/bin/tolvane-top" --help > /dev/null || fail "installed tolvane-top does not run"

# 1. pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion tolvane)" = "$(sed -n 's/^Version: //p' "$libdir/pkgconfig/tolvane.pc")" ]
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -pedantic tests/consumer/consumer.c -o "$work/consumer-pc" \
    $(pkg-config --cflags --libs tolvane)
LD_LIBRARY_PATH=$libdir "$work/consumer-pc" | tee "$work/pc.out"
grep -q '^kiln_is_rapl_available: \(true\|false\)$' "$work/pc.out" || fail "pkg-config consumer"

# 2. find_package(tolvane) from a separate CMake project.
cmake -S tests/consumer -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
    > "$work/consumer-configure.log" || { cat "$work/consumer-configure.log"; exit 1; }
cmake --build "$work/consumer-build" > "$work/consumer-build.log" ||
    { cat "$work/consumer-build.log"; exit 1; }
# CMake gives the build tree a RUNPATH to the imported library.
"$work/consumer-build/consumer" | tee "$work/cmake.out"
grep -q '^kiln_is_rapl_available: \(true\|false\)$' "$work/cmake.out" || fail "find_package consumer"
cmp -s "$work/pc.out" "$work/cmake.out" || fail "the two consumers disagree"

echo "install and consumers (pkg-config, find_package) passed in $(( $(date +%s) - start )) s"
