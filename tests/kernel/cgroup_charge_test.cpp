// SPDX-License-Identifier: BSD-3-Clause
// With cgroup charging on, each interval is charged to the task's cgroup v2
// as well as to its UID: two workers, each under a UID and in a cgroup of
// its own, are charged the same cycles in both maps, and what each cgroup is
// charged matches the kernel's own count of the cgroup's CPU time
// (cpu.stat usage_usec).
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_cycle_tracker.h"
#include "pinned_timer_mode.h"
#include "registry.h"
#include "sandbox.h"
#include "tolvane_layout.h"
#include "uid_pairs.h"
#include "workload.h"

#ifndef TOLVANE_LOAD_PATH
#error "TOLVANE_LOAD_PATH must name the built tolvane-load"
#endif

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t FIRST_UID = 3'490'001;
constexpr int WORKERS = 2;
constexpr std::int64_t BUDGET_NS = 200'000'000;
constexpr const char* kCgroupMap = TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_CGROUP_CPU_CYCLE);
// The unified hierarchy, mounted in this test's own mount namespace (on a
// hybrid host it is elsewhere, or nowhere).
constexpr const char* kHierarchy = "/run/tolvane-test-cgroup2";

// CPU time the kernel counted for the cgroup at `dir`, ns.
std::uint64_t usage_ns(const std::string& dir) {
    std::ifstream stat(dir + "/cpu.stat");
    std::string key;
    std::uint64_t value = 0;
    while (stat >> key >> value) {
        if (key == "usage_usec") return value * 1000;
    }
    ADD_FAILURE() << "no usage_usec in " << dir << "/cpu.stat";
    return 0;
}

class CgroupCharge : public ::testing::Test {
  protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SANDBOX();
        write_rapl_files("5000000\n", "262143328850\n");
        reset_pin_dir();
        ASSERT_EQ(run_loader(TOLVANE_LOAD_PATH, {"--cgroups", "--max-cgroups", "64"}), 0);
        ::mkdir(kHierarchy, 0700);
        ASSERT_EQ(::mount("cgroup2", kHierarchy, "cgroup2", 0, nullptr), 0)
            << "mount cgroup2: " << std::strerror(errno);
        parent_ = std::string(kHierarchy) + "/tolvane-test-" + std::to_string(::getpid());
        ASSERT_EQ(::mkdir(parent_.c_str(), 0755), 0) << std::strerror(errno);
        for (int i = 0; i < WORKERS; ++i) {
            groups_.push_back(parent_ + "/w" + std::to_string(i));
            ASSERT_EQ(::mkdir(groups_.back().c_str(), 0755), 0) << std::strerror(errno);
        }
        map_fd_ = ::bpf_obj_get(kCgroupMap);
        ASSERT_GE(map_fd_, 0) << std::strerror(errno);
        cpus_ = allowed_cpus();
        ASSERT_FALSE(cpus_.empty());
    }
    void TearDown() override {
        if (map_fd_ >= 0) ::close(map_fd_);
        for (const std::string& group : groups_) ::rmdir(group.c_str());
        if (!parent_.empty()) ::rmdir(parent_.c_str());
        ::umount2(kHierarchy, MNT_DETACH);
    }

    // The cgroup's cycles over every CPU.
    std::uint64_t cgroup_cycles(std::uint64_t id) const {
        std::vector<std::uint64_t> per_cpu(static_cast<std::size_t>(::libbpf_num_possible_cpus()));
        if (::bpf_map_lookup_elem(map_fd_, &id, per_cpu.data()) != 0) return 0;
        std::uint64_t sum = 0;
        for (const std::uint64_t cycles : per_cpu) sum += cycles;
        return sum;
    }

    std::string parent_;
    std::vector<std::string> groups_;
    int map_fd_ = -1;
    std::vector<int> cpus_;
};

