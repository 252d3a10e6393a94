// SPDX-License-Identifier: BSD-3-Clause
// The desync count and the last recorded cycle, read through the registry over
// the in-memory kernel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "log_capture.h"
#include "registry.h"
#include "standard_world.h"

namespace tolvane {
namespace {

using test::CallKind;
using test::LogCapture;
using test::MapId;
using test::StandardWorld;
using test::tagged;
using test::TestRegistry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace map_type = test::map_type;

// Serves both as the largest value a counter can hold and as a failure answer, which reads as -1
// when taken as signed.
constexpr std::uint64_t ALL_BITS = 0xffffffffffffffff;

// The two maps, and how their exports answer a failed reading.
struct Reading {
    const char* name;
    const char* path;
    // Pointers to members let a test run the same steps on either map, with whichever world and
    // registry it has made.
    MapId StandardWorld::*map;
    std::uint64_t (Registry::*read)();
    std::uint64_t failure;
};
const Reading READINGS[] = {
    {"desync", paths::DESYNC_COUNTER, &StandardWorld::desync_counter, &Registry::read_desync_count,
     0},
    {"last recorded", paths::LAST_RECORDED_CYCLE_MAP, &StandardWorld::last_recorded_cycle_map,
     &Registry::read_last_recorded_cycle, ALL_BITS},
};

// The registry builds its tracker on the first reading, not here, so a test can still change the
// world beforehand.
class Diagnostics : public ::testing::Test {
  protected:
    std::vector<std::string> errors() const { return log.texts(log::Level::Error); }

    // Must stay ahead of reg: members are initialized in declaration order, and reg is constructed
    // from world.kernel.
    StandardWorld world;
    TestRegistry reg{world.kernel};
    LogCapture log;
};

// One registry serves all cases while the map contents change under it, so a value kept from an
// earlier reading would fail the next case.
TEST_F(Diagnostics, SumsTheDesyncCountsAndTakesTheLargestCycle) {
    struct Case {
        std::vector<std::uint64_t> desync;
        std::vector<std::uint64_t> last;
        std::uint64_t sum;
        std::uint64_t max;
    };
    // In the first case 3 + 4 = 7 is the sum and 250 the larger cycle; CPUs holding 0 affect
    // neither.
    const Case cases[] = {
        {{3, 4, 0, 0}, {100, 250, 0, 0}, 7, 250},
        {{0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0},
        {{1, 2, 3, 4}, {7, 3, 9, 1}, 10, 9},
        // Unsigned comparison: a value with the top bit set is the largest.
        {{0, 0, 0, 1ull << 40}, {10, 1ull << 63, 5, 0}, 1ull << 40, 1ull << 63},
        // The largest sum that fits.
        {{ALL_BITS - 1, 1, 0, 0}, {ALL_BITS, 0, 0, 0}, ALL_BITS, ALL_BITS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sum);
        world.kernel.set_percpu_u64(world.desync_counter, 0, c.desync);
        world.kernel.set_percpu_u64(world.last_recorded_cycle_map, 0, c.last);
        EXPECT_EQ(reg.read_desync_count(), c.sum);
        EXPECT_EQ(reg.read_last_recorded_cycle(), c.max);
    }
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(Diagnostics, ReadsKeyZeroWithOneLookupAndWritesNothing) {
    world.kernel.set_percpu_u64(world.desync_counter, 0, {1, 1, 1, 1});
    // The first reading also builds the tracker, whose own calls would blur the counts, so the log
    // of calls is cleared after it.
    reg.read_desync_count();  // builds
    world.kernel.clear_calls();
    EXPECT_EQ(reg.read_desync_count(), 4u);
    EXPECT_EQ(reg.read_last_recorded_cycle(), 0u);
    std::vector<std::string> lookups;
    // Cuts off what precedes the key, so the comparison covers only key and flags and not which
    // map was asked.
    for (const auto& call : world.kernel.calls(CallKind::BpfMapLookupElemFlags))
        lookups.push_back(call.text.substr(call.text.find(" key=")));
    EXPECT_THAT(lookups, ElementsAre(" key=0 flags=0x0", " key=0 flags=0x0"));
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapUpdateElem), 0u);
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapDeleteElem), 0u);
}

TEST_F(Diagnostics, ValuesThatAreNotEightBytesAreLeftOutWithOneMessagePerCpu) {
    for (const Reading& r : READINGS) {
        SCOPED_TRACE(r.name);
        StandardWorld w;
        // The replacement has to come before the tracker is built, because that is when the maps
        // are opened.
        const MapId map = w.replace_map(
            r.path,
            {.type = map_type::PERCPU_ARRAY, .key_size = 4, .value_size = 4, .max_entries = 1});
        w.kernel.set_percpu_u32(map, 0, {5, 6, 7, 8});
        TestRegistry reg2(w.kernel);
        // Builds the tracker through an unrelated reading, so clearing the log afterwards leaves
        // only messages from the reading under test.
        ASSERT_EQ(reg2.read_package_power(), 1000);  // builds
        log.clear();
        // Skipping every value is still a successful reading, so the last recorded cycle also
        // gives 0 here and not its failure value of all bits set.
        EXPECT_EQ((reg2.*r.read)(), 0u);
        EXPECT_THAT(errors(), ElementsAre(tagged("Unexpected value size for CPU 0: 4"),
                                          tagged("Unexpected value size for CPU 1: 4"),
                                          tagged("Unexpected value size for CPU 2: 4"),
                                          tagged("Unexpected value size for CPU 3: 4")));
    }
}

