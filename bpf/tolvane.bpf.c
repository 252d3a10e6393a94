// SPDX-License-Identifier: GPL-2.0
/*
 * Per-UID cycle accounting on sched_switch.
 *
 * Each CPU keeps the counter reading of its last switch and the task that
 * switch put on the CPU.  At the next switch the task leaving the CPU should
 * be that task; if it is, the counter delta is what it used and is added to
 * its UID's total for this CPU.  Anything that breaks that chain is counted
 * in desync_counter instead of being charged to someone.
 */
// clang-format off: vmlinux.h supplies the types the libbpf headers use.
#include "vmlinux.h"
// clang-format on

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "tolvane_layout.h"

#define EEXIST 17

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

/* Preallocated: no allocation on the switch path.  See the layout header for
 * the choice of size. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
    __uint(max_entries, TOLVANE_UID_MAP_MAX_ENTRIES);
    __type(key, __u32);
    __type(value, __u64);
} uid_cpu_cycle_map SEC(".maps");

static __always_inline void charge_uid(__u32 uid, __u64 cycles) {
    __u64* total;

    total = bpf_map_lookup_elem(&uid_cpu_cycle_map, &uid);
    if (total) {
        *total += cycles;
        return;
    }
    if (bpf_map_update_elem(&uid_cpu_cycle_map, &uid, &cycles, BPF_NOEXIST) != -EEXIST) return;
    /* Another CPU created the entry between our lookup and insert; its
     * insert left this CPU's slot at zero. */
    total = bpf_map_lookup_elem(&uid_cpu_cycle_map, &uid);
    if (total) *total += cycles;
    /* A full map drops the cycles: there is nowhere to keep them. */
}

/* prev and next are BTF-typed kernel pointers in a tp_btf program, so their
 * fields are read with plain loads (the verifier turns them into guarded
 * loads), which costs far less per switch than BPF_CORE_READ's probe-read
 * helper calls. */
SEC("tp_btf/sched_switch")
int BPF_PROG(tp_sched_switch, bool preempt, struct task_struct* prev, struct task_struct* next) {
    __u32 key = TOLVANE_STATE_KEY;
    struct bpf_perf_event_value reading;
    __u64 *last_cycle, *desync, now = 0;
    __u32 *last_pid, prev_pid;
    bool in_step = true;

    last_cycle = bpf_map_lookup_elem(&last_recorded_cycle_map, &key);
    last_pid = bpf_map_lookup_elem(&last_running_pid_map, &key);
    desync = bpf_map_lookup_elem(&desync_counter, &key);
    if (!last_cycle || !last_pid || !desync) return 0;

    if (bpf_perf_event_read_value(&tsc_events, BPF_F_CURRENT_CPU, &reading, sizeof(reading)) == 0)
        now = reading.counter;
    else
        in_step = false;

    /* With no baseline (after a start, or after a failed read) there is
     * nothing to charge and nothing to compare the leaving task with; only
     * a missing counter reading counts as out of step then. */
    if (*last_cycle != 0) {
        prev_pid = (__u32)prev->pid;
        if (prev_pid != *last_pid || now < *last_cycle)
            in_step = false;
        else if (in_step && prev_pid != 0)
            charge_uid(prev->cred->uid.val, now - *last_cycle);
    }

    if (!in_step) *desync += 1;
    *last_cycle = now;
    *last_pid = (__u32)next->pid;
    return 0;
}

char LICENSE[] SEC("license") = "GPL";
