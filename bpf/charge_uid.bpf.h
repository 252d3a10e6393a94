/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Adding cycles to a UID's per-CPU total in a preallocated per-CPU hash,
 * shared by the accounting program and the benchmark's copies of it so that
 * the two cannot drift apart.  Include after kernel_types.bpf.h and
 * bpf_helpers.h.
 */
#ifndef TOLVANE_CHARGE_UID_BPF_H
#define TOLVANE_CHARGE_UID_BPF_H

/* The kernel types have no errno values. */
#ifndef EEXIST
#define EEXIST 17
#endif

/* uid_map: a BPF_MAP_TYPE_PERCPU_HASH from __u32 UID to __u64 cycles. */
static __always_inline void charge_uid(void* uid_map, __u32 uid, __u64 cycles) {
    __u64* total;

    total = bpf_map_lookup_elem(uid_map, &uid);
    if (total) {
        *total += cycles;
        return;
    }
    if (bpf_map_update_elem(uid_map, &uid, &cycles, BPF_NOEXIST) != -EEXIST) return;
    /* Another CPU created the entry between our lookup and insert; its
     * insert left this CPU's slot at zero. */
    total = bpf_map_lookup_elem(uid_map, &uid);
    if (total) *total += cycles;
    /* A full map drops the cycles: there is nowhere to keep them. */
}

#endif /* TOLVANE_CHARGE_UID_BPF_H */
