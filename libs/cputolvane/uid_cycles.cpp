// SPDX-License-Identifier: BSD-3-Clause
// The per-UID cycle snapshot: every UID's cycles summed over all CPUs.
#include <cstring>
#include <limits>

#include "cpu_cycle_tracker.h"
#include "log.h"
#include "uid_cycle_map.h"

namespace tolvane {
namespace {

// Sums one UID's per-CPU values. Values that are not 8 bytes are left out.
Result<std::uint64_t> total_cycles(std::uint32_t uid, const PerCpuValues& values) {
    std::uint64_t total = 0;
    for (std::size_t cpu = 0; cpu < values.size(); ++cpu) {
        const auto value = values[cpu];
        if (value.size() != sizeof(std::uint64_t)) {
            log::error("{}: Unexpected value size for PERCPU_HASH entry for UID {}", LOG_TAG, uid);
            continue;
        }
        std::uint64_t cycles;
        std::memcpy(&cycles, value.data(), sizeof cycles);
        if (__builtin_add_overflow(total, cycles, &total)) {
            return fail(fmt::format("cycle total of UID {} does not fit in 64 bits", uid));
        }
    }
    return total;
}

}  // namespace

Result<UidValues> CpuCycleTracker::read_uid_cpu_cycles() const {
    UidValues snapshot;
    auto walked = walk_uid_entries(
        *kernel_, uid_cpu_cycle_map_, std::numeric_limits<std::uint64_t>::max(),
        WalkFailure::ends_walk, [&](std::uint32_t uid, const PerCpuValues* values) -> Result<void> {
            if (!values) {
                // The entry left the map between the walk and the lookup.
                log::error("{}: Failed to look up key for UID {}", LOG_TAG, uid);
                return {};
            }
            const auto total = total_cycles(uid, *values);
            if (!total) return std::unexpected(total.error());
            snapshot.insert_or_assign(uid, *total);
            return {};
        });
    if (!walked) return std::unexpected(walked.error());
    return snapshot;
}

}  // namespace tolvane
