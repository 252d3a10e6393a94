// SPDX-License-Identifier: BSD-3-Clause
// Divides the package energy consumed since the previous successful call
// among UIDs in proportion to the cycles each used meanwhile.
#include <cmath>
#include <limits>

#include "cpu_cycle_tracker.h"
#include "log.h"

namespace tolvane {
namespace {

// Energy consumed between two counter readings, across one wrap of the
// counter's range. Every reading is within 0 and the range (the reading
// refuses others), so the wrapped sum stays below the range too.
std::uint64_t energy_delta(std::uint64_t last, std::uint64_t current, std::uint64_t max_range) {
    if (last == 0) return 0;
    if (current >= last) return current - last;
    return (max_range - last) + current;
}

std::uint64_t truncate_to_u64(double value) {
    // 2^64 exactly; every double at or above it saturates.
    constexpr double TWO_POW_64 = 18446744073709551616.0;
    if (std::isnan(value) || value <= 0.0) return 0;
    if (value >= TWO_POW_64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace

Result<UidValues> CpuCycleTracker::read_uid_power_delta() {
    const auto energy = read_package_power();
    if (!energy) return std::unexpected(energy.error());
    auto snapshot = read_uid_cpu_cycles();
    if (!snapshot) return std::unexpected(snapshot.error());

    const auto current_energy = static_cast<std::uint64_t>(*energy);
    // Both readings were taken, but the interval they bound cannot be
    // measured (more cycles than 64 bits hold). The call fails, and measuring
    // starts again from these readings: keeping the old ones would fail every
    // later call the same way.
    auto unmeasurable = [&](Error error) -> Result<UidValues> {
        last_uid_cycles_ = std::move(*snapshot);
        last_package_energy_ = current_energy;
        return std::unexpected(std::move(error));
    };
    const std::uint64_t delta_energy =
        energy_delta(last_package_energy_, current_energy, max_energy_range_);

    UidValues deltas;
    deltas.reserve(snapshot->size());
    std::uint64_t total_delta = 0;
    for (const auto& [uid, current_cycle] : *snapshot) {
        const auto last = last_uid_cycles_.find(uid);
        const std::uint64_t last_cycle = last == last_uid_cycles_.end() ? 0 : last->second;
        if (current_cycle > last_cycle) {
            const std::uint64_t delta = current_cycle - last_cycle;
            if (__builtin_add_overflow(total_delta, delta, &total_delta)) {
                return unmeasurable(Error::text("sum of cycle deltas exceeds 2^64 - 1"));
            }
            deltas.emplace(uid, delta);
        } else if (current_cycle < last_cycle) {
            log::error("{}: UID {}: current_cycle < last_cycle ({} < {}), skipping delta", LOG_TAG,
                       uid, current_cycle, last_cycle);
        }
    }

    // Each UID's delta is replaced by its share in place: no second map.
    if (delta_energy > 0 && total_delta > 0) {
        const double t = static_cast<double>(total_delta);
        const double e = static_cast<double>(delta_energy);
        for (auto& [uid, value] : deltas) {
            value = truncate_to_u64((static_cast<double>(value) / t) * e);
        }
    } else {
        deltas.clear();
    }

    last_uid_cycles_ = std::move(*snapshot);
    last_package_energy_ = current_energy;
    return deltas;
}

}  // namespace tolvane
