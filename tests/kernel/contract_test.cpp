// SPDX-License-Identifier: BSD-3-Clause
// The map and file semantics the library relies on, checked once and run
// twice: on the in-memory kernel of the unit tests and on the real kernel.
// Whatever passes on one and fails on the other is a place where the
// in-memory kernel has drifted.
//
// A world creates and pins maps, or lays out files (the Kernel seam creates
// neither: the library never does), and hands out the Kernel the checks go
// through.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "kernel.h"
#include "linux_kernel.h"
#include "sandbox.h"

namespace tolvane::test {
namespace {

// The typed tests here run the same body against an in-memory kernel and the real one and require
// the same results from both. Two fixtures drive them: one pins maps and opens them by path, the
// other lays out a small directory and opens files beneath it. Both build a fresh world in SetUp
// and send the checked calls through that world's Kernel, with the return value and errno captured
// together where a refusal is expected. Opened descriptors are collected in open_ and closed in
// TearDown before the world goes, because the Kernel that closes them lives inside the world.
struct Shape {
    std::uint32_t type;
    std::uint32_t key_size;
    // The size as declared to the kernel, not rounded. For a per-CPU type the buffers handed to
    // lookup and update are larger: this size rounded up to 8, times the number of possible CPUs.
    std::uint32_t value_size;
    std::uint32_t max_entries;
};

// The in-memory kernel, with a CPU count unlike the machine's.
class FakeWorld {
  public:
    // Read at compile time by the fixtures, to demand the sandbox only for the real kernel, and by
    // WorldNames to label the test instances.
    static constexpr bool REAL = false;
    // The trailing slash matters: the fixture appends the map name directly to this string.
    static constexpr const char* DIR = "/sys/fs/bpf/contract/";

    void pin_map(const std::string& path, const Shape& shape) {
        kernel_.add_map(path, {.type = shape.type,
                               .key_size = shape.key_size,
                               .value_size = shape.value_size,
                               .max_entries = shape.max_entries});
    }
    Kernel& kernel() { return kernel_; }

  private:
    // With 3 CPUs, a 12-byte per-CPU value travels as 3 slots of 16 bytes, 48 bytes in all.
    FakeKernel kernel_{3};
};

// The real kernel: maps made with bpf_map_create and pinned in the sandbox's
// bpffs, which is emptied again afterwards.
class RealWorld {
  public:
    static constexpr bool REAL = true;
    static constexpr const char* DIR = "/sys/fs/bpf/contract/";

    // Pins left by an earlier run must go first, since pinning to a path that exists fails. The
    // error_code overloads keep both calls from throwing; if the directory cannot be made, the
    // failure shows up in pin_map, which reports the path and the error.
    RealWorld() {
        std::error_code ec;
        std::filesystem::remove_all(DIR, ec);
        std::filesystem::create_directories(DIR, ec);
    }
    // Unlinking the pins drops the references that keep the maps alive, so the kernel frees each
    // map once no descriptor to it remains. The error_code overload keeps an exception from
    // leaving the destructor.
    ~RealWorld() {
        std::error_code ec;
        std::filesystem::remove_all(DIR, ec);
    }
    // ASSERT_* can only be used in a function returning void, and it returns from this function
    // alone. The caller therefore has to check HasFatalFailure before it relies on the pin.
    void pin_map(const std::string& path, const Shape& shape) {
        const int fd =
            ::bpf_map_create(static_cast<bpf_map_type>(shape.type), nullptr, shape.key_size,
                             shape.value_size, shape.max_entries, nullptr);
        ASSERT_GE(fd, 0) << "bpf_map_create " << path << ": " << std::strerror(errno);
        // The pin takes its own reference to the map, so the creating descriptor can be closed
        // right after. The tests then work with descriptors opened from the path.
        const int pinned = ::bpf_obj_pin(fd, path.c_str());
        // Saved before close, which may overwrite errno and so spoil the message below. Closing
        // before the assertion also means that a failed pin leaves no descriptor open.
        const int err = errno;
        ::close(fd);
        ASSERT_EQ(pinned, 0) << "bpf_obj_pin " << path << ": " << std::strerror(err);
    }
    Kernel& kernel() { return kernel_; }

  private:
    LinuxKernel kernel_;
};

// A call's return value and the errno it left.
struct Outcome {
    // Wide enough for the int results of the map calls and of the file calls alike, with the sign
    // kept.
    long long ret;
    int err;
};

// Takes a callable so that nothing comes between the call and the reading of errno. The result is
// stored first and errno read after it, before any assertion or message can disturb it.
template <typename F>
Outcome run(F&& call) {
    // Successful calls need not touch errno, and a stale value could pass for one the call set.
    // With it cleared, a call that returns -ENOENT but forgets errno yields {-2, 0}, which
    // failed_with rejects.
    errno = 0;
    const long long ret = call();
    return {ret, errno};
}

std::string errno_text(int e) {
    return std::to_string(e) + " (" + std::strerror(e) + ")";
}

// libbpf's convention: -e returned and errno e.
::testing::AssertionResult failed_with(const Outcome& o, int e) {
    // Both halves must agree: for ENOENT, which is 2, the return value has to be -2 and errno 2. A
    // plain -1 with errno 2 follows the system call convention and does not pass here.
    if (o.ret == -e && o.err == e) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wanted -" << e << " and errno " << errno_text(e)
                                         << ", got " << o.ret << " and errno " << errno_text(o.err);
}

// Copies the key in host byte order, which is how the maps see a 4-byte integer key, into a buffer
// that can be passed as raw bytes.
std::vector<std::byte> key_of(std::uint32_t k) {
    std::vector<std::byte> b(4);
    std::memcpy(b.data(), &k, 4);
    return b;
}

// Fixture for the map tests, instantiated once per world. Each test gets a new world, so map names
// only have to be unique within one test. Helpers that open a descriptor put it in open_, and test
// code that opens one itself must either add it there or close it.
template <typename World>
class MapContract : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before the world is built, because RealWorld's constructor deletes and creates a
        // directory in bpffs. The in-memory world needs no sandbox and compiles this check away.
        if constexpr (World::REAL) TOLVANE_REQUIRE_SANDBOX();
        world_ = std::make_unique<World>();
        // Possible CPUs, not online ones: per-CPU values have a slot for each possible CPU, so
        // buffers sized by the online count could be too short. A failure comes back negative and
        // is stopped below, before cpus() would turn it into a huge unsigned size.
        cpus_ = kernel().libbpf_num_possible_cpus();
        ASSERT_GT(cpus_, 0);
    }
    // Runs even when SetUp stopped early. In that case open_ is empty, so the loop never reaches
    // kernel() through a null world_. The descriptors must be closed before the reset, which
    // destroys the Kernel they are closed through.
    void TearDown() override {
        for (int fd : open_) kernel().close(fd);
        open_.clear();
        world_.reset();
    }

