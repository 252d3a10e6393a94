/* SPDX-License-Identifier: BSD-3-Clause */
// One energy domain's interval: the energy a counter measured since the
// remembered reading, divided among UIDs by the cycles each used on the
// domain meanwhile. The library calls it once per power-delta call for
// package 0 over every CPU; the monitor once per package (and DRAM subzone)
// over that package's CPUs, for UIDs and for cgroups alike: the rule is one
// template over the key (a 32-bit UID, a 64-bit cgroup id).
//
// Pure: no file, map or log is touched. Callers range-check the reading
// (within_energy_range, energy_counter.h), total the cycles over the
// domain's CPUs and report dropped UIDs in their own way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvane {

// A key (UID or cgroup id) to a 64-bit value: cycle totals, deltas or
// energy shares.
template <typename Key>
using KeyValues = std::unordered_map<Key, std::uint64_t>;
using UidValues = KeyValues<std::uint32_t>;
using CgroupValues = KeyValues<std::uint64_t>;

// A key whose total fell below its remembered one: it gets no share and is
// measured from `current` next time.
template <typename Key>
struct DroppedKey {
    Key key;
    std::uint64_t current;
    std::uint64_t last;
    bool operator==(const DroppedKey&) const = default;
};
using DroppedUid = DroppedKey<std::uint32_t>;

enum class IntervalOutcome {
    measured,      // energy and shares are this interval's
    baseline,      // the remembered energy was 0: nothing to measure against
    unmeasurable,  // the sum of the cycle deltas exceeds 2^64 - 1
    stepped_back,  // the counter went back by more than a wrap can explain
};

// Whether an interval also hands back each UID's cycle delta next to its
// share; the library does not need them and keeps one map only.
enum class KeepDeltas { no, yes };

template <typename Key>
struct BasicAttributedInterval {
    IntervalOutcome outcome = IntervalOutcome::baseline;
    std::uint64_t energy = 0;        // E, 0 for a baseline; stepped back: what a wrap would be
    KeyValues<Key> shares;           // empty unless E > 0 and T > 0
    std::uint64_t unattributed = 0;  // the uncharged cycles' part of E, given to no key
    KeyValues<Key> cycle_deltas;     // with KeepDeltas::yes, when there are shares
    std::vector<DroppedKey<Key>> dropped;  // in the order the totals were visited
    std::string reason;                    // unmeasurable and stepped back: why, in one line
};
using AttributedInterval = BasicAttributedInterval<std::uint32_t>;

// Energy between two readings of a counter with range `max_range`. No
// baseline (last 0) gives 0; a smaller reading is one wrap:
// (max_range - last) + current, with no 1 added for the step back to 0.
std::uint64_t energy_delta(std::uint64_t last, std::uint64_t current, std::uint64_t max_range);

// The most power one energy domain is taken to draw: 2 kW, four times the
// largest package power limit of current server parts, and far above any
// DRAM domain's. A zone's own limit files (constraint_N_max_power_uw) are
// not used: they are missing or 0 on many parts, and a short-term limit lets
// the counter run above the long-term one.
inline constexpr std::uint64_t MAX_DOMAIN_POWER_UW = 2'000'000'000;

// Whether a reading below the remembered one is the counter's wrap: the
// energy the wrap means, `wrapped` = (max_range - last) + current, is at
// most MAX_DOMAIN_POWER_UW over the `elapsed_ns` between the two readings.
// Otherwise the counter stepped back (a firmware or driver glitch, a counter
// reset), and charging the wrap would book close to its whole range at once.
// An elapsed time that is not known cannot tell the two apart: the reading
// is then taken as a wrap, as the range alone says.
bool plausible_wrap(std::uint64_t wrapped, std::optional<std::uint64_t> elapsed_ns);

// Truncation toward zero into 64 bits; NaN and negatives give 0, anything at
// or above 2^64 gives 2^64 - 1.
std::uint64_t truncate_to_u64(double value);

// A domain's remembered readings: the counter (0: no baseline yet), when it
// was read (nullopt: not known), and each key's cycles on the domain.
template <typename Key>
struct BasicRememberedReadings {
    std::uint64_t& energy;
    std::optional<std::uint64_t>& time_ns;
    KeyValues<Key>& cycles;
};
using RememberedReadings = BasicRememberedReadings<std::uint32_t>;

// The readings of this interval: the counter's checked reading, the
// monotonic time it was taken at (nullopt: not known) and each UID's cycles
// on the domain now. `uncharged`: cycles the domain's CPUs used in the
// interval that no UID was charged for yet (the monitor's backlog growth;
// the library gives 0).
template <typename Key>
struct BasicCurrentReadings {
    std::uint64_t energy;
    std::optional<std::uint64_t> time_ns;
    KeyValues<Key> totals;
    std::uint64_t uncharged = 0;
};
using CurrentReadings = BasicCurrentReadings<std::uint32_t>;

// One interval of one domain. Each UID with current > remembered (0 if
// unknown) gets that delta; T is their sum. When E > 0 and T > 0, a UID's
// share is (double(delta) / double(T)) * double(E), division first,
// truncated; a share of 0 is kept. Uncharged cycles U take part as one more
// participant that is no UID: T + U divides instead of T, and U's part,
// (double(U) / double(T + U)) * double(E), is `unattributed` (all of E when
// T is 0). A reading below the remembered one that
// is no plausible wrap (plausible_wrap) is stepped back: nothing is charged.
//
// The remembered readings then become the current ones on every outcome,
// unmeasurable and stepped back included: keeping the old readings would
// fail every later interval the same way. For an unmeasurable interval
// `dropped` holds the UIDs met before the sum overflowed.
// The key defaults to the UID, which the library's callers give in braces.
template <typename Key = std::uint32_t>
BasicAttributedInterval<Key> attribute_interval(const BasicRememberedReadings<Key>& last,
                                                BasicCurrentReadings<Key> current,
                                                std::uint64_t max_range,
                                                KeepDeltas keep = KeepDeltas::no);
extern template AttributedInterval attribute_interval(const RememberedReadings&, CurrentReadings,
                                                      std::uint64_t, KeepDeltas);
extern template BasicAttributedInterval<std::uint64_t> attribute_interval(
    const BasicRememberedReadings<std::uint64_t>&, BasicCurrentReadings<std::uint64_t>,
    std::uint64_t, KeepDeltas);

}  // namespace tolvane
