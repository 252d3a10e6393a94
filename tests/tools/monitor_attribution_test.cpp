// SPDX-License-Identifier: BSD-3-Clause
// The monitor's division of each package's (and DRAM subzone's) energy among
// UIDs by the cycles of that package's CPUs. Expected shares are worked out
// by hand (with the double-precision steps the rule prescribes), never by a
// second copy of the rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "attribution.h"

namespace tolvane::monitor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Pairs = std::map<std::uint32_t, std::uint64_t>;
using Cpus = std::vector<std::optional<std::uint32_t>>;  // each CPU's package
using Places = std::vector<std::optional<CpuLocation>>;

constexpr DomainId PKG0{0, DomainKind::package};
constexpr DomainId PKG1{1, DomainKind::package};
constexpr DomainId DRAM0{0, DomainKind::dram};
constexpr std::uint64_t SECOND_NS = 1000000000;
// A package counter's range as Intel parts give it.
constexpr std::uint64_t INTEL_RANGE = 262143328850;

Pairs sorted(const UidValues& values) {
    return Pairs(values.begin(), values.end());
}

// An attributor over the given domains and CPU placement, fed one interval
// at a time.
// Each step is taken `after_ns` (a second unless given) after the one before.
struct Monitor {
    Monitor(std::vector<EnergyDomain> domain_list, const Cpus& cpus)
        : Monitor(std::move(domain_list), places_of(cpus)) {}
    Monitor(std::vector<EnergyDomain> domain_list, Places places) {
        auto created = Attributor::create(std::move(domain_list), std::move(places));
        if (!created) ADD_FAILURE() << created.error().display();
        attributor.emplace(std::move(*created));
    }
    Interval step(std::vector<EnergyReading> readings, const UidCpuCycles& cycles,
                  std::uint64_t after_ns = SECOND_NS) {
        now_ns += after_ns;
        return attributor->advance(readings, cycles, now_ns);
    }
    static Places places_of(const Cpus& cpus) {
        Places places;
        for (const auto& package : cpus) {
            places.push_back(package ? std::optional(CpuLocation{*package}) : std::nullopt);
        }
        return places;
    }
    std::optional<Attributor> attributor;
    std::uint64_t now_ns = 0;
};

// One package holding all four CPUs, counter range 1000000 µJ.
Monitor one_package(std::uint64_t range = 1000000) {
    return Monitor({{PKG0, range}}, {0u, 0u, 0u, 0u});
}

struct OnePackageCase {
    const char* name;
    std::uint64_t range;
    std::int64_t baseline_energy;
    UidCpuCycles baseline_cycles;
    std::int64_t energy;
    UidCpuCycles cycles;
    std::uint64_t expected_energy;
    Pairs expected_shares;
};

