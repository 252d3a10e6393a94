// SPDX-License-Identifier: GPL-2.0
/*
 * What the running kernel's BPF timers can do, for the loader to choose how
 * the accounting program runs its interval timers.  A socket filter, because
 * that type can be test-run with no attachment; the timer helpers are the
 * same for every program type.
 *
 * A kernel that refuses BPF timers (PREEMPT_RT) refuses this program at
 * load.  Run once, it returns which starts the kernel accepted:
 * TIMER_PROBE_STARTS with flags 0, TIMER_PROBE_CPU_PIN with the CPU-pinned
 * flag (Linux 6.7 and later; earlier kernels refuse every flag with EINVAL).
 * The timer is cancelled again before it returns.
 */
// clang-format off: the kernel types come before the libbpf headers that use them.
#include "kernel_types.bpf.h"
// clang-format on

#include <bpf/bpf_helpers.h>

#include "timer_probe.h"

struct probe_timer {
    struct bpf_timer timer;
};

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct probe_timer);
} probe_timers SEC(".maps");

static int never_runs(void* map, __u32* key, struct probe_timer* timer) {
    return 0;
}

/* One second: cancelled long before it could fire. */
#define PROBE_TIMEOUT_NS 1000000000ULL
#define PROBE_CLOCK_MONOTONIC 1

SEC("socket")
int timer_probe(void* skb) {
    __u32 key = 0;
    int found = 0;
    struct probe_timer* slot = bpf_map_lookup_elem(&probe_timers, &key);

    if (!slot) return 0;
    if (bpf_timer_init(&slot->timer, &probe_timers, PROBE_CLOCK_MONOTONIC) != 0) return 0;
    if (bpf_timer_set_callback(&slot->timer, never_runs) != 0) return 0;
    if (bpf_timer_start(&slot->timer, PROBE_TIMEOUT_NS, TOLVANE_TIMER_CPU_PIN) == 0) {
        found |= TIMER_PROBE_CPU_PIN;
        bpf_timer_cancel(&slot->timer);
    }
    if (bpf_timer_start(&slot->timer, PROBE_TIMEOUT_NS, 0) == 0) {
        found |= TIMER_PROBE_STARTS;
        bpf_timer_cancel(&slot->timer);
    }
    return found;
}

char LICENSE[] SEC("license") = "GPL";
