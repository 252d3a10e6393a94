// SPDX-License-Identifier: BSD-3-Clause
// The in-memory kernel's own tests: the map semantics the library relies on, with
// the kernel's error numbers, and the accounting the other suites assert on.
#include "fake_kernel.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::test {
namespace {

// A counting event of this type, sized as the library sizes it.
PerfEventAttr counting_attr(std::uint32_t type, std::uint32_t size = sizeof(PerfEventAttr)) {
    PerfEventAttr attr;
    attr.type = type;
    // The size field is part of the request that perf_event_open judges, so a caller can pass
    // another value to provoke a refusal; the refusal table further down passes 32 and expects
    // E2BIG.
    attr.size = size;
    return attr;
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// What a call returned and the errno it left, captured right after the call.
struct Ret {
    long long value;
    // Zero unless value is negative, so two successful results compare equal whatever errno a call
    // may have left behind.
    int err;
    bool operator==(const Ret&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints the returned
// value and its errno rather than raw bytes.
void PrintTo(const Ret& r, std::ostream* os) {
    *os << r.value << " (errno " << r.err << ")";
}

// Works for both error conventions in these tests: system calls return -1 and set errno, libbpf
// calls return the negated error and set errno too. Widening to long long lets int, ssize_t and
// off_t results share one type.
template <typename F>
Ret run(F&& f) {
    // Cleared first so that an errno left by an earlier call cannot be taken for this one's. A
    // negative return that sets no errno then shows up as err 0 and fails the comparison.
    errno = 0;
    long long v = static_cast<long long>(f());
    // errno is read straight after the call, before any assertion or formatting can change it, and
    // dropped when the call succeeded.
    return {v, v < 0 ? errno : 0};
}
Ret ok(long long v = 0) {
    return {v, 0};
}
// The system call convention: open, read, lseek, stat, close and perf_event_open return -1 and
// leave the reason in errno alone.
Ret sys_error(int e) {
    return {-1, e};
}
// The libbpf convention: the error is in the return value and in errno. For ENOENT, which is 2,
// this expects the value -2 with errno 2, so a call that mixes up the two conventions fails the
// test.
Ret bpf_error(int e) {
    return {-e, e};
}

// Gives the value in the host's byte order, which is how a map stores an integer. The result is 8
// bytes, so a per-CPU caller must extend it to one slot for each possible CPU.
std::vector<std::byte> u64_bytes(std::uint64_t v) {
    std::vector<std::byte> out(8);
    std::memcpy(out.data(), &v, 8);
    return out;
}
// Copies instead of casting, so the offset needs no alignment. The caller must make sure that four
// bytes are there from offset on.
std::uint32_t u32_at(const std::vector<std::byte>& buf, std::size_t offset = 0) {
    std::uint32_t v;
    std::memcpy(&v, buf.data() + offset, 4);
    return v;
}

constexpr const char* MAP_PATH = "/sys/fs/bpf/cputolvane/map_test";
constexpr const char* PROG_PATH = "/sys/fs/bpf/cputolvane/prog_test";
constexpr const char* ENERGY_PATH = "/sys/class/powercap/intel-rapl:0/energy_uj";

// ---------------------------------------------------------------------------
// Per-CPU layout

struct PerCpuCase {
    std::uint32_t type;
    std::uint32_t value_size;
    std::uint32_t slot;  // round_up(value_size, 8)
};

// Checks the buffer format of per-CPU maps in both directions. The library has to allocate slot
// times the number of possible CPUs, so a wrong slot size here would hide an overrun there.
class PerCpuLayout : public ::testing::TestWithParam<PerCpuCase> {
  protected:
    // An odd count that differs from the default of four, so code that assumes the default or a
    // power of two does not pass by luck.
    static constexpr int CPUS = 3;
    FakeKernel k{CPUS};
};

// Seeds a different byte pattern for each CPU, looks the key up through the descriptor and checks
// every byte of the buffer, including a guard area behind the last slot.
TEST_P(PerCpuLayout, LookupWritesOneSlotPerPossibleCpuAndNothingBeyond) {
    const auto [type, value_size, slot] = GetParam();
    MapId m = k.add_map(MAP_PATH,
                        {.type = type, .key_size = 4, .value_size = value_size, .max_entries = 4});
    std::vector<std::vector<std::byte>> per_cpu;
    for (int cpu = 0; cpu < CPUS; ++cpu)
        per_cpu.emplace_back(value_size, static_cast<std::byte>(0x10 + cpu));
    k.set_percpu_raw(m, key32(1), per_cpu);

    int fd = k.bpf_obj_get(MAP_PATH);
    // With value_size 12 the slot is 16, so the buffer has 3 * 16 + 16 = 64 bytes and bytes 48 to
    // 63 are the guard. The 0xEE fill also proves that padding read back as zero was written by
    // the lookup, not left over.
    std::vector<std::byte> buf(CPUS * slot + 16, std::byte{0xEE});
    auto key = key32(1);
    ASSERT_EQ(run([&] { return k.bpf_map_lookup_elem_flags(fd, key.data(), buf.data(), 0); }),
              ok());

    for (std::uint32_t cpu = 0; cpu < CPUS; ++cpu) {
        for (std::uint32_t i = 0; i < slot; ++i) {
            // For value_size 12, bytes 0 to 11 of a slot carry the CPU's pattern and bytes 12 to
            // 15 must be zero, because the seeded values hold no padding of their own.
            auto expected = i < value_size ? static_cast<std::byte>(0x10 + cpu) : std::byte{0};
            EXPECT_EQ(buf[cpu * slot + i], expected) << "cpu " << cpu << " byte " << i;
        }
    }
    for (std::size_t i = CPUS * slot; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], std::byte{0xEE}) << "byte " << i << " past the last slot";
}

// The reverse direction: the caller lays out the slots, and each CPU must receive the bytes at cpu
// * slot. Reading at cpu * value_size instead would mix padding into the second CPU's value
// whenever the sizes differ.
TEST_P(PerCpuLayout, UpdateReadsEachCpuValueFromItsSlot) {
    const auto [type, value_size, slot] = GetParam();
    MapId m = k.add_map(MAP_PATH,
                        {.type = type, .key_size = 4, .value_size = value_size, .max_entries = 4});
    int fd = k.bpf_obj_get(MAP_PATH);
    // The padding byte is unlike the CPU patterns 0x20 to 0x22, so a value taken from the wrong
    // offset is recognisable.
    std::vector<std::byte> buf(CPUS * slot, std::byte{0x77});  // 0x77: padding
    for (std::uint32_t cpu = 0; cpu < CPUS; ++cpu)
        std::memset(buf.data() + cpu * slot, 0x20 + static_cast<int>(cpu), value_size);
    auto key = key32(2);
    ASSERT_EQ(run([&] { return k.bpf_map_update_elem(fd, key.data(), buf.data(), 0); }), ok());

    // percpu_values gives each value cut to value_size, while percpu_raw, checked at the end,
    // keeps the padding. Comparing both shows that the padding is stored but is no part of the
    // value.
    auto values = k.percpu_values(m, 2);
    ASSERT_TRUE(values.has_value());
    ASSERT_THAT(*values, SizeIs(CPUS));
    for (std::uint32_t cpu = 0; cpu < CPUS; ++cpu)
        EXPECT_EQ((*values)[cpu],
                  std::vector<std::byte>(value_size, static_cast<std::byte>(0x20 + cpu)));
    // The kernel copies whole slots, so padding written is padding stored.
    EXPECT_EQ(k.percpu_raw(m, 2), buf);
}

// Sizes 4 and 12 leave four bytes of padding in slots of 8 and 16; size 8 leaves none. The hash,
// array and LRU types each get a size that needs rounding.
INSTANTIATE_TEST_SUITE_P(Maps, PerCpuLayout,
                         ::testing::Values(PerCpuCase{map_type::PERCPU_HASH, 4, 8},
                                           PerCpuCase{map_type::PERCPU_HASH, 8, 8},
                                           PerCpuCase{map_type::PERCPU_HASH, 12, 16},
                                           PerCpuCase{map_type::PERCPU_ARRAY, 4, 8},
                                           PerCpuCase{map_type::PERCPU_ARRAY, 12, 16},
                                           PerCpuCase{map_type::LRU_PERCPU_HASH, 4, 8}));

// An override replaces the answer until nullopt takes it away. Zero is passed on as a plain result
// without an error, so the library can be tested against a count that is neither a failure nor
// usable.
TEST(PossibleCpus, ReportsTheCountOrTheConfiguredFailure) {
    FakeKernel k{6};
    EXPECT_EQ(run([&] { return k.libbpf_num_possible_cpus(); }), ok(6));
    k.override_num_possible_cpus(-ENOENT);
    EXPECT_EQ(run([&] { return k.libbpf_num_possible_cpus(); }), bpf_error(ENOENT));
    k.override_num_possible_cpus(0);
    EXPECT_EQ(run([&] { return k.libbpf_num_possible_cpus(); }), ok(0));
    k.override_num_possible_cpus(std::nullopt);
    EXPECT_EQ(run([&] { return k.libbpf_num_possible_cpus(); }), ok(6));
}

TEST(PossibleCpus, SeedingChecksTheNumberOfValues) {
    FakeKernel k{2};
    MapId m = k.add_map(
        MAP_PATH,
        {.type = map_type::PERCPU_HASH, .key_size = 4, .value_size = 8, .max_entries = 4});
    // Seeding needs exactly one value for each possible CPU: three values for two CPUs are a
    // mistake in the test and throw, instead of being cut or padded.
    EXPECT_THROW(k.set_percpu_u64(m, 1, {1, 2, 3}), std::invalid_argument);
    // Throws here because a per-CPU map already exists, laid out for two CPUs. A test that wants
    // another count has to choose it before adding such a map.
    EXPECT_THROW(k.set_possible_cpus(4), std::invalid_argument);
    k.set_percpu_u64(m, 1, {5, 7});
    EXPECT_EQ(k.percpu_u64(m, 1), (std::vector<std::uint64_t>{5, 7}));
}

// ---------------------------------------------------------------------------
// Plain and per-CPU arrays

enum class Op { Lookup, Update, Delete };

struct ArrayOpCase {
    const char* name;
    Op op;
    std::uint32_t key;
    // Ignored for Delete, because bpf_map_delete_elem takes no flags.
    std::uint64_t flags;
    Ret expected;
};

// Runs the same cases against a plain and a per-CPU array, since the two must answer alike; the
// parameter is the map type.
class ArrayMap : public ::testing::TestWithParam<std::uint32_t> {
  protected:
    void SetUp() override {
        map = k.add_map(MAP_PATH,
                        {.type = GetParam(), .key_size = 4, .value_size = 8, .max_entries = 4});
        fd = k.bpf_obj_get(MAP_PATH);
        bool percpu = GetParam() == map_type::PERCPU_ARRAY;
        // A per-CPU lookup writes one 8-byte slot for each possible CPU, 32 bytes with the default
        // four, and a plain array writes 8. A buffer sized for the plain case would be overrun.
        // The fill is non-zero so that a lookup of zeros visibly changes it.
        buf.assign((percpu ? k.possible_cpus() : 1) * 8, std::byte{0x5A});
    }
    // Lookup writes into the same buf that Update reads from, so an update after a lookup stores
    // what was last read. The cases only compare results, so this does not disturb them.
    Ret apply(Op op, std::uint32_t key, std::uint64_t flags) {
        auto kb = key32(key);
        switch (op) {
            case Op::Lookup:
                return run(
                    [&] { return k.bpf_map_lookup_elem_flags(fd, kb.data(), buf.data(), flags); });
            case Op::Update:
                return run([&] { return k.bpf_map_update_elem(fd, kb.data(), buf.data(), flags); });
            case Op::Delete:
                return run([&] { return k.bpf_map_delete_elem(fd, kb.data()); });
        }
        // Reached only for a value outside the three enumerators; without it control could run off
        // the end of a function that returns a value.
        return {};
    }
    FakeKernel k;
    MapId map{};
    int fd = -1;
    std::vector<std::byte> buf;
};

// The cases run in order on one map. Out of range, a lookup gives ENOENT but an update E2BIG.
// NOEXIST fails with EEXIST even on an index never written, because array elements exist from
// creation, and delete gives EINVAL whether or not the index is in range.
TEST_P(ArrayMap, AnswersEachOperationAsTheKernelDoes) {
    const ArrayOpCase cases[] = {
        {"lookup of the last index", Op::Lookup, 3, 0, ok()},
        {"lookup past the end", Op::Lookup, 4, 0, bpf_error(ENOENT)},
        {"update past the end", Op::Update, 4, bpf_flag::ANY, bpf_error(E2BIG)},
        {"update with NOEXIST", Op::Update, 0, bpf_flag::NOEXIST, bpf_error(EEXIST)},
        {"update with EXIST", Op::Update, 0, bpf_flag::EXIST, ok()},
        {"update with unknown flags", Op::Update, 0, 3, bpf_error(EINVAL)},
        {"update with F_LOCK", Op::Update, 0, bpf_flag::LOCK, bpf_error(EINVAL)},
        {"lookup with F_LOCK", Op::Lookup, 0, bpf_flag::LOCK, bpf_error(EINVAL)},
        {"delete of an index", Op::Delete, 0, 0, bpf_error(EINVAL)},
        {"delete past the end", Op::Delete, 9, 0, bpf_error(EINVAL)},
    };
    for (const auto& c : cases) EXPECT_EQ(apply(c.op, c.key, c.flags), c.expected) << c.name;
}

TEST_P(ArrayMap, EveryIndexExistsZeroedFromTheStart) {
    // No update has run at this point, so the four keys come from creating the map with
    // max_entries 4.
    EXPECT_EQ(k.u32_keys(map), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    ASSERT_EQ(apply(Op::Lookup, 2, 0), ok());
    // buf held 0x5A before the lookup, so zeros here must have come from the map.
    EXPECT_EQ(buf, std::vector<std::byte>(buf.size(), std::byte{0}));
}

INSTANTIATE_TEST_SUITE_P(Types, ArrayMap,
                         ::testing::Values(map_type::ARRAY, map_type::PERCPU_ARRAY));

struct NextIndexCase {
    // Empty means that a null key pointer is passed, which asks for the first key.
    std::optional<std::uint32_t> key;
    Ret expected;
    // Meaningful only when the call is expected to succeed; the tests skip the comparison after an
    // error.
    std::uint32_t next;
};

class ArrayNextKey : public ::testing::TestWithParam<std::uint32_t> {};

// Covers the three rules of an array walk with four entries: no key or a key out of range, such as
// 4 or 1000, starts at 0; a key below the last gives its successor; the last index, 3, ends the
// walk with ENOENT.
TEST_P(ArrayNextKey, WalksIndexesAndRestartsAtZeroOutOfRange) {
    FakeKernel k;
    k.add_map(MAP_PATH, {.type = GetParam(), .key_size = 4, .value_size = 4, .max_entries = 4});
    int fd = k.bpf_obj_get(MAP_PATH);
    const NextIndexCase cases[] = {
        {std::nullopt, ok(), 0},   {0, ok(), 1}, {2, ok(), 3},
        {3, bpf_error(ENOENT), 0}, {4, ok(), 0}, {1000, ok(), 0},
    };
    for (const auto& c : cases) {
        auto key = key32(c.key.value_or(0));
        // Preset to a number that is no index of this map, so a call that reports success without
        // writing the next key is caught.
        std::uint32_t next = 0xFFFF;
        Ret r =
            run([&] { return k.bpf_map_get_next_key(fd, c.key ? key.data() : nullptr, &next); });
        EXPECT_EQ(r, c.expected) << "key " << (c.key ? std::to_string(*c.key) : "NULL");
        if (r.err == 0) {
            EXPECT_EQ(next, c.next);
        }
    }
}

// The perf event array belongs here although none of its slots is filled: the walk goes over
// indexes, not over stored entries.
INSTANTIATE_TEST_SUITE_P(Types, ArrayNextKey,
                         ::testing::Values(map_type::ARRAY, map_type::PERCPU_ARRAY,
                                           map_type::PERF_EVENT_ARRAY));

// ---------------------------------------------------------------------------
// Perf event arrays

class PerfEventArray : public ::testing::Test {
  protected:
    void SetUp() override {
        map = k.add_map(
            MAP_PATH,
            {.type = map_type::PERF_EVENT_ARRAY, .key_size = 4, .value_size = 4, .max_entries = 2});
        fd = k.bpf_obj_get(MAP_PATH);
        // Process -1 with a CPU number counts every task on that CPU. The two events sit on
        // different CPUs, so a slot that holds the wrong event shows a wrong CPU as well as a
        // wrong descriptor.
        perf0 = k.perf_event_open(&attr, -1, 0, -1, 0);
        perf1 = k.perf_event_open(&attr, -1, 1, -1, 0);
    }
    // Takes the map descriptor as an argument because the map remembers which descriptor stored an
    // entry, and one test stores through two of them.
    Ret store(int map_fd, std::uint32_t index, std::int32_t value, std::uint64_t flags = 0) {
        auto key = key32(index);
        return run([&] { return k.bpf_map_update_elem(map_fd, key.data(), &value, flags); });
    }
    Ret remove(std::uint32_t index) {
        auto key = key32(index);
        return run([&] { return k.bpf_map_delete_elem(fd, key.data()); });
    }
    FakeKernel k;
    PerfEventAttr attr = counting_attr(PERF_TYPE_HARDWARE);
    MapId map{};
    int fd = -1, perf0 = -1, perf1 = -1;
};

// The value written is a descriptor number, but the slot that comes back also names the CPU, which
// the kernel object must have looked up from the event behind the descriptor.
TEST_F(PerfEventArray, StoresPerfEventDescriptors) {
    EXPECT_EQ(store(fd, 0, perf0), ok());
    EXPECT_EQ(store(fd, 1, perf1), ok());
    EXPECT_EQ(k.perf_slot(map, 0), (PerfEventSlot{perf0, 0}));
    EXPECT_EQ(k.perf_slot(map, 1), (PerfEventSlot{perf1, 1}));
}

TEST_F(PerfEventArray, RefusesWhatIsNotAPerfEventOrOutOfRange) {
    k.add_file(ENERGY_PATH, "1\n");
    int file_fd = k.open(ENERGY_PATH, O_RDONLY);
    int closed_perf = k.perf_event_open(&attr, -1, 2, -1, 0);
    // Descriptor numbers are not handed out again, so this number stays invalid for the rest of
    // the test and cannot come to mean another event.
    k.close(closed_perf);
    PerfEventAttr inherit = attr;
    inherit.inherit = 1;
    int inherited = k.perf_event_open(&inherit, -1, 0, -1, 0);
    // The event itself must open, or the EOPNOTSUPP case below would be tested with -1 and fail
    // for another reason.
    ASSERT_GE(inherited, 0);

    struct Case {
        const char* name;
        std::uint32_t index;
        std::int32_t value;
        std::uint64_t flags;
        Ret expected;
    } cases[] = {
        {"a map descriptor", 0, fd, 0, bpf_error(EBADF)},
        {"a file descriptor", 0, file_fd, 0, bpf_error(EBADF)},
        {"no descriptor", 0, 9999, 0, bpf_error(EBADF)},
        {"a closed perf event", 0, closed_perf, 0, bpf_error(EBADF)},
        {"an inherited perf event", 0, inherited, 0, bpf_error(EOPNOTSUPP)},
        {"index max_entries", 2, perf0, 0, bpf_error(E2BIG)},
        {"flags other than BPF_ANY", 0, perf0, bpf_flag::NOEXIST, bpf_error(EINVAL)},
    };
    // Each case breaks one rule and keeps the rest valid, so the error expected can be put down to
    // that rule. Index 2 is the first one out of range with max_entries 2.
    for (const auto& c : cases)
        EXPECT_EQ(store(fd, c.index, c.value, c.flags), c.expected) << c.name;
    // A refused update must not leave a half-stored entry behind.
    EXPECT_THAT(k.keys(map), IsEmpty());
}

TEST_F(PerfEventArray, LookupFromUserSpaceIsNotSupported) {
    // The slot is filled first, so the refusal cannot be mistaken for the answer to an empty slot.
    ASSERT_EQ(store(fd, 0, perf0), ok());
    auto key = key32(0);
    std::uint32_t value = 0;
    EXPECT_EQ(run([&] { return k.bpf_map_lookup_elem_flags(fd, key.data(), &value, 0); }),
              bpf_error(ENOTSUPP_ERRNO));
}

// Deleting distinguishes three states: a filled slot succeeds, the same slot once emptied gives
// ENOENT, and index 2, beyond the two entries, gives E2BIG.
TEST_F(PerfEventArray, DeleteEmptiesASlotOnce) {
    ASSERT_EQ(store(fd, 1, perf1), ok());
    EXPECT_EQ(remove(1), ok());
    EXPECT_EQ(k.perf_slot(map, 1), std::nullopt);
    EXPECT_EQ(remove(1), bpf_error(ENOENT));
    EXPECT_EQ(remove(2), bpf_error(E2BIG));
}

// An entry lives as long as the map descriptor it was stored through, not as long as the map or
// the perf descriptor. The library must therefore keep that map descriptor open for as long as it
// wants the counters to be readable through the map.
TEST_F(PerfEventArray, EntriesGoWithTheMapDescriptorThatStoredThem) {
    int other_fd = k.bpf_obj_get(MAP_PATH);
    ASSERT_EQ(store(fd, 0, perf0), ok());
    ASSERT_EQ(store(other_fd, 1, perf1), ok());
    k.close(perf0);  // the entry holds the event itself
    EXPECT_EQ(k.perf_slot(map, 0), (PerfEventSlot{perf0, 0}));

    // Only the entry stored through fd goes. The one stored through other_fd stays, and the map
    // itself stays because it is still pinned and open.
    k.close(fd);
    EXPECT_EQ(k.perf_slot(map, 0), std::nullopt);
    EXPECT_EQ(k.perf_slot(map, 1), (PerfEventSlot{perf1, 1}));
}

// With PRESERVE_ELEMS the entry is no longer tied to the descriptor that stored it, so closing fd
// leaves it in place; the pin keeps the map alive meanwhile.
TEST(PerfEventArrayPreserved, EntriesOutliveTheirMapDescriptor) {
    FakeKernel k;
    MapId map = k.add_map(MAP_PATH, {.type = map_type::PERF_EVENT_ARRAY,
                                     .key_size = 4,
                                     .value_size = 4,
                                     .max_entries = 2,
                                     .flags = bpf_flag::PRESERVE_ELEMS});
    PerfEventAttr attr = counting_attr(PERF_TYPE_HARDWARE);
    int fd = k.bpf_obj_get(MAP_PATH);
    std::int32_t perf = k.perf_event_open(&attr, -1, 1, -1, 0);
    auto key = key32(0);
    ASSERT_EQ(k.bpf_map_update_elem(fd, key.data(), &perf, 0), 0);
    k.close(fd);
    // The event was opened on CPU 1 but stored at index 0, so the 1 shows that the slot's CPU
    // comes from the event and not from the index.
    EXPECT_EQ(k.perf_slot(map, 0), (PerfEventSlot{perf, 1}));
}

// ---------------------------------------------------------------------------
// Hash maps

class HashMap : public ::testing::TestWithParam<std::uint32_t> {
  protected:
    void SetUp() override {
        map = k.add_map(MAP_PATH,
                        {.type = GetParam(), .key_size = 4, .value_size = 8, .max_entries = 3});
        fd = k.bpf_obj_get(MAP_PATH);
        // The hash types used as parameters are two plain and two per-CPU ones, so whatever is not
        // plain needs a slot for each possible CPU. A new type added to the list must fit this
        // test or value gets the wrong size.
        bool percpu = GetParam() != map_type::HASH && GetParam() != map_type::LRU_HASH;
        value.assign((percpu ? k.possible_cpus() : 1) * 8, std::byte{0x42});
    }
    Ret update(std::uint32_t key, std::uint64_t flags = 0) {
        auto kb = key32(key);
        return run([&] { return k.bpf_map_update_elem(fd, kb.data(), value.data(), flags); });
    }
    // Overwrites value, the same buffer that update stores from; it is large enough for the map
    // type because SetUp sized it.
    Ret lookup(std::uint32_t key, std::uint64_t flags = 0) {
        auto kb = key32(key);
        return run([&] { return k.bpf_map_lookup_elem_flags(fd, kb.data(), value.data(), flags); });
    }
    Ret remove(std::uint32_t key) {
        auto kb = key32(key);
        return run([&] { return k.bpf_map_delete_elem(fd, kb.data()); });
    }
    bool lru() const {
        return GetParam() == map_type::LRU_HASH || GetParam() == map_type::LRU_PERCPU_HASH;
    }
    FakeKernel k;
    MapId map{};
    int fd = -1;
    std::vector<std::byte> value;
};

// The steps build on each other: key 1 exists from the first update until its removal, and key 2
// never comes into being, since each attempt to write it is refused. That is why the map is empty
// at the end.
TEST_P(HashMap, AnswersEachOperationAsTheKernelDoes) {
    ASSERT_EQ(update(1), ok());
    EXPECT_EQ(lookup(1), ok());
    EXPECT_EQ(lookup(2), bpf_error(ENOENT));
    EXPECT_EQ(remove(2), bpf_error(ENOENT));
    EXPECT_EQ(update(1, bpf_flag::NOEXIST), bpf_error(EEXIST));
    EXPECT_EQ(update(2, bpf_flag::EXIST), bpf_error(ENOENT));
    EXPECT_EQ(update(1, bpf_flag::EXIST), ok());
    // 3 has the bits of both NOEXIST and EXIST, which contradict each other, so it is refused
    // before the key is looked at.
    EXPECT_EQ(update(2, 3), bpf_error(EINVAL));
    EXPECT_EQ(update(2, bpf_flag::LOCK), bpf_error(EINVAL));
    EXPECT_EQ(lookup(1, bpf_flag::LOCK), bpf_error(EINVAL));
    EXPECT_EQ(lookup(1, 8), bpf_error(EINVAL));
    EXPECT_EQ(remove(1), ok());
    EXPECT_EQ(lookup(1), bpf_error(ENOENT));
    EXPECT_THAT(k.keys(map), IsEmpty());
}

// All types take a replacement when full; they differ on a new key. A plain hash answers E2BIG and
// keeps its contents, while an LRU map succeeds by dropping an entry.
TEST_P(HashMap, AFullMapRefusesNewKeysUnlessItIsLru) {
    for (std::uint32_t key : {1u, 2u, 3u}) ASSERT_EQ(update(key), ok());
    EXPECT_EQ(update(2), ok()) << "replacing a key needs no room";
    if (lru()) {
        EXPECT_EQ(update(4), ok());
        // The writes were 1, 2, 3 and then 2 again, so key 1 is the least recently used and makes
        // way for 4. A library that relies on such a map must expect keys to vanish without an
        // error.
        EXPECT_EQ(k.u32_keys(map), (std::vector<std::uint32_t>{2, 3, 4}));
    } else {
        EXPECT_EQ(update(4), bpf_error(E2BIG));
        EXPECT_EQ(k.u32_keys(map), (std::vector<std::uint32_t>{1, 2, 3}));
    }
}

INSTANTIATE_TEST_SUITE_P(Types, HashMap,
                         ::testing::Values(map_type::HASH, map_type::PERCPU_HASH,
                                           map_type::LRU_HASH, map_type::LRU_PERCPU_HASH));

class HashNextKey : public ::testing::Test {
  protected:
    void SetUp() override {
        map = k.add_map(
            MAP_PATH,
            {.type = map_type::PERCPU_HASH, .key_size = 4, .value_size = 8, .max_entries = 16});
        fd = k.bpf_obj_get(MAP_PATH);
    }
    void seed(std::initializer_list<std::uint32_t> keys) {
        // Seeding wants one value for each of the default four CPUs; the key itself serves as the
        // first CPU's value and the others are zero.
        for (std::uint32_t key : keys) k.set_percpu_u64(map, key, {key, 0, 0, 0});
    }
    // Passes a null pointer for an empty key, and otherwise a copy of the key, so out may be the
    // same variable as the cursor without the call reading and writing one place.
    Ret next(std::optional<std::uint32_t> key, std::uint32_t& out) {
        auto kb = key32(key.value_or(0));
        return run([&] { return k.bpf_map_get_next_key(fd, key ? kb.data() : nullptr, &out); });
    }
    FakeKernel k;
    MapId map{};
    int fd = -1;
};

TEST_F(HashNextKey, EmptyMapHasNoFirstKey) {
    std::uint32_t out = 0;
    EXPECT_EQ(next(std::nullopt, out), bpf_error(ENOENT));
    // A key that is not in the map restarts the walk, and with nothing to restart at the answer is
    // the same ENOENT as for a null key.
    EXPECT_EQ(next(7, out), bpf_error(ENOENT));
}

// Key 99 was never stored, so the walk begins again at 10 rather than failing. Only the last key,
// 30, gives ENOENT, which makes that error the sign that the walk is complete.
TEST_F(HashNextKey, FollowsTheKeyOrRestartsWhenTheKeyIsGone) {
    seed({10, 20, 30});
    const NextIndexCase cases[] = {
        {std::nullopt, ok(), 10},   {10, ok(), 20}, {20, ok(), 30},
        {30, bpf_error(ENOENT), 0}, {99, ok(), 10},
    };
    for (const auto& c : cases) {
        std::uint32_t out = 0;
        Ret r = next(c.key, out);
        EXPECT_EQ(r, c.expected) << "key " << (c.key ? std::to_string(*c.key) : "NULL");
        if (r.err == 0) {
            EXPECT_EQ(out, c.next);
        }
    }
}

// Shows that draining a map by deleting the key just returned is sound: once 10 is gone, asking
// for the key after 10 restarts at the first remaining key, 20, so nothing is skipped or seen
// twice.
TEST_F(HashNextKey, AWalkThatDeletesItsCursorEmptiesTheMap) {
    seed({10, 20, 30});
    std::optional<std::uint32_t> cursor;
    std::vector<std::uint32_t> seen;
    std::uint32_t key = 0;
    while (next(cursor, key) == ok()) {
        seen.push_back(key);
        ASSERT_EQ(k.bpf_map_delete_elem(fd, &key), 0);
        cursor = key;
        // Stops the loop with a failure if the walk never ends, for example because deletes had no
        // effect and the restart kept finding the same keys.
        ASSERT_LT(seen.size(), 10u);
    }
    EXPECT_THAT(seen, ElementsAre(10, 20, 30));
    EXPECT_EQ(k.entry_count(map), 0u);
    // Three calls return 10, 20 and 30, and the fourth finds the map empty and ends the loop.
    EXPECT_EQ(k.call_count(CallKind::BpfMapGetNextKey), 4u);
}

// Reproduces the race in which another party removes an entry after the walk has returned its key
// but before its value is read. The reader must take ENOENT as a skipped entry, not as a broken
// map.
TEST_F(HashNextKey, AnEntryDeletedBetweenWalkAndLookupIsNotFound) {
    seed({10, 20});
    std::uint32_t key = 0;
    ASSERT_EQ(next(std::nullopt, key), ok());
    ASSERT_EQ(key, 10u);
    // The hook runs inside the lookup call but ahead of its effect, which places the removal
    // exactly between the two steps without needing a second thread.
    k.before_nth(CallKind::BpfMapLookupElemFlags, 1, [&] { k.erase(map, 10); });
    std::vector<std::byte> buf(4 * 8);
    EXPECT_EQ(run([&] { return k.bpf_map_lookup_elem_flags(fd, &key, buf.data(), 0); }),
              bpf_error(ENOENT));
    EXPECT_EQ(next(10, key), ok()) << "the walk restarts at the first remaining key";
    EXPECT_EQ(key, 20u);
}

// ---------------------------------------------------------------------------
// Opening pinned objects, map information, access modes

class PinnedObjects : public ::testing::Test {
  protected:
    void SetUp() override {
        map = k.add_map(MAP_PATH, {.type = map_type::PERCPU_HASH,
                                   .key_size = 4,
                                   .value_size = 8,
                                   .max_entries = 64,
                                   .flags = 1,
                                   .name = "uid_cycles"});
        prog = k.add_program(PROG_PATH);
        k.add_file(ENERGY_PATH, "1\n");
    }
    FakeKernel k;
    MapId map{};
    ProgramId prog{};
};

// Tells a missing path, ENOENT, from a path that exists but is not a pinned object, EACCES; the
// latter holds for an ordinary file and for the directory that contains the pins.
TEST_F(PinnedObjects, OpeningWhatIsNotAPinnedObjectFails) {
    EXPECT_EQ(run([&] { return k.bpf_obj_get("/sys/fs/bpf/cputolvane/none"); }), bpf_error(ENOENT));
    EXPECT_EQ(run([&] { return k.bpf_obj_get(ENERGY_PATH); }), bpf_error(EACCES));
    EXPECT_EQ(run([&] { return k.bpf_obj_get("/sys/fs/bpf/cputolvane"); }), bpf_error(EACCES));
    EXPECT_THAT(k.open_fds(), IsEmpty());
}

// The record is 88 bytes long. The lengths cover an exact fit, a caller whose structure is longer,
// two shorter ones and zero; the call must write the smaller of both sizes and report it in
// info_len.
TEST_F(PinnedObjects, InfoFillsTheRecordUpToTheLengthAsked) {
    int fd = k.bpf_obj_get(MAP_PATH);
    for (std::uint32_t len : {88u, 100u, 24u, 16u, 0u}) {
        std::vector<std::byte> buf(128, std::byte{0});
        std::fill(buf.begin() + len, buf.end(), std::byte{0xEE});  // must stay untouched
        // A caller's tail beyond the 88 known bytes has to be zero for the call to be accepted;
        // the next test sets one such byte and gets E2BIG.
        if (len > 88) std::fill(buf.begin() + 88, buf.begin() + len, std::byte{0});
        std::uint32_t info_len = len;
        ASSERT_EQ(run([&] { return k.bpf_obj_get_info_by_fd(fd, buf.data(), &info_len); }), ok())
            << "len " << len;
        std::uint32_t written = std::min(len, 88u);
        EXPECT_EQ(info_len, written);
        // The first six 32-bit fields of the record: type, id, key size, value size, max_entries
        // and flags. The id is 1 because this map was the first object added.
        const std::uint32_t fields[] = {map_type::PERCPU_HASH, 1, 4, 8, 64, 1};
        // Checks only fields that were written completely: with length 16 the first four, with 24
        // all six, with 0 none.
        for (std::uint32_t i = 0; i < 6 && 4 * i < written; ++i)
            EXPECT_EQ(u32_at(buf, 4 * i), fields[i]) << "field " << i << " len " << len;
        // The name takes bytes 24 to 39, so it can be read only if at least 40 bytes were written;
        // with length 24 the record ends just before it.
        if (written >= 40) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&buf[24])), "uid_cycles");
        }
        for (std::size_t i = written; i < len; ++i) EXPECT_EQ(buf[i], std::byte{0});
        // Everything from the length asked for onwards still holds 0xEE, which shows that a short
        // buffer is not overrun.
        for (std::size_t i = std::max(len, written); i < buf.size(); ++i)
            ASSERT_EQ(buf[i], std::byte{0xEE}) << "byte " << i << " len " << len;
    }
}