    Kernel& kernel() { return world_->kernel(); }
    std::size_t cpus() const { return static_cast<std::size_t>(cpus_); }

    // Creates and pins a map, then opens the pin as the library does.
    int map(const std::string& name, const Shape& shape) {
        // The pin stays until the world is destroyed, so a test that calls this in a loop has to
        // give a new name each time; a second pin at the same path fails on the real kernel.
        const std::string path = std::string(World::DIR) + name;
        world_->pin_map(path, shape);
        // A failed assertion in pin_map has only returned from pin_map. Without this check the
        // code would go on to open a pin that is not there and add a second, misleading failure.
        if (::testing::Test::HasFatalFailure()) return -1;
        const int fd = kernel().bpf_obj_get(path.c_str());
        // EXPECT rather than ASSERT, since this function returns a value. The negative result is
        // passed on, and callers have to check it before they use the descriptor.
        EXPECT_GE(fd, 0) << "bpf_obj_get " << path << ": " << std::strerror(errno);
        if (fd >= 0) open_.push_back(fd);
        return fd;
    }

    // The software CPU-clock event of one CPU, system-wide: a perf event that
    // exists on every machine, PMU or not.
    int perf_event(int cpu) {
        PerfEventAttr attr;
        attr.type = PERF_TYPE_SOFTWARE;
        // The kernel reads the size field to tell which layout of the structure the caller was
        // built with, so it must match the structure passed.
        attr.size = sizeof(PerfEventAttr);
        attr.config = PERF_COUNT_SW_CPU_CLOCK;
        // Process -1 together with a CPU number counts whatever runs on that CPU, and group -1
        // makes the event stand alone. Opening such a system-wide event normally takes privilege.
        const int fd = kernel().perf_event_open(&attr, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC);
        EXPECT_GE(fd, 0) << "perf_event_open cpu " << cpu << ": " << std::strerror(errno);
        if (fd >= 0) open_.push_back(fd);
        return fd;
    }

    // For tests that need a descriptor gone midway. It also leaves open_, because the kernel
    // reuses descriptor numbers and a second close in TearDown could hit a different, newer
    // descriptor.
    void close_now(int fd) {
        kernel().close(fd);
        std::erase(open_, fd);
    }

    std::unique_ptr<World> world_;
    int cpus_ = 0;
    // Descriptors the fixture must close; a descriptor closed by other means must not stay in this
    // list.
    std::vector<int> open_;
};

using Worlds = ::testing::Types<FakeWorld, RealWorld>;
// Gives the typed instances readable names instead of indices. It relies only on T::REAL, so the
// file worlds further down share it.
class WorldNames {
  public:
    template <typename T>
    static std::string GetName(int) {
        return T::REAL ? "RealKernel" : "FakeKernel";
    }
};
TYPED_TEST_SUITE(MapContract, Worlds, WorldNames);

// Per-CPU values travel as one slot per possible CPU, each the value size
// rounded up to 8 bytes; a lookup writes exactly that many bytes.
TYPED_TEST(MapContract, PerCpuValuesUseOneEightByteAlignedSlotPerPossibleCpu) {
    struct Case {
        const char* name;
        std::uint32_t type;
        std::uint32_t value_size;
        // Expected slot size, written out in the table rather than computed, so the rounding
        // itself is under test: 4 gives 8, 8 stays 8, 12 gives 16.
        std::size_t slot;
    };
    const Case cases[] = {
        {"array_4", map_type::PERCPU_ARRAY, 4, 8},    {"array_8", map_type::PERCPU_ARRAY, 8, 8},
        {"array_12", map_type::PERCPU_ARRAY, 12, 16}, {"hash_4", map_type::PERCPU_HASH, 4, 8},
        {"hash_8", map_type::PERCPU_HASH, 8, 8},      {"hash_12", map_type::PERCPU_HASH, 12, 16},
    };
    Kernel& k = this->kernel();
    const std::size_t n = this->cpus();
    // Room for two more of the largest slots. With 3 CPUs and 16-byte slots the read buffer is 48
    // + 32 = 80 bytes, and bytes 48 to 79 must still hold the fill value after the lookup.
    constexpr std::size_t GUARD = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Four entries, so that key 2 can be written and key 3 is in range but left untouched for
        // the array check at the end of the loop.
        const int fd = this->map(c.name, {c.type, 4, c.value_size, 4});
        ASSERT_GE(fd, 0);
        const auto key = key_of(2);

        // Every value byte of every CPU distinct, so a misplaced slot shows.
        std::vector<std::byte> written(n * c.slot, std::byte{0});
        for (std::size_t cpu = 0; cpu < n; ++cpu) {
            for (std::size_t b = 0; b < c.value_size; ++b) {
                // CPU 2, byte 3 gets 1 + 32 + 3 = 36. The offset of 1 keeps written bytes apart
                // from the zero padding: the result is never 0, even where the cast to a byte
                // wraps, because b stays at 11 or below.
                written[cpu * c.slot + b] = static_cast<std::byte>(1 + cpu * 16 + b);
            }
        }
        ASSERT_EQ(k.bpf_map_update_elem(fd, key.data(), written.data(), BPF_ANY), 0)
            << std::strerror(errno);

        std::vector<std::byte> read(n * c.slot + GUARD, std::byte{0xEE});
        ASSERT_EQ(k.bpf_map_lookup_elem_flags(fd, key.data(), read.data(), 0), 0)
            << std::strerror(errno);
        // Compares only the value's own bytes. What a lookup leaves in the padding, such as bytes
        // 12 to 15 of a 16-byte slot, is not checked.
        for (std::size_t cpu = 0; cpu < n; ++cpu) {
            for (std::size_t b = 0; b < c.value_size; ++b) {
                EXPECT_EQ(read[cpu * c.slot + b], written[cpu * c.slot + b])
                    << "CPU " << cpu << " byte " << b;
            }
        }
        for (std::size_t i = n * c.slot; i < read.size(); ++i) {
            EXPECT_EQ(read[i], std::byte{0xEE}) << "lookup wrote past the last slot, at " << i;
        }

        // An array element never written reads as zeros in every slot.
        if (c.type == map_type::PERCPU_ARRAY) {
            const auto other = key_of(3);
            // Filled with a non-zero pattern so that the zeros found afterwards must have come
            // from the lookup, in every slot and its padding.
            std::vector<std::byte> fresh(n * c.slot, std::byte{0x55});
            ASSERT_EQ(k.bpf_map_lookup_elem_flags(fd, other.data(), fresh.data(), 0), 0);
            EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(),
                                    [](std::byte b) { return b == std::byte{0}; }));
        }
    }
}

