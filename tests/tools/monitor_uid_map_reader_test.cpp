// SPDX-License-Identifier: BSD-3-Clause
// The monitor's read-only reader of the per-UID cycle map, on the real
// kernel: maps this test creates with bpf_map_create, fills and pins in the
// sandbox's own bpffs (tests/kernel/sandbox.h).
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sandbox.h"
#include "uid_map_reader.h"

namespace tolvane::monitor {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* DIR = "/sys/fs/bpf/monitor_test";
const std::string MAP_PATH = std::string(DIR) + "/uid_map";

using Sorted = std::map<std::uint32_t, std::vector<std::uint64_t>>;

Sorted sorted(const UidCpuCycles& cycles) {
    return Sorted(cycles.begin(), cycles.end());
}

class UidMapReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SANDBOX();
        std::filesystem::remove_all(DIR);
        std::filesystem::create_directory(DIR);
        cpus_ = static_cast<std::size_t>(::libbpf_num_possible_cpus());
        ASSERT_GT(cpus_, 0u);
    }
    void TearDown() override {
        for (const int fd : fds_) ::close(fd);
        std::error_code ignored;
        std::filesystem::remove_all(DIR, ignored);
    }

    // Creates a map and pins it at `path`; returns its descriptor (kept for
    // filling, closed at the end).
    int pin_map(bpf_map_type type, std::uint32_t key_size, std::uint32_t value_size,
                std::uint32_t max_entries, const std::string& path = MAP_PATH) {
        const int fd =
            ::bpf_map_create(type, "uid_test", key_size, value_size, max_entries, nullptr);
        EXPECT_GE(fd, 0) << "bpf_map_create: " << std::strerror(errno);
        if (fd < 0) return -1;
        fds_.push_back(fd);
        EXPECT_EQ(::bpf_obj_pin(fd, path.c_str()), 0) << std::strerror(errno);
        return fd;
    }
    void put(int fd, std::uint32_t uid, const std::vector<std::uint64_t>& per_cpu) {
        ASSERT_EQ(::bpf_map_update_elem(fd, &uid, per_cpu.data(), BPF_ANY), 0)
            << std::strerror(errno);
    }
    // UID u's value on CPU c: distinct per UID and CPU, one above 32 bits.
    std::vector<std::uint64_t> values_of(std::uint32_t uid) const {
        std::vector<std::uint64_t> v(cpus_);
        for (std::size_t c = 0; c < cpus_; ++c) v[c] = (std::uint64_t{uid} << 20) + c * 7 + 1;
        if (uid == 4294967295u) v[0] = 1ull << 40;
        return v;
    }

    std::size_t cpus_ = 0;
    std::vector<int> fds_;
};

// Both ways of reading give every UID with all its per-CPU values, across
// more entries than one batch holds; an empty map gives nothing.
TEST_F(UidMapReaderTest, ReadsEveryUidsPerCpuValues) {
    const int fd = pin_map(BPF_MAP_TYPE_PERCPU_HASH, 4, 8, 1024);
    ASSERT_GE(fd, 0);
    auto reader = UidMapReader::open(MAP_PATH);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_EQ(reader->possible_cpus(), cpus_);
    EXPECT_EQ(reader->max_entries(), 1024u);
    using Read = Result<UidCpuCycles> (UidMapReader::*)() const;
    for (const Read read :
         {&UidMapReader::read, &UidMapReader::read_batched, &UidMapReader::read_walk}) {
        auto empty = ((*reader).*read)();
        ASSERT_TRUE(empty) << empty.error().display();
        EXPECT_THAT(*empty, IsEmpty());
    }

    Sorted expected;
    for (std::uint32_t uid : {0u, 1000u, 65534u, 4294967295u}) expected[uid] = values_of(uid);
    for (std::uint32_t uid = 20000; uid < 20600; ++uid) expected[uid] = values_of(uid);
    for (const auto& [uid, values] : expected) put(fd, uid, values);

    struct Way {
        const char* name;
        Result<UidCpuCycles> (UidMapReader::*read)() const;
    };
    for (const Way& way :
         {Way{"read", &UidMapReader::read}, Way{"batched", &UidMapReader::read_batched},
          Way{"walk", &UidMapReader::read_walk}}) {
        SCOPED_TRACE(way.name);
        auto got = ((*reader).*way.read)();
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->size(), expected.size());
        EXPECT_TRUE(sorted(*got) == expected);
    }
    // What was deleted is gone from the next reading.
    const std::uint32_t gone = 1000;
    ASSERT_EQ(::bpf_map_delete_elem(fd, &gone), 0);
    auto after = reader->read();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->contains(gone));
    EXPECT_EQ(after->size(), expected.size() - 1);
}

