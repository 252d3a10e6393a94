// SPDX-License-Identifier: BSD-3-Clause
// Retiring UIDs from the per-UID map through the registry: only entries that
// still hold the values last read go, never the full-map entry, and nothing
// without a tracker that tracks.
#include "uid_retirement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "standard_world.h"
#include "tolvane_layout.h"

namespace tolvane::test {
namespace {

using ::testing::ElementsAreArray;

// Runs retire_uids against a fake kernel: each scenario puts per-CPU values into the UID map,
// passes the registry the values a caller claims to have read, and checks the result. The first
// test takes its scenarios from a table and tracks throughout; the second covers the refusal
// without tracking and a failing delete. Each scenario builds its own world and registry, so
// entries and injected failures do not carry over.
constexpr std::uint32_t kFull = TOLVANE_FULL_MAP_UID;

struct Entry {
    std::uint32_t uid;
    // Two values per entry, matching the 2 that the loop passes to StandardWorld.
    std::vector<std::uint64_t> in_map;  // what the map holds when retire_uids runs
};

TEST(RetireUids, DeletesOnlyEntriesStillHoldingTheValuesRead) {
    struct Case {
        const char* name;
        std::vector<Entry> map;
        std::vector<UidRetirement> asked;
        // Compared in sequence, so a row lists the UIDs in the order retire_uids returns them,
        // here the order of `asked`.
        std::vector<std::uint32_t> retired;
        std::vector<std::uint32_t> left;  // still on the map afterwards
    };
    // In the second row UID 1000 was read as {1, 2} but now holds {1, 3}, so it stays, while 1001
    // still matches {5, 5} and goes: one mismatch does not stop the others.
    const Case cases[] = {
        {"unchanged entries go",
         {{1000, {1, 2}}, {1001, {0, 7}}},
         {{1000, {1, 2}}, {1001, {0, 7}}},
         {1000, 1001},
         {}},
        {"one CPU charged since the reading keeps the entry",
         {{1000, {1, 3}}, {1001, {5, 5}}},
         {{1000, {1, 2}}, {1001, {5, 5}}},
         {1001},
         {1000}},
        {"the full-map entry is never retired",
         {{kFull, {9, 9}}, {1000, {1, 1}}},
         {{kFull, {9, 9}}, {1000, {1, 1}}},
         {1000},
         {kFull}},
        {"a UID no longer on the map is passed over",
         {{1000, {1, 1}}},
         {{1002, {4, 4}}, {1000, {1, 1}}},
         {1000},
         {}},
        {"UIDs not asked for stay", {{1000, {1, 1}}, {0, {3, 3}}}, {{1000, {1, 1}}}, {1000}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandardWorld world(2);
        TestRegistry registry{world.kernel};
        ASSERT_TRUE(registry.start_tracking());
        // Filled after start_tracking, so the map holds these values whatever starting does to it.
        for (const Entry& e : c.map)
            world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, e.uid, e.in_map);
        const auto retired = registry.retire_uids(c.asked);
        ASSERT_TRUE(retired) << retired.error().display();
        EXPECT_THAT(*retired, ElementsAreArray(c.retired));
        for (const Entry& e : c.map) {
            const bool left = std::find(c.left.begin(), c.left.end(), e.uid) != c.left.end();
            // Looks only at UIDs the row put on the map; one that is merely asked for, such as
            // 1002, is checked through the returned list alone.
            EXPECT_EQ(world.kernel.percpu_u64(world.uid_cpu_cycle_map, e.uid).has_value(), left)
                << "UID " << e.uid;
        }
    }
}

TEST(RetireUids, RefusedWithoutTrackingAndPassesTheKernelsError) {
    {
        StandardWorld world(2);
        TestRegistry registry{world.kernel};
        world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 1000, {1, 1});
        const std::vector<UidRetirement> asked{{1000, {1, 1}}};
        // No tracker: nothing is built for it.
        auto retired = registry.retire_uids(asked);
        ASSERT_FALSE(retired);
        EXPECT_EQ(retired.error().display(), "not tracking");
        EXPECT_EQ(registry.tracker_for_testing(), nullptr);
        // Built but stopped.
        ASSERT_TRUE(registry.start_tracking());
        world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 1000, {1, 1});
        registry.stop_tracking();
        retired = registry.retire_uids(asked);
        ASSERT_FALSE(retired);
        EXPECT_EQ(retired.error().display(), "not tracking");
        // The values asked for match the entry exactly, so only the stopped tracker can have kept
        // it.
        EXPECT_TRUE(world.kernel.percpu_u64(world.uid_cpu_cycle_map, 1000).has_value());
    }
    {
        StandardWorld world(2);
        TestRegistry registry{world.kernel};
        ASSERT_TRUE(registry.start_tracking());
        world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 1000, {1, 1});
        // The values match, so the call reaches the delete. Its EPERM has to come back as the
        // error, unlike the absent UID in the table, which is skipped.
        world.kernel.fail_always(CallKind::BpfMapDeleteElem, EPERM);
        const std::vector<UidRetirement> asked{{1000, {1, 1}}};
        const auto retired = registry.retire_uids(asked);
        ASSERT_FALSE(retired);
        EXPECT_EQ(retired.error().os_error(), EPERM);
    }
}

}  // namespace
}  // namespace tolvane::test
