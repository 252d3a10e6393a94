// SPDX-License-Identifier: BSD-3-Clause
// The per-UID cycle snapshot and kiln_read_uid_cpu_cycles's pair buffer, run
// on a registry over the in-memory kernel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <set>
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
using test::StandardWorld;
using test::tagged;
using test::TestRegistry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace map_type = test::map_type;

// Marks words that nobody has written. No UID or total in these tests equals it, so a changed word
// means a write.
constexpr std::uint64_t UNTOUCHED = 0xdeadbeefcafef00d;
// Tests that pin the size spell out 2048 instead, so a change to the constant would make them
// fail.
constexpr std::size_t REQUIRED = TOLVANE_PAIR_BUFFER_WORDS;

// GoogleTest builds a new fixture for each test, so each one starts with its own kernel, registry
// and buffer. The tracker doesn't exist until the first read with a usable buffer, which lets a
// test change files or maps before they are opened.
class UidCycles : public ::testing::Test {
  protected:
    // A buffer larger than required, so that writes past word 2047 would show.
    std::vector<std::uint64_t> buffer = std::vector<std::uint64_t>(REQUIRED + 16, UNTOUCHED);

    // Passes REQUIRED and not buffer.size(), which keeps the 16 spare words outside the length the
    // registry is told. The result counts words, not pairs: one UID gives 2.
    std::uint64_t read() { return reg.read_uid_cpu_cycles(buffer.data(), REQUIRED); }

    // The pairs of the first `words` words; a UID written twice fails the test.
    std::map<std::uint32_t, std::uint64_t> pairs(std::uint64_t words) const {
        std::map<std::uint32_t, std::uint64_t> out;
        // Takes whole pairs only: words = 4 reads (0, 1) and (2, 3), and an odd last word would be
        // ignored. words must not exceed the buffer's size.
        for (std::uint64_t i = 0; i + 1 < words; i += 2) {
            // Checked on the full word, because the cast below would cut off the upper half
            // unnoticed.
            EXPECT_LE(buffer[i], 0xffffffffu) << "word " << i << " is not a zero-extended UID";
            const bool inserted =
                out.emplace(static_cast<std::uint32_t>(buffer[i]), buffer[i + 1]).second;
            EXPECT_TRUE(inserted) << "UID " << buffer[i] << " written twice";
        }
        return out;
    }

    // Looks through to the end of the spare words, so calling it with the returned word count
    // covers everything the read should have left alone.
    bool untouched_from(std::size_t word) const {
        for (std::size_t i = word; i < buffer.size(); ++i)
            if (buffer[i] != UNTOUCHED) return false;
        return true;
    }

    // Builds the tracker, then forgets the calls, messages and words that
    // building made.
    void build() {
        // The result is ignored because an empty map rightly gives 0; the tracker pointer tells
        // whether building worked. A failed ASSERT here leaves only this helper, and the calling
        // test goes on.
        reg.read_uid_cpu_cycles(buffer.data(), REQUIRED);
        ASSERT_NE(reg.tracker_for_testing(), nullptr);
        std::fill(buffer.begin(), buffer.end(), UNTOUCHED);
        world.kernel.clear_calls();
        log.clear();
    }

    std::vector<std::string> errors() const { return log.texts(log::Level::Error); }

    // Declared before reg, which is built on its kernel, so the registry is also destroyed first.
    StandardWorld world;
    TestRegistry reg{world.kernel};
    LogCapture log;
};

// ---------------------------------------------------------------------------
// The buffer check

TEST_F(UidCycles, UnusableBufferIsRefusedWithoutEnteringTheRegistry) {
    struct Case {
        bool null;
        std::uint64_t length;
    };
    // Null is paired with lengths that would be enough, and short lengths with a good pointer, so
    // each condition has to be refused on its own.
    const Case cases[] = {{false, 2047}, {false, 0}, {true, 4096}, {true, 2048}, {true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Without this, the messages of earlier cases would pile up and ElementsAre would no
        // longer find exactly one.
        log.clear();
        std::uint64_t* target = c.null ? nullptr : buffer.data();
        EXPECT_EQ(reg.read_uid_cpu_cycles(target, c.length), 0u);
        EXPECT_THAT(errors(), ElementsAre(tagged("Buffer is null or too small. Provided: " +
                                                 std::to_string(c.length) + ", Required: 2048")));
        EXPECT_EQ(reg.tracker_for_testing(), nullptr);
        EXPECT_THAT(world.kernel.calls(), IsEmpty());
        EXPECT_TRUE(untouched_from(0));
    }
    // A good buffer afterwards builds the tracker.
    world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 1000, {1, 2, 3, 4});
    // The same registry that refused the bad buffers is used here, which shows that a refusal
    // leaves nothing behind that blocks a later build.
    EXPECT_EQ(reg.read_uid_cpu_cycles(buffer.data(), 2048), 2u);
    EXPECT_NE(reg.tracker_for_testing(), nullptr);
    EXPECT_EQ(pairs(2), (std::map<std::uint32_t, std::uint64_t>{{1000, 10}}));
}

