// SPDX-License-Identifier: BSD-3-Clause
// The key walk and the per-CPU lookup over the in-memory kernel.
#include "pinned_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_kernel.h"

namespace tolvane {
namespace {

using test::CallKind;
using test::FakeKernel;
using test::MapId;
using test::MapSpec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace map_type = test::map_type;

// Each test, or each case in a loop, builds its own FakeKernel, so one path can serve them all:
// add_map puts the map there and open_pinned_map finds it by the same string.
constexpr const char* MAP_PATH = "/sys/fs/bpf/cputolvane/map_tolvane_test";

// Copies the bytes out instead of casting the pointer, because a span of bytes promises no
// alignment. The length is not checked, so the span must hold at least four bytes.
std::uint32_t u32_of(std::span<const std::byte> bytes) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
}

// The eight-byte counterpart, for values of maps whose value_size is 8; a shorter span would be
// read past its end.
std::uint64_t u64_of(std::span<const std::byte> bytes) {
    std::uint64_t v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
}

// Consecutive bytes count up from `first`, so a value that is shifted or cut short no longer
// compares equal: filled(3, 0x20) is 20 21 22 in hex.
std::vector<std::byte> filled(std::size_t size, int first) {
    std::vector<std::byte> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::byte>(first + int(i));
    return out;
}

// The defaults fit the helpers: eight-byte values for set_percpu_u64 and four-byte keys for
// OneMap::lookup. Tests that want a key mismatch pass 8 as key_size.
MapSpec percpu_hash(std::uint32_t value_size = 8, std::uint32_t key_size = 4) {
    return {.type = map_type::PERCPU_HASH,
            .key_size = key_size,
            .value_size = value_size,
            .max_entries = 64};
}

// One pinned map in a kernel of four possible CPUs, opened the way the tracker
// opens its maps; the call log starts empty.
struct OneMap {
    explicit OneMap(MapSpec shape, int cpus = 4) : kernel(cpus) {
        id = kernel.add_map(MAP_PATH, shape);
        auto opened = open_pinned_map(kernel, MAP_PATH);
        // GoogleTest's fatal assertions return from the enclosing function and cannot be used in a
        // constructor, so a failed open throws, which fails the running test.
        if (!opened) throw std::runtime_error(opened.error().display());
        map = std::move(*opened);
        // Opening makes kernel calls of its own. Without this, a test that expects an empty log
        // would find those calls in it.
        kernel.clear_calls();
    }

    // Collects the keys in the order the walk yields them. A false from next() ends the loop
    // whether the map is exhausted or the step failed, so the caller sees only a shorter list. It
    // suits maps with four-byte keys.
    std::vector<std::uint32_t> walk_u32() {
        std::vector<std::uint32_t> keys;
        KeyWalk walk(kernel, map.fd.get(), map.key_size);
        while (walk.next()) keys.push_back(u32_of(walk.key()));
        return keys;
    }

    // Has three outcomes: true with `values` filled, false when the key is not found, or an error.
    // The key is always four bytes, so on a map with eight-byte keys this is the way to provoke
    // the key size error.
    Result<bool> lookup(std::uint32_t key) {
        return lookup_percpu(kernel, map, key_bytes(key), values);
    }

    // Builds the log line expected for one step; the cursor is given as text because the first
    // step logs NULL and later ones the decimal key.
    std::string next_key_text(const std::string& cursor) const {
        return "bpf_map_get_next_key fd=" + std::to_string(map.fd.get()) + " key=" + cursor;
    }

    // Filters by kind but keeps the log's order, so calls of other kinds made in between do not
    // disturb a comparison.
    std::vector<std::string> texts(CallKind kind) const {
        std::vector<std::string> out;
        for (const auto& call : kernel.calls(kind)) out.push_back(call.text);
        return out;
    }