// The walk the library uses to empty the per-UID map: the cursor is the key
// just deleted, which is no longer in the map, so every step starts again at
// the first key.
TYPED_TEST(MapContract, HashKeyWalkRestartsAtTheFirstKeyWhenTheCursorIsGone) {
    Kernel& k = this->kernel();
    const int fd = this->map("uids", {map_type::PERCPU_HASH, 4, 8, 64});
    ASSERT_GE(fd, 0);
    std::uint32_t next = 0;
    EXPECT_TRUE(
        failed_with(run([&] { return k.bpf_map_get_next_key(fd, nullptr, &next); }), ENOENT))
        << "empty map";

    // Five keys including both ends of the 32-bit range, so a walk that treats 0 or the largest
    // value as a marker for "no key" would lose one.
    const std::set<std::uint32_t> uids = {0, 1000, 1001, 65534, 4294967295u};
    std::vector<std::uint64_t> zeros(this->cpus(), 0);
    for (std::uint32_t uid : uids) {
        // BPF_NOEXIST makes an insert fail if the key is already there, which confirms that the
        // five keys start out absent.
        ASSERT_EQ(k.bpf_map_update_elem(fd, &uid, zeros.data(), BPF_NOEXIST), 0);
    }

    // A plain walk sees every key once, then ENOENT.
    std::vector<std::uint32_t> seen;
    const std::uint32_t* cursor = nullptr;
    std::uint32_t key = 0;
    while (k.bpf_map_get_next_key(fd, cursor, &key) == 0) {
        seen.push_back(key);
        // Taken again after each push_back, because growth may move the vector's storage and leave
        // the previous pointer dangling.
        cursor = &seen.back();
        // Stops a walk that circles back to earlier keys, which would otherwise loop forever and
        // grow the vector.
        ASSERT_LE(seen.size(), uids.size()) << "walk does not end";
    }
    // Valid only directly after the loop, whose last action was the failing call. It tells a
    // regular end from a walk cut short by some other error.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(std::set<std::uint32_t>(seen.begin(), seen.end()), uids);
    // The set comparison above cannot see a key that was returned twice; the count can.
    EXPECT_EQ(seen.size(), uids.size());
    EXPECT_TRUE(
        failed_with(run([&] { return k.bpf_map_get_next_key(fd, &seen.back(), &next); }), ENOENT))
        << "after the last key";

    // A cursor that is not (or no longer) in the map gives the first key.
    std::uint32_t first = 0;
    // Hash order is not specified, so the first key is asked for rather than assumed, and the
    // checks below compare against whatever came back.
    ASSERT_EQ(k.bpf_map_get_next_key(fd, nullptr, &first), 0);
    const std::uint32_t absent = 4242;
    ASSERT_EQ(k.bpf_map_get_next_key(fd, &absent, &next), 0);
    EXPECT_EQ(next, first);
    std::uint32_t second = 0;
    ASSERT_EQ(k.bpf_map_get_next_key(fd, &first, &second), 0);
    // Deletes a key other than the first, so the map's first key stays the same and the restart
    // can be recognised by it.
    ASSERT_EQ(k.bpf_map_delete_elem(fd, &second), 0);
    ASSERT_EQ(k.bpf_map_get_next_key(fd, &second, &next), 0);
    EXPECT_EQ(next, first) << "deleted cursor " << second;

    // Deleting each key returned, with it as the next cursor, empties the map.
    std::set<std::uint32_t> deleted = {second};
    // Null for the first step only. After that it points at current, which is also where the next
    // key is written, so the call has to read the cursor before it stores its result.
    const std::uint32_t* walk = nullptr;
    std::uint32_t current = 0;
    int steps = 0;
    while (k.bpf_map_get_next_key(fd, walk, &current) == 0) {
        ASSERT_EQ(k.bpf_map_delete_elem(fd, &current), 0) << current;
        deleted.insert(current);
        walk = &current;
        // One key is already gone, so four steps are expected; the bound of five only ends a walk
        // that would never finish.
        ASSERT_LE(++steps, static_cast<int>(uids.size())) << "emptying walk does not end";
    }
    EXPECT_EQ(errno, ENOENT);
    // The set was seeded with the key deleted earlier, so equality with all five means the walk
    // reached each of the remaining four.
    EXPECT_EQ(deleted, uids);
    EXPECT_TRUE(
        failed_with(run([&] { return k.bpf_map_get_next_key(fd, nullptr, &next); }), ENOENT));
}

// Array keys are the indices: no cursor or one out of range starts at 0.
TYPED_TEST(MapContract, ArrayKeyWalkCountsIndicesAndEndsAfterTheLast) {
    Kernel& k = this->kernel();
    const int fd = this->map("array", {map_type::PERCPU_ARRAY, 4, 8, 3});
    ASSERT_GE(fd, 0);
    struct Step {
        std::uint32_t cursor;
        bool null_cursor;
        long long next;  // -1: ENOENT
    };
    // With three entries the valid indices are 0 to 2. Cursor 1 leads to 2, cursor 2 is the last
    // and ends the walk, while 3 and 0xffffffff lie outside and lead back to 0 instead of failing.
    const Step steps[] = {{0, true, 0},   {0, false, 1}, {1, false, 2},
                          {2, false, -1}, {3, false, 0}, {0xffffffffu, false, 0}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.null_cursor ? std::string("no cursor") : std::to_string(s.cursor));
        // Not an index of this map, so a call that reports success without writing a key is
        // caught.
        std::uint32_t next = 77;
        const Outcome o = run(
            [&] { return k.bpf_map_get_next_key(fd, s.null_cursor ? nullptr : &s.cursor, &next); });
        if (s.next < 0) {
            EXPECT_TRUE(failed_with(o, ENOENT));
        } else {
            EXPECT_EQ(o.ret, 0) << errno_text(o.err);
            EXPECT_EQ(next, static_cast<std::uint32_t>(s.next));
        }
    }
}