// Single-package intervals: the library's rule, values worked out by hand.
TEST(MonitorAttribution, OnePackageFollowsTheLibrarysRule) {
    const OnePackageCase cases[] = {
        // E = 100, three UIDs with 1 cycle each: 33.33... each, 99 in all.
        {"worked example",
         1000000,
         1000,
         {{1, {10}}, {2, {20}}, {3, {30}}},
         1100,
         {{1, {11}}, {2, {21}}, {3, {31}}},
         100,
         {{1, 33}, {2, 33}, {3, 33}}},
        // E = 600, deltas 100 and 300 (spread over CPUs, so the sum counts).
        {"proportional",
         1000000,
         400,
         {{1, {0, 0, 0, 0}}, {2, {0, 0, 0, 0}}},
         1000,
         {{1, {50, 0, 50, 0}}, {2, {100, 100, 0, 100}}},
         600,
         {{1, 150}, {2, 450}}},
        // The counter wrapped: (1000 - 990) + 5 = 15, no 1 added for the step to 0.
        {"wrap", 1000, 990, {{1, {0}}, {2, {0}}}, 5, {{1, {1}}, {2, {2}}}, 15, {{1, 5}, {2, 10}}},
        // Division first: (1 / 49) * 49 is 0.9999999999999999 in double, so
        // the UID with 1 cycle is present with 0 and 1 µJ is not handed out.
        {"division before multiplication",
         1000000,
         100,
         {},
         149,
         {{1, {1}}, {2, {48}}},
         49,
         {{1, 0}, {2, 48}}},
        // E is converted to double once: 2^53 + 1 becomes 2^53.
        {"energy through double",
         1ull << 60,
         1,
         {},
         (1ll << 53) + 2,
         {{9, {5}}},
         (1ull << 53) + 1,
         {{9, 1ull << 53}}},
        // A UID new since the baseline is charged its whole total; one whose
        // total did not move gets nothing and is absent.
        {"new and unchanged UIDs",
         1000000,
         1000,
         {{1, {40}}},
         1300,
         {{1, {40}}, {2, {10}}, {3, {20}}},
         300,
         {{2, 100}, {3, 200}}},
        // The counter did not move, or no UID ran: measured, nothing shared.
        {"no energy", 1000000, 1000, {{1, {1}}}, 1000, {{1, {5}}}, 0, {}},
        {"no cycles", 1000000, 1000, {{1, {1}}}, 1500, {{1, {1}}}, 500, {}},
        // UID 4294967295 is an ordinary UID.
        {"largest UID",
         1000000,
         10,
         {},
         20,
         {{4294967295u, {3, 0, 0, 4}}},
         10,
         {{4294967295u, 10}}},
    };
    for (const OnePackageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Monitor m = one_package(c.range);
        const Interval first = m.step({c.baseline_energy}, c.baseline_cycles);
        EXPECT_EQ(first.domains.at(0).status, IntervalStatus::baseline);
        EXPECT_THAT(first.domains.at(0).shares, IsEmpty());
        EXPECT_FALSE(first.packages.complete);

        const Interval next = m.step({c.energy}, c.cycles);
        const DomainInterval& d = next.domains.at(0);
        ASSERT_EQ(d.status, IntervalStatus::measured) << d.reason;
        EXPECT_EQ(d.energy_uj, c.expected_energy);
        EXPECT_EQ(sorted(d.shares), c.expected_shares);
        EXPECT_TRUE(next.packages.complete);
        EXPECT_EQ(next.packages.energy_uj, c.expected_energy);
        EXPECT_EQ(sorted(next.packages.shares), c.expected_shares);
        EXPECT_EQ(next.dram.domains, 0u);
    }
}

// The first reading is only a baseline; so is the one after a reading of
// exactly 0, which counts as no baseline (as in the library).
TEST(MonitorAttribution, BaselineAndAReadingOfZero) {
    Monitor m = one_package();
    EXPECT_EQ(m.step({0}, {{1, {5}}}).domains[0].status, IntervalStatus::baseline);
    EXPECT_EQ(m.step({200}, {{1, {10}}}).domains[0].status, IntervalStatus::baseline);
    const DomainInterval d = m.step({500}, {{1, {20}}}).domains[0];
    ASSERT_EQ(d.status, IntervalStatus::measured);
    EXPECT_EQ(d.energy_uj, 300u);
    EXPECT_EQ(sorted(d.shares), (Pairs{{1, 300}}));
}

// A failed reading and an impossible one (below 0, above the range) leave
// the remembered readings alone: the next good reading covers the whole span,
// energy and cycles alike.
TEST(MonitorAttribution, BadReadingsKeepTheLastGoodOneAsBaseline) {
    struct Case {
        const char* name;
        EnergyReading bad;
        IntervalStatus status;
        std::string reason;
    };
    const Case cases[] = {
        {"failed", std::unexpected(std::string("Input/output error (os error 5)")),
         IntervalStatus::failed_reading, "Input/output error (os error 5)"},
        {"below zero", -5, IntervalStatus::impossible_reading,
         "energy reading -5 is outside the counter's range 0..1000000"},
        {"above the range", 1000001, IntervalStatus::impossible_reading,
         "energy reading 1000001 is outside the counter's range 0..1000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Monitor m = one_package();
        m.step({1000}, {{1, {10, 0, 0, 0}}});
        const Interval bad = m.step({c.bad}, {{1, {50, 0, 0, 0}}, {2, {70, 0, 0, 0}}});
        const DomainInterval& d = bad.domains.at(0);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.reason, c.reason);
        EXPECT_THAT(d.shares, IsEmpty());
        EXPECT_FALSE(bad.packages.complete);
        EXPECT_EQ(bad.packages.energy_uj, 0u);

        // 1600 - 1000 = 600 over deltas 110 - 10 = 100 and 100 - 0 = 100,
        // in the two seconds since the good reading.
        const DomainInterval good =
            m.step({1600}, {{1, {60, 50, 0, 0}}, {2, {0, 0, 0, 100}}}).domains[0];
        ASSERT_EQ(good.status, IntervalStatus::measured) << good.reason;
        EXPECT_EQ(good.energy_uj, 600u);
        EXPECT_EQ(good.elapsed_ns, 2 * SECOND_NS);
        EXPECT_EQ(sorted(good.shares), (Pairs{{1, 300}, {2, 300}}));
    }
}

