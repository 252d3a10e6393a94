#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# libtolvane.so exports exactly the ten kiln_ functions, each in the version
# node LIBTOLVANE_0, and defines nothing else but that node.
#   scripts/ci-abi.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
so=${1:-build}/libs/cputolvane/libtolvane.so
expected=$(printf '%s@@LIBTOLVANE_0\n' kiln_is_tracking kiln_is_bpf_program_present \
    kiln_is_rapl_available kiln_start_tracking kiln_stop_tracking kiln_read_desync_count \
    kiln_read_last_recorded_cycle kiln_read_package_power kiln_read_uid_cpu_cycles \
    kiln_read_uid_power_delta | sort)
# nm -D lists the version node itself as an absolute symbol (type A).
functions=$(nm -D --defined-only "$so" | awk '$2 != "A" {print $3}' | sort)
nodes=$(nm -D --defined-only "$so" | awk '$2 == "A" {print $3}' | sort)
if [ "$functions" != "$expected" ] || [ "$nodes" != LIBTOLVANE_0 ]; then
    echo "ci-abi: $so does not export exactly the ten kiln_ functions in LIBTOLVANE_0:" >&2
    diff <(printf '%s\nLIBTOLVANE_0\n' "$expected") <(printf '%s\n%s\n' "$functions" "$nodes") >&2 || true
    exit 1
fi
soname=$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libtolvane.so.0 ] || { echo "ci-abi: SONAME is '$soname'" >&2; exit 1; }
echo "ci-abi: the ten kiln_ functions in LIBTOLVANE_0, SONAME $soname"