// Batched lookups as the monitor's reader takes them, through a read-only
// descriptor: each call gives at most `count` entries and a position to go
// on from, the call that reaches the end answers ENOENT with what it copied,
// and together the calls give every entry once with its per-CPU values.
TYPED_TEST(MapContract, BatchedLookupGivesEveryEntryOnceThenEnoent) {
    Kernel& k = this->kernel();
    const std::size_t n = this->cpus();
    struct Case {
        const char* name;
        std::uint32_t type;
        std::uint32_t max_entries;
        std::vector<std::uint32_t> keys;  // written; an array holds every index
        // Capacity of the buffers in entries, and the count offered on each call. Five keys in
        // batches of 4 need more than one call, whereas three keys with room for 256 fit in one.
        std::uint32_t batch;
    };
    const Case cases[] = {
        {"empty per-CPU hash", map_type::PERCPU_HASH, 64, {}, 4},
        {"per-CPU hash in batches of 4",
         map_type::PERCPU_HASH,
         64,
         {0, 1000, 1001, 65534, 4294967295u},
         4},
        {"per-CPU hash in one batch", map_type::PERCPU_HASH, 64, {7, 8, 9}, 256},
        {"per-CPU array of 4 in batches of 2", map_type::PERCPU_ARRAY, 4, {0, 1, 2, 3}, 2},
        {"per-CPU array of 4 in batches of 3", map_type::PERCPU_ARRAY, 4, {0, 1, 2, 3}, 3},
    };
    // Ties each value to its key and CPU: key 1000 on CPU 2 holds 100003. The arithmetic is
    // 64-bit, so the largest key times 100 does not overflow.
    auto values_of = [n](std::uint32_t key) {
        std::vector<std::uint64_t> v(n);
        for (std::size_t cpu = 0; cpu < n; ++cpu) v[cpu] = std::uint64_t{key} * 100 + cpu + 1;
        return v;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index is the distance of c from the start of the table, which works only because c
        // is a reference to the element and not a copy. It gives each case its own pin, as those
        // of earlier cases are still there.
        const std::string name = std::string("batch_") + std::to_string(&c - cases);
        const int writer = this->map(name, {c.type, 4, 8, c.max_entries});
        ASSERT_GE(writer, 0);
        for (std::uint32_t key : c.keys) {
            ASSERT_EQ(k.bpf_map_update_elem(writer, &key, values_of(key).data(), BPF_ANY), 0);
        }
        const std::string path = std::string(TypeParam::DIR) + name;
        ObjGetOpts read_only;
        read_only.file_flags = BPF_F_RDONLY;
        const int fd = k.bpf_obj_get_opts(path.c_str(), &read_only);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // Opened without the map() helper, so it has to be handed to the fixture for closing.
        this->open_.push_back(fd);

        std::vector<std::uint32_t> keys(c.batch);
        // Each entry takes n consecutive 64-bit values, one per CPU: a batch of 4 with 3 CPUs
        // needs 12.
        std::vector<std::uint64_t> values(c.batch * n);
        // An opaque position: the test only carries it from the output of one call to the input of
        // the next and never looks inside.
        std::uint64_t in_batch = 0, out_batch = 0;
        std::map<std::uint32_t, std::vector<std::uint64_t>> seen;
        std::size_t entries = 0;
        bool ended = false;
        // A kernel that never reports the end would keep this going, so it stops after 16 calls,
        // far more than these cases need, and the check on ended below reports it.
        for (int call = 0; call < 16 && !ended; ++call) {
            // Goes in as the capacity and comes out as the number of entries copied, so it must be
            // set again before each call; a short batch would otherwise shrink all the later ones.
            std::uint32_t count = c.batch;
            const Outcome o = run([&] {
                return k.bpf_map_lookup_batch(fd, call == 0 ? nullptr : &in_batch, &out_batch,
                                              keys.data(), values.data(), &count);
            });
            if (o.ret != 0) {
                // ENOENT is the one failure allowed. The code then falls through to the copying
                // below, because the final call can still carry entries, as when an array of 4 is
                // read in batches of 3 and the last entry comes with the end.
                ASSERT_TRUE(failed_with(o, ENOENT)) << "call " << call;
                ended = true;
            }
            ASSERT_LE(count, c.batch);
            for (std::uint32_t i = 0; i < count; ++i) {
                // Entry i owns values i*n up to (i+1)*n; with 3 CPUs entry 1 is values 3 to 5. A
                // repeated key overwrites its earlier record here, so only the running total of
                // entries can reveal it.
                seen[keys[i]].assign(values.begin() + i * n, values.begin() + (i + 1) * n);
            }
            entries += count;
            in_batch = out_batch;
        }
        EXPECT_TRUE(ended) << "no call answered ENOENT";
        EXPECT_EQ(entries, c.keys.size()) << "an entry came twice";
        std::map<std::uint32_t, std::vector<std::uint64_t>> written;
        for (std::uint32_t key : c.keys) written[key] = values_of(key);
        EXPECT_EQ(seen, written);
    }
}

// The batch command where the monitor's reader falls back to the key walk,
// and where it must refuse to read.
TYPED_TEST(MapContract, BatchedLookupRefusals) {
    Kernel& k = this->kernel();
    const std::uint32_t n = static_cast<std::uint32_t>(this->cpus());
    const int perf = this->map("batch_perf", {map_type::PERF_EVENT_ARRAY, 4, 4, n});
    ASSERT_GE(perf, 0);
    const int event = this->perf_event(0);
    ASSERT_GE(event, 0);
    std::vector<std::uint32_t> keys(4);
    std::vector<std::uint64_t> values(4 * this->cpus());
    std::uint64_t out_batch = 0;
    // Builds a callable for run(). The descriptor is captured by value, since the parameter is
    // gone once this returns, and count lives inside the callable so that each call starts with 4.
    auto batch = [&](int fd) {
        return [&k, &keys, &values, &out_batch, fd] {
            std::uint32_t count = 4;
            return k.bpf_map_lookup_batch(fd, nullptr, &out_batch, keys.data(), values.data(),
                                          &count);
        };
    };
    // Three different answers for three situations: a map type without batched lookup, an open
    // descriptor that is no map, and a number that is not open. Code that falls back to the key
    // walk must be able to tell the first from the other two.
    EXPECT_TRUE(failed_with(run(batch(perf)), ENOTSUPP_ERRNO)) << "perf-event array";
    EXPECT_TRUE(failed_with(run(batch(event)), EINVAL)) << "a perf event descriptor";
    EXPECT_TRUE(failed_with(run(batch(9999)), EBADF)) << "a descriptor that is not open";
}

