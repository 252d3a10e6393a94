// SPDX-License-Identifier: BSD-3-Clause
// A start while busy loops already run, each alone on its CPU and never
// switched out, on a freshly loaded program whose timers have never run:
// the start itself gives every CPU its baseline (and, where the kernel has
// BPF timers, arms its timer), so the first short sample charges each loop
// its time rather than nothing.
#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cpu_cycle_tracker.h"
#include "pinned_timer_mode.h"
#include "registry.h"
#include "sandbox.h"
#include "uid_pairs.h"
#include "workload.h"

#ifndef TOLVANE_LOAD_PATH
#error "TOLVANE_LOAD_PATH must name the built tolvane-load"
#endif

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t FIRST_LOOP_UID = 3'390'001;
constexpr auto SAMPLE = 300ms;

// A child under `uid` that spins on `cpu` without a pause until killed.
pid_t spawn_loop(uid_t uid, int cpu) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    become_worker(uid, cpu);
    volatile std::uint64_t sink = 0;
    for (;;) sink = sink + 1;
}

void pin_self(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
}

class ColdStart : public ::testing::Test {
  protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SANDBOX();
        write_rapl_files("5000000\n", "262143328850\n");
        reset_pin_dir();
        ASSERT_EQ(run_loader(TOLVANE_LOAD_PATH), 0);
        cpus_ = allowed_cpus();
        ASSERT_GE(cpus_.size(), 2u) << "needs a CPU for the test besides the loops";
        ASSERT_NO_FATAL_FAILURE(pin_self(cpus_[0]));
        const std::size_t loops = std::min<std::size_t>(3, cpus_.size() - 1);
        for (std::size_t i = 0; i < loops; ++i) {
            pids_.push_back(spawn_loop(FIRST_LOOP_UID + static_cast<uid_t>(i), cpus_[i + 1]));
            clocks_.emplace_back(pids_.back());
        }
        // Long enough for each loop to have its CPU to itself.
        std::this_thread::sleep_for(200ms);
    }
    void TearDown() override {
        kill_loops();
        cpu_set_t all;
        CPU_ZERO(&all);
        for (const int cpu : cpus_) CPU_SET(cpu, &all);
        ::sched_setaffinity(0, sizeof all, &all);
    }

    void kill_loops() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
        pids_.clear();
    }

    std::vector<int> cpus_;
    std::vector<pid_t> pids_;
    // Each loop's time by the clock that stands in for the cycle counter:
    // it counts what the hypervisor takes from a running loop, which
    // schedstat leaves out.
    std::vector<TaskClock> clocks_;
};

TEST_F(ColdStart, TheFirstSampleChargesLoopsThatRanBeforeTheStart) {
    SoftwareClockKernel kernel;
    Registry registry(kernel);
    // The prime program arms the timers only where the kernel lets it (the
    // loader pins prime_no_timer where it does not, as on 6.1 and 6.12).
    const bool timers =
        tools::read_timer_mode() != TOLVANE_TIMERS_OFF && pinned_prime_arms_timers();
    // The loops run on while this thread works, and this thread can lose
    // its CPU between two steps (a busy host once held it 38 ms), so each
    // loop's time is read on both sides of the start and of the read of the
    // maps. The charge lies between the shortest span those reads bound and
    // the longest.
    const auto read_all = [this] {
        std::vector<std::uint64_t> ns;
        for (const TaskClock& clock : clocks_) ns.push_back(clock.ns());
        return ns;
    };
    const std::vector<std::uint64_t> before_start = read_all();
    ASSERT_TRUE(registry.start_tracking());
    const std::vector<std::uint64_t> before = read_all();
    std::this_thread::sleep_for(SAMPLE);
    const std::vector<std::uint64_t> before_read = read_all();
    const UidValues first = uid_cycles(registry);
    const std::vector<std::uint64_t> after_read = read_all();

    for (std::size_t i = 0; i < pids_.size(); ++i) {
        const uid_t uid = FIRST_LOOP_UID + static_cast<uid_t>(i);
        const auto charged = static_cast<double>(value_or_zero(first, uid));
        const double over_shortest = charged / static_cast<double>(before_read[i] - before[i]);
        const double over_longest = charged / static_cast<double>(after_read[i] - before_start[i]);
        std::printf(
            "[ figures  ] first %lld ms sample, UID %u: charged / true %.4f to %.4f (timer "
            "armed by the start: %s)\n",
            static_cast<long long>(SAMPLE.count()), uid, over_longest, over_shortest,
            timers ? "yes" : "no");
        // The timers charge each loop up to their last tick, 4 ms at most
        // before the read.
        if (timers) {
            EXPECT_GT(over_shortest, 0.98) << "UID " << uid;
        }
        // Nothing from before the start: that would be the loop's 200 ms
        // and more.
        EXPECT_LT(over_longest, 1.05) << "UID " << uid;
    }

    // Without timers a loop is charged when it leaves its CPU: from the
    // start's baseline on, not from a first switch that never came. Its
    // time is read once it has exited, before it is reaped.
    std::vector<std::uint64_t> until_end;
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) {
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    for (const TaskClock& clock : clocks_) {
        until_end.push_back(clock.ns());
    }
    kill_loops();
    std::this_thread::sleep_for(50ms);
    const UidValues all = uid_cycles(registry);
    registry.stop_tracking();
    for (std::size_t i = 0; i < until_end.size(); ++i) {
        const uid_t uid = FIRST_LOOP_UID + static_cast<uid_t>(i);
        const auto charged = static_cast<double>(value_or_zero(all, uid));
        const double over_shortest = charged / static_cast<double>(until_end[i] - before[i]);
        const double over_longest = charged / static_cast<double>(until_end[i] - before_start[i]);
        std::printf("[ figures  ] up to the loop's end, UID %u: charged / true %.4f to %.4f\n", uid,
                    over_longest, over_shortest);
        EXPECT_GT(over_shortest, 0.97) << "UID " << uid;
        EXPECT_LT(over_longest, 1.05) << "UID " << uid;
    }
    registry.take_tracker_for_testing().reset();
}

}  // namespace
}  // namespace tolvane::test
