// SPDX-License-Identifier: GPL-2.0
/*
 * Per-UID cycle accounting on sched_switch.
 *
 * Each CPU keeps the counter reading of its last switch and the task that
 * switch put on the CPU.  At the next switch the task leaving the CPU should
 * be that task; if it is, the counter delta is what it used and is added to
 * its UID's total for this CPU.  Anything that breaks that chain is counted
 * in desync_counter instead of being charged to someone.
 *
 * A task that is never switched out would show nothing until it leaves, so
 * while a CPU runs a task a timer pinned to that CPU charges the open
 * interval every few milliseconds (close_open_interval below).
 */
// clang-format off: the kernel types come before the libbpf headers that use them.
#include "kernel_types.bpf.h"
// clang-format on

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "charge_uid.bpf.h"
#include "interval_timer.bpf.h"
#include "tolvane_layout.h"

/* Cycle counter of each CPU, registered by the library; max_entries is set
 * to the number of possible CPUs by the loader. */
struct {
    __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
    __uint(key_size, sizeof(__u32));
    __uint(value_size, sizeof(__u32));
} tsc_events SEC(".maps");

/* Counter reading at this CPU's last switch; 0 means no baseline yet. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, TOLVANE_STATE_MAX_ENTRIES);
    __type(key, __u32);
    __type(value, __u64);
} last_recorded_cycle_map SEC(".maps");

/* Task that this CPU's last switch put on the CPU (0: the idle task). */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, TOLVANE_STATE_MAX_ENTRIES);
    __type(key, __u32);
    __type(value, __u32);
} last_running_pid_map SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, TOLVANE_STATE_MAX_ENTRIES);
    __type(key, __u32);
    __type(value, __u64);
} desync_counter SEC(".maps");

/* Preallocated: no allocation on the switch path.  The loader may set
 * another capacity; see the layout header for the default and for the
 * entry of TOLVANE_FULL_MAP_UID, which the extra slot is for. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
    __uint(max_entries, TOLVANE_UID_MAP_MAX_ENTRIES + TOLVANE_UID_MAP_EXTRA_ENTRIES);
    __type(key, __u32);
    __type(value, __u64);
} uid_cpu_cycle_map SEC(".maps");

/* Cycles per cgroup v2 id, charged beside the UID's where the loader turned
 * cgroup_charging_enabled on (and sized the map); the library never touches
 * it. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
    __uint(max_entries, TOLVANE_CGROUP_MAP_EXTRA_ENTRIES);
    __type(key, __u64);
    __type(value, __u64);
} cgroup_cpu_cycle_map SEC(".maps");

/* The program's own maps from here on.  They are not pinned: the library
 * neither reads nor resets them. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct cpu_state);
} cpu_state_map SEC(".maps");

/* Timer of CPU i at key i.  Timers cannot live in per-CPU maps. */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, TOLVANE_TIMER_MAX_CPUS);
    __type(key, __u32);
    __type(value, struct interval_timer);
} interval_timers SEC(".maps");
_Static_assert(sizeof(struct interval_timer) == sizeof(tolvane_interval_timer_t),
               "interval_timers' value is one struct bpf_timer");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct switch_liveness);
} switch_liveness SEC(".maps");

/* How the timers run here (enum tolvane_timer_mode), written by the loader;
 * read-only to the program. */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, tolvane_timer_mode_t);
    __uint(map_flags, BPF_F_RDONLY_PROG);
} timer_mode SEC(".maps");

/*
 * Whether the kernel lets the program use BPF timers at all, set by the
 * loader before the load.  Where it does not (PREEMPT_RT), the verifier
 * refuses any timer call it reaches; with this false every timer call is
 * dead code that it drops unverified.
 */
const volatile bool interval_timers_enabled = true;

/* Whether each charge also goes to the charged task's cgroup, set by the
 * loader before the load; off, the cgroup charge is dead code. */
const volatile bool cgroup_charging_enabled = false;

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct interval_stats);
} interval_stats SEC(".maps");

#define MAX_ERRNO 4095

/* bpf_timer_start's flags for this kernel: pinned to the CPU where it can
 * be, else none (a kernel before 6.7 refuses every flag). */
static __always_inline __u64 timer_start_flags(void) {
    __u32 key = 0;
    const tolvane_timer_mode_t* mode = bpf_map_lookup_elem(&timer_mode, &key);

    return mode && *mode == TOLVANE_TIMERS_CPU_PINNED ? TOLVANE_TIMER_CPU_PIN : 0;
}

/* bpf_perf_event_read returns the counter value, or a negative errno in the
 * same 64 bits when the read failed. */
