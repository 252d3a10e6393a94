#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Boots a kernel N times running the same command, to see whether a guest
# set-up is stable: prints one line per boot (status, boot and command
# seconds, and the first line of any oops, BUG, panic or RCU stall the console
# shows) and a summary, and fails when any boot did not end with status 0.
#
# Usage: scripts/vm/stability.sh [RUN.SH OPTIONS] -n N KERNEL_DIR -- COMMAND...
#   e.g. scripts/vm/stability.sh --tcg-thread single -n 10 KDIR -- ctest ...
# Each boot's files are kept in $TOLVANE_VM_LOGS/boot-<i> (a temporary
# directory by default, printed at the end).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

opts=()
n=
while [ $# -gt 0 ]; do
    case $1 in
    -n) n=$2; shift 2 ;;
    --no-sched-switch-event) opts+=("$1"); shift ;;
    --*) opts+=("$1" "$2"); shift 2 ;;
    *) break ;;
    esac
done
if [ -z "$n" ] || [ $# -lt 3 ] || [ "$2" != -- ]; then
    sed -n 's/^# \{0,1\}//; /^Usage:/,/^Each/p' "$0" >&2
    exit 2
fi
kdir=$1
shift 2
logs=${TOLVANE_VM_LOGS:-$(mktemp -d "${TMPDIR:-/tmp}/tolvane-vm-stability.XXXXXX")}
mkdir -p "$logs"

ok=0
bad=0
boot_sum=0
for i in $(seq 1 "$n"); do
    status=0
    bash "$here/run.sh" "${opts[@]}" --out "$logs/boot-$i" "$kdir" -- "$@" \
        > "$logs/boot-$i.stdout" 2> "$logs/boot-$i.stderr" || status=$?
    boot=$(cat "$logs/boot-$i/start-uptime" 2> /dev/null || echo -)
    times=$(sed -n 's/.*command_s=\([^ ]*\).*/\1/p' "$logs/boot-$i/times" 2> /dev/null)
    trouble=$(grep -m1 -E 'Oops|BUG:|Kernel panic|rcu_.*stall|general protection|int3' \
        "$logs/boot-$i/console.log" 2> /dev/null || true)
    printf 'boot %2d: status %3s  boot %6s s  command %6s s  %s\n' \
        "$i" "$status" "$boot" "${times:--}" "${trouble:+console: $trouble}"
    if [ "$status" -eq 0 ] && [ -z "$trouble" ]; then
        ok=$((ok + 1))
        boot_sum=$(awk -v a="$boot_sum" -v b="$boot" 'BEGIN { print a + b }')
    else
        bad=$((bad + 1))
    fi
done
mean=-
[ "$ok" -eq 0 ] || mean=$(awk -v s="$boot_sum" -v n="$ok" 'BEGIN { printf "%.2f", s / n }')
echo "stability: $ok of $n boots ended with status 0 and a clean console (mean boot $mean s); files in $logs"
[ "$bad" -eq 0 ]