// The range's top itself is a possible reading; 0 after it is a wrap.
TEST(MonitorAttribution, ReadingAtTheTopOfTheRangeThenWrap) {
    Monitor m = one_package(1000);
    m.step({400}, {{1, {0}}});
    DomainInterval d = m.step({1000}, {{1, {1}}}).domains[0];
    ASSERT_EQ(d.status, IntervalStatus::measured);
    EXPECT_EQ(d.energy_uj, 600u);
    d = m.step({300}, {{1, {2}}}).domains[0];
    ASSERT_EQ(d.status, IntervalStatus::measured);
    EXPECT_EQ(d.energy_uj, 300u);  // (1000 - 1000) + 300
    EXPECT_EQ(sorted(d.shares), (Pairs{{1, 300}}));
}

// A UID whose total dropped is reported, gets nothing, and is measured from
// its new total next time; a UID missing from the map is forgotten and its
// whole total counts when it returns.
TEST(MonitorAttribution, DroppedAndVanishedUids) {
    Monitor m = one_package();
    m.step({1000}, {{1, {100}}, {2, {50}}, {3, {30}}});
    // UID 1 dropped to 40, UID 2 grew by 50, UID 3 vanished.
    DomainInterval d = m.step({1500}, {{1, {40}}, {2, {100}}}).domains[0];
    ASSERT_EQ(d.status, IntervalStatus::measured);
    EXPECT_THAT(d.dropped, ElementsAre(DroppedUid{1, 40, 100}));
    EXPECT_EQ(sorted(d.shares), (Pairs{{2, 500}}));
    // UID 1 from 40 to 60 (20), UID 3 back with 30 (all of it), UID 2 +50.
    d = m.step({1200 + 1000}, {{1, {60}}, {2, {150}}, {3, {30}}}).domains[0];
    ASSERT_EQ(d.status, IntervalStatus::measured);
    EXPECT_THAT(d.dropped, IsEmpty());
    EXPECT_EQ(d.energy_uj, 700u);
    EXPECT_EQ(sorted(d.shares), (Pairs{{1, 140}, {2, 350}, {3, 210}}));
}

// A reading below the remembered one is a wrap only where the energy it
// means fits 2 kW over the time since: a 1 µJ step back over a second is not
// charged (as a wrap it would be 262 kJ, 262 kW), and measuring starts again
// from it; a real wrap is charged.
TEST(MonitorAttribution, AStepBackIsNotAWrap) {
    struct Case {
        const char* name;
        std::int64_t last;
        std::int64_t current;
        std::uint64_t after_ns;
        IntervalStatus status;
        std::uint64_t energy;
        std::string reason;
    };
    const Case cases[] = {
        {"a 1 µJ step back", 5000000, 4999999, SECOND_NS, IntervalStatus::stepped_back, 0,
         "package domain of package 0: energy counter went back from 5000000 to 4999999: as a "
         "wrap that is 262143.328849 J in 1.000 s, more than 2000 W; the interval is not "
         "charged"},
        {"a step back a long poll cannot tell from a wrap", 5000000, 4999999, 200 * SECOND_NS,
         IntervalStatus::measured, INTEL_RANGE - 1, ""},
        {"a wrap at 100 W", static_cast<std::int64_t>(INTEL_RANGE) - 60000000, 40000000, SECOND_NS,
         IntervalStatus::measured, 100000000, ""},
        {"a wrap at 2 kW over a millisecond", static_cast<std::int64_t>(INTEL_RANGE) - 1000000,
         1000000, SECOND_NS / 1000, IntervalStatus::measured, 2000000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Monitor m = one_package(INTEL_RANGE);
        m.step({c.last}, {{1, {10, 0, 0, 0}}});
        const Interval i =
            m.step({c.current}, {{1, {20, 0, 0, 0}}, {2, {0, 30, 0, 0}}}, c.after_ns);
        const DomainInterval& d = i.domains.at(0);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.reason, c.reason);
        if (c.status != IntervalStatus::measured) {
            EXPECT_THAT(d.shares, IsEmpty());
            EXPECT_FALSE(i.packages.complete);
            EXPECT_EQ(i.packages.energy_uj, 0u);
        } else {
            EXPECT_EQ(d.energy_uj, c.energy);
            EXPECT_EQ(d.elapsed_ns, c.after_ns);
            EXPECT_EQ(sorted(d.shares), (Pairs{{1, c.energy * 10 / 40}, {2, c.energy * 30 / 40}}));
        }
        // The next interval is measured from the current readings, whichever.
        const DomainInterval next =
            m.step({c.current + 100}, {{1, {21, 0, 0, 0}}, {2, {0, 33, 0, 0}}}).domains[0];
        ASSERT_EQ(next.status, IntervalStatus::measured) << next.reason;
        EXPECT_EQ(next.energy_uj, 100u);
        EXPECT_EQ(next.elapsed_ns, SECOND_NS);
        EXPECT_EQ(sorted(next.shares), (Pairs{{1, 25}, {2, 75}}));
    }
}

