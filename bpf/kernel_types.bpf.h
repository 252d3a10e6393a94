/* SPDX-License-Identifier: GPL-2.0 OR BSD-3-Clause */
/*
 * The kernel types and constants the BPF programs use, and nothing else, so
 * that the BPF object is the same whatever kernel the build machine runs
 * (or whether it has kernel BTF at all).
 *
 * Kernel structures are declared with only the fields the programs read and
 * marked preserve_access_index: clang records each access as a CO-RE
 * relocation, and libbpf moves it to the field's offset in the running
 * kernel's BTF at load time.  Field order and padding here do not matter.
 *
 * UAPI numbers (map types, helper flags) are ABI and never change, so they
 * are written out here.  Flags newer than the oldest kernel the program
 * supports are defined here too, and the loader decides whether the running
 * kernel accepts them.
 *
 * Include this first, before the libbpf headers, which use these types.
 */
#ifndef TOLVANE_KERNEL_TYPES_BPF_H
#define TOLVANE_KERNEL_TYPES_BPF_H

#ifndef __bpf__
#error "kernel_types.bpf.h is for the BPF target only"
#endif

#ifdef TOLVANE_BPF_VMLINUX_H
/* Opt-in (TOLVANE_BPF_VMLINUX_BTF at configure time): every type of one
 * kernel's BTF, for a program that needs a type this header lacks.  The
 * object then depends on that kernel's BTF and on clang accepting it. */
#include "vmlinux.h"
#else

/* --- Fixed-width types, as <linux/types.h> names them -------------------- */
typedef signed char __s8;
typedef unsigned char __u8;
typedef short __s16;
typedef unsigned short __u16;
typedef int __s32;
typedef unsigned int __u32;
typedef long long __s64;
typedef unsigned long long __u64;
/* Used only in the libbpf helper prototypes. */
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u64 __be64;
typedef __u16 __sum16;
typedef __u32 __wsum;

typedef _Bool bool;
enum { false = 0, true = 1 };

/* --- UAPI: <linux/bpf.h> ------------------------------------------------- */
enum bpf_map_type {
    BPF_MAP_TYPE_UNSPEC = 0,
    BPF_MAP_TYPE_HASH = 1,
    BPF_MAP_TYPE_ARRAY = 2,
    BPF_MAP_TYPE_PROG_ARRAY = 3,
    BPF_MAP_TYPE_PERF_EVENT_ARRAY = 4,
    BPF_MAP_TYPE_PERCPU_HASH = 5,
    BPF_MAP_TYPE_PERCPU_ARRAY = 6,
};

/* bpf_map_update_elem flags. */
enum {
    BPF_ANY = 0,
    BPF_NOEXIST = 1,
    BPF_EXIST = 2,
};

/* Map flag: the program may only read the map. */
#define BPF_F_RDONLY_PROG (1U << 7)

/* bpf_perf_event_read and friends: the calling CPU's entry. */
#define BPF_F_CURRENT_CPU 0xffffffffULL

/* The kernel finds a map value's timer by this name and size (16 bytes). */
struct bpf_timer {
    __u64 __opaque[2];
} __attribute__((aligned(8)));

struct bpf_perf_event_value {
    __u64 counter;
    __u64 enabled;
    __u64 running;
};

/* --- Kernel structures, relocated by CO-RE ------------------------------- */
typedef struct {
    __u32 val;
} kuid_t;

struct cred {
    kuid_t uid;
} __attribute__((preserve_access_index));

struct task_struct {
    int pid;
    /* Voluntary and involuntary switches out of the task. */
    unsigned long nvcsw;
    unsigned long nivcsw;
    const struct cred* cred;
} __attribute__((preserve_access_index));

#endif /* TOLVANE_BPF_VMLINUX_H */

/* bpf_timer_start's BPF_F_TIMER_CPU_PIN, under a name of our own so that it
 * never clashes with a vmlinux.h that has it.  It came with Linux 6.7; older
 * kernels refuse any flag with EINVAL. */
#define TOLVANE_TIMER_CPU_PIN (1ULL << 1)

#endif /* TOLVANE_KERNEL_TYPES_BPF_H */
