/* SPDX-License-Identifier: BSD-3-Clause */
// Why tracking could not start: the first cause tolvane-top can find out by
// itself, looking read-only at what libtolvane's build needs, in the order
// the build needs it.
#pragma once

#include <string>
#include <vector>

namespace tolvane::top {

struct StartPaths {
    std::string pin_dir;            // without the trailing slash
    std::vector<std::string> pins;  // the program's and the maps' pin names in pin_dir
    std::string max_range_file;
    std::string energy_file;
};

// The paths libtolvane uses.
StartPaths library_start_paths();

// Opens the hardware cycle counter of CPU 0 system-wide, as the library does
// on every CPU, and closes it again: 0, or the errno of perf_event_open.
int probe_cycle_counter();

// One line naming the cause (without "tolvane-top: "); `cycle_counter_errno`
// is what probe_cycle_counter returned.
std::string start_failure_cause(const StartPaths& paths, int cycle_counter_errno);

}  // namespace tolvane::top