// While one call holds the registry lock (here: inside its map walk), a call
// with a bad buffer on another thread is answered at once.
TEST_F(UidCycles, BufferIsCheckedBeforeTheLock) {
    world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 1, {1, 0, 0, 0});
    bool answered_while_locked = false;
    // The hook runs on the reading thread, before its first key step, so the outer call is still
    // in progress while the other thread asks.
    world.kernel.before_nth(CallKind::BpfMapGetNextKey, 1, [&] {
        // std::launch::async is needed: a deferred task would not run on its own thread, and
        // wait_for would never report it ready.
        auto other =
            std::async(std::launch::async, [&] { return reg.read_uid_cpu_cycles(nullptr, 4096); });
        // Five seconds is an upper limit, not a delay; wait_for returns as soon as the other call
        // is done.
        answered_while_locked =
            other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    EXPECT_EQ(read(), 2u);
    EXPECT_TRUE(answered_while_locked);
}

TEST_F(UidCycles, LengthOfExactly2048IsEnough) {
    world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 5, {1, 1, 1, 1});
    // A vector of its own without spare words, so that the size passed is also the real size.
    std::vector<std::uint64_t> exact(2048, UNTOUCHED);
    EXPECT_EQ(reg.read_uid_cpu_cycles(exact.data(), exact.size()), 2u);
    EXPECT_EQ(exact[0], 5u);
    EXPECT_EQ(exact[1], 4u);
}

TEST_F(UidCycles, FailedConstructionIsLoggedAndLeavesTheBufferAlone) {
    // Must happen before the first read, since that is the call that builds the tracker and needs
    // the file.
    world.kernel.remove_file(paths::ENERGY);
    EXPECT_EQ(read(), 0u);
    EXPECT_EQ(reg.tracker_for_testing(), nullptr);
    EXPECT_THAT(errors(),
                ::testing::Contains(
                    tagged("Failed to initialize CpuCycleTracker: RAPL interface not available")));
    EXPECT_TRUE(untouched_from(0));
}

// ---------------------------------------------------------------------------
// Snapshot contents

TEST_F(UidCycles, EmptyMapGivesZeroWithoutAMessage) {
    build();
    EXPECT_EQ(read(), 0u);
    // Checks lines of every level, not just errors: an empty map is a normal result.
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_TRUE(untouched_from(0));
}

// Covers both ends of the range. UID 0 with only zeros still gets a pair, and the largest 32-bit
// UID sums to 4 * 2^62 - 1 = 2^64 - 1, the highest total that fits. Three UIDs make 6 words.
TEST_F(UidCycles, SumsEachUidOverItsCpus) {
    world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 1000, {5, 7, 0, 11});
    world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 0, {0, 0, 0, 0});
    world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 4294967295u,
                                {1ull << 62, 1ull << 62, 1ull << 62, (1ull << 62) - 1});
    EXPECT_EQ(read(), 6u);
    EXPECT_EQ(pairs(6), (std::map<std::uint32_t, std::uint64_t>{
                            {0, 0}, {1000, 23}, {4294967295u, 0xffffffffffffffff}}));
    EXPECT_TRUE(untouched_from(6));
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(UidCycles, ValuesThatAreNotEightBytesAreLeftOutOncePerCpu) {
    // Replaced before any read, so the tracker opens this map and not the standard one.
    const auto map = world.replace_map(
        paths::UID_CPU_CYCLE_MAP,
        {.type = map_type::PERCPU_HASH, .key_size = 4, .value_size = 4, .max_entries = 64});
    world.kernel.set_percpu_u32(map, 7, {1, 2, 3, 4});
    world.kernel.set_percpu_u32(map, 8, {5, 6, 7, 8});
    EXPECT_EQ(read(), 4u);
    // Both UIDs keep their pair with a total of 0, because only the values are left out. Two UIDs
    // on four CPUs make the eight messages below.
    EXPECT_EQ(pairs(4), (std::map<std::uint32_t, std::uint64_t>{{7, 0}, {8, 0}}));
    const std::string seven = tagged("Unexpected value size for PERCPU_HASH entry for UID 7");
    const std::string eight = tagged("Unexpected value size for PERCPU_HASH entry for UID 8");
    EXPECT_THAT(errors(), ElementsAre(seven, seven, seven, seven, eight, eight, eight, eight));
}