// The reader's descriptor is read-only: the kernel refuses writes through it.
TEST_F(UidMapReaderTest, CannotWriteTheMap) {
    const int fd = pin_map(BPF_MAP_TYPE_PERCPU_HASH, 4, 8, 16);
    ASSERT_GE(fd, 0);
    put(fd, 7, values_of(7));
    auto reader = UidMapReader::open(MAP_PATH);
    ASSERT_TRUE(reader) << reader.error().display();
    const std::uint32_t uid = 7;
    const std::vector<std::uint64_t> zeros(cpus_, 0);
    EXPECT_NE(::bpf_map_update_elem(reader->fd(), &uid, zeros.data(), BPF_ANY), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::bpf_map_delete_elem(reader->fd(), &uid), 0);
    EXPECT_EQ(errno, EPERM);
    auto got = reader->read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at(7), values_of(7));
}

// Whatever is pinned at the path must be the per-UID map's shape.
TEST_F(UidMapReaderTest, RefusesAnotherShape) {
    struct Case {
        const char* name;
        bpf_map_type type;
        std::uint32_t key_size;
        std::uint32_t value_size;
        std::string error;
    };
    const Case cases[] = {
        {"plain hash", BPF_MAP_TYPE_HASH, 4, 8, "type 1, key size 4, value size 8"},
        {"per-CPU array", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, "type 6, key size 4, value size 8"},
        {"LRU per-CPU hash", BPF_MAP_TYPE_LRU_PERCPU_HASH, 4, 8,
         "type 10, key size 4, value size 8"},
        {"8-byte keys", BPF_MAP_TYPE_PERCPU_HASH, 8, 8, "type 5, key size 8, value size 8"},
        {"4-byte values", BPF_MAP_TYPE_PERCPU_HASH, 4, 4, "type 5, key size 4, value size 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(MAP_PATH);
        ASSERT_GE(pin_map(c.type, c.key_size, c.value_size, 16), 0);
        auto reader = UidMapReader::open(MAP_PATH);
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().display(),
                  MAP_PATH + ": not the per-UID cycle map (" + c.error +
                      "; expected per-CPU hash 5, key size 4, value size 8)");
    }
}

// The per-cgroup map is read the same way, with 8-byte keys (a cgroup id
// can exceed 32 bits), and refused under its own name in any other shape.
TEST_F(UidMapReaderTest, ReadsTheCgroupMapByItsEightByteIds) {
    const int fd = pin_map(BPF_MAP_TYPE_PERCPU_HASH, 8, 8, 1024);
    ASSERT_GE(fd, 0);
    std::map<std::uint64_t, std::vector<std::uint64_t>> expected;
    for (std::uint64_t id : {0ull, 1ull, 4294967296ull + 7, ~0ull}) {
        expected[id] = values_of(static_cast<std::uint32_t>(id % 4096));
    }
    for (std::uint64_t id = 1000; id < 1300; ++id)
        expected[id] = values_of(static_cast<std::uint32_t>(id));
    for (const auto& [id, values] : expected) {
        ASSERT_EQ(::bpf_map_update_elem(fd, &id, values.data(), BPF_ANY), 0)
            << std::strerror(errno);
    }
    auto reader = CgroupMapReader::open(MAP_PATH);
    ASSERT_TRUE(reader) << reader.error().display();
    struct Way {
        const char* name;
        Result<CgroupCpuCycles> (CgroupMapReader::*read)() const;
    };
    for (const Way& way :
         {Way{"read", &CgroupMapReader::read}, Way{"batched", &CgroupMapReader::read_batched},
          Way{"walk", &CgroupMapReader::read_walk}}) {
        SCOPED_TRACE(way.name);
        auto got = ((*reader).*way.read)();
        ASSERT_TRUE(got) << got.error().display();
        const std::map<std::uint64_t, std::vector<std::uint64_t>> as_read(got->begin(), got->end());
        EXPECT_TRUE(as_read == expected);
    }

    std::filesystem::remove(MAP_PATH);
    ASSERT_GE(pin_map(BPF_MAP_TYPE_PERCPU_HASH, 4, 8, 16), 0);
    auto refused = CgroupMapReader::open(MAP_PATH);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              MAP_PATH +
                  ": not the per-cgroup cycle map (type 5, key size 4, value size 8; "
                  "expected per-CPU hash 5, key size 8, value size 8)");
}

// A program pinned where the map belongs is no map, whatever its info
// happens to hold; a missing pin is the OS error.
TEST_F(UidMapReaderTest, RefusesAProgramOrNothing) {
    const bpf_insn insns[] = {
        {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
        {.code = BPF_JMP | BPF_EXIT, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
    };
    const int prog =
        ::bpf_prog_load(BPF_PROG_TYPE_SOCKET_FILTER, "uid_test", "GPL", insns, 2, nullptr);
    ASSERT_GE(prog, 0) << std::strerror(errno);
    fds_.push_back(prog);
    ASSERT_EQ(::bpf_obj_pin(prog, MAP_PATH.c_str()), 0) << std::strerror(errno);
    auto reader = UidMapReader::open(MAP_PATH);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().display(), MAP_PATH + ": not a BPF map (anon_inode:bpf-prog)");

    auto missing = UidMapReader::open(std::string(DIR) + "/absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              std::string(DIR) + "/absent: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolvane::monitor
