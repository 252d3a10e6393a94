#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds and runs every benchmark (needs root: each enters a private mount
# namespace with its own bpffs) and prints the tables of the README's
# Benchmarks section. Usage: scripts/bench-all.sh [build-dir]
# SMOKE=1 makes every run short (see scripts/ci-bench-smoke.sh).
# A benchmark that fails does not keep the others from running: the failed
# ones are named at the end, and the script then exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
out="$build/bench-results"

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target bench_switch_cost bench_poll_cost bench_proc_scan \
    bench_accuracy
mkdir -p "$out"

if [ "${SMOKE:-0}" = 1 ]; then
    switch_args=(--rounds 3 --trips 500 --start-rounds 3)
    poll_args=(--benchmark_min_time=0.01 --benchmark_repetitions=1)
    proc_args=(--idle=200 --busy=1 --benchmark_min_time=0.01)
    # Short, but every bound is checked: a missed one fails the run.
    accuracy_args=(--seconds 0.4 --sample 0.1 --check)
else
    switch_args=()
    poll_args=(--benchmark_min_time=0.1 --benchmark_repetitions=9
               --benchmark_enable_random_interleaving=true
               --benchmark_report_aggregates_only=true)
    proc_args=(--benchmark_min_time=0.5 --benchmark_repetitions=3
               --benchmark_report_aggregates_only=true)
    accuracy_args=(--seconds 2 --sample 0.25)
fi

failed=()
# Runs one benchmark (a function below); a failure is noted, and the next
# one runs all the same.
step() {
    local title=$1 name=$2
    echo "== $title"
    if ! "$name"; then
        echo "bench-all: $name failed" >&2
        failed+=("$name")
    fi
}

switch_cost() {
    "$build/bench/bench_switch_cost" "${switch_args[@]}" | tee "$out/switch_cost.txt"
}
accuracy() {
    "$build/bench/bench_accuracy" "${accuracy_args[@]}" | tee "$out/accuracy.txt" && return 0
    # A smoke run is short enough to miss a bound to a host that takes time
    # from a running CPU (the stand-in counter counts it, the truth leaves it
    # out): it runs once more, and only a second miss fails.
    [ "${SMOKE:-0}" = 1 ] || return 1
    echo "bench-all: accuracy missed a bound; running it once more"
    "$build/bench/bench_accuracy" "${accuracy_args[@]}" | tee "$out/accuracy.txt"
}
poll_cost() {
    "$build/bench/bench_poll_cost" "${poll_args[@]}" \
        --benchmark_out="$out/poll_cost.json" --benchmark_out_format=json >"$out/poll_cost.txt"
}
proc_scan() {
    "$build/bench/bench_proc_scan" "${proc_args[@]}" \
        --benchmark_out="$out/proc_scan.json" --benchmark_out_format=json >"$out/proc_scan.txt"
}
summary() {
    python3 bench/summarize.py "poll=$out/poll_cost.json" "proc=$out/proc_scan.json" \
        | tee "$out/summary.md"
}

step "cost per context switch" switch_cost
step "accuracy: charged cycles against the tasks' own CPU time" accuracy
step "cost per poll" poll_cost
step "against a /proc scan" proc_scan
step "summary of the poll benchmarks" summary

if [ ${#failed[@]} -gt 0 ]; then
    echo "bench-all: failed: ${failed[*]}" >&2
    exit 1
fi