// The refusals, with the error numbers the real kernel gives.
TYPED_TEST(MapContract, RefusedOperationsGiveTheKernelsErrorNumbers) {
    Kernel& k = this->kernel();
    const std::uint32_t n = static_cast<std::uint32_t>(this->cpus());
    const int array = this->map("array", {map_type::ARRAY, 4, 8, 4});
    const int percpu_array = this->map("percpu_array", {map_type::PERCPU_ARRAY, 4, 8, 4});
    // Capacity 2 in both hash maps. Key 1 is inserted below, which leaves room for exactly one
    // more key.
    const int hash = this->map("hash", {map_type::HASH, 4, 8, 2});
    const int percpu_hash = this->map("percpu_hash", {map_type::PERCPU_HASH, 4, 8, 2});
    const int perf = this->map("perf", {map_type::PERF_EVENT_ARRAY, 4, 4, n});
    // Checks for non-fatal failures too, because map() reports a failed open with EXPECT only.
    ASSERT_FALSE(::testing::Test::HasFailure());
    const int event = this->perf_event(0);
    ASSERT_GE(event, 0);

    // Values large enough for any of the maps above.
    std::vector<std::uint64_t> value(this->cpus(), 9);
    std::vector<std::uint64_t> out(this->cpus() + 1, 0);
    const std::uint32_t present = 1;
    const std::uint32_t missing = 3;
    ASSERT_EQ(k.bpf_map_update_elem(hash, &present, value.data(), BPF_ANY), 0);
    ASSERT_EQ(k.bpf_map_update_elem(percpu_hash, &present, value.data(), BPF_ANY), 0);

    // The key is copied into the callable and its address taken when the call is made. The value
    // is only a pointer, so the buffers and the descriptor variables passed here must outlive the
    // table.
    auto update = [&](int fd, std::uint32_t key, const void* v, std::uint64_t flags) {
        return [&k, fd, key, v, flags] { return k.bpf_map_update_elem(fd, &key, v, flags); };
    };
    auto lookup = [&](int fd, std::uint32_t key) {
        return [&k, &out, fd, key] { return k.bpf_map_lookup_elem_flags(fd, &key, out.data(), 0); };
    };
    auto erase = [&](int fd, std::uint32_t key) {
        return [&k, fd, key] { return k.bpf_map_delete_elem(fd, &key); };
    };
    // These are variables because a perf-event array takes the descriptor number as its map value,
    // which is passed by address.
    const std::int32_t not_open = 9999;
    const std::int32_t map_fd = array;
    const std::int32_t perf_fd = event;

    struct Case {
        const char* name;
        std::function<long long()> call;
        // Zero means the call must succeed.
        int errnum;
    };
    // The order of the rows matters. Adding key 2 to the per-CPU hash must succeed and takes its
    // last place, which is what makes key 3 fail with E2BIG next. The perf-event rows all expect
    // to be refused, so slot 0 stays empty throughout. An index past the end gives ENOENT on
    // lookup but E2BIG on update.
    const Case cases[] = {
        {"lookup of a missing hash key", lookup(hash, missing), ENOENT},
        {"lookup of a missing per-CPU hash key", lookup(percpu_hash, missing), ENOENT},
        {"lookup past the end of an array", lookup(array, 4), ENOENT},
        {"lookup past the end of a per-CPU array", lookup(percpu_array, 4), ENOENT},
        {"lookup in a perf-event array", lookup(perf, 0), ENOTSUPP_ERRNO},
        {"delete in an array", erase(array, 0), EINVAL},
        {"delete in a per-CPU array", erase(percpu_array, 0), EINVAL},
        {"delete of a missing hash key", erase(hash, missing), ENOENT},
        {"delete of a missing per-CPU hash key", erase(percpu_hash, missing), ENOENT},
        {"delete of an empty perf-event slot", erase(perf, 0), ENOENT},
        {"delete past the end of a perf-event array", erase(perf, n), E2BIG},
        {"update past the end of an array", update(array, 4, value.data(), BPF_ANY), E2BIG},
        {"update past the end of a per-CPU array", update(percpu_array, 4, value.data(), BPF_ANY),
         E2BIG},
        {"update past the end of a perf-event array", update(perf, n, &perf_fd, BPF_ANY), E2BIG},
        {"NOEXIST update of an array element", update(array, 0, value.data(), BPF_NOEXIST), EEXIST},
        {"EXIST update of a missing hash key", update(hash, missing, value.data(), BPF_EXIST),
         ENOENT},
        {"NOEXIST update of a present hash key", update(hash, present, value.data(), BPF_NOEXIST),
         EEXIST},
        {"new key in a full per-CPU hash", update(percpu_hash, 2, value.data(), BPF_ANY), 0},
        {"one key more than a per-CPU hash holds", update(percpu_hash, 3, value.data(), BPF_ANY),
         E2BIG},
        {"map descriptor stored in a perf-event array", update(perf, 0, &map_fd, BPF_ANY), EBADF},
        {"closed descriptor stored in a perf-event array", update(perf, 0, &not_open, BPF_ANY),
         EBADF},
        {"NOEXIST store in a perf-event array", update(perf, 0, &perf_fd, BPF_NOEXIST), EINVAL},
        {"update through a descriptor that is not open", update(not_open, 0, value.data(), BPF_ANY),
         EBADF},
        {"map command on a perf event descriptor", lookup(event, 0), EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.call);
        if (c.errnum == 0) {
            EXPECT_EQ(o.ret, 0) << errno_text(o.err);
        } else {
            EXPECT_TRUE(failed_with(o, c.errnum));
        }
    }
}

// tsc_events holds one perf event per CPU; deleting an entry works only while
// it is there.
TYPED_TEST(MapContract, PerfEventArrayTakesPerfEventDescriptors) {
    Kernel& k = this->kernel();
    const std::uint32_t n = static_cast<std::uint32_t>(this->cpus());
    const int perf = this->map("perf", {map_type::PERF_EVENT_ARRAY, 4, 4, n});
    ASSERT_GE(perf, 0);
    for (std::uint32_t cpu = 0; cpu < n; ++cpu) {
        const std::int32_t event = this->perf_event(static_cast<int>(cpu));
        ASSERT_GE(event, 0);
        EXPECT_EQ(k.bpf_map_update_elem(perf, &cpu, &event, BPF_ANY), 0)
            << "CPU " << cpu << ": " << std::strerror(errno);
    }
    // The event of one CPU may be stored at another CPU's index, and again over
    // a filled slot.
    if (n > 1) {
        // A second event for CPU 1, stored at index 0 where the event of CPU 0 already sits. Needs
        // two CPUs, hence the condition.
        const std::int32_t event = this->perf_event(1);
        const std::uint32_t index = 0;
        EXPECT_EQ(k.bpf_map_update_elem(perf, &index, &event, BPF_ANY), 0) << std::strerror(errno);
    }
    // The first delete empties the slot and the second must find nothing, with ENOENT. The other
    // array types in these tests refuse deletion outright with EINVAL.
    for (std::uint32_t cpu = 0; cpu < n; ++cpu) {
        EXPECT_EQ(k.bpf_map_delete_elem(perf, &cpu), 0) << "CPU " << cpu;
        EXPECT_TRUE(failed_with(run([&] { return k.bpf_map_delete_elem(perf, &cpu); }), ENOENT));
    }
}

