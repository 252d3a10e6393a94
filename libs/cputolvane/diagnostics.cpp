// SPDX-License-Identifier: BSD-3-Clause
// The in-kernel program's per-CPU bookkeeping, read back as single numbers.
#include <algorithm>
#include <cstring>

#include "cpu_cycle_tracker.h"
#include "log.h"

namespace tolvane {

// Reads key 0 of a per-CPU map of 64-bit values and sums the CPUs' values, or
// takes their maximum. A sum that would pass 2^64 - 1 fails the reading, so
// kiln_read_desync_count answers 0 as for any failed reading. Saturating
// instead would give all bits set, which is that export's build-failure value.
Result<std::uint64_t> CpuCycleTracker::combine_per_cpu(const PinnedMap& map, Combine how) const {
    const auto n = tracked_cpu_count(*kernel_);
    if (!n) return std::unexpected(n.error());

    PerCpuValues values;
    const auto found = lookup_percpu(*kernel_, map, key_bytes(0), values);
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail("Map entry not found");
    if (values.size() != *n) {
        log::error("{}: Received {} per-CPU values, expected {}", LOG_TAG, values.size(), *n);
    }

    std::uint64_t result = 0;
    for (std::size_t cpu = 0; cpu < values.size(); ++cpu) {
        const auto value = values[cpu];
        if (value.size() != sizeof(std::uint64_t)) {
            log::error("{}: Unexpected value size for CPU {}: {}", LOG_TAG, cpu, value.size());
            continue;
        }
        std::uint64_t v;
        std::memcpy(&v, value.data(), sizeof v);
        if (how == Combine::Maximum) {
            result = std::max(result, v);
        } else if (__builtin_add_overflow(result, v, &result)) {
            return fail("desync count does not fit in 64 bits");
        }
    }
    return result;
}

Result<std::uint64_t> CpuCycleTracker::read_desync_count() const {
    return combine_per_cpu(desync_counter_, Combine::Sum);
}

Result<std::uint64_t> CpuCycleTracker::read_last_recorded_cycle() const {
    return combine_per_cpu(last_recorded_cycle_map_, Combine::Maximum);
}

}  // namespace tolvane