static __always_inline bool read_counter(__u64* value) {
    const __u64 raw = bpf_perf_event_read(&tsc_events, BPF_F_CURRENT_CPU);

    if (raw >= (__u64)-MAX_ERRNO) return false;
    *value = raw;
    return true;
}

static __always_inline __u64 switch_count(const struct task_struct* task) {
    return task->nvcsw + task->nivcsw;
}

static __always_inline void count_stat(int which) {
    __u32 key = 0;
    struct interval_stats* stats = bpf_map_lookup_elem(&interval_stats, &key);

    if (stats && which >= 0 && which < INTERVAL_STAT_COUNT) stats->count[which] += 1;
}

/* Counts a charge that did not reach its key's own entry: `full` is the
 * first of the map's three counters (full charges, lost charges, lost
 * cycles, in that order). */
static __always_inline void count_full_map(enum charge_result result, __u64 cycles, int full) {
    __u32 key = 0;
    struct interval_stats* stats = bpf_map_lookup_elem(&interval_stats, &key);

    if (!stats || full < 0 || full + 2 >= INTERVAL_STAT_COUNT) return;
    if (result == CHARGED_FULL) {
        stats->count[full] += 1;
    } else {
        stats->count[full + 1] += 1;
        stats->count[full + 2] += cycles;
    }
}
_Static_assert(INTERVAL_STAT_LOST_CHARGES == INTERVAL_STAT_FULL_CHARGES + 1 &&
                   INTERVAL_STAT_LOST_CYCLES == INTERVAL_STAT_FULL_CHARGES + 2 &&
                   INTERVAL_STAT_CGROUP_LOST_CHARGES == INTERVAL_STAT_CGROUP_FULL_CHARGES + 1 &&
                   INTERVAL_STAT_CGROUP_LOST_CYCLES == INTERVAL_STAT_CGROUP_FULL_CHARGES + 2,
               "each map's three full-map counters follow one another");

/* Charges the current task's UID, and its cgroup where that is asked for:
 * every caller charges the task running on this CPU (at sched_switch, the
 * one leaving it), whose cgroup bpf_get_current_cgroup_id gives. */
static __always_inline void charge(__u32 uid, __u64 cycles) {
    enum charge_result result = charge_uid(&uid_cpu_cycle_map, uid, cycles);

    if (result != CHARGED_OWN) count_full_map(result, cycles, INTERVAL_STAT_FULL_CHARGES);
    if (!cgroup_charging_enabled) return;
    result = charge_cgroup(&cgroup_cpu_cycle_map, bpf_get_current_cgroup_id(), cycles);
    if (result != CHARGED_OWN) count_full_map(result, cycles, INTERVAL_STAT_CGROUP_FULL_CHARGES);
}

/*
 * Runs on the CPU the timer belongs to, in softirq context: the task running
 * is the one the interrupt found on the CPU, and no switch can run on this
 * CPU until the callback returns (on PREEMPT_RT, where it could, the
 * compare-and-swap below drops the charge instead of doubling it).
 *
 * It charges the running task's open interval to its UID and moves the
 * CPU's baseline, but only while the chain is intact: the running task is
 * the one the last switch handled here put on the CPU, and it has not been
 * switched out since (its switch count is unchanged).  The switch that ends
 * the interval then charges only the remainder.  It charges only while
 * switches somewhere on the machine still run the program, so that once
 * tracking stops (the link is gone) the totals stop changing within
 * TOLVANE_TIMER_STOP_BOUND_NS of the last switch handled, and it stops
 * re-arming after TOLVANE_TIMER_GIVE_UP_NS without one.
 */