    // Declared before `map` and therefore destroyed after it, so the descriptor held there does
    // not outlive the kernel it came from.
    FakeKernel kernel;
    // The fake kernel's handle for filling and erasing entries; the code under test works through
    // map.fd instead.
    MapId id{};
    PinnedMap map;
    PerCpuValues values;
};

// ---------------------------------------------------------------------------
// Opening

TEST(OpenPinnedMap, AsksForThe88ByteInfoRecordAndKeepsTheMapsId) {
    FakeKernel kernel;
    // Key and value sizes differ, so mixing up the two fields would show below.
    const MapId id = kernel.add_map(MAP_PATH, percpu_hash(16, 4));
    const auto opened = open_pinned_map(kernel, MAP_PATH);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(kernel.calls(CallKind::BpfObjGetInfoByFd).at(0).text,
              "bpf_obj_get_info_by_fd fd=" + std::to_string(opened->fd.get()) + " len=88");
    EXPECT_EQ(opened->id, kernel.map_object_id(id));
    EXPECT_EQ(opened->map_type, map_type::PERCPU_HASH);
    EXPECT_EQ(opened->key_size, 4u);
    EXPECT_EQ(opened->value_size, 16u);
}

// ---------------------------------------------------------------------------
// Key walk

TEST(KeyWalk, EmptyMapEndsAtTheFirstStepWhichHasNoCursor) {
    OneMap m(percpu_hash());
    EXPECT_THAT(m.walk_u32(), IsEmpty());
    // One logged call proves that the first step itself finds the map empty, with no separate
    // probe before it.
    EXPECT_THAT(m.texts(CallKind::BpfMapGetNextKey), ElementsAre(m.next_key_text("NULL")));
}

TEST(KeyWalk, YieldsEveryKeyPassingTheLastOneAsCursor) {
    OneMap m(percpu_hash());
    // 0 and 4294967295 are ordinary keys here, so a walk that used either as its mark for "no
    // cursor yet" would go wrong.
    for (std::uint32_t uid : {10u, 0u, 4294967295u})
        m.kernel.set_percpu_u64(m.id, uid, {1, 1, 1, 1});
    EXPECT_THAT(m.walk_u32(), ElementsAre(10u, 0u, 4294967295u));
    // Three keys take four calls: the last passes 4294967295, finds nothing after it and ends the
    // walk.
    EXPECT_THAT(m.texts(CallKind::BpfMapGetNextKey),
                ElementsAre(m.next_key_text("NULL"), m.next_key_text("10"), m.next_key_text("0"),
                            m.next_key_text("4294967295")));
}

TEST(KeyWalk, KeysOfAnotherSizeComeWhole) {
    OneMap m(percpu_hash(8, 8));
    // The bytes run from 0x11 to 0x18, so a key cut to four bytes could not compare equal.
    const auto key = filled(8, 0x11);
    m.kernel.set_percpu_raw(m.id, key, std::vector(4, filled(8, 0)));
    KeyWalk walk(m.kernel, m.map.fd.get(), m.map.key_size);
    ASSERT_TRUE(walk.next());
    EXPECT_EQ(std::vector(walk.key().begin(), walk.key().end()), key);
    EXPECT_FALSE(walk.next());
}

// The walk passes the key it yielded last even when that entry is gone; the
// hash map then answers with its first key again.
TEST(KeyWalk, EntryDeletedBehindTheCursorRestartsTheWalk) {
    OneMap m(percpu_hash());
    for (std::uint32_t uid : {1u, 2u, 3u}) m.kernel.set_percpu_u64(m.id, uid, {1, 1, 1, 1});
    // After the walk has yielded 2, 2 leaves the map.
    m.kernel.after_nth(CallKind::BpfMapGetNextKey, 2, [&] { m.kernel.erase(m.id, 2u); });
    // The third call passes the erased 2 and gets 1 again; 1 now leads to 3, and 3 to the end. A
    // caller can therefore meet the same key twice.
    EXPECT_THAT(m.walk_u32(), ElementsAre(1u, 2u, 1u, 3u));
    EXPECT_EQ(m.texts(CallKind::BpfMapGetNextKey)[2], m.next_key_text("2"));
}

// Any failing step ends the walk quietly, whatever its errno; no step follows.
TEST(KeyWalk, AFailingStepEndsTheWalk) {
    struct Case {
        // Counted from 1: when step n fails, n - 1 keys have been yielded.
        int failing_step;
        int errnum;
        std::vector<std::uint32_t> yielded;
    };
    const Case cases[] = {
        {1, EPERM, {}},
        {2, EFAULT, {1}},
        {3, ENOENT, {1, 2}},
        {4, EINTR, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing_step);
        OneMap m(percpu_hash());
        // Four keys need five calls when nothing fails, so each fault strikes before the natural
        // end. ENOENT at step 3 thus leaves out 3 and 4 just as the other errors would.
        for (std::uint32_t uid : {1u, 2u, 3u, 4u}) m.kernel.set_percpu_u64(m.id, uid, {1, 1, 1, 1});
        m.kernel.fail_nth(CallKind::BpfMapGetNextKey, c.failing_step, c.errnum);
        EXPECT_EQ(m.walk_u32(), c.yielded);
        // The count equals the failing step, so nothing is retried, not even after EINTR.
        EXPECT_EQ(m.kernel.call_count(CallKind::BpfMapGetNextKey),
                  static_cast<std::size_t>(c.failing_step));
    }
}

TEST(KeyWalk, TheLastKeyStaysReadableAfterTheWalkEnds) {
    OneMap m(percpu_hash());
    m.kernel.set_percpu_u64(m.id, 7, {1, 1, 1, 1});
    KeyWalk walk(m.kernel, m.map.fd.get(), m.map.key_size);
    ASSERT_TRUE(walk.next());
    EXPECT_EQ(u32_of(walk.key()), 7u);
    // This step finds no key after 7, and must not overwrite the stored key while finding that
    // out.
    EXPECT_FALSE(walk.next());
    EXPECT_EQ(u32_of(walk.key()), 7u);  // the key last yielded stays readable
}

// ---------------------------------------------------------------------------
// Per-CPU lookup: the type test

TEST(LookupPercpu, AcceptsThePerCpuTypesAndTheUnknownType) {
    // The element type is spelled out so that the constants convert to it rather than having to
    // share one type for deduction.
    for (std::uint32_t type : std::initializer_list<std::uint32_t>{
             BPF_MAP_TYPE_PERCPU_HASH, BPF_MAP_TYPE_PERCPU_ARRAY, BPF_MAP_TYPE_LRU_PERCPU_HASH,
             BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE, MAP_TYPE_UNKNOWN}) {
        SCOPED_TRACE(type);
        OneMap m(percpu_hash());
        m.kernel.set_percpu_u64(m.id, 0, {1, 2, 3, 4});
        // The lookup trusts the type recorded at open time.
        m.map.map_type = type;
        const auto found = m.lookup(0);
        ASSERT_TRUE(found.has_value()) << found.error().display();
        EXPECT_TRUE(*found);
    }
}

TEST(LookupPercpu, RefusesAPlainMapBeforeAnyCall) {
    struct Case {
        MapSpec shape;
        const char* message;
    };
    const Case cases[] = {
        {{.type = map_type::ARRAY, .key_size = 4, .value_size = 8, .max_entries = 1},
         "map of type BPF_MAP_TYPE_ARRAY (2) is not per-CPU: it needs the plain lookup"},
        {{.type = map_type::HASH, .key_size = 4, .value_size = 8, .max_entries = 4},
         "map of type BPF_MAP_TYPE_HASH (1) is not per-CPU: it needs the plain lookup"},
        {{.type = map_type::LRU_HASH, .key_size = 4, .value_size = 8, .max_entries = 4},
         "map of type BPF_MAP_TYPE_LRU_HASH (9) is not per-CPU: it needs the plain lookup"},
        {{.type = map_type::PERF_EVENT_ARRAY, .key_size = 4, .value_size = 4, .max_entries = 4},
         "map of type BPF_MAP_TYPE_PERF_EVENT_ARRAY (4) is not per-CPU: it needs the plain "
         "lookup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        OneMap m(c.shape);
        // Even with the CPU count broken, the type is what fails first.
        m.kernel.override_num_possible_cpus(-EPERM);
        const auto found = m.lookup(0);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().display(), c.message);
        // The refusal comes from the type test and not from a system call, so it carries no errno.
        EXPECT_FALSE(found.error().is_os());
        // Without a kind, calls() covers the whole log: even the CPU count was not asked for.
        EXPECT_THAT(m.kernel.calls(), IsEmpty());
    }
}

// ---------------------------------------------------------------------------
// Per-CPU lookup: CPU count, key size, errors

TEST(LookupPercpu, NegativeCpuCountIsAnOsErrorAndNothingIsLookedUp) {
    OneMap m(percpu_hash(8, 8));  // the key size would fail too, but later
    m.kernel.override_num_possible_cpus(-EACCES);
    const auto found = m.lookup(0);
    ASSERT_FALSE(found.has_value());
    // The count arrives as a negative errno, and the error holds it with the sign turned: -EACCES
    // becomes EACCES.
    EXPECT_EQ(found.error(), Error::os(EACCES));
    EXPECT_EQ(m.kernel.call_count(CallKind::BpfMapLookupElemFlags), 0u);
}

TEST(LookupPercpu, ZeroCpuCountIsRefused) {
    OneMap m(percpu_hash());
    m.kernel.override_num_possible_cpus(0);
    const auto found = m.lookup(0);
    ASSERT_FALSE(found.has_value());
    // Zero carries no errno to report, so it gets a message of its own, unlike the negative count
    // above.
    EXPECT_EQ(found.error().display(), "Failed to get number of possible CPUs");
    EXPECT_EQ(m.kernel.call_count(CallKind::BpfMapLookupElemFlags), 0u);
}

TEST(LookupPercpu, KeyOfTheWrongSizeIsRefusedBeforeTheLookup) {
    OneMap m(percpu_hash(8, 8));
    const auto found = m.lookup(0);
    ASSERT_FALSE(found.has_value());
    // The size of the key passed comes first, then the size the map expects.
    EXPECT_EQ(found.error().display(), "key_size 4 != 8");
    EXPECT_EQ(m.kernel.call_count(CallKind::BpfMapLookupElemFlags), 0u);
}

TEST(LookupPercpu, LooksUpWithFlagsZero) {
    OneMap m(percpu_hash());
    m.kernel.set_percpu_u64(m.id, 42, {1, 2, 3, 4});
    ASSERT_TRUE(m.lookup(42).value());
    EXPECT_THAT(m.texts(CallKind::BpfMapLookupElemFlags),
                ElementsAre("bpf_map_lookup_elem_flags fd=" + std::to_string(m.map.fd.get()) +
                            " key=42 flags=0x0"));
}

TEST(LookupPercpu, EnoentIsNotFoundAndOtherErrnosAreErrors) {
    struct Case {
        int errnum;  // 0: the key is simply absent
        bool not_found;
    };
    const Case cases[] = {
        {0, true}, {ENOENT, true}, {EPERM, false}, {EFAULT, false}, {E2BIG, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errnum);
        OneMap m(percpu_hash());
        if (c.errnum != 0) {
            // The key is present whenever an errno is injected, so the outcome can only come from
            // that errno and not from a missing entry.
            m.kernel.set_percpu_u64(m.id, 5, {1, 2, 3, 4});
            m.kernel.fail_nth(CallKind::BpfMapLookupElemFlags, 1, c.errnum);
        }
        const auto found = m.lookup(5);
        if (c.not_found) {
            ASSERT_TRUE(found.has_value()) << found.error().display();
            EXPECT_FALSE(*found);
        } else {
            ASSERT_FALSE(found.has_value());
            EXPECT_EQ(found.error(), Error::os(c.errnum));
        }
    }
}

// ---------------------------------------------------------------------------
// Per-CPU lookup: the values

TEST(LookupPercpu, EightByteValuesOnePerPossibleCpuInCpuOrder) {
    // Three CPUs instead of the usual four, so a fixed count of values would be noticed.
    OneMap m(percpu_hash(), 3);
    // Two of the values need more than 32 bits, so reading only half of a slot would show.
    m.kernel.set_percpu_u64(m.id, 9, {5, 0xffffffffffffffff, 1ull << 40});
    ASSERT_TRUE(m.lookup(9).value());
    ASSERT_EQ(m.values.size(), 3u);
    EXPECT_EQ(u64_of(m.values[0]), 5u);
    EXPECT_EQ(u64_of(m.values[1]), 0xffffffffffffffffu);
    EXPECT_EQ(u64_of(m.values[2]), 1ull << 40);
}

// The kernel lays the CPUs out in slots of the value size rounded up to 8;
// each value is the slot's first value_size bytes. A buffer sized without the
// rounding is overrun by the kernel (AddressSanitizer builds catch that).
TEST(LookupPercpu, ValuesOfOtherSizesComeFromTheirPaddedSlots) {
    // Sizes 4, 3 and 1 take slots of 8 bytes, while 12 and 16 take 16. For 12 bytes on four CPUs
    // the buffer is 64 bytes, where 48 would be too few.
    for (std::uint32_t value_size : {4u, 3u, 12u, 1u, 16u}) {
        SCOPED_TRACE(value_size);
        OneMap m(percpu_hash(value_size));
        std::vector<std::vector<std::byte>> per_cpu;
        // The CPUs start at 0x20, 0x40, 0x60 and 0x80 and hold at most 16 bytes, so no byte value
        // occurs on two CPUs and a read from the wrong slot cannot pass.
        for (int cpu = 0; cpu < 4; ++cpu) per_cpu.push_back(filled(value_size, 0x20 * (cpu + 1)));
        m.kernel.set_percpu_raw(m.id, test::key32(3), per_cpu);
        ASSERT_TRUE(m.lookup(3).value());
        ASSERT_EQ(m.values.size(), 4u);
        for (std::size_t cpu = 0; cpu < 4; ++cpu) {
            // Comparing whole vectors checks the length too, so a value that still included its
            // slot's padding would fail.
            EXPECT_EQ(std::vector(m.values[cpu].begin(), m.values[cpu].end()), per_cpu[cpu])
                << "cpu " << cpu;
        }
    }
}

TEST(LookupPercpu, PerCpuArrayKeyZero) {
    OneMap m({.type = map_type::PERCPU_ARRAY, .key_size = 4, .value_size = 8, .max_entries = 1});
    m.kernel.set_percpu_u64(m.id, 0, {3, 4, 0, 0});
    ASSERT_TRUE(m.lookup(0).value());
    // CPU 1 holds the only 4, so an answer from another CPU's slot would not match.
    EXPECT_EQ(u64_of(m.values[1]), 4u);
    // Out of range is the kernel's ENOENT: not found.
    EXPECT_FALSE(m.lookup(1).value());
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// ---------------------------------------------------------------------------
// Per-CPU update: the checks in their order, each case failing two of them
// at once so that the first one must be the one reported.

TEST(UpdatePercpu, ChecksInOrderAndReportsTheFirstThatFails) {
    struct Case {
        const char* name;
        MapSpec shape;
        int cpu_answer;  // what libbpf_num_possible_cpus answers
        std::size_t values;
        std::size_t value_size;
        std::string error;  // empty: the update is made
    };
    const MapSpec plain{.type = map_type::ARRAY, .key_size = 4, .value_size = 8, .max_entries = 1};
    // The order shown is map type, CPU count error, number of values, size of each value, key
    // size. A count of 0 has no message of its own here, unlike in the lookup: it simply differs
    // from the 4 values given.
    const Case cases[] = {
        {"plain map and wrong count", plain, 4, 3, 8,
         "map of type BPF_MAP_TYPE_ARRAY (2) is not per-CPU: it needs the plain update"},
        {"plain map and broken count", plain, -EPERM, 4, 8,
         "map of type BPF_MAP_TYPE_ARRAY (2) is not per-CPU: it needs the plain update"},
        {"broken count and wrong value size", percpu_hash(8), -EPERM, 4, 4,
         "Operation not permitted (os error 1)"},
        {"wrong count and wrong value size", percpu_hash(8), 4, 3, 4,
         "number of values 3 != number of cpus 4"},
        {"count of 0", percpu_hash(8), 0, 4, 8, "number of values 4 != number of cpus 0"},
        {"wrong value size and wrong key size", percpu_hash(8, 8), 4, 4, 4,
         "value size for cpu 0 is 4 != 8"},
        {"wrong key size", percpu_hash(8, 8), 4, 4, 8, "key_size 4 != 8"},
        {"all fits", percpu_hash(8), 4, 4, 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneMap m(c.shape);
        m.kernel.override_num_possible_cpus(c.cpu_answer);
        // The contents stay zero, since the checks look only at how many values there are and how
        // long each one is.
        const std::vector<std::vector<std::byte>> values(c.values,
                                                         std::vector<std::byte>(c.value_size));
        // The key is four bytes in each case, so the shapes with key_size 8 are the ones that fail
        // the key check.
        const auto updated = update_percpu(m.kernel, m.map, key_bytes(0), values);
        if (c.error.empty()) {
            ASSERT_TRUE(updated) << updated.error().display();
            // One call carries the values of all four CPUs; there is no update per CPU.
            EXPECT_THAT(m.texts(CallKind::BpfMapUpdateElem),
                        ElementsAre("bpf_map_update_elem fd=" + std::to_string(m.map.fd.get()) +
                                    " key=0 flags=0x0"));
        } else {
            ASSERT_FALSE(updated);
            EXPECT_EQ(updated.error().display(), c.error);
            // A refused update must leave the map untouched, so the update call may not appear in
            // the log at all.
            EXPECT_EQ(m.kernel.call_count(CallKind::BpfMapUpdateElem), 0u);
        }
    }
}

}  // namespace
}  // namespace tolvane
