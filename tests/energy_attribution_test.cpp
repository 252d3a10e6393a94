// SPDX-License-Identifier: BSD-3-Clause
// One energy domain's interval, the arithmetic both the library's power
// delta and the monitor's packages rest on, fed directly: no kernel.
#include "energy_attribution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Sorted = std::map<std::uint32_t, std::uint64_t>;

// Serves both as a counter range and as the ceiling for saturation. It has no exact double: the
// nearest one is 2^64, which no longer fits in 64 bits.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// Small enough to work a wrap out by hand, and the range an IntervalCase gets when its row gives
// none.
constexpr std::uint64_t RANGE = 1000000;
// A package counter's range as Intel parts give it.
constexpr std::uint64_t INTEL_RANGE = 262143328850;
// Energies here are in microjoules and times in nanoseconds, so the 2 kW limit comes to 2 uJ per
// ns, or 2000000000 uJ over this one second.
constexpr std::uint64_t SECOND_NS = 1000000000;

// Goes through an ordered map so that a comparison does not depend on the order in which UidValues
// iterates. A map holds a key once, so a UID listed twice in the result would not show up as two
// entries.
Sorted sorted(const UidValues& values) {
    return Sorted(values.begin(), values.end());
}

// The way back: lets a case state its cycle totals as a literal map and still feed
// attribute_interval the type it takes.
UidValues values(const Sorted& sorted_values) {
    return UidValues(sorted_values.begin(), sorted_values.end());
}

TEST(EnergyDelta, NoBaselineGrowthAndOneWrap) {
    struct Case {
        std::uint64_t last, current, range, expected;
    };
    // A last reading of 0 stands for "no baseline", hence 0 and not 500 in the first row. A wrap
    // is range - last + current: from RANGE - 10 to 5 that is 10 + 5 = 15.
    const Case cases[] = {
        {0, 500, RANGE, 0},            // no baseline
        {400, 1000, RANGE, 600},       // grew
        {1000, 1000, RANGE, 0},        // unchanged
        {RANGE - 10, 5, RANGE, 15},    // wrapped: no 1 added for the step to 0
        {RANGE, 0, RANGE, 0},          // from the top of the range to 0
        {1, 0, U64_MAX, U64_MAX - 1},  // the widest wrap
    };
    for (const Case& c : cases) {
        EXPECT_EQ(energy_delta(c.last, c.current, c.range), c.expected)
            << c.last << " -> " << c.current << " in " << c.range;
    }
}

// A smaller reading is a wrap only when the energy it means fits 2 kW over
// the time between the readings.
TEST(PlausibleWrap, AtMostTheLargestPowerOverTheElapsedTime) {
    struct Case {
        std::uint64_t wrapped;
        // An unknown time differs from a time of 0: with nullopt even U64_MAX passes as a wrap,
        // while 0 ns leaves room for no energy at all.
        std::optional<std::uint64_t> elapsed_ns;
        bool plausible;
    };
    // At 2 uJ per ns, one second allows 2000000000 uJ, far below INTEL_RANGE - 1 = 262143328849,
    // but 200 s allow 400000000000. In the U64_MAX row, doubling the time would not fit in 64
    // bits, so the comparison has to be made without that product wrapping round.
    const Case cases[] = {
        {0, 0, true},                              // from the top of the range to 0
        {1, 0, false},                             // energy in no time at all
        {2000, 1000, true},                        // 2 kW for a microsecond, exactly
        {2001, 1000, false},                       // a microjoule more
        {100000000, SECOND_NS, true},              // 100 W for a second
        {INTEL_RANGE - 1, SECOND_NS, false},       // a 1 µJ step back, a second later
        {INTEL_RANGE - 1, 200 * SECOND_NS, true},  // ... which 200 s cannot tell from a wrap
        {U64_MAX, U64_MAX, true},                  // no overflow on either side
        {U64_MAX, std::nullopt, true},             // no time known: a wrap
    };
    for (const Case& c : cases) {
        // value_or(0) only fills the failure message, where an unknown time therefore reads as 0
        // ns.
        EXPECT_EQ(plausible_wrap(c.wrapped, c.elapsed_ns), c.plausible)
            << c.wrapped << " uJ in " << c.elapsed_ns.value_or(0) << " ns";
    }
}

