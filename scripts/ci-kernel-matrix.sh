#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs the real-kernel steps on each Debian 12 kernel the project supports,
# booted under QEMU (TCG) with this machine's root as the guest's root: the
# newest 6.1, 6.1-rt, 6.12 and 6.12-rt that apt's lists offer
# (scripts/vm/fetch-kernels.sh). Each step is a boot of its own, so that what
# one step pins or leaves in the kernel cannot reach the next; before them,
# scripts/vm/selftest.sh checks the harness on the first kernel. The same
# steps then run natively on this machine's own kernel (the row
# RELEASE@host), in a mount namespace of their own. Prints a table of kernel,
# step, result and seconds, then each kernel's interval timer mode and start
# and stop cost, and fails when any step failed.
#
# Usage: scripts/ci-kernel-matrix.sh BUILD_DIR
# Environment:
#   TOLVANE_KERNEL_CACHE     where kernels are unpacked (/var/cache/tolvane-kernels)
#   TOLVANE_KERNEL_FAMILIES  a subset of "6.1 6.1-rt 6.12 6.12-rt"
#   TOLVANE_VM_SMP, TOLVANE_VM_MEM, TOLVANE_VM_TIMEOUT
#                            guest vCPUs (2), MiB (2048), seconds a step (900)
#   TOLVANE_VM_LOGS          where each step's console and output are kept
#                            (BUILD_DIR/vm-logs)
#   TOLVANE_VM_STEPS         only the steps whose names match this regex
#                            (selftest, uname, btf, tolvane-load, ctest-kernel)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "ci-kernel-matrix: needs root (QEMU shares / with the guest, which runs as root)" >&2
    exit 1
fi
[ -d "$1" ] || { echo "ci-kernel-matrix: no build directory $1" >&2; exit 1; }
build=$(cd "$1" && pwd)
cache=${TOLVANE_KERNEL_CACHE:-/var/cache/tolvane-kernels}
logs=${TOLVANE_VM_LOGS:-$build/vm-logs}
smp=${TOLVANE_VM_SMP:-2}
mem=${TOLVANE_VM_MEM:-2048}
step_timeout=${TOLVANE_VM_TIMEOUT:-900}
only=${TOLVANE_VM_STEPS:-}

# shellcheck source=scripts/install-deps-lib.sh
. scripts/install-deps-lib.sh
mapfile -t vm_packages < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' scripts/vm/packages.txt)
tolvane_install "${vm_packages[@]}"