// Deltas whose sum passes 2^64 - 1: the interval fails and measuring starts
// again from its readings. A UID's total over the package's CPUs beyond
// 2^64 - 1 fails the interval and keeps the remembered readings.
TEST(MonitorAttribution, UnmeasurableIntervals) {
    {
        SCOPED_TRACE("sum of deltas");
        Monitor m = one_package();
        m.step({1000}, {{1, {0}}, {2, {0}}});
        const DomainInterval d = m.step({1400}, {{1, {1ull << 63}}, {2, {1ull << 63}}}).domains[0];
        EXPECT_EQ(d.status, IntervalStatus::unmeasurable);
        EXPECT_EQ(d.reason, "sum of cycle deltas exceeds 2^64 - 1");
        const DomainInterval next =
            m.step({1700}, {{1, {(1ull << 63) + 100}}, {2, {(1ull << 63) + 200}}}).domains[0];
        ASSERT_EQ(next.status, IntervalStatus::measured);
        EXPECT_EQ(sorted(next.shares), (Pairs{{1, 100}, {2, 200}}));
    }
    {
        SCOPED_TRACE("one UID's total");
        Monitor m = one_package();
        m.step({1000}, {{1, {10, 0, 0, 0}}});
        const DomainInterval d = m.step({1400}, {{1, {~0ull, 1, 0, 0}}}).domains[0];
        EXPECT_EQ(d.status, IntervalStatus::unmeasurable);
        EXPECT_EQ(d.reason, "a UID's cycles on the package exceed 2^64 - 1");
        // Still measured from 1000 and 10.
        const DomainInterval next = m.step({1600}, {{1, {20, 0, 0, 0}}}).domains[0];
        ASSERT_EQ(next.status, IntervalStatus::measured);
        EXPECT_EQ(sorted(next.shares), (Pairs{{1, 600}}));
    }
}

// Cgroup ids are 64-bit inode numbers: ids equal in their low 32 bits are
// still apart, in the shares, the deltas, the dropped list and the reason.
TEST(MonitorAttribution, CgroupIdsKeepAll64Bits) {
    constexpr std::uint64_t LOW = 7;
    constexpr std::uint64_t HIGH = (1ull << 32) + 7;
    using CgroupPairs = std::map<std::uint64_t, std::uint64_t>;
    auto created = CgroupAttributor::create({{PKG0, 1000000}}, Monitor::places_of({0u, 0u}));
    ASSERT_TRUE(created) << created.error().display();
    CgroupAttributor a = std::move(*created);
    const std::vector<EnergyReading> first{1000};
    a.advance(first, {{LOW, {100, 0}}, {HIGH, {0, 0}}}, SECOND_NS);
    const std::vector<EnergyReading> second{1400};
    const CgroupDomainInterval d =
        a.advance(second, {{LOW, {40, 0}}, {HIGH, {30, 10}}}, 2 * SECOND_NS).domains[0];
    ASSERT_EQ(d.status, IntervalStatus::measured);
    EXPECT_EQ(CgroupPairs(d.shares.begin(), d.shares.end()), (CgroupPairs{{HIGH, 400}}));
    EXPECT_EQ(CgroupPairs(d.cycle_deltas.begin(), d.cycle_deltas.end()), (CgroupPairs{{HIGH, 40}}));
    EXPECT_THAT(d.dropped, ElementsAre(DroppedKey<std::uint64_t>{LOW, 40, 100}));

    const std::vector<EnergyReading> third{1500};
    const CgroupDomainInterval over =
        a.advance(third, {{HIGH, {~0ull, 1}}}, 3 * SECOND_NS).domains[0];
    EXPECT_EQ(over.status, IntervalStatus::unmeasurable);
    EXPECT_EQ(over.reason, "a cgroup's cycles on the package exceed 2^64 - 1");
}