// Entries stored through a map descriptor go when that descriptor is closed,
// which is why the tracker keeps tsc_events open; closing the event's own
// descriptor leaves the entry.
TYPED_TEST(MapContract, PerfEventEntriesLastAsLongAsTheMapDescriptorThatStoredThem) {
    Kernel& k = this->kernel();
    const std::uint32_t n = static_cast<std::uint32_t>(this->cpus());
    const int perf = this->map("perf", {map_type::PERF_EVENT_ARRAY, 4, 4, n});
    ASSERT_GE(perf, 0);
    const std::string path = std::string(TypeParam::DIR) + "perf";
    const std::uint32_t index = 0;

    // A second descriptor for the same pinned map. The first one stays open throughout, so what
    // happens below is due to closing this descriptor and not to the map going away. It is closed
    // by hand and so is not added to open_.
    const int writer = k.bpf_obj_get(path.c_str());
    ASSERT_GE(writer, 0);
    const std::int32_t event = this->perf_event(0);
    ASSERT_EQ(k.bpf_map_update_elem(writer, &index, &event, BPF_ANY), 0);
    // The event's descriptor is closed first, here as in the second half. The two halves then
    // differ only in whether the storing map descriptor is closed as well, and that decides
    // whether the entry is still there.
    this->close_now(event);
    ASSERT_EQ(k.close(writer), 0);
    EXPECT_TRUE(failed_with(run([&] { return k.bpf_map_delete_elem(perf, &index); }), ENOENT))
        << "entry outlived the descriptor that stored it";

    const std::int32_t again = this->perf_event(0);
    // Stored through the descriptor that stays open, so this delete must succeed where the one
    // above failed.
    ASSERT_EQ(k.bpf_map_update_elem(perf, &index, &again, BPF_ANY), 0);
    this->close_now(again);
    EXPECT_EQ(k.bpf_map_delete_elem(perf, &index), 0) << "entry went with the event descriptor";
}

TYPED_TEST(MapContract, ObjGetOpensPinsOnly) {
    Kernel& k = this->kernel();
    const int array = this->map("array", {map_type::ARRAY, 4, 8, 1});
    ASSERT_GE(array, 0);
    const std::string dir = TypeParam::DIR;
    // A missing name in an existing directory and a missing directory give the same error, so a
    // caller cannot tell the two apart from errno.
    EXPECT_TRUE(failed_with(run([&] { return k.bpf_obj_get((dir + "missing").c_str()); }), ENOENT));
    EXPECT_TRUE(failed_with(
        run([&] { return k.bpf_obj_get("/sys/fs/bpf/no-such-dir/map_tolvane_tsc_events"); }),
        ENOENT));

    // A read-only descriptor reads but does not write.
    const ObjGetOpts read_only{.file_flags = bpf_flag::RDONLY};
    const int ro = k.bpf_obj_get_opts((dir + "array").c_str(), &read_only);
    ASSERT_GE(ro, 0) << std::strerror(errno);
    const std::uint32_t key = 0;
    std::uint64_t v = 5;
    EXPECT_EQ(k.bpf_map_lookup_elem_flags(ro, &key, &v, 0), 0);
    // The refusal comes from the mode of this descriptor, not from the map: the map itself was
    // created without access restrictions.
    EXPECT_TRUE(
        failed_with(run([&] { return k.bpf_map_update_elem(ro, &key, &v, BPF_ANY); }), EPERM));
    k.close(ro);
}

// The fields the library records when it opens a map, from an 88-byte record.
TYPED_TEST(MapContract, InfoByFdReportsTypeAndSizes) {
    Kernel& k = this->kernel();
    const std::uint32_t n = static_cast<std::uint32_t>(this->cpus());
    // The reported sizes are those given at creation. The per-CPU array with 4-byte values must
    // report 4 and not its 8-byte slot.
    const Shape shapes[] = {
        {map_type::ARRAY, 4, 12, 7},           {map_type::PERCPU_ARRAY, 4, 4, 1},
        {map_type::PERCPU_HASH, 4, 8, 10240},  {map_type::HASH, 8, 16, 5},
        {map_type::PERF_EVENT_ARRAY, 4, 4, n},
    };
    int i = 0;
    for (const Shape& s : shapes) {
        SCOPED_TRACE("map type " + std::to_string(s.type));
        const int fd = this->map("m" + std::to_string(i++), s);
        ASSERT_GE(fd, 0);
        bpf_map_info head{};
        // Goes in as the size of the caller's buffer and comes out as the number of bytes the
        // kernel filled in. Getting the same number back means the whole record was supplied.
        std::uint32_t len = MAP_INFO_SIZE;
        ASSERT_EQ(k.bpf_obj_get_info_by_fd(fd, &head, &len), 0) << std::strerror(errno);
        EXPECT_EQ(len, MAP_INFO_SIZE);
        EXPECT_EQ(head.type, s.type);
        EXPECT_EQ(head.key_size, s.key_size);
        EXPECT_EQ(head.value_size, s.value_size);
        EXPECT_EQ(head.max_entries, s.max_entries);
        // The kernel assigns ids itself, so no particular one can be expected; it starts at 1,
        // which leaves 0 to mean that nothing was filled in.
        EXPECT_NE(head.id, 0u);
    }

    std::byte record[MAP_INFO_SIZE] = {};
    std::uint32_t len = MAP_INFO_SIZE;
    // This command answers EBADFD for a number that is not open, unlike the map commands above,
    // which answer EBADF.
    EXPECT_TRUE(
        failed_with(run([&] { return k.bpf_obj_get_info_by_fd(9999, record, &len); }), EBADFD));
    const int event = this->perf_event(0);
    ASSERT_GE(event, 0);
    EXPECT_TRUE(
        failed_with(run([&] { return k.bpf_obj_get_info_by_fd(event, record, &len); }), EINVAL))
        << "a descriptor that is not a BPF object";
}

// ---------------------------------------------------------------------------
// Files beneath a directory descriptor, as the energy files are opened: what
// fstatat reports without following a link, and what openat opens with the
// energy files' flags.