static int close_open_interval(void* map, __u32* key, struct interval_timer* timer) {
    __u32 zero = TOLVANE_STATE_KEY, cpu_index = *key, pid;
    __u64 *last_cycle, now, old, entered;
    __s64 age;
    __u32* last_pid;
    struct cpu_state* cpu;
    struct switch_liveness* live;
    struct interval_stats* stats;
    struct task_struct* task;
    bool rearm = false;

    if (bpf_get_smp_processor_id() != cpu_index) {
        /* CPU hotplug moved the timer of an offline CPU here, or, where
         * timers cannot be pinned, the kernel started or moved it on
         * another CPU.  This CPU's state is not the timer's: charge
         * nothing, and leave the timer stopped; its CPU arms it again at its
         * next switch. */
        cpu = bpf_map_lookup_percpu_elem(&cpu_state_map, &zero, cpu_index);
        if (cpu) cpu->timer_armed = 0;
        count_stat(INTERVAL_STAT_ELSEWHERE);
        return 0;
    }
    cpu = bpf_map_lookup_elem(&cpu_state_map, &zero);
    live = bpf_map_lookup_elem(&switch_liveness, &zero);
    stats = bpf_map_lookup_elem(&interval_stats, &zero);
    last_cycle = bpf_map_lookup_elem(&last_recorded_cycle_map, &zero);
    last_pid = bpf_map_lookup_elem(&last_running_pid_map, &zero);
    if (!cpu || !live || !stats || !last_cycle || !last_pid) return 0;

    entered = bpf_ktime_get_ns();
    stats->count[INTERVAL_STAT_FIRES] += 1;
    if (cpu->handled != cpu->handled_at_tick) {
        /* The program ran on this CPU since the last firing. */
        cpu->handled_at_tick = cpu->handled;
        live->last_seen_ns = entered;
    }
    task = bpf_get_current_task_btf();
    pid = (__u32)task->pid;
    if (pid == 0) {
        /* Idle: nothing is open, and an idle CPU is not woken again. */
        stats->count[INTERVAL_STAT_STOPS_IDLE] += 1;
        goto out;
    }
    age = (__s64)(entered - live->last_seen_ns);
    if (age > TOLVANE_TIMER_GIVE_UP_NS) {
        /* Tracking stopped long ago (or the machine has been quiet for that
         * long; the next switch here arms the timer again). */
        stats->count[INTERVAL_STAT_STOPS_STALE] += 1;
        goto out;
    }
    rearm = true;
    if (age > TOLVANE_TIMER_LIVENESS_NS) {
        /* No switch has run the program for a while: tracking may have
         * stopped, so nothing is charged until one does. */
        stats->count[INTERVAL_STAT_QUIET] += 1;
        goto out;
    }
    if (!read_counter(&now)) goto out;
    old = *last_cycle;
    if (old == 0) {
        /* No baseline (tracking just started, or a read failed): the
         * running task's interval starts now. */
        *last_pid = pid;
        cpu->next_pid = pid;
        cpu->next_switches = switch_count(task);
        if (__sync_val_compare_and_swap(last_cycle, 0, now) == 0)
            stats->count[INTERVAL_STAT_BASELINES] += 1;
    } else if (pid == *last_pid && pid == cpu->next_pid &&
               switch_count(task) == cpu->next_switches && now >= old) {
        if (__sync_val_compare_and_swap(last_cycle, old, now) == old) {
            charge(task->cred->uid.val, now - old);
            stats->count[INTERVAL_STAT_CHARGES] += 1;
        }
    }
out:
    if (rearm && bpf_timer_start(&timer->timer, TOLVANE_TIMER_TICK_NS, timer_start_flags()) == 0)
        cpu->timer_armed = 1;
    else
        cpu->timer_armed = 0;
    stats->count[INTERVAL_STAT_TIMER_NS] += bpf_ktime_get_ns() - entered;
    return 0;
}

/* Arms this CPU's timer: after the CPU left idle, or after the timer stopped. */
static __always_inline void arm_interval_timer(struct cpu_state* cpu) {
    __u32 zero = 0, cpu_index = bpf_get_smp_processor_id();
    struct interval_timer* timer = bpf_map_lookup_elem(&interval_timers, &cpu_index);
    struct switch_liveness* live = bpf_map_lookup_elem(&switch_liveness, &zero);

    /* Marked armed first: a CPU whose timer cannot be had (beyond the
     * timer map, or no hold on the map) does not try again on every
     * switch. */
    cpu->timer_armed = 1;
    if (!timer || !live || cpu->timer_ready == TIMER_UNAVAILABLE) return;
    if (cpu->timer_ready == TIMER_NOT_SET_UP) {
        /* Once per CPU for the life of the maps: a timer keeps its
         * callback across firings.  The init fails with EBUSY when the
         * element was set up before; setting the callback is then enough. */
        bpf_timer_init(&timer->timer, &interval_timers, TOLVANE_CLOCK_MONOTONIC);
        if (bpf_timer_set_callback(&timer->timer, close_open_interval) != 0) {
            cpu->timer_ready = TIMER_UNAVAILABLE;
            count_stat(INTERVAL_STAT_UNAVAILABLE);
            return;
        }
        cpu->timer_ready = TIMER_READY;
    }
    if (bpf_timer_start(&timer->timer, TOLVANE_TIMER_TICK_NS, timer_start_flags()) != 0) {
        /* The hold on the map went, and with it the timers. */
        cpu->timer_ready = TIMER_UNAVAILABLE;
        count_stat(INTERVAL_STAT_UNAVAILABLE);
        return;
    }
    live->last_seen_ns = bpf_ktime_get_ns();
    count_stat(INTERVAL_STAT_ARMS);
}

/* prev and next are BTF-typed kernel pointers in a tp_btf program, so their
 * fields are read with plain loads (the verifier turns them into guarded
 * loads), which costs far less per switch than BPF_CORE_READ's probe-read
 * helper calls. */
