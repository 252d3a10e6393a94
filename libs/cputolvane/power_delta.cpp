// SPDX-License-Identifier: BSD-3-Clause
// Divides the package energy consumed since the previous successful call
// among UIDs in proportion to the cycles each used meanwhile: package 0's
// interval over every CPU.
#include "cpu_cycle_tracker.h"
#include "energy_attribution.h"
#include "log.h"

namespace tolvane {

Result<UidValues> CpuCycleTracker::read_uid_power_delta() {
    const auto energy = read_package_power();
    if (!energy) return std::unexpected(energy.error());
    auto snapshot = read_uid_cpu_cycles();
    if (!snapshot) return std::unexpected(snapshot.error());

    // read_package_power has checked the reading against the range.
    auto interval = attribute_interval(last_package_energy_, last_uid_cycles_,
                                       static_cast<std::uint64_t>(*energy), std::move(*snapshot),
                                       max_energy_range_);
    for (const DroppedUid& d : interval.dropped) {
        log::error("{}: UID {}: current_cycle < last_cycle ({} < {}), skipping delta", LOG_TAG,
                   d.uid, d.current, d.last);
    }
    // Both readings were taken, but the interval they bound cannot be
    // measured (more cycles than 64 bits hold). The call fails, and measuring
    // starts again from these readings.
    if (interval.outcome == IntervalOutcome::unmeasurable) {
        return fail("sum of cycle deltas exceeds 2^64 - 1");
    }
    return std::move(interval.shares);
}

}  // namespace tolvane
