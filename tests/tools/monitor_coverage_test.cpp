// SPDX-License-Identifier: BSD-3-Clause
// What a sample could not see: each CPU's uncharged backlog read through the
// tracking client's registry on the in-memory kernel, judged by the
// coverage meter, and the backlog's growth held back from the UIDs by the
// attribution of the package's energy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "attribution.h"
#include "coverage.h"
#include "library.h"
#include "standard_world.h"

namespace tolvane::test {
namespace {

using monitor::Attributor;
using monitor::CoverageMeter;
using monitor::CoverageReading;
using monitor::CpuLocation;
using monitor::DomainId;
using monitor::Interval;

struct CpuState {
    std::uint64_t last_recorded;  // 0: no baseline
    std::uint32_t pid;            // 0: idle
    std::uint64_t counter;
};

// Two CPUs of one package; one second between the readings, in which each
// CPU's counter advances 1e9 ticks, so one 4 ms timer period is 4e6 ticks.
// The package measures 1 J; UID 1000 is charged `charged` ticks.
struct Case {
    const char* name;
    std::vector<CpuState> start;
    std::vector<CpuState> end;
    std::uint64_t charged;
    std::optional<bool> covered;  // none: not known (an observer)
    std::uint64_t unattributed_uj;
    std::optional<std::uint64_t> uid_share_uj;  // none: UID 1000 has no share
    std::optional<std::vector<std::uint32_t>> online = std::nullopt;
    bool tracking = true;
};

constexpr std::uint64_t G = 1'000'000'000;
constexpr std::uint64_t kStartNs = 5 * G;
constexpr std::uint64_t kEndNs = 6 * G;

struct Outcome {
    std::optional<bool> covered;
    std::vector<std::uint32_t> unknown_cpus;
    Interval interval;
};

// One reading as tolvane-top takes it: the map, then (the tracking client
// only) the backlog through its registry, then the energy.
class Monitor {
  public:
    explicit Monitor(bool tracking) : registry_(world_.kernel), library_(registry_, world_.kernel) {
        if (tracking) {
            EXPECT_TRUE(library_.start_tracking());
        }
        auto created =
            Attributor::create({{DomainId{0}, 262143328850}}, {CpuLocation{0}, CpuLocation{0}});
        EXPECT_TRUE(created);
        attributor_.emplace(std::move(*created));
    }

    Outcome read(const std::vector<CpuState>& cpus, std::uint64_t charged, std::int64_t energy_uj,
                 std::uint64_t now_ns, const std::optional<std::vector<std::uint32_t>>& online) {
        std::vector<std::uint64_t> last;
        std::vector<std::uint32_t> pids;
        for (std::size_t cpu = 0; cpu < cpus.size(); ++cpu) {
            last.push_back(cpus[cpu].last_recorded);
            pids.push_back(cpus[cpu].pid);
            world_.kernel.set_cpu_counter(static_cast<int>(cpu), cpus[cpu].counter);
        }
        world_.kernel.set_percpu_u64(world_.last_recorded_cycle_map, 0, last);
        world_.kernel.set_percpu_u32(world_.last_running_pid_map, 0, pids);

        Outcome out;
        std::optional<CoverageReading> coverage;
        if (auto backlog = library_.cpu_backlog()) {
            coverage = meter_.read(*backlog, now_ns, online);
            out.covered = coverage->covered;
            out.unknown_cpus = coverage->unknown_cpus;
        }
        std::optional<std::span<const std::uint64_t>> uncharged;
        if (coverage) uncharged = coverage->uncharged;
        const std::vector<monitor::EnergyReading> energy{energy_uj};
        out.interval = attributor_->advance(energy, {{1000, {charged, 0}}}, now_ns, uncharged);
        return out;
    }