TEST_F(PinnedObjects, InfoRefusesBadDescriptorsAndANonZeroTail) {
    int fd = k.bpf_obj_get(MAP_PATH);
    int file_fd = k.open(ENERGY_PATH, O_RDONLY);
    std::vector<std::byte> buf(128, std::byte{0});
    std::uint32_t len = 88;
    EXPECT_EQ(run([&] { return k.bpf_obj_get_info_by_fd(file_fd, buf.data(), &len); }),
              bpf_error(EINVAL));
    // A number that is not open gives EBADFD here, not the EBADF of the map calls, so code that
    // matches on the error must know both.
    EXPECT_EQ(run([&] { return k.bpf_obj_get_info_by_fd(9999, buf.data(), &len); }),
              bpf_error(EBADFD));
    // Byte 95 lies between the 88 known bytes and the length of 100, in the part that must be
    // zero. The refusal also leaves len at 100 instead of reporting a size.
    buf[95] = std::byte{1};
    len = 100;
    EXPECT_EQ(run([&] { return k.bpf_obj_get_info_by_fd(fd, buf.data(), &len); }),
              bpf_error(E2BIG));
    EXPECT_EQ(len, 100u);
}

// Opens the same map once read-only and once write-only and tries each operation through both. The
// access mode belongs to the descriptor, so the two differ although the map is the same.
TEST_F(PinnedObjects, ObjGetOptsRecordsTheOptionsAndSetsTheAccessMode) {
    ObjGetOpts rdonly{.file_flags = bpf_flag::RDONLY};
    int ro = k.bpf_obj_get_opts(MAP_PATH, &rdonly);
    ObjGetOpts wronly{.file_flags = bpf_flag::WRONLY};
    int wo = k.bpf_obj_get_opts(MAP_PATH, &wronly);
    ASSERT_GE(ro, 0);
    ASSERT_GE(wo, 0);
    int prog_fd = k.bpf_obj_get_opts(PROG_PATH, &rdonly);
    EXPECT_EQ(k.describe_fd(prog_fd), (FdInfo{prog_fd, FdKind::Program,
                                              std::string("prog ") + PROG_PATH, bpf_flag::RDONLY}));

    auto calls = k.obj_get_calls();
    ASSERT_THAT(calls, SizeIs(3));
    EXPECT_TRUE(calls[0].with_opts);
    EXPECT_EQ(calls[0].opts.sz, 16u);
    EXPECT_EQ(calls[0].opts.file_flags, bpf_flag::RDONLY);
    EXPECT_EQ(calls[0].result, ro);

    auto key = key32(1);
    std::vector<std::byte> value(4 * 8);
    // Seeds the entry from the test's side, past the access checks, so that it exists when the
    // refused calls run and EPERM cannot be confused with ENOENT.
    k.set_percpu_u64(map, 1, {1, 2, 3, 4});
    EXPECT_EQ(run([&] { return k.bpf_map_lookup_elem_flags(ro, key.data(), value.data(), 0); }),
              ok());
    EXPECT_EQ(run([&] { return k.bpf_map_update_elem(ro, key.data(), value.data(), 0); }),
              bpf_error(EPERM));
    EXPECT_EQ(run([&] { return k.bpf_map_delete_elem(ro, key.data()); }), bpf_error(EPERM));
    EXPECT_EQ(run([&] { return k.bpf_map_lookup_elem_flags(wo, key.data(), value.data(), 0); }),
              bpf_error(EPERM));
    // Walking counts as reading, so a write-only descriptor may not do it. key is the output
    // buffer here and must still hold 1 after the refusal, because the delete that follows uses
    // it.
    EXPECT_EQ(run([&] { return k.bpf_map_get_next_key(wo, nullptr, key.data()); }),
              bpf_error(EPERM));
    EXPECT_EQ(run([&] { return k.bpf_map_delete_elem(wo, key.data()); }), ok());
}

