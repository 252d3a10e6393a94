/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * Test-only LD_PRELOAD shim for running the real tools on machines without a
 * hardware PMU. The library's code opens its per-CPU cycle counters with the
 * C library's syscall(SYS_perf_event_open, ...), in the shared object and in
 * tolvane-top, which has that code built in: a preloaded syscall() comes
 * first for both. Where the hardware cycle counter does not exist (ENOENT)
 * this opens the software CPU-clock event on the same CPU instead. Every
 * other call goes unchanged to the C library's syscall().
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/perf_event.h>
#include <stdarg.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef long (*syscall_fn)(long, ...);

static syscall_fn next_syscall(void) {
    static syscall_fn next;
    if (next == NULL) {
        /* POSIX's way of turning dlsym's object pointer into a function one. */
        void* symbol = dlsym(RTLD_NEXT, "syscall");
        memcpy(&next, &symbol, sizeof next);
    }
    return next;
}

long syscall(long number, ...) {
    /* perf_event_open takes five arguments, and reading more than a caller
     * passed reads past its arguments on the stack. Any other call may take
     * up to six; reading six longs is what the C library's own wrapper does. */
    const int count = number == SYS_perf_event_open ? 5 : 6;
    va_list ap;
    va_start(ap, number);
    long a[6] = {0};
    for (int i = 0; i < count; ++i) a[i] = va_arg(ap, long);
    va_end(ap);

    syscall_fn next = next_syscall();
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    long result = next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (number != SYS_perf_event_open || result >= 0 || errno != ENOENT) return result;

    const struct perf_event_attr* attr = (const struct perf_event_attr*)a[0];
    if (attr == NULL || attr->type != PERF_TYPE_HARDWARE ||
        attr->config != PERF_COUNT_HW_CPU_CYCLES) {
        return result;
    }
    struct perf_event_attr clock;
    memset(&clock, 0, sizeof clock);
    const size_t size = attr->size != 0 && attr->size < sizeof clock ? attr->size : sizeof clock;
    memcpy(&clock, attr, size);
    clock.size = (__u32)size;
    clock.type = PERF_TYPE_SOFTWARE;
    clock.config = PERF_COUNT_SW_CPU_CLOCK;
    const int saved = errno;
    long fallback = next(number, (long)&clock, a[1], a[2], a[3], a[4], a[5]);
    if (fallback < 0) errno = saved;
    return fallback;
}
