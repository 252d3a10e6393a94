/* SPDX-License-Identifier: GPL-2.0 OR BSD-3-Clause */
/*
 * Layout shared by the in-kernel accounting program (tolvane.bpf.c), the
 * loader that pins it (tools/tolvane-load) and the tests that look at the
 * pinned objects.  Plain C so that the BPF side, C and C++ can include it.
 *
 * Every key is a __u32 in host byte order.  Values:
 *   tsc_events               __u32 perf event descriptor, key = CPU index
 *   last_recorded_cycle_map  __u64 counter reading, per CPU, key 0 only
 *   last_running_pid_map     __u32 task id, per CPU, key 0 only
 *   desync_counter           __u64 count, per CPU, key 0 only
 *   uid_cpu_cycle_map        __u64 cycles, per CPU, key = UID
 */
#ifndef TOLVANE_LAYOUT_H
#define TOLVANE_LAYOUT_H

/* On the BPF side vmlinux.h already provides the __u32/__u64 types. */
#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

/* Directory on the BPF file system that holds every pinned object. */
#define TOLVANE_BPFFS_ROOT "/sys/fs/bpf"
#define TOLVANE_PIN_DIR TOLVANE_BPFFS_ROOT "/cputolvane/"

/* A pin name is "prog_" or "map_", the object name "tolvane_" and then the
 * program's function name or the map's variable name. */
#define TOLVANE_PROG_NAME "tp_sched_switch"
#define TOLVANE_PROG_PIN_NAME "prog_tolvane_" TOLVANE_PROG_NAME
#define TOLVANE_MAP_PIN_PREFIX "map_tolvane_"

#define TOLVANE_MAP_TSC_EVENTS "tsc_events"
#define TOLVANE_MAP_LAST_RECORDED_CYCLE "last_recorded_cycle_map"
#define TOLVANE_MAP_LAST_RUNNING_PID "last_running_pid_map"
#define TOLVANE_MAP_DESYNC_COUNTER "desync_counter"
#define TOLVANE_MAP_UID_CPU_CYCLE "uid_cpu_cycle_map"

#define TOLVANE_PROG_PIN_PATH TOLVANE_PIN_DIR TOLVANE_PROG_PIN_NAME
#define TOLVANE_MAP_PIN_PATH(map_name) TOLVANE_PIN_DIR TOLVANE_MAP_PIN_PREFIX map_name

enum {
    /* The only key of the three per-CPU bookkeeping maps. */
    TOLVANE_STATE_KEY = 0,
    /* Entries of each per-CPU bookkeeping map. */
    TOLVANE_STATE_MAX_ENTRIES = 1,
    /*
     * Capacity of uid_cpu_cycle_map.  The library reports at most 1024 UIDs,
     * but the map is preallocated and a full preallocated hash refuses every
     * new UID (that UID's cycles are dropped until the next start empties the
     * map), and a machine may well run more UIDs than the library reports;
     * hence the wide margin.  The cost of the margin: every slot is allocated
     * up front on every possible CPU, and the library's key walk and its
     * emptying of the map at start scan the hash buckets, whose number grows
     * with max_entries, not with the UIDs actually present.  So no larger.
     */
    TOLVANE_UID_MAP_MAX_ENTRIES = 10240,
};

#endif /* TOLVANE_LAYOUT_H */
