#!/usr/bin/env bash
# Bounded libFuzzer runs over the energy text reader (UTF-8 check, White_Space
# trim, signed 64-bit parse), built with clang, AddressSanitizer and UBSan.
#
#   scripts/ci-fuzz.sh [seconds per target]      (default 60)
#
# clang 14 cannot use libstdc++ 12's <expected>, so fuzz/expected_shim.h is
# forced into the build; the library's own sources are compiled unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}
out=${FUZZ_BUILD_DIR:-build-fuzz}
CXX=${FUZZ_CXX:-clang++}
mkdir -p "$out"

flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -include fuzz/expected_shim.h -Ilibs/cputolvane)
sources=(libs/cputolvane/energy_text.cpp libs/cputolvane/error.cpp)
targets=(energy_text energy_roundtrip)

start=$(date +%s)
builds=()
for t in "${targets[@]}"; do
    rm -f "$out/${t}_fuzz"
    "$CXX" "${flags[@]}" "fuzz/${t}_fuzz.cpp" "${sources[@]}" -lfmt -o "$out/${t}_fuzz" &
    builds+=($!)
done
for pid in "${builds[@]}"; do
    wait "$pid" || { echo "building a fuzz target failed" >&2; exit 1; }
done
echo "fuzz targets built in $(( $(date +%s) - start )) s"

# One target per core; new inputs go to a scratch corpus, the seeds stay as
# they are in the tree.
pids=()
for t in "${targets[@]}"; do
    work="$out/corpus-$t"
    mkdir -p "$work"
    "$out/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
        -print_final_stats=1 -artifact_prefix="$out/$t-" "$work" "fuzz/corpus/$t" \
        > "$out/$t.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
    if ! wait "${pids[$i]}"; then
        status=1
        echo "fuzz target ${targets[$i]} failed:" >&2
        tail -n 40 "$out/${targets[$i]}.log" >&2
    else
        grep -E '^stat::number_of_executed_units' "$out/${targets[$i]}.log" | sed "s/^/${targets[$i]}: /"
    fi
done
echo "fuzzing took $(( $(date +%s) - start )) s"
exit $status
