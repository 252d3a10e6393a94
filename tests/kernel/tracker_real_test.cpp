// SPDX-License-Identifier: BSD-3-Clause
// Tracker construction and the map resets of a start, on the real kernel,
// against maps this test creates and pins itself.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_cycle_tracker.h"
#include "log_capture.h"
#include "sandbox.h"

namespace tolvane::test {
namespace {

using ::testing::HasSubstr;

// One bpf_map_create() call as data, plus the path the new map is pinned at; sizes are in bytes.
struct MapShape {
    const char* path;
    bpf_map_type type;
    std::uint32_t key_size;
    std::uint32_t value_size;
    std::uint32_t max_entries;
};

// Counts possible CPUs, not online ones: a user-space read or write of a per-CPU map moves one
// slot for each possible CPU, so the buffers below are sized by it.
int possible_cpus() {
    return ::libbpf_num_possible_cpus();
}

// The layout the in-kernel program pins; tests vary one map at a time.
std::vector<MapShape> standard_maps() {
    const auto n = static_cast<std::uint32_t>(possible_cpus());
    return {
        {paths::LAST_RECORDED_CYCLE_MAP, BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 1},
        {paths::LAST_RUNNING_PID_MAP, BPF_MAP_TYPE_PERCPU_ARRAY, 4, 4, 1},
        {paths::UID_CPU_CYCLE_MAP, BPF_MAP_TYPE_PERCPU_HASH, 4, 8, 10240},
        {paths::DESYNC_COUNTER, BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 1},
        {paths::TSC_EVENTS, BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4, n},
    };
}

// Must stay void, because the ASSERT macros leave a function with a plain return.
void pin_maps(const std::vector<MapShape>& maps) {
    reset_pin_dir();
    for (const auto& m : maps) {
        const int fd =
            ::bpf_map_create(m.type, nullptr, m.key_size, m.value_size, m.max_entries, nullptr);
        ASSERT_GE(fd, 0) << "bpf_map_create " << m.path << ": " << std::strerror(errno);
        // The pin holds its own reference to the map, so the map outlives the close of fd that
        // follows.
        ASSERT_EQ(::bpf_obj_pin(fd, m.path), 0) << m.path << ": " << std::strerror(errno);
        ::close(fd);
    }
}

// Hands out a new descriptor that the caller closes. A failed open is recorded without ending the
// test, and the negative value is still returned.
int open_pinned(const char* path) {
    const int fd = ::bpf_obj_get(path);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    return fd;
}

class RealTracker : public ::testing::Test {
  protected:
    // The sandbox check comes first because its skip returns from SetUp(), before any RAPL file or
    // pin is touched; gtest then leaves out the test body too.
    void SetUp() override {
        TOLVANE_REQUIRE_SANDBOX();
        write_rapl_files("123456\n", "262143328850\n");
        pin_maps(standard_maps());
    }
    SoftwareClockKernel kernel;
};

TEST_F(RealTracker, BuildsWithOneRegisteredEventPerPossibleCpu) {
    const auto before = open_fds();
    auto tracker = CpuCycleTracker::create(kernel);
    ASSERT_TRUE(tracker) << tracker.error().display();
    const int n = possible_cpus();
    EXPECT_EQ((*tracker)->event_count(), static_cast<std::size_t>(n));
    EXPECT_EQ((*tracker)->max_energy_range(), 262143328850u);
    // A failed read becomes -1, which cannot match the energy written in SetUp().
    EXPECT_EQ((*tracker)->read_package_power().value_or(-1), 123456);

    // Every descriptor the tracker holds is close-on-exec, the counters included.
    const auto during = open_fds();
    int added = 0;
    for (int fd : during) {
        if (before.contains(fd)) continue;
        ++added;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    // The pin directory, five maps, the energy file and n events.
    EXPECT_EQ(added, 1 + 5 + 1 + n);

    // A perf-event array entry can be deleted only if it is present.
    const int tsc = open_pinned(paths::TSC_EVENTS);
    for (int cpu = 0; cpu < n; ++cpu) {
        const std::uint32_t key = static_cast<std::uint32_t>(cpu);
        EXPECT_EQ(::bpf_map_delete_elem(tsc, &key), 0) << "no event registered for CPU " << cpu;
    }
    ::close(tsc);

    // Destroys the tracker while its result object stays in scope. The test's own tsc descriptor
    // is already closed, so anything beyond the first snapshot was left by the tracker.
    tracker->reset();
    EXPECT_EQ(open_fds(), before);
}

// Dirties the maps through descriptors of its own, lets a start run over them, then reads them
// back both directly and through the tracker.
TEST_F(RealTracker, StartZeroesPerCpuStateAndEmptiesTheUidMap) {
    const int n = possible_cpus();
    const std::uint32_t zero = 0;
    // Seed the state the previous tracking session would have left.
    const int cycles = open_pinned(paths::LAST_RECORDED_CYCLE_MAP);
    const int pids = open_pinned(paths::LAST_RUNNING_PID_MAP);
    const int desync = open_pinned(paths::DESYNC_COUNTER);
    const int uids = open_pinned(paths::UID_CPU_CYCLE_MAP);
    // One 8-byte slot per possible CPU, all non-zero, so a reset that misses a single CPU shows
    // up.
    std::vector<std::uint64_t> wide(static_cast<std::size_t>(n), 77);
    ASSERT_EQ(::bpf_map_update_elem(cycles, &zero, wide.data(), BPF_ANY), 0);
    ASSERT_EQ(::bpf_map_update_elem(desync, &zero, wide.data(), BPF_ANY), 0);
    // 4-byte values still take 8-byte slots per CPU.
    ASSERT_EQ(::bpf_map_update_elem(pids, &zero, wide.data(), BPF_ANY), 0);
    // Includes both ends of the 32-bit key range, 0 and 4294967295.
    for (std::uint32_t uid : {0u, 1000u, 1001u, 4294967295u}) {
        ASSERT_EQ(::bpf_map_update_elem(uids, &uid, wide.data(), BPF_ANY), 0);
    }

    auto tracker = CpuCycleTracker::create(kernel);
    ASSERT_TRUE(tracker) << tracker.error().display();
    // No program is pinned here, so the start fails at the attach, after the
    // resets; what the resets did is what this test checks.
    const auto started = (*tracker)->start_tracking();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(),
              "Failed to get program FD from /sys/fs/bpf/cputolvane/prog_tolvane_tp_sched_switch: "
              "-2 (errno: 2)");
    EXPECT_FALSE((*tracker)->tracking());

    // Prefilled with 1, so zeros found afterwards must have come from the lookup and not from the
    // buffer.
    std::vector<std::uint64_t> read(static_cast<std::size_t>(n), 1);
    ASSERT_EQ(::bpf_map_lookup_elem(cycles, &zero, read.data()), 0);
    EXPECT_THAT(read, ::testing::Each(0u));
    read.assign(static_cast<std::size_t>(n), 1);
    ASSERT_EQ(::bpf_map_lookup_elem(desync, &zero, read.data()), 0);
    EXPECT_THAT(read, ::testing::Each(0u));
    read.assign(static_cast<std::size_t>(n), 1);
    ASSERT_EQ(::bpf_map_lookup_elem(pids, &zero, read.data()), 0);
    // Only the low four bytes of a slot carry the value; the rest is padding from rounding 4 up to
    // 8, so it is masked off.
    for (std::uint64_t slot : read) EXPECT_EQ(slot & 0xffffffffu, 0u);
    std::uint32_t next;
    // A null key asks for the first key in the map. ENOENT means there is none, which tells an
    // empty map from a call that failed for another reason.
    EXPECT_NE(::bpf_map_get_next_key(uids, nullptr, &next), 0);
    EXPECT_EQ(errno, ENOENT) << "per-UID map not empty";

    // The fallback of 99 keeps a failed read from passing as a zero.
    EXPECT_EQ((*tracker)->read_desync_count().value_or(99), 0u);
    EXPECT_EQ((*tracker)->read_last_recorded_cycle().value_or(99), 0u);
    const auto snapshot = (*tracker)->read_uid_cpu_cycles();
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_TRUE(snapshot->empty());

    for (int fd : {cycles, pids, desync, uids}) ::close(fd);
}

struct BrokenSetup {
    const char* name;
    // Changes the standard world before the build.
    void (*mutate)();
    // Compared for equality, so it has to be the whole message and not just its beginning.
    const char* error_prefix;
};

void no_rapl() {
    remove_rapl_files();
}
// Removing the pin drops the last reference to the map, since pin_maps() has closed its
// descriptor.
void missing_desync_map() {
    std::remove(paths::DESYNC_COUNTER);
}
// A plain array stands in because the kernel accepts only 4-byte values in a perf-event array. Key
// size and entry count stay as in the standard layout.
void wide_tsc_values() {
    std::remove(paths::TSC_EVENTS);
    const int fd = ::bpf_map_create(BPF_MAP_TYPE_ARRAY, nullptr, 4, 8,
                                    static_cast<std::uint32_t>(possible_cpus()), nullptr);
    ::bpf_obj_pin(fd, paths::TSC_EVENTS);
    ::close(fd);
}
// With 4 possible CPUs this leaves keys 0 to 2, so registering an event under key 3 fails with
// E2BIG. With one CPU it would ask for zero entries, which the kernel refuses to create.
void short_tsc_array() {
    std::remove(paths::TSC_EVENTS);
    const int fd = ::bpf_map_create(BPF_MAP_TYPE_PERF_EVENT_ARRAY, nullptr, 4, 4,
                                    static_cast<std::uint32_t>(possible_cpus() - 1), nullptr);
    ::bpf_obj_pin(fd, paths::TSC_EVENTS);
    ::close(fd);
}
// A well-formed file holding zero; empty_range() covers the file without any text, which is
// reported with a different message.
void zero_range() {
    write_rapl_files("5\n", "0\n");
}
void empty_range() {
    write_rapl_files("5\n", "");
}

TEST_F(RealTracker, FailedBuildsLeaveNothingOpen) {
    std::vector<BrokenSetup> cases = {
        {"no RAPL", no_rapl, "RAPL interface not available"},
        {"missing map", missing_desync_map, "No such file or directory (os error 2)"},
        {"8-byte tsc_events values", wide_tsc_values, "value_size 4 != 8"},
        {"max range 0", zero_range, "Failed to read max package energy"},
        {"empty max range", empty_range,
         "Empty file: /sys/class/powercap/intel-rapl:0/max_energy_range_uj"},
    };
    // A perf-event array one entry short refuses the last CPU, where there is
    // more than one.
    if (possible_cpus() > 1) {
        cases.push_back(
            {"tsc_events too short", short_tsc_array, "Argument list too long (os error 7)"});
    }
    // Each case rebuilds the RAPL files and all five pins first, so the damage done by one does
    // not reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_rapl_files("123456\n", "262143328850\n");
        pin_maps(standard_maps());
        c.mutate();
        // Taken after the mutation, so the comparison below covers the failed build alone.
        const auto before = open_fds();
        auto tracker = CpuCycleTracker::create(kernel);
        // Ends the whole test if a build succeeds, as there would be no error to read in the next
        // check.
        ASSERT_FALSE(tracker);
        EXPECT_EQ(tracker.error().display(), c.error_prefix);
        EXPECT_EQ(open_fds(), before);
    }
}

}  // namespace
}  // namespace tolvane::test