TEST_F(CgroupCharge, ChargesEachCgroupWhatItsTasksRan) {
    SoftwareClockKernel kernel;
    Registry registry(kernel);
    ASSERT_TRUE(registry.start_tracking());
    std::vector<pid_t> pids;
    std::vector<std::uint64_t> ids, usage_before, cgroup_before;
    for (int i = 0; i < WORKERS; ++i) {
        pids.push_back(spawn_stepped_worker(FIRST_UID + static_cast<uid_t>(i),
                                            cpus_[static_cast<std::size_t>(i) % cpus_.size()],
                                            BUDGET_NS, true));
        std::ofstream(groups_[static_cast<std::size_t>(i)] + "/cgroup.procs") << pids.back();
        struct stat st {};
        ASSERT_EQ(::stat(groups_[static_cast<std::size_t>(i)].c_str(), &st), 0);
        ids.push_back(st.st_ino);
    }
    // Each stopped worker is off its CPU, in its cgroup, before any count.
    std::this_thread::sleep_for(50ms);
    const UidValues uids_before = uid_cycles(registry);
    for (int i = 0; i < WORKERS; ++i) {
        usage_before.push_back(usage_ns(groups_[static_cast<std::size_t>(i)]));
        cgroup_before.push_back(cgroup_cycles(ids[static_cast<std::size_t>(i)]));
    }
    for (const pid_t pid : pids) ::kill(pid, SIGCONT);
    for (const pid_t pid : pids) reap_with_cpu_time(pid);
    registry.stop_tracking();
    // Past the interval timers' stop bound: nothing changes after this.
    std::this_thread::sleep_for(400ms);
    const UidValues uids_after = uid_cycles(registry);

    for (int i = 0; i < WORKERS; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const uid_t uid = FIRST_UID + static_cast<uid_t>(i);
        const std::uint64_t charged = cgroup_cycles(ids[k]) - cgroup_before[k];
        const std::uint64_t uid_charged =
            value_or_zero(uids_after, uid) - value_or_zero(uids_before, uid);
        const std::uint64_t truth = usage_ns(groups_[k]) - usage_before[k];
        const double ratio = static_cast<double>(charged) / static_cast<double>(truth);
        std::printf(
            "[ figures  ] cgroup %s (id %llu): charged / cpu.stat usage %.4f; its UID's "
            "charge %llu, its own %llu\n",
            groups_[k].c_str(), static_cast<unsigned long long>(ids[k]), ratio,
            static_cast<unsigned long long>(uid_charged), static_cast<unsigned long long>(charged));
        // The worker is its cgroup's only task and its UID's only task: each
        // of its charges went to both.
        EXPECT_EQ(charged, uid_charged) << groups_[k];
        // As for UIDs: the switch path the program charges and the CPU time
        // leaves out puts emulated PREEMPT_RT kernels a little above 1.
        EXPECT_GT(ratio, 0.9) << groups_[k];
        EXPECT_LT(ratio, 1.1) << groups_[k];
    }
    registry.take_tracker_for_testing().reset();
}

// A loop that never leaves its CPU is charged by the interval timers, in
// the callback, where the current task is the one the timer interrupted:
// its cgroup is charged as it runs, not only when it stops. Where the kernel
// refuses BPF timers, or cannot pin them to their CPUs, it is charged in
// full when it leaves its CPU, at its exit.
TEST_F(CgroupCharge, ALoopAloneOnItsCpuIsChargedToItsCgroup) {
    ASSERT_GE(cpus_.size(), 2u) << "needs a CPU for the loop besides this one";
    const std::uint32_t timers = tools::read_timer_mode();
    SoftwareClockKernel kernel;
    Registry registry(kernel);
    ASSERT_TRUE(registry.start_tracking());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        become_worker(FIRST_UID, cpus_[1]);
        ::raise(SIGSTOP);
        volatile std::uint64_t sink = 0;
        for (;;) sink = sink + 1;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    std::ofstream(groups_[0] + "/cgroup.procs") << pid;
    struct stat st {};
    ASSERT_EQ(::stat(groups_[0].c_str(), &st), 0);
    std::this_thread::sleep_for(50ms);
    const std::uint64_t charged_before = cgroup_cycles(st.st_ino);
    const std::uint64_t usage_before = usage_ns(groups_[0]);
    ::kill(pid, SIGCONT);
    std::this_thread::sleep_for(300ms);
    const auto ratio = [&] {
        return static_cast<double>(cgroup_cycles(st.st_ino) - charged_before) /
               static_cast<double>(usage_ns(groups_[0]) - usage_before);
    };
    // Read while it still runs: every charge since it started is a timer's,
    // up to the last tick, 4 ms at most of some 300 ms.
    const double running = ratio();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::this_thread::sleep_for(50ms);
    const double exited = ratio();
    registry.stop_tracking();
    std::printf(
        "[ figures  ] a loop alone on its CPU: charged to its cgroup / cpu.stat usage "
        "%.4f while it runs (interval timers %s), %.4f once it has exited\n",
        running, tools::timer_mode_name(timers), exited);
    // Only timers pinned to their CPUs charge a running task every period:
    // an unpinned one that the kernel moves charges nothing until the task's
    // next switch (0.86 was read on 6.1 under load). Pinned ones charge it
    // as it runs, if late on an emulated CPU of a busy host (0.84 on 6.12).
    if (timers == TOLVANE_TIMERS_CPU_PINNED) {
        EXPECT_GT(running, 0.5);
    }
    EXPECT_LT(running, 1.1);
    EXPECT_GT(exited, 0.9);
    EXPECT_LT(exited, 1.1);
    registry.take_tracker_for_testing().reset();
}

