// SPDX-License-Identifier: GPL-2.0
/*
 * Programs the benchmarks attach to sched_switch next to (never together
 * with) the accounting program, to split its cost per switch into parts:
 *
 *   empty_switch     the price of running any tp_btf program on a switch
 *   counter_read     that plus one counter read through a perf-event array
 *                    (bpf_perf_event_read, the read the program makes)
 *   counter_read_value  the same with bpf_perf_event_read_value, which also
 *                    copies the enabled and running times
 *   split_core       the accounting program's earlier form, with BPF_CORE_READ
 *   merged_core      the same with the three per-CPU bookkeeping maps folded
 *                    into one value: one lookup instead of three
 *   split_direct     the same as split_core with plain BTF loads of the task
 *                    fields instead of BPF_CORE_READ's probe-read helpers:
 *                    the accounting program as it was before it switched to
 *                    bpf_perf_event_read, ignored repeated runs and took
 *                    timers
 *   merged_direct    both changes
 *
 * All of them read the counters the benchmark registers in bench_events.
 */
// clang-format off: the kernel types come before the libbpf headers that use them.
#include "kernel_types.bpf.h"
// clang-format on

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "charge_uid.bpf.h"
#include "tolvane_layout.h"

/* max_entries is set to the number of possible CPUs before loading. */
struct {
    __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
    __uint(key_size, sizeof(__u32));
    __uint(value_size, sizeof(__u32));
} bench_events SEC(".maps");

SEC("tp_btf/sched_switch")
int BPF_PROG(empty_switch, bool preempt, struct task_struct* prev, struct task_struct* next) {
    return 0;
}

SEC("tp_btf/sched_switch")
int BPF_PROG(counter_read, bool preempt, struct task_struct* prev, struct task_struct* next) {
    bpf_perf_event_read(&bench_events, BPF_F_CURRENT_CPU);
    return 0;
}

SEC("tp_btf/sched_switch")
int BPF_PROG(counter_read_value, bool preempt, struct task_struct* prev, struct task_struct* next) {
    struct bpf_perf_event_value reading;

    bpf_perf_event_read_value(&bench_events, BPF_F_CURRENT_CPU, &reading, sizeof(reading));
    return 0;
}

/* The accounting program's logic, in variants that differ in how it keeps
 * its per-CPU state and how it reads the tasks' fields. */
struct switch_state {
    __u64 last_cycle;
    __u64 desync;
    __u32 last_pid;
    __u32 pad;
};

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct switch_state);
} merged_state_map SEC(".maps");

/* The three separate bookkeeping maps, laid out as the accounting program's. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} split_last_cycle SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u32);
} split_last_pid SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} split_desync SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
    __uint(max_entries, TOLVANE_UID_MAP_MAX_ENTRIES);
    __type(key, __u32);
    __type(value, __u64);
} variant_uid_map SEC(".maps");

/* direct: read the task fields with plain BTF loads (tp_btf arguments are
 * trusted kernel pointers) instead of BPF_CORE_READ's probe-read helpers. */
static __always_inline void account(__u64* last_cycle, __u32* last_pid, __u64* desync,
                                    struct task_struct* prev, struct task_struct* next,
                                    bool direct) {
    struct bpf_perf_event_value reading;
    __u64 now = 0;
    __u32 prev_pid;
    bool in_step = true;

    if (bpf_perf_event_read_value(&bench_events, BPF_F_CURRENT_CPU, &reading, sizeof(reading)) == 0)
        now = reading.counter;
    else
        in_step = false;

    if (*last_cycle != 0) {
        prev_pid = direct ? (__u32)prev->pid : (__u32)BPF_CORE_READ(prev, pid);
        if (prev_pid != *last_pid || now < *last_cycle)
            in_step = false;
        else if (in_step && prev_pid != 0)
            charge_uid(&variant_uid_map,
                       direct ? prev->cred->uid.val : BPF_CORE_READ(prev, cred, uid.val),
                       now - *last_cycle);
    }

    if (!in_step) *desync += 1;
    *last_cycle = now;
    *last_pid = direct ? (__u32)next->pid : (__u32)BPF_CORE_READ(next, pid);
}

static __always_inline int account_split(struct task_struct* prev, struct task_struct* next,
                                         bool direct) {
    __u32 key = 0;
    __u64 *last_cycle, *desync;
    __u32* last_pid;

    last_cycle = bpf_map_lookup_elem(&split_last_cycle, &key);
    last_pid = bpf_map_lookup_elem(&split_last_pid, &key);
    desync = bpf_map_lookup_elem(&split_desync, &key);
    if (!last_cycle || !last_pid || !desync) return 0;
    account(last_cycle, last_pid, desync, prev, next, direct);
    return 0;
}

static __always_inline int account_merged(struct task_struct* prev, struct task_struct* next,
                                          bool direct) {
    __u32 key = 0;
    struct switch_state* state = bpf_map_lookup_elem(&merged_state_map, &key);

    if (!state) return 0;
    account(&state->last_cycle, &state->last_pid, &state->desync, prev, next, direct);
    return 0;
}

/* The accounting program in its earlier form, reading the task fields with
 * BPF_CORE_READ: the baseline the candidates below are measured against. */
SEC("tp_btf/sched_switch")
int BPF_PROG(split_core, bool preempt, struct task_struct* prev, struct task_struct* next) {
    return account_split(prev, next, false);
}

SEC("tp_btf/sched_switch")
int BPF_PROG(merged_core, bool preempt, struct task_struct* prev, struct task_struct* next) {
    return account_merged(prev, next, false);
}

SEC("tp_btf/sched_switch")
int BPF_PROG(split_direct, bool preempt, struct task_struct* prev, struct task_struct* next) {
    return account_split(prev, next, true);
}

SEC("tp_btf/sched_switch")
int BPF_PROG(merged_direct, bool preempt, struct task_struct* prev, struct task_struct* next) {
    return account_merged(prev, next, true);
}

char LICENSE[] SEC("license") = "GPL";