constexpr int ENERGY_OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;

// The in-memory kernel's files below a directory of its own.
class FakeFiles {
  public:
    static constexpr bool REAL = false;

    FakeFiles() { kernel_.set_directory(root_, {}); }
    const std::string& root() const { return root_; }
    void regular(const std::string& name, const std::string& content) {
        kernel_.add_file(root_ + "/" + name, content);
    }
    void fifo(const std::string& name) {
        kernel_.add_file(root_ + "/" + name, "", {.type = S_IFIFO});
    }
    void device(const std::string& name) {
        kernel_.add_file(root_ + "/" + name, "", {.type = S_IFCHR});
    }
    void directory(const std::string& name) { kernel_.set_directory(root_ + "/" + name, {}); }
    void symlink(const std::string& name, const std::string& target) {
        // The target is given relative to the root, as for the real files, and is made absolute
        // here. Both worlds thus take the same arguments and lead to the same file.
        kernel_.add_symlink(root_ + "/" + name, 0, root_ + "/" + target);
    }
    Kernel& kernel() { return kernel_; }

  private:
    std::string root_ = "/sys/class/powercap/contract";
    FakeKernel kernel_;
};

// A fresh temporary directory on the real kernel, removed afterwards.
class RealFiles {
  public:
    static constexpr bool REAL = true;

    RealFiles() {
        // Must be a writable array, since mkdtemp replaces the X characters in place and returns a
        // pointer into it; root_ keeps its own copy.
        char pattern[] = "/tmp/tolvane-file-contract.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        root_ = made == nullptr ? "/nonexistent" : made;
    }
    ~RealFiles() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }
    void regular(const std::string& name, const std::string& content) {
        // The temporary stream is flushed and closed at the end of this statement, so the content
        // is in place before any call looks at the file. Nothing is checked here: a failed write
        // surfaces when a test opens or reads the file.
        std::ofstream(at(name), std::ios::trunc) << content;
    }
    void fifo(const std::string& name) {
        ASSERT_EQ(::mkfifo(at(name).c_str(), 0600), 0) << std::strerror(errno);
    }
    void device(const std::string& name) {
        // Creating a device node takes privilege, which is one reason this world needs the
        // sandbox. The tests only ask for its type and never open it.
        ASSERT_EQ(::mknod(at(name).c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0)
            << std::strerror(errno);
    }
    void directory(const std::string& name) {
        ASSERT_EQ(::mkdir(at(name).c_str(), 0700), 0) << std::strerror(errno);
    }
    void symlink(const std::string& name, const std::string& target) {
        // The target is stored as given and resolved from the directory that holds the link, so
        // "energy_uj" means the file next to it.
        ASSERT_EQ(::symlink(target.c_str(), at(name).c_str()), 0) << std::strerror(errno);
    }
    Kernel& kernel() { return kernel_; }

  private:
    std::string at(const std::string& name) const { return root_ + "/" + name; }

    std::string root_;
    LinuxKernel kernel_;
};

// A zone directory as the monitor finds one: the attribute, and each thing
// that could stand in an attribute's place.
template <typename World>
class FileContract : public ::testing::Test {
  protected:
    void SetUp() override {
        if constexpr (World::REAL) TOLVANE_REQUIRE_SANDBOX();
        world_ = std::make_unique<World>();
        world_->regular("energy_uj", "12345\n");
        world_->fifo("fifo");
        world_->device("device");
        // Has to come before the file inside it, and both files named energy_uj have different
        // contents, so a read shows which directory a descriptor really stood for.
        world_->directory("subzone");
        world_->regular("subzone/energy_uj", "678\n");
        world_->symlink("link", "energy_uj");
        // The creation helpers assert in their own scope and only return from themselves; this
        // stops SetUp if one of them failed.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        dir_ = open_fd(AT_FDCWD, world_->root(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_, 0) << world_->root() << ": " << std::strerror(errno);
    }
    void TearDown() override {
        // If SetUp stopped before the world was built there is no Kernel to close through.
        if (world_) {
            for (int fd : open_) kernel().close(fd);
        }
        open_.clear();
        world_.reset();
    }

    Kernel& kernel() { return world_->kernel(); }

    // Passes the raw result on, including -1. The failing path does nothing after the call, so
    // errno is still the call's own and run() can wrap this. A descriptor that opens against
    // expectation is still closed in TearDown.
    int open_fd(int dirfd, const std::string& name, int flags) {
        const int fd = kernel().openat(dirfd, name.c_str(), flags);
        if (fd >= 0) open_.push_back(fd);
        return fd;
    }
    std::string read_all(int fd) {
        char buffer[256];
        // A single read is enough for the few bytes these files hold. An error and an end of file
        // both give an empty string, so the EXPECT below is what tells them apart.
        const ssize_t n = kernel().read(fd, buffer, sizeof buffer);
        EXPECT_GE(n, 0) << std::strerror(errno);
        return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
    }

    std::unique_ptr<World> world_;
    // Also listed in open_, which closes it; it must not be closed separately.
    int dir_ = -1;
    std::vector<int> open_;
};

using FileWorlds = ::testing::Types<FakeFiles, RealFiles>;
TYPED_TEST_SUITE(FileContract, FileWorlds, WorldNames);

// A call on `name` beneath `dirfd` that must fail with `errnum`.
struct AtRefusal {
    const char* what;
    int dirfd;
    const char* name;
    // Flags of whichever call the table is for: AT_ flags with fstatat, O_ flags with openat.
    int flags;
    int errnum;
};

// The system call convention: -1 and errno.
::testing::AssertionResult sys_failed_with(const Outcome& o, int e) {
    // For ENOENT this wants -1 and errno 2, where failed_with wants -2 and errno 2. The file calls
    // need this check, the BPF calls the other one.
    if (o.ret == -1 && o.err == e) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wanted -1 and errno " << errno_text(e) << ", got "
                                         << o.ret << " and errno " << errno_text(o.err);
}

