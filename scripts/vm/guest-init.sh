#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# /init of the initramfs that scripts/vm/mkinitramfs.sh builds, run by the
# guest kernel under busybox sh. It runs twice:
#
#   /init          in the initramfs: loads the modules, mounts this machine's
#                  root (9p tag "hostroot", read-only) under an overlay whose
#                  upper layer is a tmpfs, so that the guest may write
#                  anywhere and nothing reaches the host; mounts the results
#                  share (9p tag "results", read-write) at /.tolvane-vm/results
#                  and the kernel file systems, then switch_roots into it and
#                  runs itself again as
#   init run       in the new root: runs /.tolvane-vm/results/command (a bash
#                  script that scripts/vm/run.sh wrote: cwd, environment,
#                  command), writes its exit status to results/exit-status
#                  and powers the machine off.
#
# The sched_switch trace event stays enabled, with tracing off, for the whole
# run: the kernel command line enables it while one CPU runs, and it is never
# disabled. Attaching or detaching a BPF program on sched_switch then never
# flips that tracepoint's static key; under multi-threaded TCG, rewriting
# __schedule's jump while another vCPU runs it can end in "Oops: int3".
#
# No BPF file system is mounted: the project's tests mount their own in
# private mount namespaces.

PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

say() { echo "tolvane-vm: $*" > /dev/console; }

halt_now() {
    ${bb:-busybox} sync
    # -f: no init to ask; reboot(2) directly. run.sh gives QEMU -no-reboot,
    # so a reset ends it too, should power-off not work.
    ${bb:-busybox} poweroff -f
    ${bb:-busybox} reboot -f
    ${bb:-busybox} sleep 1000
}

fail() {
    say "FAILED: $*"
    [ -d "$results" ] && echo "$*" > "$results/init-error"
    halt_now
}

stage1() {
    busybox mkdir -p /proc /sys /dev /usr/bin /usr/sbin /sbin
    /bin/busybox --install -s /bin
    mount -t proc proc /proc
    mount -t sysfs sysfs /sys
    mount -t devtmpfs devtmpfs /dev 2> /dev/null || mount -t tmpfs -o mode=0755 dev /dev
    [ -e /dev/console ] || mknod /dev/console c 5 1
    say "initramfs of $(cat /release), kernel $(uname -r), $(grep -c ^processor /proc/cpuinfo) CPUs"
    if [ "$(cat /release)" != "$(uname -r)" ]; then
        results=
        fail "this initramfs holds the modules of $(cat /release), not of $(uname -r)"
    fi

    while read -r mod; do
        insmod "/modules/$mod" || fail "insmod $mod"
    done < /modules/load

    mkdir -p /mnt/host /mnt/rw /newroot
    mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 \
        hostroot /mnt/host || fail "cannot mount the host root (9p tag hostroot)"
    mount -t tmpfs -o mode=0755 rw /mnt/rw
    mkdir -p /mnt/rw/upper /mnt/rw/work
    mount -t overlay -o lowerdir=/mnt/host,upperdir=/mnt/rw/upper,workdir=/mnt/rw/work \
        root /newroot || fail "cannot mount the overlay on the host root"

    mkdir -p /newroot/.tolvane-vm/results
    results=/newroot/.tolvane-vm/results
    mount -t 9p -o trans=virtio,version=9p2000.L,cache=none,msize=262144 \
        results "$results" || { results=; fail "cannot mount the results share (9p tag results)"; }
    cp /bin/busybox /init /newroot/.tolvane-vm/

    # The kernel file systems, moved along with the root.
    mount --move /proc /newroot/proc || fail "mount --move /proc"
    mount --move /sys /newroot/sys || fail "mount --move /sys"
    mount --move /dev /newroot/dev || fail "mount --move /dev"
    # shellcheck disable=SC2093 # fail runs only if the exec did not
    exec switch_root /newroot /.tolvane-vm/busybox sh /.tolvane-vm/init run
    fail "switch_root"
}

stage2() {
    bb=/.tolvane-vm/busybox
    results=/.tolvane-vm/results
    $bb mkdir -p /dev/pts /dev/shm /run /sys/kernel/tracing /sys/kernel/debug
    $bb mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
    $bb mount -t tmpfs -o mode=1777 shm /dev/shm
    # The host's /run says which services run there (systemd among them).
    $bb mount -t tmpfs -o mode=0755 run /run
    $bb mount -t cgroup2 cgroup2 /sys/fs/cgroup 2> /dev/null
    $bb mount -t tracefs tracefs /sys/kernel/tracing 2> /dev/null
    $bb mount -t debugfs debugfs /sys/kernel/debug 2> /dev/null
    t=/sys/kernel/tracing
    [ -e $t/tracing_on ] || t=/sys/kernel/debug/tracing
    [ -e $t/events/sched/sched_switch/enable ] || fail "no sched_switch trace event under $t"
    echo 0 > $t/tracing_on
    # tolvane.sched_switch_event=off (run.sh --no-sched-switch-event) leaves
    # the event off, to measure what keeping it on avoids.
    case " $($bb cat /proc/cmdline) " in
    *" tolvane.sched_switch_event=off "*)
        echo 0 > $t/events/sched/sched_switch/enable
        say "the sched_switch trace event is off" ;;
    *)
        echo 1 > $t/events/sched/sched_switch/enable
        [ "$($bb cat $t/events/sched/sched_switch/enable)" = 1 ] ||
            fail "the sched_switch trace event did not stay enabled" ;;
    esac
    $bb hostname tolvane-vm
    $bb ip link set lo up

    [ -f $results/command ] || fail "no $results/command"
    out=/dev/console
    # run.sh gives the command's output a serial port of its own.
    [ -e /dev/ttyS1 ] && $bb stty -F /dev/ttyS1 raw -echo 2> /dev/null && out=/dev/ttyS1
    read -r up _ < /proc/uptime
    echo "$up" > $results/start-uptime
    say "running the command (booted in ${up} s)"
    if [ -x /bin/bash ]; then
        /bin/bash $results/command < /dev/null > $out 2>&1
    else
        $bb sh $results/command < /dev/null > $out 2>&1
    fi
    status=$?
    read -r up _ < /proc/uptime
    echo "$up" > $results/end-uptime
    echo "$status" > $results/exit-status
    say "the command exited with status $status"
    $bb sync
    $bb umount $results
    halt_now
}

case ${1:-} in
run) stage2 ;;
*) stage1 ;;
esac