// The walk yields 1, 2; 2 is deleted before its lookup; the walk, passing the
// deleted 2, starts again at 1, whose values changed meanwhile; then 3.
TEST_F(UidCycles, EntryDeletedBeforeItsLookupIsSkippedAndARepeatedUidKeepsItsLastTotal) {
    const auto map = world.uid_cpu_cycle_map;
    world.kernel.set_percpu_u64(map, 1, {1, 0, 0, 0});
    world.kernel.set_percpu_u64(map, 2, {2, 0, 0, 0});
    world.kernel.set_percpu_u64(map, 3, {3, 0, 0, 0});
    // The tracker's own first reading also walks the map, so the hook is set afterwards to strike
    // in the reading under test.
    build();
    world.kernel.before_nth(CallKind::BpfMapLookupElemFlags, 2, [&] {
        world.kernel.erase(map, 2u);
        world.kernel.set_percpu_u64(map, 1, {100, 0, 0, 1});
    });
    // UID 1 is seen twice but takes one pair, so UIDs 1 and 3 make 4 words. Its later total, 100 +
    // 1 = 101, replaces the earlier 1.
    EXPECT_EQ(read(), 4u);
    EXPECT_EQ(pairs(4), (std::map<std::uint32_t, std::uint64_t>{{1, 101}, {3, 3}}));
    EXPECT_THAT(errors(), ElementsAre(tagged("Failed to look up key for UID 2")));
    // The four lookups are UID 1, the deleted 2, UID 1 again and UID 3.
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapLookupElemFlags), 4u);
}

TEST_F(UidCycles, AFailingWalkStepKeepsWhatWasReadSoFar) {
    for (std::uint32_t uid : {1u, 2u, 3u})
        world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, uid, {uid, 0, 0, 0});
    build();
    // With the first step failing there is nothing to keep, so the result looks the same as that
    // of an empty map.
    world.kernel.fail_nth(CallKind::BpfMapGetNextKey, 1, EPERM);
    EXPECT_EQ(read(), 0u);
    EXPECT_TRUE(untouched_from(0));
    // The count starts when the fault is set, not with the calls already made: steps 1 and 2 yield
    // UIDs 1 and 2, and step 3 fails before UID 3. Two pairs are 4 words.
    world.kernel.fail_nth(CallKind::BpfMapGetNextKey, 3, EIO);
    EXPECT_EQ(read(), 4u);
    EXPECT_EQ(pairs(4), (std::map<std::uint32_t, std::uint64_t>{{1, 1}, {2, 2}}));
    // A broken walk leaves no error in the log, so a caller can't tell this short result from a
    // complete one.
    EXPECT_THAT(errors(), IsEmpty());
}

// ---------------------------------------------------------------------------
// The pair limit

void fill_uids(StandardWorld& world, std::uint32_t count) {
    // The total follows from the UID, so a test can check each pair without a table: UID 10007
    // holds 7 + 1 = 8, which is uid - 10000 + 1.
    for (std::uint32_t uid = 0; uid < count; ++uid)
        world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 10000 + uid, {uid, 1, 0, 0});
}

