// SPDX-License-Identifier: BSD-3-Clause
#include "energy_attribution.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

namespace tolvane {

// Callers pass only readings within 0 and the range, and remember only such
// readings, so the wrapped sum stays below the range too.
std::uint64_t energy_delta(std::uint64_t last, std::uint64_t current, std::uint64_t max_range) {
    if (last == 0) return 0;
    if (current >= last) return current - last;
    // With a range of 1000, a last reading of 990 and a current one of 5, this gives 10 + 5 = 15.
    return (max_range - last) + current;
}

bool plausible_wrap(std::uint64_t wrapped, std::optional<std::uint64_t> elapsed_ns) {
    if (!elapsed_ns) return true;
    // µJ * 1e9 against µW * ns, both in 128 bits: neither product can overflow.
    __extension__ using u128 = unsigned __int128;
    // Over 1 s the limit admits 2,000,000,000 µJ, so a wrap of 1,500,000,000 µJ passes and one of
    // 3,000,000,000 does not. With 0 ns elapsed only a wrapped energy of 0 passes.
    return static_cast<u128>(wrapped) * 1'000'000'000u <=
           static_cast<u128>(MAX_DOMAIN_POWER_UW) * *elapsed_ns;
}

namespace {

std::optional<std::uint64_t> elapsed_between(std::optional<std::uint64_t> from,
                                             std::optional<std::uint64_t> to) {
    // A clock that went backwards counts as an unknown time, since the unsigned difference would
    // otherwise come out huge and make any wrap look plausible.
    if (!from || !to || *to < *from) return std::nullopt;
    return *to - *from;
}

std::string stepped_back_reason(std::uint64_t last, std::uint64_t current, std::uint64_t wrapped,
                                std::uint64_t elapsed_ns) {
    return fmt::format(
        "energy counter went back from {} to {}: as a wrap that is {:.6f} J in {:.3f} s, more "
        "than {} W; the interval is not charged",
        last, current, static_cast<double>(wrapped) / 1e6, static_cast<double>(elapsed_ns) / 1e9,
        MAX_DOMAIN_POWER_UW / 1'000'000);
}

}  // namespace

std::uint64_t truncate_to_u64(double value) {
    // 2^64 exactly; every double at or above it saturates.
    constexpr double TWO_POW_64 = 18446744073709551616.0;
    // NaN, negatives and values too large must be sorted out before the cast, because converting a
    // double outside the target's range is undefined behaviour.
    if (std::isnan(value) || value <= 0.0) return 0;
    if (value >= TWO_POW_64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

template <typename Key>
BasicAttributedInterval<Key> attribute_interval(const BasicRememberedReadings<Key>& last,
                                                BasicCurrentReadings<Key> current,
                                                std::uint64_t max_range, KeepDeltas keep) {
    BasicAttributedInterval<Key> out;
    // Must be read before the new readings are stored: `last` is const, but its members are
    // references, so the store further down changes the caller's values.
    const bool has_baseline = last.energy != 0;
    const std::uint64_t energy = energy_delta(last.energy, current.energy, max_range);
    const auto elapsed = elapsed_between(last.time_ns, current.time_ns);
    const bool stepped_back =
        has_baseline && current.energy < last.energy && !plausible_wrap(energy, elapsed);
    if (stepped_back) {
        out.outcome = IntervalOutcome::stepped_back;
        out.energy = energy;
        // `elapsed` holds a value here, because plausible_wrap accepts every reading whose elapsed
        // time is unknown.
        out.reason = stepped_back_reason(last.energy, current.energy, energy, *elapsed);
    }
    KeyValues<Key>& last_cycles = last.cycles;
    KeyValues<Key>& totals = current.totals;

    KeyValues<Key> deltas;
    deltas.reserve(totals.size());
    std::uint64_t total_delta = 0;
    bool overflow = false;
    for (const auto& [key, now] : totals) {
        const auto last_it = last_cycles.find(key);
        // A key seen for the first time counts from 0, so its whole total becomes its delta.
        const std::uint64_t then = last_it == last_cycles.end() ? 0 : last_it->second;
        if (now > then) {
            if (__builtin_add_overflow(total_delta, now - then, &total_delta)) {
                overflow = true;
                // The deltas gathered so far stay partial, which does no harm to the result: an
                // overflow returns before they are turned into shares.
                break;
            }
            deltas.emplace(key, now - then);
        } else if (now < then) {
            out.dropped.push_back({key, now, then});
        }
    }

    // Replaces the whole map, so a key missing from this interval's totals is forgotten and would
    // count from 0 if it came back. The loop above needs the old map, so this has to follow it.
    last_cycles = std::move(totals);
    last.energy = current.energy;
    last.time_ns = current.time_ns;
    if (stepped_back) return out;
    std::uint64_t divisor = 0;
    // An overflow is reported as unmeasurable even when there was no baseline, since this test
    // comes before the baseline return.
    if (overflow || __builtin_add_overflow(total_delta, current.uncharged, &divisor)) {
        out.outcome = IntervalOutcome::unmeasurable;
        out.reason = "sum of cycle deltas exceeds 2^64 - 1";
        return out;
    }
    // The outcome keeps its default, baseline; the cycles stored above already serve the next
    // interval.
    if (!has_baseline) return out;
    out.outcome = IntervalOutcome::measured;
    out.energy = energy;
    if (energy == 0 || divisor == 0) return out;

    const double t = static_cast<double>(divisor);
    const double e = static_cast<double>(energy);
    if (current.uncharged > 0) {
        // With 300 cycles charged, 100 uncharged and 1000 µJ, the divisor is 400: 250 µJ go here
        // and a key with 150 cycles gets 375. With no charged cycles the energy is passed on as an
        // integer, avoiding the rounding of a double.
        out.unattributed = total_delta == 0
                               ? energy
                               : truncate_to_u64((static_cast<double>(current.uncharged) / t) * e);
    }
    if (total_delta == 0) return out;
    // Copied before the loop below overwrites the deltas with shares.
    if (keep == KeepDeltas::yes) out.cycle_deltas = deltas;
    // Each key's delta is replaced by its share in place: no second map.
    for (auto& [key, value] : deltas) {
        // Truncation can leave a remainder that no key receives: three equal deltas sharing 100 µJ
        // get 33 each.
        value = truncate_to_u64((static_cast<double>(value) / t) * e);
    }
    out.shares = std::move(deltas);
    return out;
}

// The template's body is visible only in this source file, so a further key type needs its own
// instantiation here and an extern declaration in the header.
template AttributedInterval attribute_interval(const RememberedReadings&, CurrentReadings,
                                               std::uint64_t, KeepDeltas);
template BasicAttributedInterval<std::uint64_t> attribute_interval(
    const BasicRememberedReadings<std::uint64_t>&, BasicCurrentReadings<std::uint64_t>,
    std::uint64_t, KeepDeltas);

}  // namespace tolvane