// Two packages: CPUs 0 and 1 on package 0, CPUs 2 and 3 on package 1. Each
// package's energy goes only to the cycles of its own CPUs.
TEST(MonitorAttribution, EachPackageIsDividedByItsOwnCpus) {
    Monitor m({{PKG0, 1000000}, {PKG1, 500000}}, {0u, 0u, 1u, 1u});
    m.step({10000, 20000}, {{5, {0, 0, 0, 0}}, {6, {0, 0, 0, 0}}, {7, {0, 0, 0, 0}}});
    // UID 5 ran on both packages, 6 only on package 0, 7 only on package 1.
    const Interval i =
        m.step({11000, 20300}, {{5, {300, 0, 100, 0}}, {6, {0, 100, 0, 0}}, {7, {0, 0, 0, 300}}});
    ASSERT_EQ(i.domains.size(), 2u);
    EXPECT_EQ(i.domains[0].id, PKG0);
    EXPECT_EQ(i.domains[0].energy_uj, 1000u);
    EXPECT_EQ(sorted(i.domains[0].shares), (Pairs{{5, 750}, {6, 250}}));
    EXPECT_EQ(i.domains[1].id, PKG1);
    EXPECT_EQ(i.domains[1].energy_uj, 300u);
    EXPECT_EQ(sorted(i.domains[1].shares), (Pairs{{5, 75}, {7, 225}}));
    // The deltas the shares were taken from, per package's CPUs.
    EXPECT_EQ(sorted(i.domains[0].cycle_deltas), (Pairs{{5, 300}, {6, 100}}));
    EXPECT_EQ(sorted(i.domains[1].cycle_deltas), (Pairs{{5, 100}, {7, 300}}));
    EXPECT_TRUE(i.packages.complete);
    EXPECT_EQ(i.packages.domains, 2u);
    EXPECT_EQ(i.packages.energy_uj, 1300u);
    EXPECT_EQ(sorted(i.packages.shares), (Pairs{{5, 825}, {6, 250}, {7, 225}}));
}

// Truncation is per share and per package: each package's shares fall short
// of its energy by less than one µJ per UID, and never exceed it.
TEST(MonitorAttribution, PackageSharesAddUpToTheirEnergyLessTruncation) {
    Monitor m({{PKG0, 1000000}, {PKG1, 1000000}}, {0u, 1u, 0u, 1u});
    m.step({1000, 1000}, {});
    // Package 0 (CPUs 0, 2): E = 1000, deltas 1, 1, 1 -> 333 each (999).
    // Package 1 (CPUs 1, 3): E = 200, deltas 1, 2 -> 66 and 133 (199).
    const Interval i = m.step(
        {2000, 1200}, {{1, {1, 0, 0, 0}}, {2, {0, 1, 1, 0}}, {3, {0, 0, 0, 0}}, {4, {1, 0, 0, 2}}});
    EXPECT_EQ(sorted(i.domains[0].shares), (Pairs{{1, 333}, {2, 333}, {4, 333}}));
    EXPECT_EQ(sorted(i.domains[1].shares), (Pairs{{2, 66}, {4, 133}}));
    EXPECT_EQ(i.packages.energy_uj, 1200u);
    EXPECT_EQ(sorted(i.packages.shares), (Pairs{{1, 333}, {2, 399}, {4, 466}}));
    std::uint64_t attributed = 0;
    for (const auto& [uid, share] : i.packages.shares) attributed += share;
    EXPECT_EQ(attributed, 999u + 199u);
}