TEST(TruncateToU64, TowardZeroSaturatingAtBothEnds) {
    struct Case {
        double value;
        std::uint64_t expected;
    };
    // In C++, converting NaN, -1.0 or anything from 2^64 up to an unsigned 64-bit integer is
    // undefined, so these inputs need an answer before any cast. The two rows around 2^64 are
    // neighbouring doubles and fix where saturation starts.
    const Case cases[] = {
        {std::nan(""), 0},
        {-1.0, 0},
        {-0.0, 0},
        {0.999, 0},
        {33.999, 33},
        {9007199254740993.0, 9007199254740992u},          // the double nearest is 2^53
        {18446744073709549568.0, 18446744073709549568u},  // the largest double below 2^64
        {18446744073709551616.0, U64_MAX},                // 2^64
        {1e30, U64_MAX},
        {std::numeric_limits<double>::infinity(), U64_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(truncate_to_u64(c.value), c.expected) << c.value;
}

// A row holds the remembered readings, then the current ones, then what must come out. Rows are
// filled by position, so a new field in the middle would shift the values after it; the two fields
// with defaults stand last so that a row can leave them out.
struct IntervalCase {
    std::string name;
    std::uint64_t last_energy;
    Sorted last_cycles;
    std::uint64_t current_energy;
    Sorted totals;
    IntervalOutcome outcome;
    // Also set for an interval that is not charged: a step back reports the energy the wrap would
    // have meant, such as INTEL_RANGE - 1. A baseline and an unmeasurable interval report 0.
    std::uint64_t energy;
    // The shares need not add up to the energy. Truncation loses some (three times 33 out of 100),
    // and rounding in double can exceed it (U64_MAX out of U64_MAX - 1).
    Sorted shares;
    // Empty whenever nothing is shared out: with unchanged energy the cycles still go from 1 to 5,
    // yet no delta is expected.
    Sorted deltas;  // kept with KeepDeltas::yes
    // An entry is the UID, its current total and the higher one remembered, as in {1, 300, 900}.
    // It is expected whatever the outcome, a baseline and a step back included.
    std::vector<DroppedUid> dropped;
    std::uint64_t range = RANGE;
    std::optional<std::uint64_t> elapsed_ns = SECOND_NS;  // nullopt: the time is not known
};

TEST(AttributeInterval, OneDomainsInterval) {
    // A share is delta / sum of deltas * energy, truncated: 100 / 400 * 600 = 150 and 300 / 400 *
    // 600 = 450. A dropped UID stays out of the sum, so UID 2 gets the full 1000 in that row. The
    // 100 W wrap is 60000000 up to the top of the range plus 40000000 after it.
    const IntervalCase cases[] = {
        {"no baseline: the readings are only remembered",
         0,
         {},
         1000,
         {{1000, 500}},
         IntervalOutcome::baseline,
         0,
         {},
         {},
         {}},
        {"two UIDs share 600 by 100 and 300 cycles",
         400,
         {{1, 100}, {2, 100}},
         1000,
         {{1, 200}, {2, 400}},
         IntervalOutcome::measured,
         600,
         {{1, 150}, {2, 450}},
         {{1, 100}, {2, 300}},
         {}},
        {"division first: three equal deltas of 100 give 33 each",
         1000,
         {},
         1100,
         {{1, 1}, {2, 1}, {3, 1}},
         IntervalOutcome::measured,
         100,
         {{1, 33}, {2, 33}, {3, 33}},
         {{1, 1}, {2, 1}, {3, 1}},
         {}},
        {"division first: (1 / 49) * 49 is just below 1 in double and truncates to 0",
         1000,
         {},
         1049,
         {{1, 1}, {2, 48}},
         IntervalOutcome::measured,
         49,
         {{1, 0}, {2, 48}},
         {{1, 1}, {2, 48}},
         {}},
        {"a share that truncates to 0 is kept",
         1000,
         {},
         1001,
         {{1, 1}, {2, 1000}},
         IntervalOutcome::measured,
         1,
         {{1, 0}, {2, 0}},
         {{1, 1}, {2, 1000}},
         {}},
        {"a wrap measures the rest of the range and the new reading",
         RANGE - 10,
         {{1, 10}},
         5,
         {{1, 20}},
         IntervalOutcome::measured,
         15,
         {{1, 15}},
         {{1, 10}},
         {}},
        {"a new UID is charged its whole total, an unchanged one nothing",
         1000,
         {{1, 50}},
         2000,
         {{1, 50}, {2, 500}},
         IntervalOutcome::measured,
         1000,
         {{2, 1000}},
         {{2, 500}},
         {}},
        {"a dropped UID gets no share and is listed",
         1000,
         {{1, 900}, {2, 100}},
         2000,
         {{1, 300}, {2, 200}},
         IntervalOutcome::measured,
         1000,
         {{2, 1000}},
         {{2, 100}},
         {{1, 300, 900}}},
        {"unchanged energy: measured, no shares",
         1000,
         {{1, 1}},
         1000,
         {{1, 5}},
         IntervalOutcome::measured,
         0,
         {},
         {},
         {}},
        {"no cycles: measured, no shares",
         1000,
         {{1, 5}},
         2000,
         {{1, 5}},
         IntervalOutcome::measured,
         1000,
         {},
         {},
         {}},
        {"a dropped UID in a baseline is still listed",
         0,
         {{1, 10}},
         1000,
         {{1, 5}},
         IntervalOutcome::baseline,
         0,
         {},
         {},
         {{1, 5, 10}}},
        {"deltas beyond 2^64 - 1 cannot be measured",
         1000,
         {},
         2000,
         {{1, U64_MAX}, {2, U64_MAX}},
         IntervalOutcome::unmeasurable,
         0,
         {},
         {},
         {}},
        {"an energy near 2^64 rounds up to it in double and saturates",
         1,
         {},
         U64_MAX,
         {{1, 3}},
         IntervalOutcome::measured,
         U64_MAX - 1,
         {{1, U64_MAX}},
         {{1, 3}},
         {},
         U64_MAX},
        {"a 1 uJ step back is no wrap: nothing is charged",
         5000000,
         {{1, 10}, {2, 50}},
         4999999,
         {{1, 20}, {2, 40}},
         IntervalOutcome::stepped_back,
         INTEL_RANGE - 1,
         {},
         {},
         {{2, 40, 50}},
         INTEL_RANGE},
        {"a real wrap at 100 W over a second is charged",
         INTEL_RANGE - 60000000,
         {{1, 10}},
         40000000,
         {{1, 20}},
         IntervalOutcome::measured,
         100000000,
         {{1, 100000000}},
         {{1, 10}},
         {},
         INTEL_RANGE},
        {"a wrap of exactly 2 kW over a millisecond is charged",
         INTEL_RANGE - 1000000,
         {},
         1000000,
         {{1, 5}},
         IntervalOutcome::measured,
         2000000,
         {{1, 2000000}},
         {{1, 5}},
         {},
         INTEL_RANGE,
         SECOND_NS / 1000},
        {"a microjoule more over that millisecond is a step back",
         INTEL_RANGE - 1000000,
         {},
         1000001,
         {{1, 5}},
         IntervalOutcome::stepped_back,
         2000001,
         {},
         {},
         {},
         INTEL_RANGE,
         SECOND_NS / 1000},
        {"with no time known a smaller reading is the wrap its range allows",
         5000000,
         {{1, 10}},
         4999999,
         {{1, 20}},
         IntervalOutcome::measured,
         INTEL_RANGE - 1,
         {{1, INTEL_RANGE - 1}},
         {{1, 10}},
         {},
         INTEL_RANGE,
         std::nullopt},
        {"a reading that grew is not judged, even in no time",
         1000,
         {},
         900000,
         {{1, 5}},
         IntervalOutcome::measured,
         899000,
         {{1, 899000}},
         {{1, 5}},
         {},
         RANGE,
         0},
    };
    for (const IntervalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings must give the same outcome, energy, shares and dropped list; the choice
        // may show in cycle_deltas alone.
        for (const KeepDeltas keep : {KeepDeltas::no, KeepDeltas::yes}) {
            // Set up anew for each pass because the call overwrites the remembered readings.
            // Shared between passes, they would make the second one start from the current
            // reading.
            std::uint64_t last_energy = c.last_energy;
            // A start other than 0, so that using the absolute time in place of the difference
            // would be noticed: one second later the clock reads 8 s, not 1 s.
            constexpr std::uint64_t THEN = 7 * SECOND_NS;
            std::optional<std::uint64_t> last_time = THEN;
            UidValues last_cycles = values(c.last_cycles);
            // Only the current time goes missing here while last_time stays set, so one absent end
            // is enough to make the elapsed time unknown.
            const std::optional<std::uint64_t> now =
                c.elapsed_ns ? std::optional(THEN + *c.elapsed_ns) : std::nullopt;
            const auto got =
                attribute_interval({last_energy, last_time, last_cycles},
                                   {c.current_energy, now, values(c.totals)}, c.range, keep);
            EXPECT_EQ(got.outcome, c.outcome);
            EXPECT_EQ(got.energy, c.energy);
            EXPECT_EQ(sorted(got.shares), c.shares);
            EXPECT_EQ(sorted(got.cycle_deltas), keep == KeepDeltas::yes ? c.deltas : Sorted{});
            EXPECT_EQ(got.dropped, c.dropped);
            // A reason accompanies exactly the two outcomes that refuse to charge an interval; a
            // baseline is ordinary and carries none.
            EXPECT_EQ(got.reason.empty(), c.outcome != IntervalOutcome::unmeasurable &&
                                              c.outcome != IntervalOutcome::stepped_back);
            // Every outcome, the unmeasurable and the stepped back included,
            // moves the remembered readings to the current ones.
            EXPECT_EQ(last_energy, c.current_energy);
            // An unknown time is remembered as unknown too and does not leave the older time in
            // place.
            EXPECT_EQ(last_time, now);
            // The totals are taken over as they are, so the lower total of a dropped UID becomes
            // its baseline for the next interval.
            EXPECT_EQ(sorted(last_cycles), c.totals);
        }
    }
}

// Measuring goes on from the remembered readings: a UID missing from one
// interval is forgotten and, back in a later one, charged its whole total.
TEST(AttributeInterval, SuccessiveIntervals) {
    // This state is carried from step to step, so the calls below depend on their order. Energy 0
    // and no time mean that nothing has been read yet.
    std::uint64_t energy = 0;
    std::optional<std::uint64_t> time;
    UidValues cycles;
    std::uint64_t now = 0;
    // Each call moves the clock on by one second and hands over the shared state, which
    // attribute_interval then updates in place.
    auto step = [&](std::uint64_t reading, const Sorted& totals) {
        now += SECOND_NS;
        return attribute_interval({energy, time, cycles}, {reading, now, values(totals)},
                                  INTEL_RANGE);
    };
    EXPECT_EQ(step(1000, {{1, 10}, {2, 10}}).outcome, IntervalOutcome::baseline);
    // 300 uJ over deltas of 10 and 20 cycles: a third and two thirds.
    EXPECT_EQ(sorted(step(1300, {{1, 20}, {2, 30}}).shares), (Sorted{{1, 100}, {2, 200}}));
    // UID 2 is absent, so UID 1 takes all 100 uJ for its 10 cycles.
    EXPECT_THAT(step(1400, {{1, 30}}).shares, ElementsAre(std::pair{1u, 100u}));
    // UID 1 stands still at 30 and UID 2 counts with its full 30, so UID 2 alone is charged the
    // 1700 - 1400 = 300.
    const auto back = step(1700, {{1, 30}, {2, 30}});
    EXPECT_EQ(sorted(back.shares), (Sorted{{2, 300}}));
    EXPECT_THAT(back.dropped, IsEmpty());
    // A step back is not charged, and the interval after it is measured from
    // the reading that stepped back.
    const auto stepped = step(1699, {{1, 40}, {2, 40}});
    // One second allows 2000 J, and the wrap would mean over 262143 J.
    EXPECT_EQ(stepped.outcome, IntervalOutcome::stepped_back);
    EXPECT_EQ(stepped.reason,
              "energy counter went back from 1700 to 1699: as a wrap that is 262143.328849 J in "
              "1.000 s, more than 2000 W; the interval is not charged");
    EXPECT_THAT(stepped.shares, IsEmpty());
    // The cycle totals moved with the step back as well: measured from 40 and 40, only UID 2 grew.
    // From the 30 and 30 before it, UID 1 would have had a share too.
    EXPECT_EQ(sorted(step(1999, {{1, 40}, {2, 43}}).shares), (Sorted{{2, 300}}));
}

}  // namespace
}  // namespace tolvane
