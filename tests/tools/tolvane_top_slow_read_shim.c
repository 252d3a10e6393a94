/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * Test-only LD_PRELOAD shim that makes one file read slowly, as a file on a
 * hung network or FUSE mount would: every read of the file named by
 * TOLVANE_SLOW_READ_PATH (matched by the descriptor's /proc/self/fd target)
 * first sleeps for a minute, through any signal, while the file named by
 * TOLVANE_SLOW_READ_MARKER exists (always, when that is unset). Before it
 * sleeps it creates the file named by TOLVANE_SLOW_READ_ENTERED, if set, so
 * that a test can act while the read is stalled. Every other read goes
 * straight to the C library.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void* next_symbol(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

static int slow_descriptor(int fd) {
    const char* path = getenv("TOLVANE_SLOW_READ_PATH");
    if (path == NULL) return 0;
    const char* marker = getenv("TOLVANE_SLOW_READ_MARKER");
    if (marker != NULL && access(marker, F_OK) != 0) return 0;
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return 0;
    target[n] = '\0';
    return strcmp(target, path) == 0;
}

static void stall_if_slow(int fd) {
    const int saved = errno;
    if (slow_descriptor(fd)) {
        const char* entered = getenv("TOLVANE_SLOW_READ_ENTERED");
        if (entered != NULL) {
            const int made = open(entered, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (made >= 0) close(made);
        }
        struct timespec left = {60, 0};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    errno = saved;
}

typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

ssize_t read(int fd, void* buf, size_t count) {
    static read_fn next;
    if (next == NULL) {
        void* symbol = next_symbol("read");
        memcpy(&next, &symbol, sizeof next);
    }
    stall_if_slow(fd);
    return next(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static pread_fn next;
    if (next == NULL) {
        void* symbol = next_symbol("pread");
        memcpy(&next, &symbol, sizeof next);
    }
    stall_if_slow(fd);
    return next(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    static pread_fn next;
    if (next == NULL) {
        void* symbol = next_symbol("pread64");
        memcpy(&next, &symbol, sizeof next);
    }
    stall_if_slow(fd);
    return next(fd, buf, count, offset);
}