// Each export answers a failed reading with its own value and logs nothing.
TEST_F(Diagnostics, FailedReadingsGiveEachExportsFailureValueSilently) {
    // A case sets one of the two hooks and leaves the other null; an empty std::function tests
    // false and is skipped.
    struct Case {
        const char* name;
        // Runs before the tracker is built (maps it opens are replaced then).
        std::function<void(StandardWorld&, const Reading&)> before_build;
        // Runs after the tracker is built.
        std::function<void(StandardWorld&, const Reading&)> after_build;
    };
    const Case cases[] = {
        {"plain array",
         [](StandardWorld& w, const Reading& r) {
             // A plain array holds one value in total and not one per CPU, so the reading fails
             // even though key 0 is present.
             const MapId map = w.replace_map(
                 r.path,
                 {.type = map_type::ARRAY, .key_size = 4, .value_size = 8, .max_entries = 1});
             w.kernel.set_u64(map, 0, 3);
         },
         nullptr},
        {"no entry at key 0",
         [](StandardWorld& w, const Reading& r) {
             // A hash is needed for this case: an array has an entry at every index, while a hash
             // filled only at key 1 has none at key 0.
             const MapId map = w.replace_map(
                 r.path,
                 {.type = map_type::PERCPU_HASH, .key_size = 4, .value_size = 8, .max_entries = 4});
             w.kernel.set_percpu_u64(map, 1, {1, 1, 1, 1});
         },
         nullptr},
        {"eight-byte key",
         [](StandardWorld& w, const Reading& r) {
             // The key width no longer matches the four-byte key of the standard maps, and the
             // reading fails without any entry being needed.
             w.replace_map(
                 r.path,
                 {.type = map_type::PERCPU_HASH, .key_size = 8, .value_size = 8, .max_entries = 4});
         },
         nullptr},
        {"CPU count unavailable", nullptr,
         [](StandardWorld& w, const Reading&) { w.kernel.override_num_possible_cpus(-EPERM); }},
        {"CPU count unavailable to the lookup only", nullptr,
         [](StandardWorld& w, const Reading&) {
             // A reading asks for the CPU count twice, first itself and then inside the lookup.
             // Failing the second request lets the first pass and hits the lookup alone.
             w.kernel.fail_nth(CallKind::LibbpfNumPossibleCpus, 2, EPERM);
         }},
        {"lookup refused", nullptr,
         [](StandardWorld& w, const Reading&) {
             w.kernel.fail_nth(CallKind::BpfMapLookupElemFlags, 1, EIO);
         }},
    };
    for (const Case& c : cases) {
        for (const Reading& r : READINGS) {
            SCOPED_TRACE(std::string(c.name) + ", " + r.name);
            // Fresh for each pair, since replaced maps and armed faults would otherwise carry over
            // into the next.
            StandardWorld w;
            // With these values a reading that wrongly succeeded would give 10 or 4, neither of
            // which is a failure value.
            w.kernel.set_percpu_u64(w.desync_counter, 0, {1, 2, 3, 4});
            w.kernel.set_percpu_u64(w.last_recorded_cycle_map, 0, {1, 2, 3, 4});
            if (c.before_build) c.before_build(w, r);
            TestRegistry reg2(w.kernel);
            ASSERT_EQ(reg2.read_package_power(), 1000);  // builds
            if (c.after_build) c.after_build(w, r);
            log.clear();
            EXPECT_EQ((reg2.*r.read)(), r.failure);
            // Checks lines of every level, not just errors, so a warning would fail this too.
            EXPECT_THAT(log.lines(), IsEmpty());
            // A failed reading does not discard the tracker; later readings can go on using it.
            EXPECT_NE(reg2.tracker_for_testing(), nullptr);
        }
    }
}

