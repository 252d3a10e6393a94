/* SPDX-License-Identifier: BSD-3-Clause */
// tolvane-load's command line.
#pragma once

#include "load.h"
#include "tolvane_layout.h"

namespace tolvane::load {

// What --interval-timers asks for: the best the kernel offers, timers that
// are not pinned to their CPUs, or none.
enum class TimerChoice { best, unpinned, off };

struct Options {
    bool unload = false;
    // Unload even while a tracking client holds the pin directory's lock.
    bool force = false;
    TimerChoice timers = TimerChoice::best;
    bool verbose = false;
    // Capacity of the per-UID map when the program is loaded.
    unsigned max_uids = TOLVANE_UID_MAP_MAX_ENTRIES;
    // Whether each charge also goes to the task's cgroup, and the capacity
    // of the per-cgroup map then.
    bool cgroups = false;
    unsigned max_cgroups = TOLVANE_CGROUP_MAP_MAX_ENTRIES;
};

// The range --max-uids and --max-cgroups accept.
inline constexpr unsigned kMinMaxUids = 16;
inline constexpr unsigned kMaxMaxUids = 1U << 20;

// What the command line asks for: run with these options, or, after
// --help or --version (printed), nothing more.
struct Parsed {
    Options options;
    bool done = false;
};

// Fails with a usage error, not yet reported.
Result<Parsed> parse_options(int argc, char** argv);

}  // namespace tolvane::load
