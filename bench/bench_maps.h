/* SPDX-License-Identifier: BSD-3-Clause */
// The five maps the accounting program pins, created and pinned by the
// benchmark itself so the per-UID map's capacity can vary, and the filling of
// the per-UID map with synthetic UIDs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cpu_cycle_tracker.h"

namespace tolvane::bench {

// One pinned layout with its per-UID map filled and a tracker built over it.
struct PollWorld {
    std::uint32_t max_entries = 0;
    std::uint32_t uids = 0;
    int uid_map_fd = -1;  // the benchmark's own descriptor of the per-UID map
    std::unique_ptr<CpuCycleTracker> tracker;
};

// Pins a fresh layout (per-UID map of `max_entries`), fills it with `uids`
// UIDs and builds a tracker over `kernel`. Exits the process on failure.
PollWorld make_poll_world(Kernel& kernel, std::uint32_t max_entries, std::uint32_t uids);

// Writes every UID of the world anew, each per-CPU value grown by `step`.
void grow_all_uids(PollWorld& world, std::uint64_t step);

int possible_cpus();

}  // namespace tolvane::bench