// One package's bad reading does not disturb the other, and its next good
// reading covers its whole span.
TEST(MonitorAttribution, PackagesFailAndRecoverApart) {
    Monitor m({{PKG0, 1000000}, {PKG1, 1000000}}, {0u, 1u});
    m.step({1000, 5000}, {{1, {10, 10}}});
    Interval i = m.step({1100, std::unexpected(std::string("gone"))}, {{1, {20, 30}}});
    EXPECT_EQ(i.domains[0].status, IntervalStatus::measured);
    EXPECT_EQ(sorted(i.domains[0].shares), (Pairs{{1, 100}}));
    EXPECT_EQ(i.domains[1].status, IntervalStatus::failed_reading);
    EXPECT_EQ(i.domains[1].reason, "gone");
    EXPECT_FALSE(i.packages.complete);
    EXPECT_EQ(i.packages.energy_uj, 100u);
    EXPECT_EQ(sorted(i.packages.shares), (Pairs{{1, 100}}));

    i = m.step({1150, 5900}, {{1, {25, 40}}, {2, {0, 60}}});
    // Package 1 from 5000 and UID 1's 10: E = 900, deltas 30 and 60.
    EXPECT_EQ(i.domains[1].status, IntervalStatus::measured);
    EXPECT_EQ(i.domains[1].energy_uj, 900u);
    EXPECT_EQ(sorted(i.domains[1].shares), (Pairs{{1, 300}, {2, 600}}));
    EXPECT_EQ(sorted(i.domains[0].shares), (Pairs{{1, 50}}));
    EXPECT_TRUE(i.packages.complete);
    EXPECT_EQ(sorted(i.packages.shares), (Pairs{{1, 350}, {2, 600}}));
}

// A UID's drop is seen per package: its total on package 1 fell while it grew
// on package 0.
TEST(MonitorAttribution, DropIsPerPackage) {
    Monitor m({{PKG0, 1000000}, {PKG1, 1000000}}, {0u, 1u});
    m.step({1000, 1000}, {{1, {10, 50}}, {2, {0, 0}}});
    const Interval i = m.step({1100, 1100}, {{1, {20, 40}}, {2, {0, 10}}});
    EXPECT_THAT(i.domains[0].dropped, IsEmpty());
    EXPECT_EQ(sorted(i.domains[0].shares), (Pairs{{1, 100}}));
    EXPECT_THAT(i.domains[1].dropped, ElementsAre(DroppedUid{1, 40, 50}));
    EXPECT_EQ(sorted(i.domains[1].shares), (Pairs{{2, 100}}));
}

// CPUs whose package is unknown, and slots beyond the placement, count for no
// package; a package with no CPU of its own measures energy but shares none.
TEST(MonitorAttribution, UnplacedCpusAndPackagesWithoutCpus) {
    Monitor m({{PKG0, 1000000}, {PKG1, 1000000}}, Cpus{0u, std::nullopt});
    m.step({1000, 1000}, {{1, {0, 0, 0}}, {2, {0, 0, 0}}});
    const Interval i = m.step({1400, 1500}, {{1, {10, 500, 500}}, {2, {30, 0, 0}}});
    EXPECT_EQ(sorted(i.domains[0].shares), (Pairs{{1, 100}, {2, 300}}));
    EXPECT_EQ(i.domains[1].status, IntervalStatus::measured);
    EXPECT_EQ(i.domains[1].energy_uj, 500u);
    EXPECT_THAT(i.domains[1].shares, IsEmpty());
}

// A package's DRAM subzone is divided by the same package's CPUs, with its
// own counter, range and baseline, and summed apart from the packages.
TEST(MonitorAttribution, DramIsDividedByItsPackagesCpus) {
    Monitor m({{PKG0, 1000000}, {DRAM0, 1000}, {PKG1, 1000000}}, {0u, 1u});
    m.step({1000, 990, 1000}, {{1, {0, 0}}, {2, {0, 0}}});
    // Package 0: E = 400 over UID 1's 10 and UID 2's 30. DRAM 0 wraps:
    // (1000 - 990) + 30 = 40 over the same deltas. Package 1: only UID 2.
    Interval i = m.step({1400, 30, 1200}, {{1, {10, 0}}, {2, {30, 50}}});
    ASSERT_EQ(i.domains.size(), 3u);
    EXPECT_EQ(i.domains[1].id, DRAM0);
    EXPECT_EQ(i.domains[1].status, IntervalStatus::measured);
    EXPECT_EQ(i.domains[1].energy_uj, 40u);
    EXPECT_EQ(sorted(i.domains[1].shares), (Pairs{{1, 10}, {2, 30}}));
    EXPECT_EQ(sorted(i.packages.shares), (Pairs{{1, 100}, {2, 500}}));
    EXPECT_EQ(i.packages.energy_uj, 600u);
    EXPECT_TRUE(i.dram.complete);
    EXPECT_EQ(i.dram.domains, 1u);
    EXPECT_EQ(i.dram.energy_uj, 40u);
    EXPECT_EQ(sorted(i.dram.shares), (Pairs{{1, 10}, {2, 30}}));

    // The DRAM counter fails: the packages are unaffected, the DRAM sum is
    // incomplete, and its next reading covers both intervals.
    i = m.step({1500, std::unexpected(std::string("dram gone")), 1300},
               {{1, {20, 0}}, {2, {40, 50}}});
    EXPECT_EQ(i.domains[1].status, IntervalStatus::failed_reading);
    EXPECT_TRUE(i.packages.complete);
    EXPECT_FALSE(i.dram.complete);
    EXPECT_THAT(i.dram.shares, IsEmpty());
    i = m.step({1600, 90, 1400}, {{1, {30, 0}}, {2, {40, 50}}});
    EXPECT_EQ(i.domains[1].energy_uj, 60u);
    // Since the DRAM baseline: UID 1 +20, UID 2 +10.
    EXPECT_EQ(sorted(i.domains[1].shares), (Pairs{{1, 40}, {2, 20}}));
}

