// SPDX-License-Identifier: GPL-2.0
/*
 * The charging functions of charge_uid.bpf.h, one call per test run, on maps
 * the test fills from user space first: each outcome (an entry there, one
 * made by another CPU between the lookup and the insert, a full map with or
 * without its full-map entry) can then be set up exactly rather than raced
 * for.  The run's return value is the function's result.
 */
// clang-format off: the kernel types come before the libbpf headers that use them.
#include "kernel_types.bpf.h"
// clang-format on

#include <bpf/bpf_helpers.h>

#include "charge_uid.bpf.h"

/* max_entries is set by the test before the load. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} uid_map SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
    __uint(max_entries, 1);
    __type(key, __u64);
    __type(value, __u64);
} cgroup_map SEC(".maps");

/* What the next run calls (enum charge_call in the test), with what. */
volatile __u32 call = 0;
volatile __u64 key = 0;
volatile __u64 cycles = 0;

SEC("raw_tp")
int run_charge(void* ctx) {
    switch (call) {
        case 0:
            return charge_uid(&uid_map, (__u32)key, cycles);
        case 1:
            return charge_uid_add_or_insert(&uid_map, (__u32)key, cycles);
        case 2:
            return charge_cgroup(&cgroup_map, key, cycles);
        case 3:
            return charge_cgroup_add_or_insert(&cgroup_map, key, cycles);
    }
    return -1;
}

char LICENSE[] SEC("license") = "GPL";
