#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Boots a kernel that scripts/vm/fetch-kernels.sh unpacked in QEMU (TCG: no
# KVM is assumed) with this machine's root as the guest's root (read-only
# over 9p, under an overlay whose writes stay in the guest's memory), runs
# one command in it as root, in the current directory and with the current
# environment, and exits with the command's exit status.
#
# Usage: scripts/vm/run.sh [OPTIONS] KERNEL_DIR -- COMMAND [ARG...]
#   --smp N           vCPUs (2)
#   --mem M           guest memory, MiB (2048)
#   --timeout S       seconds from QEMU's start until the guest has powered
#                     off (900); past it QEMU is stopped and the run fails
#   --tcg-thread T    multi (one host thread per vCPU) or single (multi)
#   --out DIR         keep the run's files in DIR (console.log, output.log,
#                     command, exit-status, times); a fresh temporary
#                     directory, removed after a successful run, by default
#   --initrd FILE     boot FILE instead of the initramfs that
#                     scripts/vm/mkinitramfs.sh builds (and caches in
#                     KERNEL_DIR) for this kernel
#   --kernel FILE     boot FILE instead of the kernel ELF that
#                     scripts/vm/extract-vmlinux.sh takes out of
#                     KERNEL_DIR/vmlinuz (or, failing that, the bzImage)
#   --bios FILE       QEMU's firmware (its default, SeaBIOS)
#   --env VAR=VALUE   also set VAR in the command's environment (repeatable)
#   --append ARGS     extra kernel command-line arguments
#   --no-sched-switch-event
#                     leave the sched_switch trace event off (it is on, with
#                     tracing off, by default: see scripts/vm/guest-init.sh);
#                     to measure what keeping it on avoids
#
# The command's output (stdout and stderr) comes out on stdout, and is kept
# in output.log; the kernel's console goes to console.log. A kernel that
# does not boot, an init that fails and a timeout each fail the run (exit
# 125, 125 and 124) with one line saying which, and the console's last 40
# lines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

smp=2
mem=2048
timeout_s=900
tcg_thread=multi
out=
initrd=
kernel=
bios=
append_extra=
sched_switch_event=1
extra_env=()

usage() {
    sed -n '/^# Usage:/,/^# lines\./s/^# \{0,1\}//p' "$0" >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case $1 in
    --smp) smp=$2; shift 2 ;;
    --mem) mem=$2; shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --tcg-thread) tcg_thread=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --initrd) initrd=$2; shift 2 ;;
    --kernel) kernel=$2; shift 2 ;;
    --bios) bios=$2; shift 2 ;;
    --env) extra_env+=("$2"); shift 2 ;;
    --append) append_extra=$2; shift 2 ;;
    --no-sched-switch-event) sched_switch_event=0; shift ;;
    -h | --help) usage ;;
    --) usage ;;
    -*) echo "run.sh: unknown option $1" >&2; usage ;;
    *) break ;;
    esac
done
[ $# -ge 3 ] && [ "$2" = -- ] || usage
kdir=$(cd "$1" && pwd)
shift 2
case $tcg_thread in multi | single) ;; *) echo "run.sh: --tcg-thread multi or single" >&2; exit 2 ;; esac

die() { echo "run.sh: $*" >&2; exit 125; }

[ -e "$kdir/vmlinuz" ] || die "$kdir/vmlinuz is missing (not a scripts/vm/fetch-kernels.sh directory?)"
rel=$(basename "$(readlink -f "$kdir/vmlinuz")")
rel=${rel#vmlinuz-}
command -v qemu-system-x86_64 > /dev/null || die "qemu-system-x86_64 is missing (apt-get install qemu-system-x86)"

# The initramfs: rebuilt when its scripts or busybox are newer than it.
if [ -z "$initrd" ]; then
    initrd=$kdir/tolvane-initramfs.cpio.gz
    stale=0
    [ -f "$initrd" ] || stale=1
    for f in "$here/mkinitramfs.sh" "$here/guest-init.sh" "${TOLVANE_BUSYBOX:-/bin/busybox}"; do
        [ "$stale" = 1 ] || [ ! "$f" -nt "$initrd" ] || stale=1
    done
    if [ "$stale" = 1 ]; then
        # Two runs may build it at once; each renames its own whole file.
        if ! bash "$here/mkinitramfs.sh" "$kdir" "$initrd.$$"; then
            rm -f "$initrd.$$"
            die "cannot build the initramfs for $rel"
        fi
        mv -f "$initrd.$$" "$initrd"
    fi
fi
[ -f "$initrd" ] || die "$initrd is missing"

# The kernel: its ELF started directly (PVH) where it can be taken out of the
# bzImage, which saves the bzImage's decompression, slow under TCG.
if [ -z "$kernel" ]; then
    kernel=$kdir/tolvane-vmlinux
    if [ ! -f "$kernel" ] || [ "$kdir/vmlinuz" -nt "$kernel" ] ||
        [ "$here/extract-vmlinux.sh" -nt "$kernel" ]; then
        bash "$here/extract-vmlinux.sh" "$kdir/vmlinuz" "$kernel" || kernel=$kdir/vmlinuz
    fi
fi

keep=1
if [ -z "$out" ]; then
    out=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-vm.XXXXXX")
    keep=0
else
    mkdir -p "$out"
    rm -f "$out"/{command,exit-status,init-error,start-uptime,end-uptime,console.log,output.log,times}
fi
out=$(cd "$out" && pwd)

# The command, as a bash script in the results share: the working directory,
# the environment (less what bash sets by itself or what names this shell's
# own state), then the command.
{
    echo "# written by scripts/vm/run.sh"
    while IFS= read -r var; do
        case $var in
        BASH | BASHOPTS | BASH_* | SHELLOPTS | SHLVL | PWD | OLDPWD | _ | EUID | UID | PPID | PS4) continue ;;
        esac
        printf 'export %s=%q\n' "$var" "${!var}"
    done < <(compgen -e)
    for kv in "${extra_env[@]}"; do
        printf 'export %s=%q\n' "${kv%%=*}" "${kv#*=}"
    done
    printf 'cd -- %q || exit 125\n' "$PWD"
    printf 'exec'
    printf ' %q' "$@"
    printf '\n'
} > "$out/command"

