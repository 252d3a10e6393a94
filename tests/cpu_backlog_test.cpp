// SPDX-License-Identifier: BSD-3-Clause
// Each CPU's uncharged backlog through the registry: the counter read
// through the tracker's own event for that CPU, against the program's last
// reading and task there; nothing without a tracker that tracks.
#include "cpu_backlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "standard_world.h"

namespace tolvane::test {
namespace {

// What one CPU presents to a reading: the baseline and pid go into the per-CPU maps, the counter
// into that CPU's event. A baseline of 0 stands for none recorded, and pid 0 for the idle task.
struct CpuState {
    std::uint64_t last_recorded;
    std::uint32_t pid;
    std::uint64_t counter;
};

TEST(CpuBacklog, EachCpuAgainstItsOwnCounter) {
    struct Case {
        const char* name;
        std::vector<CpuState> cpus;
        // An empty optional means unknown, which the cases keep apart from a known backlog of 0.
        std::vector<std::optional<std::uint64_t>> uncharged;
    };
    // In the first case CPU 0 gives 1500 - 1000 = 500 and CPU 1 gives 9000 - 7000 = 2000. In the
    // last, 1500 lies below the baseline 2000, so the answer is 0 instead of a wrapped difference.
    const Case cases[] = {
        {"a running task holds what its CPU counted since the baseline",
         {{1000, 42, 1500}, {7000, 43, 9000}},
         {500, 2000}},
        {"the idle task's time is nobody's", {{1000, 0, 1500}, {7000, 43, 7000}}, {0, 0}},
        {"no baseline: unknown, whatever runs", {{0, 42, 1500}, {0, 0, 9000}}, {{}, {}}},
        {"a switch after the counter read leaves a newer baseline: 0",
         {{2000, 42, 1500}, {7000, 43, 7001}},
         {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandardWorld world(static_cast<int>(c.cpus.size()));
        TestRegistry registry{world.kernel};
        // Without this the reading would be refused with "not tracking".
        ASSERT_TRUE(registry.start_tracking());
        std::vector<std::uint64_t> last;
        std::vector<std::uint32_t> pids;
        for (std::size_t cpu = 0; cpu < c.cpus.size(); ++cpu) {
            last.push_back(c.cpus[cpu].last_recorded);
            pids.push_back(c.cpus[cpu].pid);
            world.kernel.set_cpu_counter(static_cast<int>(cpu), c.cpus[cpu].counter);
        }
        // A per-CPU entry is written whole, one value per CPU under key 0, hence the vectors
        // gathered above.
        world.kernel.set_percpu_u64(world.last_recorded_cycle_map, 0, last);
        world.kernel.set_percpu_u32(world.last_running_pid_map, 0, pids);

        const auto backlog = registry.read_cpu_backlog();
        ASSERT_TRUE(backlog) << backlog.error().display();
        ASSERT_EQ(backlog->size(), c.cpus.size());
        for (std::size_t cpu = 0; cpu < c.cpus.size(); ++cpu) {
            // The raw counter and pid are reported even where the backlog is 0 or unknown.
            EXPECT_EQ((*backlog)[cpu].counter, c.cpus[cpu].counter) << "CPU " << cpu;
            EXPECT_EQ((*backlog)[cpu].running_pid, c.cpus[cpu].pid) << "CPU " << cpu;
            EXPECT_EQ((*backlog)[cpu].uncharged(), c.uncharged[cpu]) << "CPU " << cpu;
        }
    }
}

TEST(CpuBacklog, AnUnreadableCounterIsUnknownAndAMapErrorFails) {
    StandardWorld world(2);
    TestRegistry registry{world.kernel};
    ASSERT_TRUE(registry.start_tracking());
    world.kernel.set_percpu_u64(world.last_recorded_cycle_map, 0, {100, 100});
    world.kernel.set_percpu_u32(world.last_running_pid_map, 0, {42, 42});
    world.kernel.set_cpu_counter(0, 150);
    world.kernel.set_cpu_counter(1, 170);
    // Drops the calls made while tracking started, so the Read count below covers this reading
    // alone.
    world.kernel.clear_calls();
    world.kernel.fail_nth(CallKind::Read, 2, EIO);  // CPU 1's event
    auto backlog = registry.read_cpu_backlog();
    ASSERT_TRUE(backlog) << backlog.error().display();
    // 150 - 100; the failure on CPU 1 costs CPU 0 nothing.
    EXPECT_EQ((*backlog)[0].uncharged(), 50U);
    EXPECT_EQ((*backlog)[1].counter, std::nullopt);
    EXPECT_EQ((*backlog)[1].uncharged(), std::nullopt);
    // The counters are read before the program's state.
    const auto calls = world.kernel.calls();
    const auto first_lookup = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
        return call.kind == CallKind::BpfMapLookupElemFlags;
    });
    // Both reads, the failed one included, precede the first lookup. In the other order, a switch
    // in between would leave an old baseline under a newer counter, and cycles already charged
    // would show as backlog.
    EXPECT_EQ(std::count_if(calls.begin(), first_lookup,
                            [](const Call& call) { return call.kind == CallKind::Read; }),
              2);

    // Unlike a counter, a map has no per-CPU fallback: the whole reading fails and keeps the
    // errno.
    world.kernel.fail_always(CallKind::BpfMapLookupElemFlags, EPERM);
    backlog = registry.read_cpu_backlog();
    ASSERT_FALSE(backlog);
    EXPECT_EQ(backlog.error().os_error(), EPERM);
}

TEST(CpuBacklog, OnlyForATrackerThatTracksAndNeverBuilds) {
    StandardWorld world(2);
    TestRegistry registry{world.kernel};
    auto backlog = registry.read_cpu_backlog();
    ASSERT_FALSE(backlog);
    EXPECT_EQ(backlog.error().display(), "not tracking");
    // The refused reading left no tracker behind, so asking for the backlog has no side effect.
    EXPECT_EQ(registry.tracker_for_testing(), nullptr);
    ASSERT_TRUE(registry.start_tracking());
    // A tracker that was started and then stopped is refused with the same text as one never
    // built.
    registry.stop_tracking();
    backlog = registry.read_cpu_backlog();
    ASSERT_FALSE(backlog);
    EXPECT_EQ(backlog.error().display(), "not tracking");
}

}  // namespace
}  // namespace tolvane::test
