/* SPDX-License-Identifier: GPL-2.0 OR BSD-3-Clause */
/*
 * Layout shared by the in-kernel accounting program (tolvane.bpf.c), the
 * loader that pins it (tools/tolvane-load) and the tests that look at the
 * pinned objects.  Plain C so that the BPF side, C and C++ can include it.
 *
 * Every key is a tolvane_key_t (a __u32 in host byte order) but the
 * per-cgroup map's (a __u64); each map's key and value types and the shape
 * a usable map has are in TOLVANE_MAPS below.
 */
#ifndef TOLVANE_LAYOUT_H
#define TOLVANE_LAYOUT_H

/* On the BPF side kernel_types.bpf.h provides the __u32/__u64 types. */
#ifndef __bpf__
#include <linux/types.h>
#endif

/* Directory on the BPF file system that holds every pinned object: its name
 * in the bpffs root, its path as opened and locked, and the prefix of every
 * pin path. */
#define TOLVANE_BPFFS_ROOT "/sys/fs/bpf"
#define TOLVANE_PIN_DIR_NAME "cputolvane"
#define TOLVANE_PIN_DIR_PATH TOLVANE_BPFFS_ROOT "/" TOLVANE_PIN_DIR_NAME
#define TOLVANE_PIN_DIR TOLVANE_PIN_DIR_PATH "/"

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
/* Cycles per cgroup: charged only where the loader was asked to. */
#define TOLVANE_MAP_CGROUP_CPU_CYCLE "cgroup_cpu_cycle_map"

#define TOLVANE_PROG_PIN_PATH TOLVANE_PIN_DIR TOLVANE_PROG_PIN_NAME

/*
 * The second program of the object: never attached, it takes the baseline
 * of the CPU it runs on, so that a CPU whose task runs on without a switch
 * is counted from the start of tracking rather than from its first switch.
 * The library runs it once on each CPU right after attaching the first
 * (BPF_PROG_TEST_RUN with BPF_F_TEST_RUN_ON_CPU); its return value is one of
 * enum tolvane_prime_result.
 */
#define TOLVANE_PRIME_PROG_NAME "prime_cpu"
/* Its variant that arms no timer, pinned under the same name where the
 * kernel refuses the first. */
#define TOLVANE_PRIME_NO_TIMER_PROG_NAME "prime_no_timer"
#define TOLVANE_PRIME_PROG_PIN_NAME "prog_tolvane_" TOLVANE_PRIME_PROG_NAME
#define TOLVANE_PRIME_PROG_PIN_PATH TOLVANE_PIN_DIR TOLVANE_PRIME_PROG_PIN_NAME

enum tolvane_prime_result {
    /* The CPU had no baseline; it has one now, for the task running there. */
    TOLVANE_PRIME_TAKEN = 1,
    /* The CPU had a baseline already (a switch since the attach): kept. */
    TOLVANE_PRIME_KEPT = 2,
    /* The CPU's counter could not be read: no baseline taken. */
    TOLVANE_PRIME_NO_COUNTER = 3,
};
#define TOLVANE_MAP_PIN_PATH(map_name) TOLVANE_PIN_DIR TOLVANE_MAP_PIN_PREFIX map_name

