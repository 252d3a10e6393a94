/* SPDX-License-Identifier: GPL-2.0 OR BSD-3-Clause */
/* The timer probe's return value (timer_probe.bpf.c): a set of these. */
#ifndef TOLVANE_TIMER_PROBE_H
#define TOLVANE_TIMER_PROBE_H

enum {
    TIMER_PROBE_STARTS = 1 << 0,  /* a timer starts (with no flags) */
    TIMER_PROBE_CPU_PIN = 1 << 1, /* a timer starts pinned to its CPU */
};

#endif /* TOLVANE_TIMER_PROBE_H */