// Each kind of file as it is, a symbolic link as the link itself.
TYPED_TEST(FileContract, FstatatTellsWhatStandsThereWithoutFollowingALink) {
    Kernel& k = this->kernel();
    const std::pair<const char*, mode_t> kinds[] = {
        {"energy_uj", S_IFREG}, {"fifo", S_IFIFO}, {"device", S_IFCHR},
        {"subzone", S_IFDIR},   {"link", S_IFLNK}, {"subzone/energy_uj", S_IFREG},
        {".", S_IFDIR},
    };
    for (const auto& [name, type] : kinds) {
        SCOPED_TRACE(name);
        struct ::stat st {};
        ASSERT_EQ(k.fstatat(this->dir_, name, &st, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
        // The mask removes the permission bits, so the two worlds need to agree only on the kind
        // of file.
        EXPECT_EQ(st.st_mode & S_IFMT, type);
    }

    // An absolute path ignores the descriptor, even one that is not open.
    struct ::stat st {};
    const std::string absolute = this->world_->root() + "/energy_uj";
    ASSERT_EQ(k.fstatat(9999, absolute.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0)
        << std::strerror(errno);
    EXPECT_EQ(st.st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
    ASSERT_EQ(k.fstatat(AT_FDCWD, absolute.c_str(), &st, 0), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));

    // stat, the library's presence test, follows the link to the file.
    struct ::stat linked {};
    ASSERT_EQ(k.stat((this->world_->root() + "/link").c_str(), &linked), 0) << std::strerror(errno);
    EXPECT_EQ(linked.st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
    // st still holds the result for energy_uj from the call with AT_FDCWD, so equal inode numbers
    // show that stat went through the link to that very file.
    EXPECT_EQ(linked.st_ino, st.st_ino);

    const int file = this->open_fd(this->dir_, "energy_uj", ENERGY_OPEN_FLAGS);
    ASSERT_GE(file, 0) << std::strerror(errno);
    // The empty name fails because AT_EMPTY_PATH is not given. AT_REMOVEDIR belongs to unlinkat,
    // which makes it a flag that fstatat has to reject.
    const AtRefusal refusals[] = {
        {"missing", this->dir_, "missing", AT_SYMLINK_NOFOLLOW, ENOENT},
        {"empty name", this->dir_, "", AT_SYMLINK_NOFOLLOW, ENOENT},
        {"descriptor not open", 9999, "energy_uj", AT_SYMLINK_NOFOLLOW, EBADF},
        {"descriptor of a file", file, "energy_uj", AT_SYMLINK_NOFOLLOW, ENOTDIR},
        {"a flag fstatat does not take", this->dir_, "energy_uj", AT_REMOVEDIR, EINVAL},
    };
    for (const AtRefusal& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(sys_failed_with(run([&] { return k.fstatat(r.dirfd, r.name, &st, r.flags); }),
                                    r.errnum));
    }
}

// With the energy files' flags a regular file opens and reads from its
// start, a FIFO opens without waiting for a writer, a symbolic link does not
// open; the descriptor is of the file fstatat described.
TYPED_TEST(FileContract, OpenatWithTheEnergyFlags) {
    Kernel& k = this->kernel();
    const int file = this->open_fd(this->dir_, "energy_uj", ENERGY_OPEN_FLAGS);
    ASSERT_GE(file, 0) << std::strerror(errno);
    EXPECT_EQ(this->read_all(file), "12345\n");
    struct ::stat opened {};
    struct ::stat named {};
    ASSERT_EQ(k.fstat(file, &opened), 0) << std::strerror(errno);
    ASSERT_EQ(k.fstatat(this->dir_, "energy_uj", &named, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(opened.st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
    // An inode number is unique only within its device, so both fields are needed to show that the
    // opened file is the one found by name.
    EXPECT_EQ(opened.st_dev, named.st_dev);
    EXPECT_EQ(opened.st_ino, named.st_ino);

    const int fifo = this->open_fd(this->dir_, "fifo", ENERGY_OPEN_FLAGS);
    ASSERT_GE(fifo, 0) << std::strerror(errno);
    ASSERT_EQ(k.fstat(fifo, &opened), 0);
    EXPECT_EQ(opened.st_mode & S_IFMT, static_cast<mode_t>(S_IFIFO));
    // With O_NONBLOCK the open returned at once although nobody writes. A read then gives 0 bytes
    // and no error, so to the caller a FIFO looks like an empty file unless its type is checked
    // with fstat.
    EXPECT_EQ(this->read_all(fifo), "") << "no writer: end of file";

    // Below a directory opened beneath the first, and the directory itself.
    const int subzone =
        this->open_fd(this->dir_, "subzone", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    ASSERT_GE(subzone, 0) << std::strerror(errno);
    ASSERT_EQ(k.fstat(subzone, &opened), 0);
    EXPECT_EQ(opened.st_mode & S_IFMT, static_cast<mode_t>(S_IFDIR));
    const int inner = this->open_fd(subzone, "energy_uj", ENERGY_OPEN_FLAGS);
    ASSERT_GE(inner, 0) << std::strerror(errno);
    // "678" and not "12345": the name was looked up in the directory the descriptor stands for,
    // not in the zone's root.
    EXPECT_EQ(this->read_all(inner), "678\n");
    // Reopening a directory through its own "." gives a second descriptor for the same place, and
    // the read below must again find the inner file.
    const int itself = this->open_fd(subzone, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(itself, 0) << std::strerror(errno);
    const int again = this->open_fd(itself, "energy_uj", ENERGY_OPEN_FLAGS);
    ASSERT_GE(again, 0) << std::strerror(errno);
    EXPECT_EQ(this->read_all(again), "678\n");

    // The library's form: an absolute path, relative to nothing.
    const std::string absolute = this->world_->root() + "/energy_uj";
    const int by_path = this->open_fd(AT_FDCWD, absolute, ENERGY_OPEN_FLAGS);
    ASSERT_GE(by_path, 0) << std::strerror(errno);
    EXPECT_EQ(this->read_all(by_path), "12345\n");

    // The same link gives two errors: ELOOP when O_NOFOLLOW meets it alone, ENOTDIR when
    // O_DIRECTORY is asked for too. A caller that wants to recognise links has to allow for both.
    const AtRefusal refusals[] = {
        {"a symbolic link", this->dir_, "link", ENERGY_OPEN_FLAGS, ELOOP},
        {"a symbolic link as a directory", this->dir_, "link",
         O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, ENOTDIR},
        {"a file as a directory", this->dir_, "energy_uj", O_RDONLY | O_DIRECTORY | O_CLOEXEC,
         ENOTDIR},
        {"missing", this->dir_, "missing", ENERGY_OPEN_FLAGS, ENOENT},
        {"descriptor not open", 9999, "energy_uj", ENERGY_OPEN_FLAGS, EBADF},
        {"descriptor of a file", file, "energy_uj", ENERGY_OPEN_FLAGS, ENOTDIR},
    };
    for (const AtRefusal& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(sys_failed_with(run([&] { return this->open_fd(r.dirfd, r.name, r.flags); }),
                                    r.errnum));
    }
}

}  // namespace
}  // namespace tolvane::test