// With more busy cgroups than the map holds, those without an entry are
// charged to cgroup 0's, never to another cgroup, and those charges are
// counted. The machine's own cgroups compete for the entries too, so which
// of the test's get one is not known beforehand.
TEST_F(CgroupCharge, ChargesTheCgroupsBeyondCapacityToCgroupZero) {
    constexpr int MAX_CGROUPS = 16, BUSY = 20;
    reset_pin_dir();
    ASSERT_EQ(
        run_loader(TOLVANE_LOAD_PATH, {"--cgroups", "--max-cgroups", std::to_string(MAX_CGROUPS)}),
        0);
    ::close(map_fd_);
    map_fd_ = ::bpf_obj_get(kCgroupMap);
    ASSERT_GE(map_fd_, 0) << std::strerror(errno);
    const int prog_fd = ::bpf_obj_get(paths::PROGRAM);
    ASSERT_GE(prog_fd, 0);
    for (int i = WORKERS; i < BUSY; ++i) {
        groups_.push_back(parent_ + "/w" + std::to_string(i));
        ASSERT_EQ(::mkdir(groups_.back().c_str(), 0755), 0) << std::strerror(errno);
    }

    SoftwareClockKernel kernel;
    Registry registry(kernel);
    ASSERT_TRUE(registry.start_tracking());
    std::vector<pid_t> pids;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < BUSY; ++i) {
        const auto k = static_cast<std::size_t>(i);
        pids.push_back(spawn_stepped_worker(FIRST_UID + static_cast<uid_t>(i),
                                            cpus_[k % cpus_.size()], 20'000'000, true));
        std::ofstream(groups_[k] + "/cgroup.procs") << pids.back();
        struct stat st {};
        ASSERT_EQ(::stat(groups_[k].c_str(), &st), 0);
        ids.push_back(st.st_ino);
    }
    // As above: every worker off its CPU and in its cgroup before the counts
    // start. A worker may have been moved before it left its CPU: the switch
    // that stopped it then charged its cgroup the whole interval it had run
    // (2.7 ms once, on a loaded host), so each cgroup's count is taken here.
    std::this_thread::sleep_for(50ms);
    const std::uint64_t full_before = program_stat(prog_fd, INTERVAL_STAT_CGROUP_FULL_CHARGES);
    const std::uint64_t zero_before = cgroup_cycles(TOLVANE_FULL_MAP_CGROUP);
    const UidValues uids_before = uid_cycles(registry);
    std::vector<std::uint64_t> cgroups_before;
    for (const std::uint64_t id : ids) cgroups_before.push_back(cgroup_cycles(id));
    for (const pid_t pid : pids) ::kill(pid, SIGCONT);
    for (const pid_t pid : pids) reap_with_cpu_time(pid);
    registry.stop_tracking();
    std::this_thread::sleep_for(400ms);
    const UidValues uids_after = uid_cycles(registry);
    const std::uint64_t zero = cgroup_cycles(TOLVANE_FULL_MAP_CGROUP) - zero_before;
    const std::uint64_t full =
        program_stat(prog_fd, INTERVAL_STAT_CGROUP_FULL_CHARGES) - full_before;
    ::close(prog_fd);

    std::uint64_t keys = 0, key = 0;
    const std::uint64_t* previous = nullptr;
    while (::bpf_map_get_next_key(map_fd_, previous, &key) == 0) {
        ++keys;
        previous = &key;
    }
    EXPECT_LE(keys, static_cast<std::uint64_t>(MAX_CGROUPS) + 1);
    std::uint64_t beyond = 0;
    int without_entry = 0;
    for (int i = 0; i < BUSY; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const uid_t uid = FIRST_UID + static_cast<uid_t>(i);
        const std::uint64_t uid_charged =
            value_or_zero(uids_after, uid) - value_or_zero(uids_before, uid);
        std::vector<std::uint64_t> per_cpu(static_cast<std::size_t>(::libbpf_num_possible_cpus()));
        if (::bpf_map_lookup_elem(map_fd_, &ids[k], per_cpu.data()) == 0) {
            // An entry of its own, made by its first charge: exactly its
            // task's charges.
            EXPECT_EQ(cgroup_cycles(ids[k]) - cgroups_before[k], uid_charged) << groups_[k];
        } else {
            beyond += uid_charged;
            ++without_entry;
        }
    }
    const auto charged_early =
        std::count_if(cgroups_before.begin(), cgroups_before.end(), [](auto c) { return c != 0; });
    std::printf(
        "[ figures  ] %d of %d busy cgroups without an entry (%d charged before the start); "
        "cgroup 0 gained %llu cycles (theirs: %llu) in %llu charges\n",
        without_entry, BUSY, static_cast<int>(charged_early), static_cast<unsigned long long>(zero),
        static_cast<unsigned long long>(beyond), static_cast<unsigned long long>(full));
    EXPECT_GE(without_entry, BUSY - MAX_CGROUPS);
    EXPECT_GT(full, 0u);
    // Theirs, and what the machine's cgroups without an entry ran.
    EXPECT_GE(zero, beyond);
    registry.take_tracker_for_testing().reset();
}

}  // namespace
}  // namespace tolvane::test