enum {
    /* The only key of the three per-CPU bookkeeping maps. */
    TOLVANE_STATE_KEY = 0,
    /* Entries of each per-CPU bookkeeping map. */
    TOLVANE_STATE_MAX_ENTRIES = 1,
    /*
     * Real UIDs that uid_cpu_cycle_map holds unless the loader is told
     * otherwise; the map has TOLVANE_UID_MAP_EXTRA_ENTRIES more.  The library
     * reports at most 1024 UIDs, but a machine may well run more UIDs than
     * the library reports, and a preallocated hash refuses every new key once
     * full (until the next start empties it): the cycles of a UID that finds
     * it full go to TOLVANE_FULL_MAP_UID instead of its own entry; hence the
     * wide margin.  The cost of the margin: every slot is allocated up front
     * on every possible CPU, and the library's key walk and its emptying of
     * the map at start scan the hash buckets, whose number grows with
     * max_entries (rounded up to a power of two), not with the UIDs actually
     * present.  So no larger.
     */
    TOLVANE_UID_MAP_MAX_ENTRIES = 10240,
    /* Entries of uid_cpu_cycle_map beyond its real UIDs: TOLVANE_FULL_MAP_UID's. */
    TOLVANE_UID_MAP_EXTRA_ENTRIES = 1,
    /* Cgroups that cgroup_cpu_cycle_map holds with cgroup charging on,
     * unless the loader is told otherwise; it has
     * TOLVANE_CGROUP_MAP_EXTRA_ENTRIES more, for TOLVANE_FULL_MAP_CGROUP.
     * With it off the map has that one entry only. */
    TOLVANE_CGROUP_MAP_MAX_ENTRIES = 4096,
    TOLVANE_CGROUP_MAP_EXTRA_ENTRIES = 1,
    /* Slots of interval_timers: one timer per CPU index below this. */
    TOLVANE_TIMER_MAX_CPUS = 8192,
};

/*
 * The key in uid_cpu_cycle_map that holds the cycles of every UID that found
 * the map full, so that they are charged to no real UID.  Linux never gives
 * a task this UID: (uid_t)-1 is INVALID_UID, which the set*uid calls take to
 * mean "leave unchanged" and refuse as a new ID (uid_valid), and no user
 * namespace can map an ID onto it (an extent must end below it).  The
 * program creates the entry, at 0, before the first real UID takes a slot,
 * and the map has one slot more than the real UIDs it holds, so the entry is
 * there whenever the map is full; the library reports it as one more UID
 * (with 0 cycles until some UID finds the map full), and its power delta
 * gives it that UID's share.  Charges that find even this entry
 * missing are counted apart (INTERVAL_STAT_LOST_CHARGES, _LOST_CYCLES).
 */
#define TOLVANE_FULL_MAP_UID 0xffffffffu

/*
 * The key in cgroup_cpu_cycle_map that holds the cycles of every cgroup that
 * found the map full, kept as TOLVANE_FULL_MAP_UID is for UIDs.  A cgroup's
 * key is its cgroup v2 id, the inode number of its directory in the v2
 * hierarchy (what bpf_get_current_cgroup_id gives), and the kernel numbers
 * those from 1: no cgroup has id 0.
 */
#define TOLVANE_FULL_MAP_CGROUP 0ull

/*
 * The program's own per-CPU interval timers.  The library never touches this
 * map, but the loader pins it: the kernel lets a program set up a BPF timer
 * only while user space holds the timer's map, and cancels every timer of the
 * map when the last such hold goes (so --unload also stops them).
 */
#define TOLVANE_MAP_INTERVAL_TIMERS "interval_timers"

/*
 * How the interval timers run on the kernel the program was loaded on, as
 * the loader found it (enum tolvane_timer_mode at key 0).  The loader writes
 * it before pinning and freezes it; the tools read it from its pin.
 */
#define TOLVANE_MAP_TIMER_MODE "timer_mode"

enum tolvane_timer_mode {
    /* Never written: a map of an older loader would not exist at all. */
    TOLVANE_TIMERS_UNKNOWN = 0,
    /* Each CPU's timer is pinned to it (BPF_F_TIMER_CPU_PIN, Linux 6.7). */
    TOLVANE_TIMERS_CPU_PINNED = 1,
    /* Timers without CPU pinning (Linux 5.15 to 6.6): each one is started
     * on its own CPU and stays there unless the kernel moves it; a firing on
     * another CPU charges nothing and stops that timer until its CPU's next
     * switch. */
    TOLVANE_TIMERS_UNPINNED = 2,
    /* The kernel refuses BPF timers to the program (PREEMPT_RT): a task is
     * charged only when it is switched out. */
    TOLVANE_TIMERS_OFF = 3,
};

/* The tracepoint the program is attached to; its BTF type is
 * "btf_trace_" TOLVANE_PROG_TRACEPOINT. */
#define TOLVANE_PROG_TRACEPOINT "sched_switch"

/* Key of every map but the per-cgroup one: a CPU index, 0
 * (TOLVANE_STATE_KEY) or a UID. */
