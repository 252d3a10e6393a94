/* SPDX-License-Identifier: BSD-3-Clause */
// One energy domain's interval: the energy a counter measured since the
// remembered reading, divided among UIDs by the cycles each used on the
// domain meanwhile. The library calls it once per power-delta call for
// package 0 over every CPU; the monitor once per package (and DRAM subzone)
// over that package's CPUs.
//
// Pure: no file, map or log is touched. Callers range-check the reading
// (within_energy_range, energy_counter.h), total the cycles over the
// domain's CPUs and report dropped UIDs in their own way.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tolvane {

// UID to a 64-bit value: cycle totals, deltas or energy shares.
using UidValues = std::unordered_map<std::uint32_t, std::uint64_t>;

// A UID whose total fell below its remembered one: it gets no share and is
// measured from `current` next time.
struct DroppedUid {
    std::uint32_t uid;
    std::uint64_t current;
    std::uint64_t last;
    bool operator==(const DroppedUid&) const = default;
};

enum class IntervalOutcome {
    measured,      // energy and shares are this interval's
    baseline,      // the remembered energy was 0: nothing to measure against
    unmeasurable,  // the sum of the cycle deltas exceeds 2^64 - 1
};

// Whether an interval also hands back each UID's cycle delta next to its
// share; the library does not need them and keeps one map only.
enum class KeepDeltas { no, yes };

struct AttributedInterval {
    IntervalOutcome outcome = IntervalOutcome::baseline;
    std::uint64_t energy = 0;         // E, 0 for a baseline
    UidValues shares;                 // empty unless E > 0 and T > 0
    UidValues cycle_deltas;           // with KeepDeltas::yes, when there are shares
    std::vector<DroppedUid> dropped;  // in the order the totals were visited
};

// Energy between two readings of a counter with range `max_range`. No
// baseline (last 0) gives 0; a smaller reading is one wrap:
// (max_range - last) + current, with no 1 added for the step back to 0.
std::uint64_t energy_delta(std::uint64_t last, std::uint64_t current, std::uint64_t max_range);

// Truncation toward zero into 64 bits; NaN and negatives give 0, anything at
// or above 2^64 gives 2^64 - 1.
std::uint64_t truncate_to_u64(double value);

// One interval of one domain. `last_energy` (0: no baseline yet) and
// `last_cycles` are the domain's remembered readings, `current_energy` the
// counter's checked reading, `totals` each UID's cycles on the domain now. Each UID with
// current > remembered (0 if unknown) gets that delta; T is their sum. When
// E > 0 and T > 0, a UID's share is (double(delta) / double(T)) * double(E),
// division first, truncated; a share of 0 is kept.
//
// The remembered readings then become `totals` and `current_energy` on every
// outcome,
// unmeasurable included: keeping the old readings would fail every later
// interval the same way. For an unmeasurable interval `dropped` holds the
// UIDs met before the sum overflowed.
AttributedInterval attribute_interval(std::uint64_t& last_energy, UidValues& last_cycles,
                                      std::uint64_t current_energy, UidValues totals,
                                      std::uint64_t max_range, KeepDeltas keep = KeepDeltas::no);

}  // namespace tolvane