SEC("tp_btf/sched_switch")
int BPF_PROG(tp_sched_switch, bool preempt, struct task_struct* prev, struct task_struct* next) {
    __u32 key = TOLVANE_STATE_KEY;
    __u64 *last_cycle, *desync, now = 0, prev_switches;
    __u32 *last_pid, prev_pid, next_pid;
    struct cpu_state* cpu;
    bool in_step;

    last_cycle = bpf_map_lookup_elem(&last_recorded_cycle_map, &key);
    last_pid = bpf_map_lookup_elem(&last_running_pid_map, &key);
    desync = bpf_map_lookup_elem(&desync_counter, &key);
    cpu = bpf_map_lookup_elem(&cpu_state_map, &key);
    if (!last_cycle || !last_pid || !desync || !cpu) return 0;

    /* A second link to this program runs it again for the same switch; the
     * first run has already handled it. */
    prev_pid = (__u32)prev->pid;
    prev_switches = switch_count(prev);
    if (prev_pid == cpu->prev_pid && prev_switches == cpu->prev_switches && cpu->handled != 0) {
        count_stat(INTERVAL_STAT_SECOND_RUNS);
        return 0;
    }
    cpu->prev_pid = prev_pid;
    cpu->prev_switches = prev_switches;
    cpu->handled += 1;

    in_step = read_counter(&now);

    /* With no baseline (after a start, or after a failed read) there is
     * nothing to charge and nothing to compare the leaving task with; only
     * a missing counter reading counts as out of step then. */
    if (*last_cycle != 0) {
        if (prev_pid != *last_pid || now < *last_cycle)
            in_step = false;
        else if (in_step && prev_pid != 0)
            charge(prev->cred->uid.val, now - *last_cycle);
    }

    if (!in_step) *desync += 1;
    *last_cycle = now;
    next_pid = (__u32)next->pid;
    *last_pid = next_pid;
    cpu->next_pid = next_pid;
    cpu->next_switches = switch_count(next);
    if (interval_timers_enabled && next_pid != 0 && !cpu->timer_armed) arm_interval_timer(cpu);
    return 0;
}

/*
 * Takes this CPU's baseline where it has none, for the task running here;
 * never attached.  The library runs it on each CPU right after it attaches
 * tp_sched_switch: on another CPU in an IPI, where the current task is the
 * one that CPU is running (or its idle task), on the caller's own CPU
 * directly, with preemption off, where it is the caller.  Either way no
 * switch can run on this CPU meanwhile.  A CPU that switched since the
 * attach has a baseline already and keeps it.  With arm_timer it also arms
 * the CPU's interval timer where none is pending (as after a stop long
 * enough for the timers to give up), so that a task that runs on without a
 * switch is charged as it runs.
 */
static __always_inline int prime(bool arm_timer) {
    __u32 key = TOLVANE_STATE_KEY, pid;
    __u64 *last_cycle, now;
    __u32* last_pid;
    struct cpu_state* cpu;
    struct task_struct* task;
    int result = TOLVANE_PRIME_KEPT;

    last_cycle = bpf_map_lookup_elem(&last_recorded_cycle_map, &key);
    last_pid = bpf_map_lookup_elem(&last_running_pid_map, &key);
    cpu = bpf_map_lookup_elem(&cpu_state_map, &key);
    if (!last_cycle || !last_pid || !cpu) return 0;

    task = bpf_get_current_task_btf();
    pid = (__u32)task->pid;
    if (*last_cycle == 0) {
        if (!read_counter(&now)) return TOLVANE_PRIME_NO_COUNTER;
        /* The chain's other half first: a timer firing in between (on the
         * caller's CPU) finds the same task and takes the same baseline. */
        *last_pid = pid;
        cpu->next_pid = pid;
        cpu->next_switches = switch_count(task);
        if (__sync_val_compare_and_swap(last_cycle, 0, now) == 0) result = TOLVANE_PRIME_TAKEN;
    }
    if (arm_timer && interval_timers_enabled && pid != 0 && !cpu->timer_armed)
        arm_interval_timer(cpu);
    return result;
}

SEC("raw_tp")
int prime_cpu(void* ctx) {
    return prime(true);
}

/* The same without the timer, and so without any reference to the timer map:
 * some kernels (6.1 and 6.12 among them) refuse a raw tracepoint program
 * that uses a map holding BPF timers ("tracing progs cannot use bpf_timer
 * yet").  The loader loads one of the two. */
SEC("raw_tp")
int prime_no_timer(void* ctx) {
    return prime(false);
}

char LICENSE[] SEC("license") = "GPL";