typedef __u32 tolvane_key_t;
/* Key of cgroup_cpu_cycle_map: a cgroup v2 id. */
typedef __u64 tolvane_cgroup_key_t;

/* Value of each map. */
typedef __u32 tolvane_tsc_event_t;  /* tsc_events: the CPU's perf event descriptor */
typedef __u64 tolvane_last_cycle_t; /* last_recorded_cycle_map: reading at the last switch */
typedef __u32 tolvane_last_pid_t;   /* last_running_pid_map: task the last switch put on */
typedef __u64 tolvane_desync_t;     /* desync_counter: out-of-step switches */
typedef __u64 tolvane_uid_cycles_t; /* uid_cpu_cycle_map: cycles of one UID on one CPU */
/* cgroup_cpu_cycle_map: cycles of one cgroup on one CPU */
typedef __u64 tolvane_cgroup_cycles_t;
typedef __u32 tolvane_timer_mode_t; /* timer_mode: an enum tolvane_timer_mode */
/* interval_timers: the size of the kernel's struct bpf_timer, opaque here. */
typedef struct {
    __u64 opaque[2];
} tolvane_interval_timer_t;

/* Bounds of a map's entries in TOLVANE_MAPS: as the least, the number of
 * possible CPUs; as the most, no bound. */
#define TOLVANE_ENTRIES_POSSIBLE_CPUS 0u
#define TOLVANE_ENTRIES_UNBOUNDED 0xffffffffu

/*
 * The shape of every map the loader pins (the library uses the first five),
 * one X(...) per map:
 *   X(name, type, key type, value type, least entries, most entries)
 * where `type` is the map type without its BPF_MAP_TYPE_ prefix, so that the
 * includer chooses where the numbers come from (the loader and the tests
 * paste it onto the kernel's BPF_MAP_TYPE_ names).  The per-UID and
 * per-cgroup maps may have any capacity: a loader may size them.
 */
#define TOLVANE_MAPS(X)                                                                         \
    X(TOLVANE_MAP_TSC_EVENTS, PERF_EVENT_ARRAY, tolvane_key_t, tolvane_tsc_event_t,             \
      TOLVANE_ENTRIES_POSSIBLE_CPUS, TOLVANE_ENTRIES_UNBOUNDED)                                 \
    X(TOLVANE_MAP_LAST_RECORDED_CYCLE, PERCPU_ARRAY, tolvane_key_t, tolvane_last_cycle_t,       \
      TOLVANE_STATE_MAX_ENTRIES, TOLVANE_STATE_MAX_ENTRIES)                                     \
    X(TOLVANE_MAP_LAST_RUNNING_PID, PERCPU_ARRAY, tolvane_key_t, tolvane_last_pid_t,            \
      TOLVANE_STATE_MAX_ENTRIES, TOLVANE_STATE_MAX_ENTRIES)                                     \
    X(TOLVANE_MAP_DESYNC_COUNTER, PERCPU_ARRAY, tolvane_key_t, tolvane_desync_t,                \
      TOLVANE_STATE_MAX_ENTRIES, TOLVANE_STATE_MAX_ENTRIES)                                     \
    X(TOLVANE_MAP_UID_CPU_CYCLE, PERCPU_HASH, tolvane_key_t, tolvane_uid_cycles_t, 1u,          \
      TOLVANE_ENTRIES_UNBOUNDED)                                                                \
    X(TOLVANE_MAP_INTERVAL_TIMERS, ARRAY, tolvane_key_t, tolvane_interval_timer_t,              \
      TOLVANE_TIMER_MAX_CPUS, TOLVANE_TIMER_MAX_CPUS)                                           \
    X(TOLVANE_MAP_TIMER_MODE, ARRAY, tolvane_key_t, tolvane_timer_mode_t, 1u, 1u)               \
    X(TOLVANE_MAP_CGROUP_CPU_CYCLE, PERCPU_HASH, tolvane_cgroup_key_t, tolvane_cgroup_cycles_t, \
      1u, TOLVANE_ENTRIES_UNBOUNDED)

#endif /* TOLVANE_LAYOUT_H */