# The newest kernels: apt's lists first, so that "newest" is today's.
apt-get update -qq || echo "ci-kernel-matrix: apt-get update failed; choosing from the lists there are" >&2
mapfile -t releases < <(bash scripts/vm/fetch-kernels.sh "$cache")
if [ ${#releases[@]} -eq 0 ]; then
    echo "ci-kernel-matrix: no kernel was fetched" >&2
    exit 1
fi

# The steps run in every guest: `step NAME COMMAND...`, in order. A step whose
# command needs something the build did not make is `missing NAME WHY`, which
# fails the run under CI=true.
kernel_steps() {
    step uname uname -r
    step btf sh -c 'test -s /sys/kernel/btf/vmlinux && cat /sys/kernel/btf/vmlinux | wc -c'
    if [ -x "$build/tools/tolvane-load" ]; then
        step tolvane-load "$build/tools/tolvane-load"
    else
        missing tolvane-load "$build/tools/tolvane-load is not built"
    fi
    if [ -f "$build/CTestTestfile.cmake" ]; then
        step ctest-kernel ctest --test-dir "$build" -R 'kernel|sandbox|tolvane_load' \
            --output-on-failure --timeout "$step_timeout"
    else
        missing ctest-kernel "$build has no tests (configured without them?)"
    fi
    # The benchmarks' smoke runs: the accuracy bounds checked, and the cost
    # per switch with the start and stop of tracking timed on this kernel.
    # A 0.4 s run can miss a bound to a host that takes time from a running
    # CPU (the stand-in counter counts it, the truth leaves it out): a miss
    # runs it once more, and only a second miss fails the step.
    if [ -x "$build/bench/bench_accuracy" ]; then
        step accuracy sh -c '"$@" || { echo "accuracy: a bound was missed; running once more"; "$@"; }' \
            sh "$build/bench/bench_accuracy" --seconds 0.4 --sample 0.1 --check
    else
        missing accuracy "$build/bench/bench_accuracy is not built"
    fi
    if [ -x "$build/bench/bench_switch_cost" ]; then
        step switch-cost "$build/bench/bench_switch_cost" --rounds 3 --trips 500 --start-rounds 3
    else
        missing switch-cost "$build/bench/bench_switch_cost is not built"
    fi
}

rows=()
failed=0
add_row() { rows+=("$(printf '%s\t%s\t%s\t%s\t%s' "$@")"); }

run_kernel() {
    local rel=$1
    step() {
        local name=$1 status=0 start secs boot=- note=
        shift
        if [ -n "$only" ] && ! [[ $name =~ $only ]]; then return 0; fi
        echo "=== $rel: $name: $*"
        start=$(date +%s.%N)
        if [ "$rel" = "$host_row" ]; then
            # The machine's own kernel, natively, in a mount namespace of its
            # own so that nothing it mounts stays behind.
            mkdir -p "$logs/$rel/$name"
            timeout "$step_timeout" unshare -m --propagation private -- "$@" 2>&1 |
                tee "$logs/$rel/$name/output.log" || status=${PIPESTATUS[0]}
        else
            bash "$root/scripts/vm/run.sh" --smp "$smp" --mem "$mem" --timeout "$step_timeout" \
                --out "$logs/$rel/$name" "$cache/$rel" -- "$@" || status=$?
            # Multi-threaded TCG can break a kernel that patches its own text
            # while other vCPUs run it (a static key flipped: "Oops: int3").
            # That is the emulator's fault, not the step's: such a step is
            # run once more, and its row says so. Any other failure stands.
            if [ "$status" -eq 125 ] && grep -q 'Oops: int3' "$logs/$rel/$name/console.log"; then
                echo "=== $rel: $name: the guest died of an emulated int3 oops; running it once more"
                rm -rf "$logs/$rel/$name.int3-oops"
                mv "$logs/$rel/$name" "$logs/$rel/$name.int3-oops"
                note=" (again, after an int3 oops)"
                status=0
                bash "$root/scripts/vm/run.sh" --smp "$smp" --mem "$mem" --timeout "$step_timeout" \
                    --out "$logs/$rel/$name" "$cache/$rel" -- "$@" || status=$?
            fi
        fi
        secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
        if [ -f "$logs/$rel/$name/start-uptime" ]; then boot=$(cat "$logs/$rel/$name/start-uptime"); fi
        if [ "$status" -eq 0 ]; then
            add_row "$rel" "$name" "pass$note" "$secs" "$boot"
        else
            add_row "$rel" "$name" "FAIL ($status)$note" "$secs" "$boot"
            failed=1
        fi
    }
    missing() {
        local name=$1
        if [ -n "$only" ] && ! [[ $name =~ $only ]]; then return 0; fi
        echo "=== $rel: $name: not run: $2"
        if [ "${CI:-}" = true ]; then
            add_row "$rel" "$name" "FAIL (not built)" 0 -
            failed=1
        else
            add_row "$rel" "$name" "not built" 0 -
        fi
    }
    kernel_steps
}

# The harness itself first, on the first kernel (with a second one's
# initramfs for the wrong-initramfs case, when there is a second).
if [ -z "$only" ] || [[ selftest =~ $only ]]; then
    echo "=== ${releases[0]}: selftest: scripts/vm/selftest.sh"
    start=$(date +%s.%N)
    status=0
    bash scripts/vm/selftest.sh "$cache/${releases[0]}" ${releases[1]:+"$cache/${releases[1]}"} || status=$?
    secs=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    if [ "$status" -eq 0 ]; then
        add_row "${releases[0]}" selftest pass "$secs" -
    else
        add_row "${releases[0]}" selftest "FAIL ($status)" "$secs" -
        failed=1
    fi
fi

host_row="$(uname -r)@host"
for rel in "${releases[@]}" "$host_row"; do
    run_kernel "$rel"
done

echo
{
    printf 'kernel release\tstep\tresult\tseconds\tboot s\n'
    printf '%s\n' "${rows[@]}"
} | awk -F'\t' '{ printf "%-28s %-14s %-18s %8s %7s\n", $1, $2, $3, $4, $5 }'
echo "(logs in $logs/<kernel>/<step>/: console.log, output.log)"
# What each kernel runs, as the tools and benchmarks said it.
echo
for rel in "${releases[@]}" "$host_row"; do
    for name in tolvane-load switch-cost; do
        f="$logs/$rel/$name/output.log"
        [ -f "$f" ] || continue
        grep -E '^(interval timers:|start/stop on )' "$f" | sed "s|^|$rel: |" || true
    done
done
exit $failed