TEST_F(UidCycles, Exactly1024UidsFillTheBufferWithoutAMessage) {
    // Filled by the constant but checked against literal numbers: 1024 pairs of two words are
    // 2048.
    fill_uids(world, MAX_TRACKED_UIDS);
    EXPECT_EQ(read(), 2048u);
    const auto got = pairs(2048);
    EXPECT_EQ(got.size(), 1024u);
    for (const auto& [uid, total] : got) EXPECT_EQ(total, uid - 10000 + 1);
    EXPECT_TRUE(untouched_from(2048));
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(UidCycles, The1025thUidIsLeftOutWithOneMessage) {
    fill_uids(world, 1025);
    EXPECT_EQ(read(), 2048u);
    const auto got = pairs(2048);
    EXPECT_EQ(got.size(), 1024u);
    // Which UID is left out depends on the map's order, so the test accepts any 1024 of the 1025
    // and checks only that each is in range with its own total.
    for (const auto& [uid, total] : got) {
        EXPECT_GE(uid, 10000u);
        EXPECT_LT(uid, 10000u + 1025);
        EXPECT_EQ(total, uid - 10000 + 1);
    }
    EXPECT_TRUE(untouched_from(2048));
    EXPECT_THAT(errors(), ElementsAre(tagged("Exceeded MAX_TRACKED_UIDS, stopping buffer fill")));
}

// ---------------------------------------------------------------------------
// Failures of the snapshot: logged, 0, buffer as it was

TEST_F(UidCycles, SnapshotErrorsAreLoggedAndLeaveTheBufferAlone) {
    struct Case {
        const char* name;
        bool before_build;  // a map the tracker opens must be replaced before it is built
        std::function<void(StandardWorld&)> arrange;
        std::string error;
    };
    // The cases go through the type check, the CPU count, a lookup in mid-walk, the key size and
    // the sum. Each must discard the whole snapshot, unlike a failing key step, which keeps what
    // was read.
    const Case cases[] = {
        {"plain hash map", true,
         [](StandardWorld& w) {
             const auto map = w.replace_map(
                 paths::UID_CPU_CYCLE_MAP,
                 {.type = map_type::HASH, .key_size = 4, .value_size = 8, .max_entries = 8});
             w.kernel.set_u64(map, 1, 5);
         },
         "map of type BPF_MAP_TYPE_HASH (1) is not per-CPU: it needs the plain lookup"},
        {"CPU count unavailable", false,
         [](StandardWorld& w) { w.kernel.override_num_possible_cpus(-EPERM); },
         "Operation not permitted (os error 1)"},
        {"second lookup fails", false,
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::BpfMapLookupElemFlags, 2, EIO); },
         "Input/output error (os error 5)"},
        {"eight-byte keys", true,
         [](StandardWorld& w) {
             const auto map = w.replace_map(
                 paths::UID_CPU_CYCLE_MAP,
                 {.type = map_type::PERCPU_HASH, .key_size = 8, .value_size = 8, .max_entries = 8});
             w.kernel.set_percpu_raw(map, std::vector<std::byte>(8),
                                     std::vector(4, std::vector<std::byte>(8)));
         },
         "key_size 4 != 8"},
        {"total beyond 64 bits", false,
         [](StandardWorld& w) {
             // The sum is 2^64, one more than the largest total that SumsEachUidOverItsCpus
             // accepts. UIDs 1 and 2 are still readable, but they aren't returned either.
             w.kernel.set_percpu_u64(w.uid_cpu_cycle_map, 7, {0xffffffffffffffff, 0, 1, 0});
         },
         "cycle total of UID 7 does not fit in 64 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own kernel and registry, because the tracker keeps the maps it
        // opened. The buffer and the log capture are still the fixture's.
        StandardWorld w;
        TestRegistry r(w.kernel);
        if (c.before_build) {
            c.arrange(w);
        } else {
            // Two entries are needed so that the case with a failing second lookup has a second
            // lookup to fail.
            w.kernel.set_percpu_u64(w.uid_cpu_cycle_map, 1, {1, 0, 0, 0});
            w.kernel.set_percpu_u64(w.uid_cpu_cycle_map, 2, {2, 0, 0, 0});
            // Proves that the reading works before arrange() runs, so the failure below must come
            // from the change.
            ASSERT_EQ(r.read_uid_cpu_cycles(buffer.data(), REQUIRED), 4u);
            std::fill(buffer.begin(), buffer.end(), UNTOUCHED);
            c.arrange(w);
        }
        log.clear();
        EXPECT_EQ(r.read_uid_cpu_cycles(buffer.data(), REQUIRED), 0u);
        EXPECT_THAT(errors(), ElementsAre(tagged("Error in read_uid_cpu_cycles: " + c.error)));
        EXPECT_TRUE(untouched_from(0));
        // The tracker exists in every case, so the error came from the snapshot and not from
        // construction.
        EXPECT_NE(r.tracker_for_testing(), nullptr);
    }
}

// A reading writes nothing to the kernel and does not need tracking to run.
TEST_F(UidCycles, ReadsWhatTheMapHoldsWithoutTrackingAndWritesNothing) {
    world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 42, {1, 2, 3, 4});
    build();
    EXPECT_EQ(read(), 2u);
    EXPECT_EQ(pairs(2), (std::map<std::uint32_t, std::uint64_t>{{42, 10}}));
    EXPECT_FALSE(reg.is_tracking());
    // build() cleared the recorded calls, so these zeros speak for the one reading above.
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapUpdateElem), 0u);
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapDeleteElem), 0u);
    EXPECT_TRUE(world.kernel.contains(world.uid_cpu_cycle_map, 42));
}

// Stopping leaves the totals readable as they stood; the next start from the
// stopped state empties the map, so totals begin again from nothing.
TEST_F(UidCycles, TotalsOutliveAStopAndAreClearedByTheNextStart) {
    // Tracking starts before the values are set, because a start from the stopped state would wipe
    // them.
    ASSERT_TRUE(reg.start_tracking());
    world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 1000, {1, 2, 3, 4});
    reg.stop_tracking();
    EXPECT_EQ(read(), 2u);
    EXPECT_EQ(pairs(2), (std::map<std::uint32_t, std::uint64_t>{{1000, 10}}));
    ASSERT_TRUE(reg.start_tracking());
    // The read before the restart wrote two words, which would otherwise make untouched_from(0)
    // fail.
    std::fill(buffer.begin(), buffer.end(), UNTOUCHED);
    EXPECT_EQ(read(), 0u);
    EXPECT_TRUE(untouched_from(0));
}

}  // namespace
}  // namespace tolvane
