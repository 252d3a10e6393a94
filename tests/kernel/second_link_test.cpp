// SPDX-License-Identifier: BSD-3-Clause
// A second BPF link to the accounting program makes the kernel run it twice
// on every switch. The second run must leave everything as the first left
// it: no charge and no desync. Measured against a run with one link, on the
// real kernel with the program the loader pins.
//
// Some kernels (Linux 6.1) refuse a second link to a tp_btf program that
// already has one, with EEXIST: there the program cannot run twice, and the
// run meant for two links has the one link's figures to meet.
#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cpu_cycle_tracker.h"
#include "interval_timer.bpf.h"
#include "registry.h"
#include "sandbox.h"
#include "workload.h"

#ifndef TOLVANE_LOAD_PATH
#error "TOLVANE_LOAD_PATH must name the built tolvane-load"
#endif

namespace tolvane::test {
namespace {

constexpr uid_t WORKLOAD_UID = 1101;
constexpr std::int64_t BUDGET_NS = 300'000'000;

struct RunFigures {
    double coverage = 0;            // cycles charged to the workload's UID / its task clock
    double schedstat_coverage = 0;  // the same charge / its CPU time by schedstat
    std::uint64_t desync = 0;
    std::uint64_t switches = 0;     // machine-wide, during the run
    std::uint64_t second_runs = 0;  // runs the program recognised as repeats
    int link_error = 0;             // errno of a refused second link; 0: made or not asked for
};

class SecondLink : public ::testing::Test {
  protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SANDBOX();
        write_rapl_files("1000000\n", "262143328850\n");
        ASSERT_EQ(run_loader(TOLVANE_LOAD_PATH), 0);
        prog_fd_ = ::bpf_obj_get(paths::PROGRAM);
        ASSERT_GE(prog_fd_, 0);
        cpus_ = allowed_cpus();
        ASSERT_FALSE(cpus_.empty());
        if (cpus_.size() > 2) cpus_.resize(2);
    }
    void TearDown() override {
        if (prog_fd_ >= 0) ::close(prog_fd_);
    }

    RunFigures run(bool second_link) {
        RunFigures figures;
        SoftwareClockKernel kernel;
        Registry registry(kernel);
        EXPECT_TRUE(registry.start_tracking());
        int extra = -1;
        if (second_link) {
            extra = ::bpf_link_create(prog_fd_, 0, BPF_TRACE_RAW_TP, nullptr);
            if (extra < 0) figures.link_error = errno;
        }
        const std::uint64_t second_before = program_stat(prog_fd_, INTERVAL_STAT_SECOND_RUNS);
        const std::uint64_t switches_before = context_switches();
        std::vector<pid_t> workers;
        std::vector<TaskClock> clocks;
        for (int cpu : cpus_) {
            workers.push_back(spawn_stepped_worker(WORKLOAD_UID, cpu, BUDGET_NS, true));
            clocks.emplace_back(workers.back());
        }
        for (pid_t pid : workers) ::kill(pid, SIGCONT);
        std::uint64_t schedstat_ns = 0;
        for (pid_t pid : workers) schedstat_ns += reap_with_cpu_time(pid);
        std::uint64_t true_ns = 0;
        for (const TaskClock& clock : clocks) true_ns += clock.ns();
        figures.switches = context_switches() - switches_before;
        figures.second_runs = program_stat(prog_fd_, INTERVAL_STAT_SECOND_RUNS) - second_before;

        std::vector<std::uint64_t> pairs(PAIR_BUFFER_WORDS);
        const std::uint64_t words = registry.read_uid_cpu_cycles(pairs.data(), pairs.size());
        std::uint64_t charged = 0;
        for (std::uint64_t i = 0; i + 1 < words; i += 2) {
            if (pairs[i] == WORKLOAD_UID) charged = pairs[i + 1];
        }
        figures.desync = registry.read_desync_count();
        figures.coverage =
            true_ns == 0 ? 0 : static_cast<double>(charged) / static_cast<double>(true_ns);
        figures.schedstat_coverage =
            schedstat_ns == 0 ? 0
                              : static_cast<double>(charged) / static_cast<double>(schedstat_ns);
        registry.stop_tracking();
        if (extra >= 0) ::close(extra);
        registry.take_tracker_for_testing().reset();
        const char* links = !second_link              ? "one link "
                            : figures.link_error == 0 ? "two links"
                                                      : "one link (second refused)";
        std::printf("[ figures  ] %s: coverage %.4f (of schedstat's time %.4f), desync %" PRIu64
                    ", switches %" PRIu64 ", repeated runs recognised %" PRIu64 "\n",
                    links, figures.coverage, figures.schedstat_coverage, figures.desync,
                    figures.switches, figures.second_runs);
        return figures;
    }

    int prog_fd_ = -1;
    std::vector<int> cpus_;
};

TEST_F(SecondLink, ChangesNeitherCoverageNorDesyncs) {
    const RunFigures one = run(false);
    const RunFigures two = run(true);

    EXPECT_EQ(one.second_runs, 0u);
    if (two.link_error == EEXIST) {
        // The kernel keeps the program to one link of its own: it never runs
        // twice, so it must see no repeat, and both runs are one link's.
        std::printf(
            "[ note     ] this kernel refuses a second link to the program (EEXIST): "
            "it cannot run twice on a switch; both runs are checked as one link's\n");
        EXPECT_EQ(two.second_runs, 0u) << "repeats seen although the second link was refused";
    } else {
        ASSERT_EQ(two.link_error, 0) << "second link: " << std::strerror(two.link_error);
        // The second link did run the program: once per switch, less the
        // switches made while it was being attached and detached.
        EXPECT_GT(two.second_runs, two.switches / 2);
    }

    // The absolute bounds catch a second run that charges again (coverage
    // near 2) or restarts the interval it should leave alone (far below 1).
    // Both runs are measured against the workers' task clock, the stand-in
    // counter's own clock, which reads alike from run to run: schedstat's
    // time leaves out what a busy hypervisor takes, and made one of two
    // runs here read 0.02 more. The task clock starts a little after the
    // switch the program charges from and stops a little before the next:
    // 0.3 % of this workload here, 1-2 % on an emulated CPU, and up to 11 %
    // on one whose host is loaded (seen with the full-map test's workers).
    for (const RunFigures* f : {&one, &two}) {
        EXPECT_GT(f->coverage, 0.9);
        EXPECT_LT(f->coverage, 1.25);
        // Out of step now and then, not once per switch.
        EXPECT_LE(f->desync, f->switches / 100 + 10);
    }
    // Emulated PREEMPT_RT kernels read up to 0.0104 apart.
    EXPECT_NEAR(two.coverage, one.coverage, 0.02);
}

}  // namespace
}  // namespace tolvane::test
