#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Checks scripts/vm/run.sh on a fetched kernel: that the guest gets the
# command's arguments, directory and environment as given, that its status
# and all of its output come back, that its writes stay in the guest, that
# the guest is set up as the real-kernel tests need (sched_switch event on,
# tracing off, no BPF file system mounted), and that a timeout and a broken
# boot fail with their own status and say so. One boot per case.
#
# Usage: scripts/vm/selftest.sh KERNEL_DIR [OTHER_KERNEL_DIR]
#   With OTHER_KERNEL_DIR, also boots KERNEL_DIR with OTHER_KERNEL_DIR's
#   initramfs, which the guest's init must refuse.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 KERNEL_DIR [OTHER_KERNEL_DIR]" >&2; exit 2; }
kdir=$(cd "$1" && pwd)
other=${2:+$(cd "$2" && pwd)}

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-vm-selftest.XXXXXX")
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# check NAME EXPECTED_STATUS EXPECTED_STDOUT_FILE STDERR_REGEX [RUN.SH ARGS...]
# Runs run.sh from $work/cwd; EXPECTED_STDOUT_FILE "-" skips comparing stdout.
check() {
    local name=$1 want_status=$2 want_out=$3 err_re=$4 status=0 why=
    shift 4
    (cd "$work/cwd" && bash "$here/run.sh" --out "$work/out-$name" "$@") \
        > "$work/$name.stdout" 2> "$work/$name.stderr" || status=$?
    if [ "$status" != "$want_status" ]; then
        why="exit status $status, not $want_status"
    elif [ "$want_out" != - ] && ! cmp -s "$want_out" "$work/$name.stdout"; then
        why="stdout differs: $(diff "$want_out" "$work/$name.stdout" | head -n 5 | tr '\n' ' ' || true)"
    elif [ -n "$err_re" ] && ! grep -Eq "$err_re" "$work/$name.stderr"; then
        why="stderr has no line matching /$err_re/"
    fi
    if [ -z "$why" ]; then
        echo "ok   $name"
        passed=$((passed + 1))
    else
        echo "FAIL $name: $why"
        sed 's/^/     | /' "$work/$name.stderr" | tail -n 15
        failed=$((failed + 1))
    fi
}

mkdir -p "$work/cwd" "$work/expect"

# Arguments that a word-splitting or unquoting slip would change.
args=('two words' "it's" '$HOME' '*' '' 'back\slash' $'new\nline' '--')
printf '<%s>\n' "${args[@]}" > "$work/expect/args"
check arguments 0 "$work/expect/args" '' "$kdir" -- printf '<%s>\n' "${args[@]}"

# The exit status, including one that is not 0 or 1.
check status 0 /dev/null '' "$kdir" -- true
check status-7 7 /dev/null 'exit status 7' "$kdir" -- sh -c 'exit 7'

# The directory and the environment of the caller, and --env.
printf '%s\n' "$work/cwd" 'a b$c"d' 'set by --env' > "$work/expect/env"
SELFTEST_VALUE='a b$c"d' check cwd-env 0 "$work/expect/env" '' --env 'SELFTEST_EXTRA=set by --env' \
    "$kdir" -- sh -c 'pwd; printf "%s\n" "$SELFTEST_VALUE" "$SELFTEST_EXTRA"'

# All of a long output, to its last line.
seq 1 50000 > "$work/expect/long"
check long-output 0 "$work/expect/long" '' "$kdir" -- seq 1 50000

# The guest writes where it likes, and none of it reaches this machine.
echo written > "$work/expect/write"
check writes-stay 0 "$work/expect/write" '' "$kdir" -- sh -c \
    "echo written > $work/cwd/from-guest && cat $work/cwd/from-guest && touch /usr/from-guest"
if [ -e "$work/cwd/from-guest" ] || [ -e /usr/from-guest ]; then
    echo "FAIL writes-stay: the guest's writes reached this machine"
    failed=$((failed + 1))
fi

# What the real-kernel tests rely on in the guest.
printf '%s\n' 1 0 no-bpffs > "$work/expect/guest"
check guest-setup 0 "$work/expect/guest" '' "$kdir" -- sh -c '
    cat /sys/kernel/tracing/events/sched/sched_switch/enable /sys/kernel/tracing/tracing_on
    if grep -q " /sys/fs/bpf " /proc/mounts; then echo bpffs; else echo no-bpffs; fi'

# A timeout and a broken boot fail, each with its status and a line saying so.
check timeout 124 - 'TIMEOUT after 20 s: the command was still running' \
    --timeout 20 "$kdir" -- sleep 600
echo 'not a kernel' > "$work/not-a-kernel"
check bad-kernel 125 - 'BOOT FAILED' --kernel "$work/not-a-kernel" "$kdir" -- true
if [ -n "$other" ]; then
    [ -f "$other/tolvane-initramfs.cpio.gz" ] || bash "$here/mkinitramfs.sh" "$other" "$other/tolvane-initramfs.cpio.gz"
    check wrong-initramfs 125 - "init failed: this initramfs holds the modules of" \
        --initrd "$other/tolvane-initramfs.cpio.gz" "$kdir" -- true
fi

echo "vm selftest: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