  private:
    StandardWorld world_{2};
    TestRegistry registry_;
    top::Library library_;
    CoverageMeter meter_;
    std::optional<Attributor> attributor_;
};

TEST(Coverage, BacklogGrowthIsHeldBackAndMarksTheSample) {
    const Case cases[] = {
        {"both CPUs idle at the ends: covered, all to the UID",
         {{G, 0, G}, {G, 0, G}},
         {{2 * G, 0, 2 * G}, {2 * G, 0, 2 * G}},
         G,
         true,
         0,
         1'000'000},
        {"an online CPU without a baseline: not covered, its time unknown",
         {{G, 0, G}, {0, 0, G}},
         {{2 * G, 0, 2 * G}, {0, 42, 2 * G}},
         G,
         false,
         0,
         1'000'000},
        {"an offline CPU without a baseline does not count",
         {{G, 0, G}, {0, 0, G}},
         {{2 * G, 0, 2 * G}, {0, 0, 2 * G}},
         G,
         true,
         0,
         1'000'000,
         std::vector<std::uint32_t>{0}},
        {"a growing backlog: its share of the energy is nobody's",
         {{G, 0, G}, {G, 42, G}},
         {{2 * G, 0, 2 * G}, {G, 42, 2 * G}},
         G,
         false,
         500'000,
         500'000},
        {"nobody charged, one CPU busy all along: everything unattributed",
         {{G, 0, G}, {G, 42, G}},
         {{2 * G, 0, 2 * G}, {G, 42, 2 * G}},
         0,
         false,
         1'000'000,
         std::nullopt},
        {"a shrinking backlog (a lump charged for earlier time) holds nothing back",
         {{G, 0, G}, {G / 2, 42, G}},
         {{2 * G, 0, 2 * G}, {2 * G, 0, 2 * G}},
         G + 3 * G / 2,
         true,
         0,
         1'000'000},
        {"within one timer period at the end: covered, the growth still held back",
         {{G, 0, G}, {G - 2'000'000, 42, G}},
         {{2 * G, 0, 2 * G}, {2 * G - 3'000'000, 42, 2 * G}},
         G,
         true,
         999,
         999'000},
        {"more than one timer period at the end: not covered",
         {{G, 0, G}, {G - 2'000'000, 42, G}},
         {{2 * G, 0, 2 * G}, {2 * G - 4'000'001, 42, 2 * G}},
         G,
         false,
         1'996,
         998'003},
        {"an observer cannot read the counters: coverage unknown, nothing held back",
         {{G, 0, G}, {G, 42, G}},
         {{2 * G, 0, 2 * G}, {G, 42, 2 * G}},
         G,
         std::nullopt,
         0,
         1'000'000,
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Monitor monitor(c.tracking);
        (void)monitor.read(c.start, 0, 1000, kStartNs, c.online);
        const Outcome out = monitor.read(c.end, c.charged, 1'001'000, kEndNs, c.online);
        EXPECT_EQ(out.covered, c.covered);
        ASSERT_EQ(out.interval.domains.size(), 1U);
        const monitor::DomainInterval& d = out.interval.domains[0];
        ASSERT_EQ(d.status, monitor::IntervalStatus::measured);
        EXPECT_EQ(d.energy_uj, 1'000'000U);
        EXPECT_EQ(d.unattributed_uj, c.unattributed_uj);
        EXPECT_EQ(out.interval.packages.unattributed_uj, c.unattributed_uj);
        const auto share = d.shares.find(1000);
        EXPECT_EQ(share == d.shares.end() ? std::nullopt : std::optional(share->second),
                  c.uid_share_uj);
    }
}

// The CPUs whose time is unknown are named; a sample whose start lacked a
// baseline is not covered even when its end has every one.
TEST(Coverage, AStartWithoutBaselineSpoilsTheSampleAfterIt) {
    Monitor monitor(true);
    const Outcome first = monitor.read({{G, 0, G}, {0, 0, G}}, 0, 1000, kStartNs, std::nullopt);
    EXPECT_EQ(first.unknown_cpus, std::vector<std::uint32_t>{1});
    const Outcome second =
        monitor.read({{2 * G, 0, 2 * G}, {2 * G, 0, 2 * G}}, G, 1'001'000, kEndNs, std::nullopt);
    EXPECT_EQ(second.covered, false);
    EXPECT_TRUE(second.unknown_cpus.empty());
    const Outcome third = monitor.read({{3 * G, 0, 3 * G}, {3 * G, 0, 3 * G}}, 2 * G, 2'001'000,
                                       kEndNs + G, std::nullopt);
    EXPECT_EQ(third.covered, true);
}

}  // namespace
}  // namespace tolvane::test
