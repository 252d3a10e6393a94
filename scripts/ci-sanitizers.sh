#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The unit and real-kernel suites again under AddressSanitizer and UBSan
# (build-asan), then the concurrency suite under ThreadSanitizer (build-tsan).
# Only test executables are built: no tools, benchmarks or packaging.
#
#   scripts/ci-sanitizers.sh [jobs]      (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-2}
asan_dir=${ASAN_BUILD_DIR:-build-asan}
tsan_dir=${TSAN_BUILD_DIR:-build-tsan}
start=$(date +%s)

# Ninja builds the named test targets in parallel (CMake's Makefiles would
# build them one after another).
configure() {  # build-dir, extra flags
    if [ -f "$1/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$1/CMakeCache.txt"; then
        rm -rf "$1"
    fi
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_WERROR=OFF \
        -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer $2" \
        -DCMAKE_C_FLAGS="-O1 -g -fno-omit-frame-pointer $2" \
        -DCMAKE_EXE_LINKER_FLAGS="$2" -DCMAKE_SHARED_LINKER_FLAGS="$2" > "$1.configure.log"
}

# Every test executable ctest knows, by name (test names are target names).
test_targets() {
    ctest --test-dir "$1" -N "${@:2}" | sed -n 's/^ *Test *#[0-9]*: //p'
}

build_tests() {
    cmake --build "$1" -j"$jobs" --target "${@:2}"
}

# Without the vptr check: it asks whether a vtable is readable by writing it
# to a pipe, so in a host that has run out of descriptors (which the hostile
# suite makes on purpose) every virtual call is reported as one on an object
# with an invalid vptr.
asan="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all"
configure "$asan_dir" "$asan"
mapfile -t targets < <(test_targets "$asan_dir")
build_tests "$asan_dir" "${targets[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$asan_dir" --output-on-failure -j"$jobs"
asan_done=$(date +%s)
echo "ASan/UBSan suite took $(( asan_done - start )) s"

configure "$tsan_dir" "-fsanitize=thread"
mapfile -t targets < <(test_targets "$tsan_dir" -L tsan)
build_tests "$tsan_dir" "${targets[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$tsan_dir" --output-on-failure -L tsan
echo "TSan suite took $(( $(date +%s) - asan_done )) s"
echo "sanitizers took $(( $(date +%s) - start )) s"