// Options are checked before anything is opened: contradicting flags, an unknown flag, a path_fd
// without the flag that gives it meaning, and a structure too short to hold its own size field all
// give EINVAL and leave no descriptor.
TEST_F(PinnedObjects, ObjGetOptsRefusesInvalidOptions) {
    struct Case {
        const char* name;
        ObjGetOpts opts;
    } cases[] = {
        {"read-only and write-only", {.file_flags = bpf_flag::RDONLY | bpf_flag::WRONLY}},
        {"an unknown flag", {.file_flags = 1}},
        {"path_fd without BPF_F_PATH_FD", {.path_fd = 3}},
        {"a size below the size field", {.sz = 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run([&] { return k.bpf_obj_get_opts(MAP_PATH, &c.opts); }), bpf_error(EINVAL))
            << c.name;
    EXPECT_THAT(k.open_fds(), IsEmpty());
}

// An open descriptor of the wrong kind gives EINVAL, a number that is not open gives EBADF. Key
// and buffers are valid throughout, so the descriptor alone decides.
TEST_F(PinnedObjects, MapCallsCheckTheDescriptorFirst) {
    int prog_fd = k.bpf_obj_get(PROG_PATH);
    auto key = key32(1);
    std::vector<std::byte> value(4 * 8);
    EXPECT_EQ(
        run([&] { return k.bpf_map_lookup_elem_flags(prog_fd, key.data(), value.data(), 0); }),
        bpf_error(EINVAL));
    EXPECT_EQ(run([&] { return k.bpf_map_update_elem(9999, key.data(), value.data(), 0); }),
              bpf_error(EBADF));
    EXPECT_EQ(run([&] { return k.bpf_map_get_next_key(9999, nullptr, key.data()); }),
              bpf_error(EBADF));
}

// Here the restriction is a property of the map, set at creation. The descriptor is opened without
// any access flag and the update is refused all the same.
TEST_F(PinnedObjects, AMapReadOnlyForSyscallsRefusesUpdates) {
    k.add_map("/sys/fs/bpf/ro", {.type = map_type::HASH,
                                 .key_size = 4,
                                 .value_size = 4,
                                 .max_entries = 4,
                                 .flags = bpf_flag::RDONLY});
    int fd = k.bpf_obj_get("/sys/fs/bpf/ro");
    std::uint32_t key = 1, value = 2;
    EXPECT_EQ(run([&] { return k.bpf_map_update_elem(fd, &key, &value, 0); }), bpf_error(EPERM));
}

// Removing the pin takes away the name, not the object. A new map under the same path is a
// different one, so a library that keeps its old descriptor goes on using the old map until it
// opens the path again.
TEST_F(PinnedObjects, AnUnpinnedMapLivesOnThroughItsDescriptor) {
    int fd = k.bpf_obj_get(MAP_PATH);
    k.unpin(MAP_PATH);
    EXPECT_EQ(run([&] { return k.bpf_obj_get(MAP_PATH); }), bpf_error(ENOENT));
    struct ::stat st {};
    EXPECT_EQ(run([&] { return k.stat(MAP_PATH, &st); }), sys_error(ENOENT));

    MapId fresh = k.add_map(
        MAP_PATH,
        {.type = map_type::PERCPU_HASH, .key_size = 4, .value_size = 8, .max_entries = 64});
    auto key = key32(5);
    auto value = u64_bytes(9);
    // Extends the 8 bytes to four CPU slots. The added bytes are zero, so CPU 0 gets 9 and the
    // other three get 0.
    value.resize(4 * 8);
    ASSERT_EQ(k.bpf_map_update_elem(fd, key.data(), value.data(), 0), 0);
    EXPECT_EQ(k.percpu_u64(map, 5), (std::vector<std::uint64_t>{9, 0, 0, 0}));
    EXPECT_FALSE(k.contains(fresh, 5));
}

// ---------------------------------------------------------------------------
// Files

class Files : public ::testing::Test {
  protected:
    void SetUp() override { k.add_file(ENERGY_PATH, "12345\n"); }
    // Returns what one read delivered, which may be less than count. A failed read gives an empty
    // string, just like the end of the file, but also records a test failure, so callers can treat
    // an empty result as the end.
    std::string read(int fd, std::size_t count) {
        std::string buf(count, '\0');
        ssize_t n = k.read(fd, buf.data(), count);
        EXPECT_GE(n, 0) << "errno " << errno;
        buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return buf;
    }
    FakeKernel k;
};

// The content is 6 bytes long: the first read takes 3, the second asks for 10 and gets the
// remaining 3, and the third is at the end and gets none.
TEST_F(Files, ReadHonoursThePositionAndTheCount) {
    int fd = k.open(ENERGY_PATH, O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(read(fd, 3), "123");
    EXPECT_EQ(read(fd, 10), "45\n");
    EXPECT_EQ(read(fd, 10), "");
    EXPECT_EQ(k.open_calls()[0].flags, O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(k.describe_fd(fd)->flags, static_cast<unsigned long>(O_RDONLY | O_CLOEXEC));
}

TEST_F(Files, ShortReadsReturnAtMostTheChunk) {
    k.set_read_chunk(ENERGY_PATH, 2);
    int fd = k.open(ENERGY_PATH, O_RDONLY);
    std::vector<std::string> pieces;
    // Reads until an empty piece, as a careful reader must, because a short read does not mean the
    // end of the file. With a chunk of 2 the 6 bytes arrive in three pieces.
    for (std::string piece; !(piece = read(fd, 64)).empty();) pieces.push_back(piece);
    EXPECT_THAT(pieces, ElementsAre("12", "34", "5\n"));
}

// The cases share one descriptor, and each starts where the read before it ended. The second one
// begins at position 6, so -3 from there gives 3; -2 from the end gives 4. Seeking to 10, past the
// end, is allowed and simply reads nothing, and a refused seek leaves the position there.
TEST_F(Files, LseekMovesThePosition) {
    int fd = k.open(ENERGY_PATH, O_RDONLY);
    struct Case {
        off_t offset;
        int whence;
        Ret expected;
        const char* then_reads;
    } cases[] = {
        {2, SEEK_SET, ok(2), "345\n"},         {-3, SEEK_CUR, ok(3), "45\n"},
        {-2, SEEK_END, ok(4), "5\n"},          {10, SEEK_SET, ok(10), ""},
        {-1, SEEK_SET, sys_error(EINVAL), ""}, {0, 7, sys_error(EINVAL), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run([&] { return k.lseek(fd, c.offset, c.whence); }), c.expected)
            << c.offset << " " << c.whence;
        EXPECT_EQ(read(fd, 64), c.then_reads) << c.offset << " " << c.whence;
    }
}

TEST_F(Files, ANewContentIsReadAfterRewinding) {
    int fd = k.open(ENERGY_PATH, O_RDONLY);
    EXPECT_EQ(read(fd, 64), "12345\n");
    k.set_content(ENERGY_PATH, "678\n");
    // The first read left the position at 6, beyond the new 4-byte content, so without rewinding
    // the next read would find nothing.
    ASSERT_EQ(k.lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(read(fd, 64), "678\n");
}

// A reader that takes an attribute in several pieces must not get a mix of two values. The content
// is captured at the first read and served from that copy until a seek, so the change in between
// shows only after rewinding.
TEST_F(Files, ASysfsAttributeServesOneCaptureUntilTheNextSeek) {
    k.add_file("/sys/a", "1000\n", {.sysfs_attribute = true});
    k.set_read_chunk("/sys/a", 2);
    int fd = k.open("/sys/a", O_RDONLY);
    EXPECT_EQ(read(fd, 64), "10");
    // Two of the five bytes of \"1000\" and its newline are read by now; the two reads that follow
    // must still deliver the rest of the old value.
    k.set_content("/sys/a", "2222222\n");
    EXPECT_EQ(read(fd, 64), "00");
    EXPECT_EQ(read(fd, 64), "\n");
    EXPECT_EQ(run([&] { return k.lseek(fd, 0, SEEK_END); }), sys_error(EINVAL));
    ASSERT_EQ(k.lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(read(fd, 64), "22");
}

// The descriptor is opened before the errors are set, so read and lseek have something valid to
// fail on. Each call gets its own error, and the failed open adds no descriptor to the one already
// there.
TEST_F(Files, ConfiguredErrorsComeFromTheirCall) {
    int fd = k.open(ENERGY_PATH, O_RDONLY);
    k.set_read_errno(ENERGY_PATH, EIO);
    k.set_lseek_errno(ENERGY_PATH, ENODEV);
    k.set_open_errno(ENERGY_PATH, EACCES);
    k.set_stat_errno(ENERGY_PATH, EPERM);
    char buf[8];
    struct ::stat st {};
    EXPECT_EQ(run([&] { return k.read(fd, buf, sizeof buf); }), sys_error(EIO));
    EXPECT_EQ(run([&] { return k.lseek(fd, 0, SEEK_SET); }), sys_error(ENODEV));
    EXPECT_EQ(run([&] { return k.open(ENERGY_PATH, O_RDONLY); }), sys_error(EACCES));
    EXPECT_EQ(run([&] { return k.stat(ENERGY_PATH, &st); }), sys_error(EPERM));
    EXPECT_THAT(k.open_fds(), SizeIs(1));
}

// Directories are not added by the test; they exist because a file or pin lies below them. The
// match is by whole path components, so /sys/class/power is missing although /sys/class/powercap
// begins with the same letters, and a trailing slash is accepted.
TEST_F(Files, StatKnowsFilesPinsAndTheirDirectories) {
    k.add_program(PROG_PATH);
    struct Case {
        const char* path;
        Ret expected;
        mode_t type;
    } cases[] = {
        {ENERGY_PATH, ok(), S_IFREG},
        {PROG_PATH, ok(), S_IFREG},
        {"/sys/class/powercap", ok(), S_IFDIR},
        {"/sys/fs/bpf/cputolvane/", ok(), S_IFDIR},
        {"/sys/class/powercap/intel-rapl:1/energy_uj", sys_error(ENOENT), 0},
        {"/sys/class/power", sys_error(ENOENT), 0},
    };
    for (const auto& c : cases) {
        struct ::stat st {};
        EXPECT_EQ(run([&] { return k.stat(c.path, &st); }), c.expected) << c.path;
        if (c.expected.err == 0) {
            EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.path;
        }
    }
    struct ::stat st {};
    ASSERT_EQ(k.stat(ENERGY_PATH, &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0444);
    EXPECT_EQ(st.st_size, 6);
}

// Each call has its own answer to a map descriptor: read gives EINVAL and lseek ESPIPE. Opening a
// pin as if it were a file gives EIO, unlike a path that does not exist, which gives ENOENT.
TEST_F(Files, CallsOnTheWrongKindOfDescriptorFail) {
    k.add_map(MAP_PATH, {.type = map_type::HASH, .key_size = 4, .value_size = 4, .max_entries = 1});
    int map_fd = k.bpf_obj_get(MAP_PATH);
    char buf[8];
    EXPECT_EQ(run([&] { return k.read(map_fd, buf, sizeof buf); }), sys_error(EINVAL));
    EXPECT_EQ(run([&] { return k.lseek(map_fd, 0, SEEK_SET); }), sys_error(ESPIPE));
    EXPECT_EQ(run([&] { return k.read(9999, buf, sizeof buf); }), sys_error(EBADF));
    EXPECT_EQ(run([&] { return k.open(MAP_PATH, O_RDONLY); }), sys_error(EIO));
    EXPECT_EQ(run([&] { return k.open("/sys/none", O_RDONLY); }), sys_error(ENOENT));
}

// Removing a file takes away its path only. The open descriptor goes on reading the old content
// while a new open fails.
TEST_F(Files, AnOpenDescriptorKeepsARemovedFile) {
    int fd = k.open(ENERGY_PATH, O_RDONLY);
    k.remove_file(ENERGY_PATH);
    EXPECT_EQ(read(fd, 64), "12345\n");
    EXPECT_EQ(run([&] { return k.open(ENERGY_PATH, O_RDONLY); }), sys_error(ENOENT));
}

// ---------------------------------------------------------------------------
// perf_event_open

// What the contract test cannot see: how openat and fstatat are logged and
// recorded, and that an injected failure opens nothing.
TEST_F(Files, OpenatAndFstatatAreLoggedWithTheirDirectory) {
    const int dir = k.open("/sys/class/powercap/intel-rapl:0", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    struct ::stat st {};
    ASSERT_EQ(k.fstatat(dir, "energy_uj", &st, AT_SYMLINK_NOFOLLOW), 0);
    const int fd = k.openat(dir, "energy_uj", O_RDONLY | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(k.describe_fd(fd)->what, std::string("file ") + ENERGY_PATH);
    EXPECT_EQ(read(fd, 64), "12345\n");
    const std::string d = std::to_string(dir);
    // AT_SYMLINK_NOFOLLOW is 0x100 on Linux, so the text can be compared whole. The openat text is
    // compared only up to its flags, because the value of O_NOFOLLOW differs between
    // architectures.
    EXPECT_EQ(k.calls(CallKind::Fstatat).at(0).text,
              "fstatat dirfd=" + d + " energy_uj flags=0x100");
    EXPECT_THAT(k.calls(CallKind::Openat).at(0).text,
                ::testing::StartsWith("openat dirfd=" + d + " energy_uj flags=0x"));
    const OpenCall recorded = k.open_calls().back();
    // The record holds the full path, resolved against the directory, while the log text keeps the
    // name as it was passed.
    EXPECT_EQ(recorded.path, ENERGY_PATH);
    EXPECT_EQ(recorded.dirfd, dir);
    EXPECT_EQ(recorded.flags, O_RDONLY | O_NOFOLLOW);
    EXPECT_EQ(recorded.result, fd);

    k.fail_nth(CallKind::Openat, 1, EMFILE);
    k.fail_nth(CallKind::Fstatat, 1, EACCES);
    // Taken before the injected failures, so that the comparison after them catches a descriptor
    // opened by mistake.
    const auto open_before = k.open_fds();
    EXPECT_EQ(run([&] { return k.openat(dir, "energy_uj", O_RDONLY); }), sys_error(EMFILE));
    EXPECT_EQ(run([&] { return k.fstatat(dir, "energy_uj", &st, 0); }), sys_error(EACCES));
    EXPECT_EQ(k.open_fds(), open_before);
    EXPECT_EQ(k.open_calls().back().errnum, EMFILE);

    // The configured errors of the file reach it by either name.
    k.set_open_errno(ENERGY_PATH, EACCES);
    k.set_stat_errno(ENERGY_PATH, EIO);
    EXPECT_EQ(run([&] { return k.openat(dir, "energy_uj", O_RDONLY); }), sys_error(EACCES));
    EXPECT_EQ(run([&] { return k.fstatat(dir, "energy_uj", &st, 0); }), sys_error(EIO));

    // What it does not model is a mistake of the test's.
    EXPECT_THROW(k.openat(dir, "../intel-rapl:1/energy_uj", O_RDONLY), std::invalid_argument);
    EXPECT_THROW(k.fstatat(AT_FDCWD, "energy_uj", &st, 0), std::invalid_argument);
}

// CPU 2 does not exist on a kernel with two CPUs, so the second call fails with EINVAL. It is
// recorded with its result and error like the first, but only the first appears among the open
// descriptors.
TEST(PerfEventOpen, RecordsEveryCall) {
    FakeKernel k{2};
    PerfEventAttr attr = counting_attr(PERF_TYPE_HARDWARE);
    // A recognisable value in a field that counting_attr does not set, so the byte comparison
    // below also shows that fields beyond type and size are recorded.
    attr.sample_period = 0x33;
    int fd = k.perf_event_open(&attr, -1, 1, -1, PERF_FLAG_FD_CLOEXEC);
    k.perf_event_open(&attr, -1, 2, -1, 0);

    auto calls = k.perf_event_calls();
    ASSERT_THAT(calls, SizeIs(2));
    EXPECT_EQ(std::memcmp(&calls[0].attr, &attr, sizeof attr), 0);
    EXPECT_EQ(calls[0].pid, -1);
    EXPECT_EQ(calls[0].cpu, 1);
    EXPECT_EQ(calls[0].group_fd, -1);
    EXPECT_TRUE(calls[0].cloexec());
    EXPECT_EQ(calls[0].result, fd);
    EXPECT_FALSE(calls[1].cloexec());
    EXPECT_EQ(calls[1].result, -1);
    EXPECT_EQ(calls[1].errnum, EINVAL);
    EXPECT_EQ(k.perf_event_cpu(fd), 1);
    EXPECT_THAT(k.open_fd_descriptions(), ElementsAre("perf_event cpu=1"));
}

// Each case departs from a valid request in one respect, and CPU 0 is used wherever the CPU is not
// the point, because CPU 1 is set to fail and CPU 2 is offline.
TEST(PerfEventOpen, RefusesAsTheKernelDoes) {
    FakeKernel k{4};
    k.add_file(ENERGY_PATH, "1\n");
    int file_fd = k.open(ENERGY_PATH, O_RDONLY);
    k.fail_perf_event_open_on_cpu(1, EACCES);
    k.set_cpu_online(2, false);
    const PerfEventAttr hw = counting_attr(PERF_TYPE_HARDWARE);
    struct Case {
        const char* name;
        PerfEventAttr attr;
        pid_t pid;
        int cpu;
        int group_fd;
        unsigned long flags;
        int expected;
    } cases[] = {
        {"cpu = possible CPUs", hw, -1, 4, -1, 0, EINVAL},
        {"every task on every CPU", hw, -1, -1, -1, 0, EINVAL},
        {"an unknown flag", hw, -1, 0, -1, 1UL << 4, EINVAL},
        {"a size below the first revision", counting_attr(0, 32), -1, 0, -1, 0, E2BIG},
        {"an unknown type", counting_attr(9), -1, 0, -1, 0, ENOENT},
        {"a group leader that is a file", hw, -1, 0, file_fd, 0, EBADF},
        {"a CPU set to fail", hw, -1, 1, -1, 0, EACCES},
        {"an offline CPU", hw, -1, 2, -1, 0, ENODEV},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            run([&] { return k.perf_event_open(&c.attr, c.pid, c.cpu, c.group_fd, c.flags); }),
            sys_error(c.expected))
            << c.name;
    // Switched off only after the table, since most of its cases use a hardware event and would
    // otherwise fail for this reason. Software events must still open.
    k.set_hardware_events_supported(false);
    EXPECT_EQ(run([&] { return k.perf_event_open(&hw, -1, 0, -1, 0); }), sys_error(ENOENT));
    const PerfEventAttr sw = counting_attr(PERF_TYPE_SOFTWARE);
    EXPECT_EQ(run([&] { return k.perf_event_open(&sw, -1, 3, -1, 0); }).err, 0);
}

// ---------------------------------------------------------------------------
// Programs and links

class Links : public ::testing::Test {
  protected:
    void SetUp() override {
        prog = k.add_program(PROG_PATH);
        prog_fd = k.bpf_obj_get(PROG_PATH);
    }
    Ret link() {
        return run([&] { return k.bpf_link_create(prog_fd, 0, ATTACH_TRACE_RAW_TP); });
    }
    FakeKernel k;
    ProgramId prog{};
    int prog_fd = -1;
};

TEST_F(Links, AProgramIsAttachedUntilItsLinkIsClosed) {
    Ret r = link();
    ASSERT_EQ(r.err, 0);
    int link_fd = static_cast<int>(r.value);
    // From here on the link descriptor alone keeps the program attached. A library may close its
    // program descriptor early, but closing the link descriptor is what detaches.
    k.close(prog_fd);  // the link holds the program
    EXPECT_TRUE(k.is_attached(prog));
    // By default this kind of link refuses an explicit detach, and the refusal changes nothing:
    // the program stays attached until the close below.
    EXPECT_EQ(run([&] { return k.bpf_link_detach(link_fd); }), bpf_error(EOPNOTSUPP));
    EXPECT_TRUE(k.is_attached(prog));
    k.close(link_fd);
    EXPECT_FALSE(k.is_attached(prog));
    EXPECT_EQ(k.link_create_calls()[0].attach_type, ATTACH_TRACE_RAW_TP);
}

// An error number of 0 makes the detach succeed. The link descriptor stays open after that, so the
// caller still has to close it, as the list of open descriptors shows.
TEST_F(Links, AConfiguredDetachDetaches) {
    k.set_link_detach_errno(0);
    int link_fd = static_cast<int>(link().value);
    EXPECT_EQ(run([&] { return k.bpf_link_detach(link_fd); }), ok());
    EXPECT_FALSE(k.is_attached(prog));
    EXPECT_THAT(k.open_fd_descriptions(),
                ElementsAre(std::string("prog ") + PROG_PATH, std::string("link ") + PROG_PATH));
}

TEST_F(Links, CreationRefusals) {
    k.add_map(MAP_PATH, {.type = map_type::HASH, .key_size = 4, .value_size = 4, .max_entries = 1});
    int map_fd = k.bpf_obj_get(MAP_PATH);
    EXPECT_EQ(run([&] { return k.bpf_link_create(map_fd, 0, ATTACH_TRACE_RAW_TP); }),
              bpf_error(EINVAL));
    EXPECT_EQ(run([&] { return k.bpf_link_create(9999, 0, ATTACH_TRACE_RAW_TP); }),
              bpf_error(EBADF));
    EXPECT_EQ(run([&] { return k.bpf_link_create(prog_fd, 0, 24); }), bpf_error(EINVAL));
    EXPECT_EQ(run([&] { return k.bpf_link_detach(map_fd); }), bpf_error(EINVAL));
    // The two configured errors are passed on as they are, and no attachment comes of either.
    for (int errnum : {EEXIST, EBUSY}) {
        k.set_link_create_errno(errnum);
        EXPECT_EQ(link(), bpf_error(errnum));
    }
    EXPECT_FALSE(k.is_attached(prog));
}

// Two links to one program are allowed by default and both count as live. The third attempt fails
// only because the refusal was switched on while links already existed.
TEST_F(Links, ASecondLinkIsRefusedOnlyWhenAskedFor) {
    ASSERT_EQ(link().err, 0);
    ASSERT_EQ(link().err, 0);
    EXPECT_EQ(k.live_link_count(prog), 2);
    k.set_reject_second_attach(true);
    EXPECT_EQ(link(), bpf_error(EEXIST));
}

// ---------------------------------------------------------------------------
// Descriptor accounting and the call log

TEST(Descriptors, AreNumberedFrom100AndNeverReused) {
    // Starting at 100 keeps these numbers apart from the test process's own low descriptors. As
    // numbers are not reused, a second close of the same one gives EBADF instead of silently
    // closing something newer.
    FakeKernel k;
    k.add_file(ENERGY_PATH, "1\n");
    k.add_map(MAP_PATH, {.type = map_type::HASH, .key_size = 4, .value_size = 4, .max_entries = 1});
    PerfEventAttr attr = counting_attr(PERF_TYPE_HARDWARE);
    int map_fd = k.bpf_obj_get(MAP_PATH);
    int perf_fd = k.perf_event_open(&attr, -1, 3, -1, 0);
    int file_fd = k.open(ENERGY_PATH, O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(map_fd, 100);
    EXPECT_EQ(perf_fd, 101);
    EXPECT_EQ(file_fd, 102);
    EXPECT_THAT(k.open_fds(),
                ElementsAre(FdInfo{100, FdKind::Map, std::string("map ") + MAP_PATH, 0},
                            FdInfo{101, FdKind::PerfEvent, "perf_event cpu=3", 0},
                            FdInfo{102, FdKind::File, std::string("file ") + ENERGY_PATH,
                                   static_cast<unsigned long>(O_RDONLY | O_CLOEXEC)}));

    EXPECT_EQ(run([&] { return k.close(perf_fd); }), ok());
    EXPECT_EQ(run([&] { return k.close(perf_fd); }), sys_error(EBADF));
    EXPECT_EQ(run([&] { return k.close(4); }), sys_error(EBADF));
    EXPECT_EQ(k.close(map_fd), 0);
    // Two descriptors are closed by now, yet the next number is 103 and not 100 or 101.
    EXPECT_EQ(k.open(ENERGY_PATH, O_RDONLY), 103);
    // Holds the closes that released something, in order; the two that ended in EBADF do not
    // appear.
    EXPECT_THAT(k.close_order(), ElementsAre("perf_event cpu=3", std::string("map ") + MAP_PATH));
    EXPECT_THAT(k.open_fd_descriptions(), SizeIs(2));
}

TEST(CallLog, NamesEachCallWithItsArguments) {
    FakeKernel k;
    k.add_map(MAP_PATH,
              {.type = map_type::ARRAY, .key_size = 4, .value_size = 8, .max_entries = 2});
    int fd = k.bpf_obj_get(MAP_PATH);
    std::uint32_t key = 1;
    std::uint64_t value = 5;
    k.bpf_map_update_elem(fd, &key, &value, bpf_flag::EXIST);
    // A null key asks for the first index and writes 0 into key, which is why the lookup after it
    // is logged with key=0 although key started as 1.
    k.bpf_map_get_next_key(fd, nullptr, &key);
    k.bpf_map_lookup_elem_flags(fd, &key, &value, 0);
    k.close(fd);
    k.libbpf_num_possible_cpus();
    EXPECT_THAT(k.call_texts(), ElementsAre(std::string("bpf_obj_get ") + MAP_PATH,
                                            "bpf_map_update_elem fd=100 key=1 flags=0x2",
                                            "bpf_map_get_next_key fd=100 key=NULL",
                                            "bpf_map_lookup_elem_flags fd=100 key=0 flags=0x0",
                                            "close fd=100", "libbpf_num_possible_cpus"));
    EXPECT_THAT(k.calls(CallKind::Close),
                ElementsAre(Call{CallKind::Close, "close fd=100", 0, 0, false}));
    // The result is 4, the number of possible CPUs when the constructor is given none. Other tests
    // rely on it when they size a per-CPU buffer as 4 * 8.
    EXPECT_EQ(k.calls(CallKind::LibbpfNumPossibleCpus)[0].result, 4);
    k.clear_calls();
    EXPECT_THAT(k.calls(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Fault injection and hooks

class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        k.add_file(ENERGY_PATH, "1\n");
        map = k.add_map(MAP_PATH,
                        {.type = map_type::HASH, .key_size = 4, .value_size = 4, .max_entries = 8});
    }
    Ret open() {
        return run([&] { return k.open(ENERGY_PATH, O_RDONLY); });
    }
    FakeKernel k;
    MapId map{};
};

// The two opens made before the injection do not count. Both faults are set at the same moment, so
// they hit the second and fourth of the five opens that follow, and each is used up once it has
// fired.
TEST_F(Faults, TheNthCallCountsFromTheInjection) {
    ASSERT_EQ(open().err, 0);
    ASSERT_EQ(open().err, 0);
    k.fail_nth(CallKind::Open, 2, EMFILE);
    k.fail_nth(CallKind::Open, 4, ENFILE);
    std::vector<int> errs;
    for (int i = 0; i < 5; ++i) errs.push_back(open().err);
    EXPECT_THAT(errs, ElementsAre(0, EMFILE, 0, ENFILE, 0));
    auto opens = k.calls(CallKind::Open);
    // Indexes into the whole log: 0 and 1 are the opens before the injection, 2 is the first after
    // it and 3 the second, which was made to fail.
    EXPECT_FALSE(opens[2].injected);
    EXPECT_TRUE(opens[3].injected);
}

// An injected error has to look like a real one, -EBUSY from a map call but -1 with errno from
// open. It is raised without the call's effect, so the map stays empty and the map descriptor is
// the only one open.
TEST_F(Faults, AnInjectedFailureUsesTheCallsConventionAndHasNoEffect) {
    int fd = k.bpf_obj_get(MAP_PATH);
    k.fail_nth(CallKind::BpfMapUpdateElem, 1, EBUSY);
    k.fail_nth(CallKind::LibbpfNumPossibleCpus, 1, ENOMEM);
    k.fail_nth(CallKind::Open, 1, EINTR);
    std::uint32_t key = 1, value = 2;
    EXPECT_EQ(run([&] { return k.bpf_map_update_elem(fd, &key, &value, 0); }), bpf_error(EBUSY));
    EXPECT_EQ(run([&] { return k.libbpf_num_possible_cpus(); }), bpf_error(ENOMEM));
    EXPECT_EQ(open(), sys_error(EINTR));
    EXPECT_THAT(k.keys(map), IsEmpty());
    EXPECT_THAT(k.open_fds(), SizeIs(1));
    EXPECT_EQ(k.open_calls()[0].errnum, EINTR);
}

// As on Linux, close gives up the descriptor even when it reports an error. Code that retries
// after EIO gets EBADF here, so a retry cannot pass unnoticed.
TEST_F(Faults, AFailedCloseStillReleasesTheDescriptor) {
    int fd = static_cast<int>(open().value);
    k.fail_nth(CallKind::Close, 1, EIO);
    EXPECT_EQ(run([&] { return k.close(fd); }), sys_error(EIO));
    EXPECT_THAT(k.open_fds(), IsEmpty());
    EXPECT_EQ(run([&] { return k.close(fd); }), sys_error(EBADF));
}

TEST_F(Faults, FailAlwaysLastsUntilCleared) {
    k.fail_always(CallKind::Stat, EACCES);
    struct ::stat st {};
    EXPECT_EQ(run([&] { return k.stat(ENERGY_PATH, &st); }), sys_error(EACCES));
    EXPECT_EQ(run([&] { return k.stat(ENERGY_PATH, &st); }), sys_error(EACCES));
    k.clear_faults();
    EXPECT_EQ(run([&] { return k.stat(ENERGY_PATH, &st); }), ok());
}

// The hooks set for call 2 fire once, while the before_every hook fires for all three opens. The
// counts of 1 and 2 open descriptors place one hook ahead of the open's effect and the other
// behind it.
TEST_F(Faults, HooksRunBeforeAndAfterTheirCall) {
    std::vector<std::string> seen;
    k.before_nth(CallKind::Open, 2, [&] {
        seen.push_back("before, open fds: " + std::to_string(k.open_fds().size()));
        // Changing the content ahead of the open's effect lets the test see through the second
        // descriptor that the hook really ran first.
        k.set_content(ENERGY_PATH, "2\n");
    });
    k.after_nth(CallKind::Open, 2,
                [&] { seen.push_back("after, open fds: " + std::to_string(k.open_fds().size())); });
    int every = 0;
    k.before_every(CallKind::Open, [&] { ++every; });
    ASSERT_EQ(open().err, 0);
    int fd = static_cast<int>(open().value);
    ASSERT_EQ(open().err, 0);
    char buf[8] = {};
    ASSERT_EQ(k.read(fd, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "2\n");
    EXPECT_THAT(seen, ElementsAre("before, open fds: 1", "after, open fds: 2"));
    EXPECT_EQ(every, 3);
}

// Hooks are useful only if they can act on the kernel object themselves. If it held a
// non-recursive lock while running them, this close would never return. Calls made by a hook are
// logged and counted like others.
TEST_F(Faults, AHookMayCallTheKernelMethods) {
    int fd = static_cast<int>(open().value);
    k.after_nth(CallKind::Stat, 1, [&] { k.close(fd); });
    struct ::stat st {};
    ASSERT_EQ(k.stat(ENERGY_PATH, &st), 0);
    EXPECT_THAT(k.open_fds(), IsEmpty());
    EXPECT_EQ(k.call_count(CallKind::Close), 1u);
}

// ---------------------------------------------------------------------------
// Concurrency

TEST(Concurrency, CallsFromManyThreadsKeepTheStateConsistent) {
    // Four threads share one kernel object, and every update also runs a hook that writes to the
    // same map. The checks come after the joins and use only outcomes that do not depend on how
    // the threads interleave.
    FakeKernel k;
    MapId map = k.add_map(
        MAP_PATH,
        {.type = map_type::PERCPU_HASH, .key_size = 4, .value_size = 8, .max_entries = 64});
    k.add_file(ENERGY_PATH, "1\n");
    std::atomic<int> hook_runs{0};
    k.before_every(CallKind::BpfMapUpdateElem, [&] {
        k.set_percpu_u64(map, 1000, {1, 1, 1, 1});
        ++hook_runs;
    });
    constexpr int THREADS = 4, ROUNDS = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it while the threads start; the
        // rest is captured by reference and outlives them, since they are joined before the
        // function ends.
        threads.emplace_back([&, t] {
            int map_fd = k.bpf_obj_get(MAP_PATH);
            // Each thread writes a key of its own, so the final value of each key is known
            // whatever the order of the threads.
            std::uint32_t key = static_cast<std::uint32_t>(t);
            std::vector<std::uint64_t> values(4);
            for (int i = 0; i < ROUNDS; ++i) {
                // Filled anew in each round, because the lookup below writes its result into the
                // same vector.
                values.assign(4, static_cast<std::uint64_t>(i));
                k.bpf_map_update_elem(map_fd, &key, values.data(), 0);
                k.bpf_map_lookup_elem_flags(map_fd, &key, values.data(), 0);
                k.close(k.open(ENERGY_PATH, O_RDONLY));
            }
            k.close(map_fd);
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_THAT(k.open_fds(), IsEmpty());
    std::set<int> closed;
    for (const FdInfo& c : k.closes()) closed.insert(c.fd);
    // The set drops repeated numbers, so its size proves that no descriptor was given out twice:
    // each thread closes 300 files and its map, 4 * 301 = 1204 in all.
    EXPECT_EQ(closed.size(), static_cast<std::size_t>(THREADS * (ROUNDS + 1)));
    // One key for each thread and key 1000 from the hook make 5 entries.
    EXPECT_EQ(k.entry_count(map), static_cast<std::size_t>(THREADS + 1));
    // The last round writes 299 for all four CPUs. A vector with unequal elements would mean that
    // an update was torn by another thread.
    for (std::uint32_t t = 0; t < THREADS; ++t)
        EXPECT_EQ(k.percpu_u64(map, t), std::vector<std::uint64_t>(4, ROUNDS - 1));
    // The hook must run exactly once for each update, 4 * 300 = 1200 times. The counter is atomic
    // because the hook may run on several threads at once.
    EXPECT_EQ(hook_runs.load(), THREADS * ROUNDS);
    EXPECT_EQ(k.call_count(CallKind::BpfMapUpdateElem), static_cast<std::size_t>(THREADS * ROUNDS));
}

}  // namespace
}  // namespace tolvane::test
