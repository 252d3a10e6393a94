// SPDX-License-Identifier: BSD-3-Clause
// The core's reader of the per-UID map over the in-memory kernel: which way
// it reads, what makes it fall back from batches to the key walk, and what
// it refuses.
#include "uid_cycle_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "fake_kernel.h"

namespace tolvane {
namespace {

using test::CallKind;
using test::FakeKernel;
namespace map_type = test::map_type;

// World registers its map under this pin and reader() opens the same one, so the two must share
// the constant.
constexpr const char* PATH = "/sys/fs/bpf/cputolvane/map_tolvane_uid_cpu_cycle_map";
using Sorted = std::map<std::uint32_t, std::vector<std::uint64_t>>;

// Puts the entries in UID order, so that a comparison with fill()'s result doesn't depend on the
// order in which the reader returned them.
Sorted sorted(const UidCpuCycles& cycles) {
    return Sorted(cycles.begin(), cycles.end());
}

struct World {
    explicit World(const test::MapSpec& shape = {.type = map_type::PERCPU_HASH,
                                                 .key_size = 4,
                                                 .value_size = 8,
                                                 .max_entries = 300})
        : map(kernel.add_map(PATH, shape)) {}

    // An error from opening the pin or from the shape check comes back unchanged, which lets
    // RefusesAnotherShape compare the exact text. On success the descriptor moves into the reader.
    Result<UidMapReader> reader(MapAccess access = MapAccess::read_only) {
        auto fd = UidMapReader::open_pin(kernel, PATH, access);
        if (!fd) return std::unexpected(fd.error());
        return UidMapReader::over(kernel, std::move(*fd));
    }

    // Must stay declared before map, whose initializer calls kernel.add_map. The 3 matches the
    // three values per UID that the tests write.
    FakeKernel kernel{3};
    test::MapId map;
};

// More UIDs than one batch holds, so that the batches go on from their
// position.
Sorted fill(World& world) {
    Sorted written;
    for (std::uint32_t uid = 0; uid < BATCH_ENTRIES + 20; ++uid) {
        // Each CPU gets a different value, so swapped CPUs or entries would show. The third is
        // above 32 bits, so truncation would show too: the loop's uid 2 gives {6, 7, 2^40 + 2},
        // stored under UID 1002.
        const std::vector<std::uint64_t> v = {uid * 3ull, uid * 3ull + 1, (1ull << 40) + uid};
        world.kernel.set_percpu_u64(world.map, 1000 + uid, v);
        written[1000 + uid] = v;
    }
    return written;
}

TEST(UidMapReader, BatchesWhereTheKernelHasThemElseTheWalk) {
    struct Case {
        const char* name;
        int batch_errno;  // injected into every batched lookup; 0: none
        bool walks;       // read() falls back to the key walk
        int error;        // read() fails with this OS error; 0: it succeeds
    };
    const Case cases[] = {
        {"batched lookups", 0, false, 0},
        {"no batch command for the map: EINVAL", EINVAL, true, 0},
        {"EOPNOTSUPP", EOPNOTSUPP, true, 0},
        {"the kernel's ENOTSUPP", test::ENOTSUPP_ERRNO, true, 0},
        {"any other failure is the read's", EIO, false, EIO},
        {"no read permission is not a reason to walk", EPERM, false, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh kernel for each case, so that a fail_always from one case can't reach the next.
        World world;
        const Sorted written = fill(world);
        auto reader = world.reader();
        ASSERT_TRUE(reader) << reader.error().display();
        if (c.batch_errno != 0)
            world.kernel.fail_always(CallKind::BpfMapLookupBatch, c.batch_errno);
        // Drops the calls made while filling and opening, so the counts below cover read() alone.
        world.kernel.clear_calls();

        const auto read = reader->read();
        if (c.error != 0) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().os_error(), c.error);
        } else {
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ(sorted(*read), written);
        }
        // Checked for the failing cases as well: after EIO or EPERM the reader must not have tried
        // a single key step.
        EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapGetNextKey) > 0, c.walks);
        // Batched, the whole map takes two calls: one full batch, then the
        // rest with ENOENT.
        if (c.batch_errno == 0) {
            EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapLookupBatch), 2u);
        }
    }
}

// The walk the monitor takes reports a failed step; the library's, which the
// snapshot uses, ends there.
TEST(UidMapReader, WalkFailuresAreTheMonitorsErrorsAndTheLibrarysEnd) {
    World world;
    fill(world);
    auto reader = world.reader();
    ASSERT_TRUE(reader);
    // The first step still yields a key, so the failure comes in the middle of the walk and not at
    // its start. read_walk() is called directly, without trying batches first.
    world.kernel.fail_nth(CallKind::BpfMapGetNextKey, 2, EIO);
    const auto read = reader->read_walk();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().os_error(), EIO);

    auto pinned = open_pinned_map(world.kernel, PATH);
    ASSERT_TRUE(pinned);
    world.kernel.clear_faults();
    world.kernel.fail_nth(CallKind::BpfMapGetNextKey, 2, EIO);
    int visited = 0;
    const auto walked = walk_uid_entries(world.kernel, *pinned, UINT64_MAX, WalkFailure::ends_walk,
                                         [&](std::uint32_t, const PerCpuValues*) {
                                             // The visitor counts and reports success, so only the
                                             // injected fault can end the walk early.
                                             ++visited;
                                             return Result<void>{};
                                         });
    EXPECT_TRUE(walked);
    // Step 1 delivers one entry and step 2 fails. The entry already visited stands and the walk
    // still counts as a success.
    EXPECT_EQ(visited, 1);
}

TEST(UidMapReader, ReadOnlyWhereAsked) {
    World world;
    const std::uint32_t uid = 1000;
    const std::vector<std::uint64_t> values(3, 0);
    for (const MapAccess access : {MapAccess::read_only, MapAccess::read_write}) {
        auto fd = UidMapReader::open_pin(world.kernel, PATH, access);
        ASSERT_TRUE(fd) << fd.error().display();
        // Writes through the raw descriptor, so it is the kernel that enforces the access. The
        // read_write pass shows that the same arguments are accepted, which leaves the access mode
        // as the reason for -EPERM.
        const int rc = world.kernel.bpf_map_update_elem(fd->get(), &uid, values.data(), 0);
        EXPECT_EQ(rc, access == MapAccess::read_only ? -EPERM : 0);
    }
}

TEST(UidMapReader, RefusesAnotherShape) {
    struct Case {
        test::MapSpec shape;
        std::string error;
    };
    // Each case breaks one of type, key size and value size and keeps the other two right, so no
    // check can hide behind another.
    const Case cases[] = {
        {{.type = map_type::HASH, .key_size = 4, .value_size = 8, .max_entries = 8},
         "type 1, key size 4, value size 8"},
        {{.type = map_type::PERCPU_HASH, .key_size = 8, .value_size = 8, .max_entries = 8},
         "type 5, key size 8, value size 8"},
        {{.type = map_type::PERCPU_HASH, .key_size = 4, .value_size = 4, .max_entries = 8},
         "type 5, key size 4, value size 4"},
    };
    for (const Case& c : cases) {
        World world(c.shape);
        const auto reader = world.reader();
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().display(),
                  "not the per-UID cycle map (" + c.error +
                      "; expected per-CPU hash 5, key size 4, value size 8)");
    }
}

}  // namespace
}  // namespace tolvane