// The error values behind those failures, as the operations return them.
TEST_F(Diagnostics, OperationErrorTexts) {
    struct Case {
        const char* name;
        std::function<void(StandardWorld&)> arrange;  // after the tracker is built
        std::string error;
    };
    const Case cases[] = {
        {"CPU count unavailable",
         [](StandardWorld& w) { w.kernel.override_num_possible_cpus(-EPERM); },
         "Failed to get number of possible CPUs: Operation not permitted (os error 1)"},
        {"lookup refused",
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::BpfMapLookupElemFlags, 1, EIO); },
         "Input/output error (os error 5)"},
        {"not found",
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::BpfMapLookupElemFlags, 1, ENOENT); },
         "Map entry not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandardWorld w;
        // Goes to the tracker directly, because the registry turns an error into a number and its
        // text would be lost.
        auto tracker = CpuCycleTracker::create(w.kernel);
        ASSERT_TRUE(tracker.has_value());
        c.arrange(w);
        const auto desync = (*tracker)->read_desync_count();
        ASSERT_FALSE(desync.has_value());
        EXPECT_EQ(desync.error().display(), c.error);
        // A fault set for the first lookup is spent on the desync reading, so it is cleared and
        // armed afresh for the second operation.
        w.kernel.clear_faults();
        c.arrange(w);
        const auto last = (*tracker)->read_last_recorded_cycle();
        ASSERT_FALSE(last.has_value());
        EXPECT_EQ(last.error().display(), c.error);
    }
}

// The count is asked for before the map is touched, so its failure ends the reading with no lookup
// made.
TEST_F(Diagnostics, NoLookupWhenTheCpuCountIsUnavailable) {
    reg.read_desync_count();  // builds
    world.kernel.clear_calls();
    world.kernel.override_num_possible_cpus(-EPERM);
    EXPECT_EQ(reg.read_desync_count(), 0u);
    EXPECT_EQ(reg.read_last_recorded_cycle(), ALL_BITS);
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapLookupElemFlags), 0u);
}

// The sum is checked rather than wrapped; the failed reading is answered 0,
// which a signed reader tells apart from the build failure's -1.
TEST_F(Diagnostics, DesyncSumBeyond64BitsFailsTheReading) {
    // Wrapped, this sum would come to 0, the same number the export gives for a failure. Only the
    // tracker's own error, checked below, tells the two apart.
    world.kernel.set_percpu_u64(world.desync_counter, 0, {ALL_BITS, 0, 1, 0});
    auto tracker = CpuCycleTracker::create(world.kernel);
    ASSERT_TRUE(tracker.has_value());
    const auto sum = (*tracker)->read_desync_count();
    ASSERT_FALSE(sum.has_value());
    EXPECT_EQ(sum.error().display(), "desync count does not fit in 64 bits");
    // Destroys this tracker before the registry builds its own over the same kernel.
    tracker->reset();
    log.clear();
    EXPECT_EQ(reg.read_desync_count(), 0u);  // builds, then reads
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(Diagnostics, FailedConstructionGivesAllBitsSetForBoth) {
    // Takes away what construction needs, so each call below fails while building and reaches no
    // map.
    world.kernel.remove_file(paths::ENERGY);
    const std::string failed =
        tagged("Failed to initialize CpuCycleTracker: RAPL interface not available");
    EXPECT_EQ(reg.read_desync_count(), ALL_BITS);
    EXPECT_THAT(errors(), ::testing::Contains(failed));
    // Cleared so that the second message must come from the second call: a failed build is not
    // remembered, and each reading tries again.
    log.clear();
    EXPECT_EQ(reg.read_last_recorded_cycle(), ALL_BITS);
    EXPECT_THAT(errors(), ::testing::Contains(failed));
    EXPECT_EQ(reg.tracker_for_testing(), nullptr);
    // A signed reader sees -1 for the build failure.
    EXPECT_EQ(static_cast<std::int64_t>(reg.read_desync_count()), -1);
}

// The lookup sizes its list by its own CPU count; when that differs from the
// count asked for first, the values received are used, with a message.
TEST_F(Diagnostics, CountMismatchIsLoggedAndTheValuesReceivedAreUsed) {
    world.kernel.set_percpu_u64(world.desync_counter, 0, {1, 2, 3, 4});
    world.kernel.set_percpu_u64(world.last_recorded_cycle_map, 0, {1, 9, 3, 4});
    reg.read_desync_count();  // builds
    log.clear();
    for (const Reading& r : READINGS) {
        SCOPED_TRACE(r.name);
        // Removes the override left by the previous round, so the first request again gives the
        // real count of 4.
        world.kernel.override_num_possible_cpus(std::nullopt);
        // Changes the answer right after the first request: the reading expects 4 values, while
        // the lookup, asking second, sizes its list for 6.
        world.kernel.after_nth(CallKind::LibbpfNumPossibleCpus, 1,
                               [&] { world.kernel.override_num_possible_cpus(6); });
        // A failure value of 0 marks the desync row: 1 + 2 + 3 + 4 = 10, with nothing added by the
        // two extra CPUs. The other row takes the largest cycle, 9.
        EXPECT_EQ((reg.*r.read)(), r.failure == 0 ? 10u : 9u);
        EXPECT_THAT(errors(), ElementsAre(tagged("Received 6 per-CPU values, expected 4")));
        log.clear();
    }
}

}  // namespace
}  // namespace tolvane
