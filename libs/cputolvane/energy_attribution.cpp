// SPDX-License-Identifier: BSD-3-Clause
#include "energy_attribution.h"

#include <cmath>
#include <limits>
#include <utility>

namespace tolvane {

// Callers pass only readings within 0 and the range, and remember only such
// readings, so the wrapped sum stays below the range too.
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

AttributedInterval attribute_interval(std::uint64_t& last_energy, UidValues& last_cycles,
                                      std::uint64_t current_energy, UidValues totals,
                                      std::uint64_t max_range, KeepDeltas keep) {
    AttributedInterval out;
    const bool has_baseline = last_energy != 0;
    const std::uint64_t energy = energy_delta(last_energy, current_energy, max_range);

    UidValues deltas;
    deltas.reserve(totals.size());
    std::uint64_t total_delta = 0;
    bool overflow = false;
    for (const auto& [uid, current] : totals) {
        const auto last_it = last_cycles.find(uid);
        const std::uint64_t last = last_it == last_cycles.end() ? 0 : last_it->second;
        if (current > last) {
            if (__builtin_add_overflow(total_delta, current - last, &total_delta)) {
                overflow = true;
                break;
            }
            deltas.emplace(uid, current - last);
        } else if (current < last) {
            out.dropped.push_back({uid, current, last});
        }
    }

    last_cycles = std::move(totals);
    last_energy = current_energy;
    if (overflow) {
        out.outcome = IntervalOutcome::unmeasurable;
        return out;
    }
    if (!has_baseline) return out;
    out.outcome = IntervalOutcome::measured;
    out.energy = energy;
    if (energy == 0 || total_delta == 0) return out;

    const double t = static_cast<double>(total_delta);
    const double e = static_cast<double>(energy);
    if (keep == KeepDeltas::yes) out.cycle_deltas = deltas;
    // Each UID's delta is replaced by its share in place: no second map.
    for (auto& [uid, value] : deltas) {
        value = truncate_to_u64((static_cast<double>(value) / t) * e);
    }
    out.shares = std::move(deltas);
    return out;
}

}  // namespace tolvane