cmdline="console=ttyS0,115200 panic=-1 oops=panic mitigations=off"
# Enabled here, the sched_switch event's static key is set while one CPU
# runs; the guest's init keeps the event on (see scripts/vm/guest-init.sh).
if [ "$sched_switch_event" = 1 ]; then
    cmdline+=" trace_event=sched:sched_switch"
else
    cmdline+=" tolvane.sched_switch_event=off"
fi
[ -z "$append_extra" ] || cmdline+=" $append_extra"

# shellcheck disable=SC2054 # commas inside QEMU's option values
qemu=(
    qemu-system-x86_64
    -accel "tcg,thread=$tcg_thread" -machine q35 -cpu max
    -smp "$smp" -m "$mem"
    -nodefaults -no-user-config -display none -no-reboot
    ${bios:+-bios "$bios"}
    -kernel "$kernel" -initrd "$initrd" -append "$cmdline"
    # ttyS0: the kernel's console, to a file; ttyS1: the command's output.
    -chardev "file,id=console,path=$out/console.log" -serial chardev:console
    -chardev "file,id=output,path=$out/output.log" -serial chardev:output
    -fsdev "local,id=hostroot,path=/,security_model=passthrough,readonly=on,multidevs=remap"
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot
    -fsdev "local,id=results,path=$out,security_model=none"
    -device virtio-9p-pci,fsdev=results,mount_tag=results
)

started=$(date +%s.%N)
: > "$out/output.log"
timeout -k 10 "$timeout_s" "${qemu[@]}" < /dev/null > "$out/qemu.log" 2>&1 &
qemu_pid=$!
# Follows the command's output as it comes, to QEMU's end and the last line.
tail -n +1 -s 0.2 -f --pid="$qemu_pid" "$out/output.log" 2> /dev/null || true
qemu_status=0
wait "$qemu_pid" || qemu_status=$?
ended=$(date +%s.%N)

wall=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", b - a }')
report_failure() {
    echo "run.sh: $rel: $1" >&2
    if [ -s "$out/qemu.log" ]; then
        echo "run.sh: QEMU said:" >&2
        sed 's/^/  | /' "$out/qemu.log" >&2
    fi
    echo "run.sh: last 40 lines of the console ($out/console.log):" >&2
    tail -n 40 "$out/console.log" 2> /dev/null | sed 's/^/  | /' >&2 || true
    keep=1
}

if [ "$qemu_status" = 124 ] || [ "$qemu_status" = 137 ]; then
    if [ -f "$out/start-uptime" ]; then
        where="the command was still running"
    else
        where="the guest had not started the command"
    fi
    report_failure "TIMEOUT after ${timeout_s} s: $where"
    echo "run.sh: files kept in $out" >&2
    exit 124
fi
if [ ! -f "$out/exit-status" ]; then
    why="the guest powered off without running the command"
    init_error=$(sed -n 's/^tolvane-vm: FAILED: //p' "$out/console.log" 2> /dev/null | head -n 1)
    if [ -s "$out/init-error" ]; then
        why="the guest's init failed: $(cat "$out/init-error")"
    elif [ -n "$init_error" ]; then
        why="the guest's init failed: $init_error"
    elif [ ! -f "$out/start-uptime" ] && ! grep -q 'tolvane-vm:' "$out/console.log" 2> /dev/null; then
        why="the kernel did not boot to the initramfs's init"
    elif [ -f "$out/start-uptime" ]; then
        why="the command did not finish (kernel panic or oops?)"
    fi
    report_failure "BOOT FAILED: $why (QEMU exit status $qemu_status)"
    echo "run.sh: files kept in $out" >&2
    exit 125
fi

status=$(cat "$out/exit-status")
boot=$(cat "$out/start-uptime")
cmd_s=$(awk -v a="$boot" -v b="$(cat "$out/end-uptime")" 'BEGIN { printf "%.1f", b - a }')
printf 'kernel=%s boot_s=%s command_s=%s wall_s=%s status=%s smp=%s tcg_thread=%s\n' \
    "$rel" "$boot" "$cmd_s" "$wall" "$status" "$smp" "$tcg_thread" > "$out/times"
echo "run.sh: $rel: exit status $status (booted in $boot s, command $cmd_s s, $wall s in all)" >&2
if [ "$keep" = 0 ] && [ "$status" = 0 ]; then
    rm -rf "$out"
elif [ "$keep" = 0 ]; then
    echo "run.sh: files kept in $out" >&2
fi
exit "$status"
