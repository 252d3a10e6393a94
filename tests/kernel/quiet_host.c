// SPDX-License-Identifier: BSD-3-Clause
// A host of the library that runs short of descriptors, as a service with a
// descriptor leak would: every export is called with none free, one free, and
// so on to more than a build takes, and again with the standard input and
// output closed, so that what the library opens lands on descriptors 0 and 1.
// Whatever fails, nothing may appear on the host's standard error; the test
// that runs this captures it. Exits 0 once every call returned.
#include <fcntl.h>
#include <stdint.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tolvane.h"

enum { LIMIT = 64 };

static int held[LIMIT];
static int held_count;

// Takes every free descriptor.
static void fill(void) {
    while (held_count < LIMIT) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        held[held_count++] = fd;
    }
}

static void release(int count) {
    while (count-- > 0 && held_count > 0) close(held[--held_count]);
}

static uint64_t pairs[TOLVANE_PAIR_BUFFER_WORDS];

static void call_every_export(void) {
    (void)kiln_is_rapl_available();
    (void)kiln_is_bpf_program_present();
    (void)kiln_start_tracking();
    (void)kiln_read_package_power();
    (void)kiln_read_uid_cpu_cycles(pairs, TOLVANE_PAIR_BUFFER_WORDS);
    (void)kiln_read_uid_power_delta(pairs, TOLVANE_PAIR_BUFFER_WORDS);
    (void)kiln_read_desync_count();
    (void)kiln_read_last_recorded_cycle();
    (void)kiln_is_tracking();
    kiln_stop_tracking();
}

int main(void) {
    const struct rlimit limit = {LIMIT, LIMIT};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    // A build holds the pin directory, five maps, one event per possible CPU
    // and the energy files; 40 free covers the CPUs of the machines tested.
    for (int free_fds = 0; free_fds <= 40; ++free_fds) {
        fill();
        release(free_fds);
        call_every_export();
    }
    release(LIMIT);
    fill();
    close(0);
    close(1);
    for (int free_fds = 0; free_fds <= 40; ++free_fds) {
        call_every_export();
        release(1);
    }
    return 0;
}