// Where the kernel gives each die its own zone, each die's energy is divided
// by the cycles of that die's CPUs (die_id), its DRAM likewise; a CPU of
// unknown die counts for no die.
TEST(MonitorAttribution, EachDieIsDividedByItsOwnCpus) {
    const DomainId die0{0, DomainKind::package, 0};
    const DomainId die1{0, DomainKind::package, 1};
    const DomainId die1_dram{0, DomainKind::dram, 1};
    const DomainId pkg1_die0{1, DomainKind::package, 0};
    Monitor m({{die0, 1000000}, {die1, 1000000}, {die1_dram, 1000000}, {pkg1_die0, 1000000}},
              Places{CpuLocation{0, 0}, CpuLocation{0, 1}, CpuLocation{0, 0}, CpuLocation{0, 1},
                     CpuLocation{0, std::nullopt}, CpuLocation{1, 0}});
    m.step({1000, 1000, 1000, 1000}, {});
    // UID 1 on CPUs 0 and 1 (both dies), UID 2 on die 1 and CPU 4 (no die),
    // UID 3 on package 1.
    const Interval i =
        m.step({1400, 1900, 1090, 1100},
               {{1, {100, 100, 0, 0, 0, 0}}, {2, {0, 0, 0, 200, 999, 0}}, {3, {0, 0, 0, 0, 0, 7}}});
    EXPECT_EQ(sorted(i.domains[0].shares), (Pairs{{1, 400}}));
    EXPECT_EQ(sorted(i.domains[1].shares), (Pairs{{1, 300}, {2, 600}}));
    EXPECT_EQ(sorted(i.domains[2].shares), (Pairs{{1, 30}, {2, 60}}));
    EXPECT_EQ(sorted(i.domains[3].shares), (Pairs{{3, 100}}));
    EXPECT_EQ(i.packages.domains, 3u);
    EXPECT_EQ(sorted(i.packages.shares), (Pairs{{1, 700}, {2, 600}, {3, 100}}));
    EXPECT_EQ(sorted(i.dram.shares), (Pairs{{1, 30}, {2, 60}}));
}

TEST(MonitorAttribution, CreateRefusals) {
    const DomainId die0{0, DomainKind::package, 0};
    struct Case {
        const char* name;
        std::vector<EnergyDomain> domains;
        std::string error;  // empty: created
    };
    const Case cases[] = {
        {"a repeated domain",
         {{PKG0, 1000}, {PKG0, 2000}},
         "package domain of package 0 given twice"},
        {"a repeated die",
         {{die0, 1000}, {die0, 2000}},
         "package domain of package 0 die 0 given twice"},
        {"a range of 0",
         {{PKG0, 1000}, {DRAM0, 0}},
         "dram domain of package 0 has an energy range of 0"},
        // Both would count the package's energy twice.
        {"a package zone and a die zone of one package",
         {{PKG0, 1000}, {die0, 1000}},
         "package 0 has both a whole-package zone and die zones"},
        {"a package and its DRAM subzone are two domains", {{PKG0, 1000}, {DRAM0, 1000}}, ""},
        {"dies of one package, a whole other package", {{die0, 1000}, {PKG1, 1000}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto created = Attributor::create(c.domains, Places{CpuLocation{0, 0}});
        EXPECT_EQ(created ? std::string() : created.error().display(), c.error);
    }
}

}  // namespace
}  // namespace tolvane::monitor
