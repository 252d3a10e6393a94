/* SPDX-License-Identifier: GPL-2.0 OR BSD-3-Clause */
/*
 * The accounting program's own state, beside the five maps it shares with
 * the library: the per-CPU timers that charge open intervals, and counters
 * of what they did.  None of it is pinned; the benchmarks reach the maps
 * through the program's map ids.  Plain C, so that the benchmarks can read
 * the counters with the same names.
 */
#ifndef TOLVANE_INTERVAL_TIMER_BPF_H
#define TOLVANE_INTERVAL_TIMER_BPF_H

#ifndef __bpf__
#include <linux/bpf.h>
#include <linux/types.h>
#endif

/* How often a CPU's timer charges the interval of the task running there. */
#define TOLVANE_TIMER_TICK_NS 4000000ULL
/*
 * A timer charges only while some CPU ran the program within the last
 * TOLVANE_TIMER_LIVENESS_NS: once tracking stops (the link is gone), the
 * last charge is at most TOLVANE_TIMER_STOP_BOUND_NS after the last switch
 * the program handled (the last liveness mark falls within one tick of it,
 * the timers stop charging one window later, and fire at most one tick after
 * that).  A machine can also be quiet with tracking on (a task alone on its
 * CPU, every other CPU idle), so a timer that finds no recent switch keeps
 * firing without charging, and the next charge after a switch anywhere takes
 * the whole interval; it stops for good only after TOLVANE_TIMER_GIVE_UP_NS
 * without a switch.
 */
#define TOLVANE_TIMER_LIVENESS_NS 250000000LL
#define TOLVANE_TIMER_STOP_BOUND_NS (2 * TOLVANE_TIMER_TICK_NS + TOLVANE_TIMER_LIVENESS_NS)
#define TOLVANE_TIMER_GIVE_UP_NS 1000000000LL
/* CPUs with a timer (indices 0 .. max - 1); any further CPU goes without. */
#define TOLVANE_CLOCK_MONOTONIC 1

/*
 * Per-CPU bookkeeping of the program (key 0 of cpu_state_map).  A task's
 * switch count (nvcsw + nivcsw) goes up each time it is switched out, before
 * sched_switch fires, so a task and its count name one switch out of it, and
 * a task that still has the count it had when it was switched in has run
 * without a break since.
 */
struct cpu_state {
    /* Switches the program handled on this CPU. */
    __u64 handled;
    /* handled as the CPU's timer found it at its previous firing. */
    __u64 handled_at_tick;
    /* The last switch handled: the task it switched out and that task's
     * switch count. */
    __u64 prev_switches;
    __u32 prev_pid;
    /* The task it put on the CPU, and that task's switch count then (or the
     * running task when the timer last took a baseline). */
    __u32 next_pid;
    __u64 next_switches;
    /* 1 while the CPU's timer is pending. */
    __u32 timer_armed;
    /* TIMER_READY once the CPU's timer has its callback (which it keeps),
     * TIMER_UNAVAILABLE when it cannot have one. */
    __u32 timer_ready;
};

enum { TIMER_NOT_SET_UP = 0, TIMER_READY = 1, TIMER_UNAVAILABLE = 2 };

/*
 * A timer can be set up only while user space holds its map (a pin or a
 * descriptor): the kernel refuses bpf_timer_init and bpf_timer_set_callback
 * with EPERM otherwise, and cancels every timer of the map when the last
 * such hold goes.
 */
struct interval_timer {
    struct bpf_timer timer;
};

/* Machine-wide: when a switch last ran the program (bpf_ktime_get_ns). */
struct switch_liveness {
    __u64 last_seen_ns;
};

/* What the program did, per CPU (key 0 of interval_stats). */
enum interval_stat {
    INTERVAL_STAT_SECOND_RUNS,  /* runs for a switch already handled */
    INTERVAL_STAT_ARMS,         /* timer armed by a switch */
    INTERVAL_STAT_FIRES,        /* timer callbacks */
    INTERVAL_STAT_CHARGES,      /* open intervals charged by the timer */
    INTERVAL_STAT_BASELINES,    /* baselines taken by the timer */
    INTERVAL_STAT_STOPS_IDLE,   /* timer left stopped: CPU idle */
    INTERVAL_STAT_STOPS_STALE,  /* timer left stopped: no switch for the give-up time */
    INTERVAL_STAT_TIMER_NS,     /* time spent in the callbacks, ns */
    INTERVAL_STAT_UNAVAILABLE,  /* CPUs whose timer could not be set up */
    INTERVAL_STAT_QUIET,        /* firings that charged nothing: no recent switch */
    INTERVAL_STAT_ELSEWHERE,    /* firings on a CPU not the timer's own (none charged) */
    INTERVAL_STAT_FULL_CHARGES, /* charges that found the per-UID map full:
                                 * to TOLVANE_FULL_MAP_UID's entry */
    INTERVAL_STAT_LOST_CHARGES, /* charges that found the map full without
                                 * that entry: charged to no one */
    INTERVAL_STAT_LOST_CYCLES,  /* the cycles of those charges */
    /* The same three for the per-cgroup map (TOLVANE_FULL_MAP_CGROUP). */
    INTERVAL_STAT_CGROUP_FULL_CHARGES,
    INTERVAL_STAT_CGROUP_LOST_CHARGES,
    INTERVAL_STAT_CGROUP_LOST_CYCLES,
    INTERVAL_STAT_COUNT,
};

struct interval_stats {
    __u64 count[INTERVAL_STAT_COUNT];
};

#define TOLVANE_MAP_INTERVAL_STATS "interval_stats"
#define TOLVANE_MAP_CPU_STATE "cpu_state_map"

#endif /* TOLVANE_INTERVAL_TIMER_BPF_H */
