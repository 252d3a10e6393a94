// SPDX-License-Identifier: BSD-3-Clause
// The backlog subtracts the program's last reading of a CPU's counter
// (bpf_perf_event_read of the tracker's event, on that CPU) from the
// tracker's own read(2) of the same event: both must be the same event's
// count. A child pinned to each CPU in turn is woken between two read(2)s
// of that CPU's event, and the switch that puts it on the CPU records a
// reading that must lie between them.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "registry.h"
#include "sandbox.h"
#include "workload.h"

#ifndef TOLVANE_LOAD_PATH
#error "TOLVANE_LOAD_PATH must name the built tolvane-load"
#endif

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t WORKER_UID = 3'395'001;

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// A child on `cpu` that waits for a byte on `wake`, then spins 50 ms (so
// that it is on the CPU when the second reading is taken), then exits.
pid_t spawn_sleeper(int cpu, int wake) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Standard input survives become_worker's closing of every other descriptor.
    if (::dup2(wake, STDIN_FILENO) != STDIN_FILENO) ::_exit(5);
    become_worker(WORKER_UID, cpu);
    char byte;
    if (::read(STDIN_FILENO, &byte, 1) != 1) ::_exit(4);
    const std::uint64_t until = monotonic_ns() + 50'000'000;
    while (monotonic_ns() < until) {
    }
    ::_exit(0);
}

TEST(CounterRead, TheTrackersReadAndTheProgramsReadingAreOneCount) {
    TOLVANE_REQUIRE_SANDBOX();
    write_rapl_files("5000000\n", "262143328850\n");
    reset_pin_dir();
    ASSERT_EQ(run_loader(TOLVANE_LOAD_PATH), 0);
    const std::vector<int> cpus = allowed_cpus();
    ASSERT_GE(cpus.size(), 2u);
    cpu_set_t own;
    CPU_ZERO(&own);
    CPU_SET(cpus[0], &own);
    ASSERT_EQ(::sched_setaffinity(0, sizeof own, &own), 0);

    SoftwareClockKernel kernel;
    Registry registry(kernel);
    ASSERT_TRUE(registry.start_tracking());
    for (std::size_t i = 1; i < cpus.size(); ++i) {
        const int cpu = cpus[i];
        SCOPED_TRACE("CPU " + std::to_string(cpu));
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = spawn_sleeper(cpu, pipe_fds[0]);
        ::close(pipe_fds[0]);
        std::this_thread::sleep_for(20ms);  // asleep in read() by now

        const auto first = registry.read_cpu_backlog();
        const std::uint64_t first_ns = monotonic_ns();
        ASSERT_TRUE(first) << first.error().display();
        ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
        std::this_thread::sleep_for(30ms);
        const auto second = registry.read_cpu_backlog();
        const std::uint64_t second_ns = monotonic_ns();
        ASSERT_TRUE(second) << second.error().display();
        // The program's state is read after the counters, so a later switch
        // may have moved it past the second reading; not past a third.
        const auto third = registry.read_cpu_backlog();
        ASSERT_TRUE(third) << third.error().display();
        ::close(pipe_fds[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        const CpuBacklog& before = (*first)[static_cast<std::size_t>(cpu)];
        const CpuBacklog& after = (*second)[static_cast<std::size_t>(cpu)];
        const CpuBacklog& last = (*third)[static_cast<std::size_t>(cpu)];
        ASSERT_TRUE(before.counter && after.counter && last.counter);
        // The switch that put the child on the CPU came after the first read:
        // the program's reading lies between the reads around it.
        EXPECT_TRUE(after.has_baseline());
        EXPECT_LT(*before.counter, after.last_recorded);
        EXPECT_LE(after.last_recorded, *last.counter);
        EXPECT_NE(after.running_pid, 0u) << "the child is on the CPU";
        if (kernel.fallbacks() > 0) {
            // The CPU clock counts nanoseconds: the two reads are as far
            // apart as the clock says, give or take the time a read takes to
            // reach the CPU (milliseconds under emulation, and 13 ms once on
            // a busy host under AddressSanitizer).
            const double counted = static_cast<double>(*after.counter - *before.counter);
            const double elapsed = static_cast<double>(second_ns - first_ns);
            std::printf(
                "[ figures  ] CPU %d: %.3f ms counted between the reads, %.3f ms by the "
                "clock\n",
                cpu, counted / 1e6, elapsed / 1e6);
            EXPECT_NEAR(counted, elapsed, std::max(5e6, 0.5 * elapsed));
        }
    }
    registry.stop_tracking();
    registry.take_tracker_for_testing().reset();
}

}  // namespace
}  // namespace tolvane::test
