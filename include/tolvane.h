/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * libtolvane: CPU cycles and RAPL package energy per Linux UID.
 *
 * Every function may be called from any thread at any time; all but
 * kiln_is_rapl_available serialise on one process-wide lock. The functions
 * that need the tracker build it on first use (pinned BPF maps, one cycle
 * counter per possible CPU, the RAPL energy file) and retry the build on every
 * call until it succeeds. Energies are in microjoules.
 *
 * One tracking client per pin directory: building the tracker takes an
 * exclusive flock() on /sys/fs/bpf/cputolvane, held for the rest of the
 * process. While another process holds it, the build fails with "Another
 * process holds the tracker of /sys/fs/bpf/cputolvane", no map is touched, and
 * every function that needs the tracker returns its failure value; once that
 * process exits or dies, the next call here builds with no clean-up. A child
 * forked after the build is such another process while its parent lives: its
 * first call closes its copies of the tracker's descriptors, detaching
 * nothing, and its calls neither stop, start nor read the parent's tracker;
 * once the parent has exited, the child builds a tracker of its own. The build
 * also refuses a pin directory that is a symbolic link or not a directory, one
 * not owned by root or writable by group or others, and one that group or
 * others can open (and so lock), naming its owner and mode.
 *
 * The energy files must be regular files whose text is at most 64 bytes;
 * a reading below 0 or above max_energy_range_uj is a failed reading.
 *
 * Pair buffers: pair i fills words 2i (the UID) and 2i+1 (the value); they
 * must hold at least 2048 words, at most 1024 pairs are written, the words
 * after the last pair keep their contents, and the order of pairs is
 * unspecified. A failed call leaves the buffer untouched.
 */
#ifndef TOLVANE_H
#define TOLVANE_H

#include <stdbool.h>
#include <stdint.h>

/* The version of this header and of the library it declares. */
#define TOLVANE_VERSION_MAJOR 0
#define TOLVANE_VERSION_MINOR 1
#define TOLVANE_VERSION_PATCH 0
#define TOLVANE_VERSION_STRING "0.1.0"

/* The most pairs one buffer call writes, and the words a pair buffer must hold. */
#define TOLVANE_MAX_TRACKED_UIDS 1024
#define TOLVANE_PAIR_BUFFER_WORDS (2 * TOLVANE_MAX_TRACKED_UIDS)

/* The RAPL package-0 powercap files the library reads. */
#define TOLVANE_RAPL_DIR "/sys/class/powercap/intel-rapl:0"
#define TOLVANE_RAPL_ENERGY_PATH TOLVANE_RAPL_DIR "/energy_uj"
#define TOLVANE_RAPL_MAX_ENERGY_RANGE_PATH TOLVANE_RAPL_DIR "/max_energy_range_uj"

#ifdef __cplusplus
#define TOLVANE_NOEXCEPT noexcept
extern "C" {
#else
#define TOLVANE_NOEXCEPT
#endif

#define TOLVANE_API __attribute__((visibility("default")))

/* True while this library's tracker is tracking; false otherwise. Never builds. */
TOLVANE_API bool kiln_is_tracking(void) TOLVANE_NOEXCEPT;

/* True if tracking, or if the program is pinned at
 * /sys/fs/bpf/cputolvane/prog_tolvane_tp_sched_switch; false otherwise. Never builds. */
TOLVANE_API bool kiln_is_bpf_program_present(void) TOLVANE_NOEXCEPT;

/* True if /sys/class/powercap/intel-rapl:0/energy_uj exists; false otherwise. Takes no lock. */
TOLVANE_API bool kiln_is_rapl_available(void) TOLVANE_NOEXCEPT;

/* Resets the maps and attaches the program: true when tracking is on at return
 * (also if it already was), false if the build or the start failed.
 * Before attaching it checks that the pinned program uses the maps the tracker
 * opened. When it does not (the program was reloaded, or a pin replaced, since
 * the build), the start fails naming the map, and the tracker is discarded
 * (everything closed, the pin directory's lock released): the next call that
 * builds builds anew against the pins as they are then. */
TOLVANE_API bool kiln_start_tracking(void) TOLVANE_NOEXCEPT;

/* Detaches the program if this library attached it; failures are only logged. Never builds.
 * The program's interval timers may still charge a task that stayed on its CPU for up to
 * 258 ms after the last switch the program handled; the totals then stop changing.
 * The attachment is a descriptor that is close-on-exec but is inherited by fork(): a child
 * forked while tracking and not exec'd keeps the program attached (and counting) after this
 * call until the child exits, execs or makes its first call into this library, which closes
 * its copies. Likewise such a child keeps the pin directory's lock after this process's exit
 * until then. */
TOLVANE_API void kiln_stop_tracking(void) TOLVANE_NOEXCEPT;

/* Desynchronisations summed over CPUs; UINT64_MAX if the build fails, 0 if the reading fails. */
TOLVANE_API uint64_t kiln_read_desync_count(void) TOLVANE_NOEXCEPT;

/* Largest per-CPU last recorded cycle-counter value; UINT64_MAX if the build or reading fails. */
TOLVANE_API uint64_t kiln_read_last_recorded_cycle(void) TOLVANE_NOEXCEPT;

/* The package energy counter in microjoules; -1 if the build or the reading fails (also
 * for a text that is not a number from 0 to max_energy_range_uj). */
TOLVANE_API int64_t kiln_read_package_power(void) TOLVANE_NOEXCEPT;

/* Writes (UID, total cycles) pairs; returns the words written (2048 at the pair limit),
 * 0 for no UIDs or on failure (null buffer, length below 2048, build or reading failed). */
TOLVANE_API uint64_t kiln_read_uid_cpu_cycles(uint64_t* buffer, uint64_t length) TOLVANE_NOEXCEPT;

/* Writes (UID, microjoules since the previous successful call) pairs; returns the words
 * written (2048 at the pair limit), 0 on the first call (baseline), when nothing was
 * consumed, or on failure (null buffer, length below 2048, build or reading failed).
 * A start from the stopped state empties the kernel's per-UID totals and forgets the
 * remembered ones, so the next interval charges each UID its cycles since that start. */
TOLVANE_API uint64_t kiln_read_uid_power_delta(uint64_t* buffer, uint64_t length) TOLVANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#undef TOLVANE_API
#undef TOLVANE_NOEXCEPT

#endif /* TOLVANE_H */
