// SPDX-License-Identifier: BSD-3-Clause
// Divides the package energy consumed since the previous successful call
// among UIDs in proportion to the cycles each used meanwhile: package 0's
// interval over every CPU.
#include <time.h>

#include "cpu_cycle_tracker.h"
#include "energy_attribution.h"
#include "log.h"

namespace tolvane {
namespace {

// The time of an energy reading, so that a counter that stepped back can be
// told from one that wrapped; nullopt if the clock cannot be read, and then
// a smaller reading is taken as a wrap.
std::optional<std::uint64_t> monotonic_ns(Kernel& kernel) {
    struct ::timespec ts {};
    if (kernel.clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

Result<UidValues> CpuCycleTracker::read_uid_power_delta() {
    const auto energy = read_package_power();
    if (!energy) return std::unexpected(energy.error());
    const auto read_at = monotonic_ns(*kernel_);
    auto snapshot = read_uid_cpu_cycles();
    if (!snapshot) return std::unexpected(snapshot.error());

    // read_package_power has checked the reading against the range.
    auto interval = attribute_interval(
        {last_package_energy_, last_package_energy_time_ns_, last_uid_cycles_},
        {static_cast<std::uint64_t>(*energy), read_at, std::move(*snapshot)}, max_energy_range_);
    for (const DroppedUid& d : interval.dropped) {
        log::error("{}: UID {}: current_cycle < last_cycle ({} < {}), skipping delta", LOG_TAG,
                   d.key, d.current, d.last);
    }
    // Both readings were taken, but the interval they bound cannot be
    // measured: more cycles than 64 bits hold, or a counter that went back
    // further than any wrap explains. The call fails, and measuring starts
    // again from these readings.
    if (interval.outcome == IntervalOutcome::unmeasurable ||
        interval.outcome == IntervalOutcome::stepped_back) {
        return fail(interval.reason);
    }
    return std::move(interval.shares);
}

}  // namespace tolvane
