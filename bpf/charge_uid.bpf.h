/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Adding cycles to a UID's per-CPU total in a preallocated per-CPU hash,
 * shared by the accounting program and the benchmark's copies of it so that
 * the two cannot drift apart.  Include after kernel_types.bpf.h and
 * bpf_helpers.h.
 */
#ifndef TOLVANE_CHARGE_UID_BPF_H
#define TOLVANE_CHARGE_UID_BPF_H

#include "tolvane_layout.h"

/* The kernel types have no errno values. */
#ifndef EEXIST
#define EEXIST 17
#endif

/* Where charge_uid put the cycles. */
enum charge_result {
    CHARGED_OWN = 0,  /* to the UID's own entry */
    CHARGED_FULL = 1, /* the map was full: to TOLVANE_FULL_MAP_UID's entry */
    CHARGE_LOST = 2,  /* nowhere: the map was full without that entry */
};

/* Adds cycles to the entry of key, or creates it with them; false when
 * the map has no room for key. */
static __always_inline bool add_or_insert(void* uid_map, __u32 key, __u64 cycles) {
    __u64* total;
    long err;

    err = bpf_map_update_elem(uid_map, &key, &cycles, BPF_NOEXIST);
    if (err == 0) return true;
    if (err != -EEXIST) return false;
    /* Another CPU created the entry between our lookup and insert; its
     * insert left this CPU's slot at zero. */
    total = bpf_map_lookup_elem(uid_map, &key);
    if (!total) return false;
    *total += cycles;
    return true;
}

/*
 * uid_map: a BPF_MAP_TYPE_PERCPU_HASH from __u32 UID to __u64 cycles, with
 * one entry more than the real UIDs it is meant to hold.
 *
 * A UID's first charge on the map makes sure that TOLVANE_FULL_MAP_UID's
 * entry exists before it takes a slot of its own, so that entry is always
 * the first on the map and the last free slot is never taken from it.  The
 * cycles of a UID that finds no slot go to that entry: the map's totals
 * keep every cycle, and none of them is charged to another real UID.  Only
 * a map filled without that entry (by someone else) loses them, and the
 * caller counts them then.  A UID already on the map costs one lookup, as
 * before.
 */
static __always_inline enum charge_result charge_uid(void* uid_map, __u32 uid, __u64 cycles) {
    const __u32 full_uid = TOLVANE_FULL_MAP_UID;
    const __u64 none = 0;
    __u64* total;

    total = bpf_map_lookup_elem(uid_map, &uid);
    if (total) {
        *total += cycles;
        return CHARGED_OWN;
    }
    if (!bpf_map_lookup_elem(uid_map, &full_uid))
        bpf_map_update_elem(uid_map, &full_uid, &none, BPF_NOEXIST);
    if (add_or_insert(uid_map, uid, cycles)) return CHARGED_OWN;
    total = bpf_map_lookup_elem(uid_map, &full_uid);
    if (!total) return CHARGE_LOST;
    *total += cycles;
    return CHARGED_FULL;
}

#endif /* TOLVANE_CHARGE_UID_BPF_H */
