/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Adding cycles to a UID's (or a cgroup's) per-CPU total in a preallocated
 * per-CPU hash, shared by the accounting program and the benchmark's copies
 * of it so that the two cannot drift apart.  Include after kernel_types.bpf.h and
 * bpf_helpers.h.
 */
#ifndef TOLVANE_CHARGE_UID_BPF_H
#define TOLVANE_CHARGE_UID_BPF_H

#include "tolvane_layout.h"

/* The kernel types have no errno values. */
#ifndef EEXIST
#define EEXIST 17
#endif

/*
 * A map update's or delete's result as the int it is.  The verifier turns
 * these helper calls into direct calls of the map's own operation, and before
 * Linux 6.4 those returned int: the upper half of the 64-bit result is then
 * zero, so -EEXIST reads as 4294967279 when compared as a long.  Error
 * numbers fit in 32 bits on every kernel.
 */
static __always_inline int tolvane_map_op_result(long result) {
    return (int)result;
}

/* Where charge_uid put the cycles. */
enum charge_result {
    CHARGED_OWN = 0,  /* to the UID's own entry */
    CHARGED_FULL = 1, /* the map was full: to TOLVANE_FULL_MAP_UID's entry */
    CHARGE_LOST = 2,  /* nowhere: the map was full without that entry */
};

/*
 * Two charging functions from one body, for a map keyed by KEY_T whose
 * entry FULL_KEY takes what finds the map full:
 *   NAME##_add_or_insert(map, key, cycles): adds cycles to the entry of key,
 *   or creates it with them; false when the map has no room for key.
 *   NAME(map, key, cycles): the charge as described below.
 */
#define TOLVANE_DEFINE_CHARGE(NAME, KEY_T, FULL_KEY)                                       \
    static __always_inline bool NAME##_add_or_insert(void* map, KEY_T key, __u64 cycles) { \
        __u64* total;                                                                      \
        int err;                                                                           \
                                                                                           \
        /* Only the low 32 bits: see tolvane_map_op_result. */                             \
        err = tolvane_map_op_result(bpf_map_update_elem(map, &key, &cycles, BPF_NOEXIST)); \
        if (err == 0) return true;                                                         \
        if (err != -EEXIST) return false;                                                  \
        /* Another CPU created the entry between our lookup and insert; its                \
         * insert left this CPU's slot at zero. */                                         \
        total = bpf_map_lookup_elem(map, &key);                                            \
        if (!total) return false;                                                          \
        *total += cycles;                                                                  \
        return true;                                                                       \
    }                                                                                      \
                                                                                           \
    static __always_inline enum charge_result NAME(void* map, KEY_T key, __u64 cycles) {   \
        const KEY_T full_key = FULL_KEY;                                                   \
        const __u64 none = 0;                                                              \
        __u64* total;                                                                      \
                                                                                           \
        total = bpf_map_lookup_elem(map, &key);                                            \
        if (total) {                                                                       \
            *total += cycles;                                                              \
            return CHARGED_OWN;                                                            \
        }                                                                                  \
        if (!bpf_map_lookup_elem(map, &full_key))                                          \
            bpf_map_update_elem(map, &full_key, &none, BPF_NOEXIST);                       \
        if (NAME##_add_or_insert(map, key, cycles)) return CHARGED_OWN;                    \
        total = bpf_map_lookup_elem(map, &full_key);                                       \
        if (!total) return CHARGE_LOST;                                                    \
        *total += cycles;                                                                  \
        return CHARGED_FULL;                                                               \
    }

/*
 * charge_uid: uid_map is a BPF_MAP_TYPE_PERCPU_HASH from __u32 UID to __u64
 * cycles, with one entry more than the real UIDs it is meant to hold.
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
TOLVANE_DEFINE_CHARGE(charge_uid, __u32, TOLVANE_FULL_MAP_UID)

/* charge_cgroup: the same for a map from __u64 cgroup id to __u64 cycles,
 * with TOLVANE_FULL_MAP_CGROUP's entry. */
TOLVANE_DEFINE_CHARGE(charge_cgroup, __u64, TOLVANE_FULL_MAP_CGROUP)

#endif /* TOLVANE_CHARGE_UID_BPF_H */
