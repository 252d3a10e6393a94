#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Bounded libFuzzer runs of every fuzz target CMake builds (fuzz/*_fuzz.cpp,
# see fuzz/CMakeLists.txt), with clang, AddressSanitizer and UBSan.
#
#   scripts/ci-fuzz.sh [seconds per target]      (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}
out=${FUZZ_BUILD_DIR:-build-fuzz}

start=$(date +%s)
CC=${FUZZ_CC:-clang} CXX=${FUZZ_CXX:-clang++} cmake -S . -B "$out" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DTOLVANE_BUILD_FUZZERS=ON -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF \
    > "$out.configure.log" || { cat "$out.configure.log" >&2; exit 1; }
cmake --build "$out" --target tolvane_fuzzers -j"${FUZZ_JOBS:-2}"
mapfile -t targets < "$out/fuzz/fuzz-targets.txt"
[ ${#targets[@]} -gt 0 ] || { echo "ci-fuzz: CMake built no fuzz target" >&2; exit 1; }
echo "fuzz targets (${targets[*]}) built in $(( $(date +%s) - start )) s"

# One target per core; new inputs go to a scratch corpus, the seeds stay as
# they are in the tree.
pids=()
for t in "${targets[@]}"; do
    name=${t%_fuzz}
    work="$out/corpus-$name"
    mkdir -p "$work"
    [ -d "fuzz/corpus/$name" ] || { echo "ci-fuzz: no seed corpus fuzz/corpus/$name" >&2; exit 1; }
    "$out/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
        -print_final_stats=1 -artifact_prefix="$out/$name-" "$work" "fuzz/corpus/$name" \
        > "$out/$name.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
    name=${targets[$i]%_fuzz}
    if ! wait "${pids[$i]}"; then
        status=1
        echo "fuzz target ${targets[$i]} failed:" >&2
        tail -n 40 "$out/$name.log" >&2
    else
        grep -E '^stat::number_of_executed_units' "$out/$name.log" | sed "s/^/${targets[$i]}: /"
    fi
done
echo "fuzzing took $(( $(date +%s) - start )) s"
exit $status
