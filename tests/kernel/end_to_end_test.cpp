// SPDX-License-Identifier: BSD-3-Clause
// The whole chain on the real kernel: the loader pins the real program and
// maps, the library's tracker attaches it, busy processes under two UIDs run,
// and the cycles and energy shares the library reads back are checked against
// the work those processes did. Also the built shared object, loaded with
// dlopen, on this machine's perf events.
//
// The workloads are CPU-time budgets, not wall-clock durations, so the ratio
// of work between the UIDs holds however many CPUs the machine has and
// whatever else runs on it.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_cycle_tracker.h"
#include "interval_timer.bpf.h"
#include "log_capture.h"
#include "registry.h"
#include "sandbox.h"
#include "uid_pairs.h"
#include "workload.h"

#ifndef TOLVANE_LOAD_PATH
#error "TOLVANE_LOAD_PATH must name the built tolvane-load"
#endif
#ifndef TOLVANE_LIBRARY_PATH
#error "TOLVANE_LIBRARY_PATH must name the built libtolvane.so"
#endif

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t LIGHT_UID = 1001;
constexpr uid_t HEAVY_UID = 1002;
// CPU time of each busy process: one under LIGHT_UID, three under HEAVY_UID.
constexpr std::chrono::nanoseconds BUDGET = 250ms;
constexpr int HEAVY_PROCESSES = 3;
constexpr std::uint64_t FIRST_ENERGY_UJ = 5'000'000;
constexpr std::uint64_t ENERGY_DELTA_UJ = 9'000'000;

// A child that takes `uid` and then spins until it has used `budget` of CPU
// time, or, with no budget, until it is killed (at most 10 s). It sleeps
// briefly after each millisecond of CPU time: an interval the program finds
// out of step goes uncharged, and short intervals keep what one such loss
// costs small.
pid_t spawn_busy(uid_t uid, std::optional<int> cpu,
                 std::optional<std::chrono::nanoseconds> budget) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    become_worker(uid, cpu);
    constexpr std::int64_t STEP_NS = 1'000'000;
    const std::int64_t limit = budget ? budget->count() : 10'000'000'000;
    const auto wall_end = std::chrono::steady_clock::now() + 10s;
    const timespec pause{.tv_sec = 0, .tv_nsec = 50'000};
    volatile std::uint64_t sink = 0;
    for (std::int64_t used = process_cpu_ns(); used < limit; used = process_cpu_ns()) {
        const std::int64_t step_end = std::min(limit, used + STEP_NS);
        while (process_cpu_ns() < step_end) {
            for (int i = 0; i < 10'000; ++i) sink = sink + static_cast<std::uint64_t>(i);
        }
        if (std::chrono::steady_clock::now() >= wall_end) break;
        ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
}

// Exit status 0 for every child.
void reap(const std::vector<pid_t>& children) {
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "busy child " << pid << " status " << status;
    }
}

std::string describe(const UidValues& values) {
    std::ostringstream out;
    for (const auto& [uid, value] : values) out << " uid " << uid << "=" << value;
    return out.str();
}

// Descriptors of this process that are BPF links.
int link_fds_in_process() {
    int count = 0;
    for (int fd : open_fds()) {
        char target[PATH_MAX] = {};
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == "anon_inode:bpf_link") {
            ++count;
        }
    }
    return count;
}

// Destroys the registry's tracker at the end of a test, whatever ended it, so
// that no link outlives the test that made it.
struct DiscardTracker {
    Registry& registry;
    ~DiscardTracker() { registry.take_tracker_for_testing().reset(); }
};

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SANDBOX();
        write_rapl_files(std::to_string(FIRST_ENERGY_UJ) + "\n", "262143328850\n");
        // Pins once per process (the sandbox's bpffs is the process's own);
        // later runs find everything pinned and do nothing.
        ASSERT_EQ(run_loader(TOLVANE_LOAD_PATH), 0) << TOLVANE_LOAD_PATH;
        ASSERT_EQ(::access(paths::PROGRAM, F_OK), 0);
    }
};

TEST_F(EndToEnd, ChargesCyclesAndEnergyToTheUidsThatRan) {
    const auto fds_before = open_fds();
    LogCapture logs;
    SoftwareClockKernel kernel;
    Registry registry(kernel);
    DiscardTracker discard{registry};

    const std::uint64_t switches_before = context_switches();
    ASSERT_TRUE(registry.start_tracking());
    const CpuCycleTracker* tracker = registry.tracker_for_testing();
    ASSERT_NE(tracker, nullptr);
    EXPECT_TRUE(tracker->tracking());
    EXPECT_GE(tracker->link_fd(), 0);
    std::printf("[ figures  ] %zu cycle counters, %d through the software CPU-clock fallback\n",
                tracker->event_count(), kernel.fallbacks());

    // Baseline of the power delta: nothing to report yet.
    std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS, 0);
    write_energy_uj(FIRST_ENERGY_UJ);
    EXPECT_EQ(registry.read_uid_power_delta(buffer.data(), buffer.size()), 0u);

    // One busy process for the light UID, three for the heavy one, on CPUs of
    // their own where the machine has enough.
    const std::vector<int> cpus = allowed_cpus();
    const bool pin = cpus.size() >= 1 + HEAVY_PROCESSES;
    std::vector<pid_t> children;
    children.push_back(spawn_busy(LIGHT_UID, pin ? std::optional(cpus[0]) : std::nullopt, BUDGET));
    for (int i = 1; i <= HEAVY_PROCESSES; ++i) {
        children.push_back(spawn_busy(
            HEAVY_UID, pin ? std::optional(cpus[static_cast<std::size_t>(i)]) : std::nullopt,
            BUDGET));
    }
    const auto started = std::chrono::steady_clock::now();
    reap(children);
    const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);

    // A child is reaped as soon as it is a zombie, which is before its last
    // switch, and that switch charges its last interval: on PREEMPT_RT it
    // came after the reading below. The reading is taken once two in a row,
    // 50 ms apart, agree on the two UIDs.
    UidValues cycles = uid_cycles(registry);
    for (int tries = 0; tries < 40; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        UidValues again = uid_cycles(registry);
        const bool settled = value_or_zero(again, LIGHT_UID) == value_or_zero(cycles, LIGHT_UID) &&
                             value_or_zero(again, HEAVY_UID) == value_or_zero(cycles, HEAVY_UID);
        cycles = std::move(again);
        if (settled) break;
    }
    const std::uint64_t desync = registry.read_desync_count();
    const std::uint64_t last_cycle = registry.read_last_recorded_cycle();
    const std::uint64_t switches = context_switches() - switches_before;

    const std::uint64_t light = value_or_zero(cycles, LIGHT_UID);
    const std::uint64_t heavy = value_or_zero(cycles, HEAVY_UID);
    const double ratio = light == 0 ? 0.0 : static_cast<double>(heavy) / static_cast<double>(light);
    std::printf("[ figures  ] workload: %s, %.3f s wall\n",
                pin ? "4 processes on distinct CPUs" : "4 unpinned processes", wall.count());
    std::printf("[ figures  ] cycles uid %u = %" PRIu64 ", uid %u = %" PRIu64 ", ratio %.3f\n",
                LIGHT_UID, light, HEAVY_UID, heavy, ratio);
    std::printf("[ figures  ] all UIDs:%s\n", describe(cycles).c_str());
    std::printf("[ figures  ] desync %" PRIu64 ", context switches %" PRIu64
                ", last recorded cycle %" PRIu64 "\n",
                desync, switches, last_cycle);

    ASSERT_GT(light, 0u) << describe(cycles);
    ASSERT_GT(heavy, 0u) << describe(cycles);
    // Three times the CPU time; the margin covers process start-up and exit
    // and the intervals the program leaves uncharged when out of step.
    EXPECT_GT(ratio, 2.4);
    EXPECT_LT(ratio, 3.6);
    if (kernel.fallbacks() == static_cast<int>(tracker->event_count())) {
        // The CPU clock counts nanoseconds: the light process's total is about
        // its CPU time.
        const auto budget = static_cast<double>(BUDGET.count());
        EXPECT_GT(static_cast<double>(light), 0.6 * budget);
        EXPECT_LT(static_cast<double>(light), 1.5 * budget);
    }
    // Out of step only now and then: at most 1% of the switches, or a handful
    // when there were few.
    EXPECT_LE(desync, switches / 100 + 10);
    EXPECT_NE(last_cycle, UINT64_MAX);
    EXPECT_GT(last_cycle, 0u);

    // The interval's energy goes to the UIDs in proportion to their cycles.
    write_energy_uj(FIRST_ENERGY_UJ + ENERGY_DELTA_UJ);
    const std::uint64_t words = registry.read_uid_power_delta(buffer.data(), buffer.size());
    const UidValues shares = pairs_of(buffer, words);
    std::uint64_t sum = 0;
    for (const auto& [uid, share] : shares) sum += share;
    const std::uint64_t light_share = value_or_zero(shares, LIGHT_UID);
    const std::uint64_t heavy_share = value_or_zero(shares, HEAVY_UID);
    std::printf("[ figures  ] energy %" PRIu64 " uJ: uid %u = %" PRIu64 ", uid %u = %" PRIu64
                ", all UIDs sum %" PRIu64 "\n",
                ENERGY_DELTA_UJ, LIGHT_UID, light_share, HEAVY_UID, heavy_share, sum);
    std::printf("[ figures  ] all shares:%s\n", describe(shares).c_str());
    ASSERT_GT(light_share, 0u) << describe(shares);
    ASSERT_GT(heavy_share, 0u) << describe(shares);
    // The two UIDs' processes have exited, so their totals did not move
    // between the cycle reading and the power delta: the shares keep the ratio
    // of the cycles read above, up to the truncation of each share.
    const double share_ratio = static_cast<double>(heavy_share) / static_cast<double>(light_share);
    EXPECT_NEAR(share_ratio, ratio, ratio * 1e-4);
    EXPECT_LE(light_share + heavy_share, ENERGY_DELTA_UJ);
    EXPECT_LE(sum, ENERGY_DELTA_UJ);
    // Each share loses less than 1 uJ to truncation.
    EXPECT_GE(sum + shares.size(), ENERGY_DELTA_UJ);

    EXPECT_THAT(logs.texts(log::Level::Error), ::testing::IsEmpty());
    EXPECT_THAT(logs.texts(log::Level::Warn), ::testing::IsEmpty());

    // Destroying the tracker closes everything it opened, the link included.
    registry.take_tracker_for_testing().reset();
    EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(EndToEnd, StopDetachesAndTotalsStopGrowing) {
    SoftwareClockKernel kernel;
    Registry registry(kernel);
    DiscardTracker discard{registry};
    const std::uint32_t prog = pinned_program_id();
    ASSERT_NE(prog, 0u);
    ASSERT_EQ(links_running(prog), 0);

    ASSERT_TRUE(registry.start_tracking());
    EXPECT_EQ(links_running(prog), 1);
    EXPECT_EQ(link_fds_in_process(), 1);

    const std::vector<int> cpus = allowed_cpus();
    const pid_t child = spawn_busy(
        LIGHT_UID, cpus.empty() ? std::nullopt : std::optional(cpus.back()), std::nullopt);
    ASSERT_GT(child, 0);
    // Charged while tracking.
    std::uint64_t running = 0;
    for (int i = 0; i < 100 && running == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        running = value_or_zero(uid_cycles(registry), LIGHT_UID);
    }
    EXPECT_GT(running, 0u);

    LogCapture logs;
    registry.stop_tracking();
    // The kernel refuses to detach a raw tracepoint link by command
    // (EOPNOTSUPP); closing the descriptor detaches it, and that is no failure.
    EXPECT_THAT(logs.texts(log::Level::Error), ::testing::IsEmpty());
    const CpuCycleTracker* tracker = registry.tracker_for_testing();
    ASSERT_NE(tracker, nullptr);
    EXPECT_FALSE(tracker->tracking());
    EXPECT_EQ(tracker->link_fd(), -1);
    EXPECT_FALSE(registry.is_tracking());
    EXPECT_EQ(links_running(prog), 0);
    EXPECT_EQ(link_fds_in_process(), 0);

    // A program run already under way when the link went may still finish,
    // and the program's interval timers charge running tasks for a bounded
    // time after the last switch it saw.
    std::this_thread::sleep_for(std::chrono::nanoseconds(TOLVANE_TIMER_STOP_BOUND_NS) + 20ms);
    const UidValues after_stop = uid_cycles(registry);
    std::this_thread::sleep_for(300ms);
    const UidValues later = uid_cycles(registry);
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the busy child should still be running";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    std::printf("[ figures  ] after stop:%s\n[ figures  ] 300 ms later:%s\n",
                describe(after_stop).c_str(), describe(later).c_str());
    EXPECT_GT(value_or_zero(after_stop, LIGHT_UID), 0u);
    EXPECT_EQ(later, after_stop);
}

// The built shared object over the real kernel: with no hardware cycle
// counter the build fails at the first CPU's event, and the failed build
// leaves nothing open.
TEST_F(EndToEnd, SharedObjectStartFailsWithoutCycleCounterAndKeepsNothingOpen) {
    PerfEventAttr attr;
    attr.size = sizeof attr;
    LinuxKernel probe;
    const int hw = probe.perf_event_open(&attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
    const int hw_errno = errno;
    if (hw >= 0) ::close(hw);

    void* lib = ::dlopen(TOLVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    using BoolFn = bool (*)();
    using VoidFn = void (*)();
    using Int64Fn = std::int64_t (*)();
    const auto start = reinterpret_cast<BoolFn>(::dlsym(lib, "kiln_start_tracking"));
    const auto is_tracking = reinterpret_cast<BoolFn>(::dlsym(lib, "kiln_is_tracking"));
    const auto program_present =
        reinterpret_cast<BoolFn>(::dlsym(lib, "kiln_is_bpf_program_present"));
    const auto rapl = reinterpret_cast<BoolFn>(::dlsym(lib, "kiln_is_rapl_available"));
    const auto stop = reinterpret_cast<VoidFn>(::dlsym(lib, "kiln_stop_tracking"));
    const auto package_power = reinterpret_cast<Int64Fn>(::dlsym(lib, "kiln_read_package_power"));
    ASSERT_TRUE(start && is_tracking && program_present && rapl && stop && package_power);

    EXPECT_TRUE(rapl());
    EXPECT_TRUE(program_present());
    const auto before = open_fds();
    const bool started = start();
    const auto after = open_fds();
    std::printf("[ figures  ] hardware cycle counter on CPU 0: %s; kiln_start_tracking: %s\n",
                hw >= 0 ? "present" : std::strerror(hw_errno), started ? "true" : "false");
    if (hw < 0) {
        ASSERT_EQ(hw_errno, ENOENT) << "hardware perf_event_open: " << std::strerror(hw_errno);
        EXPECT_FALSE(started);
        EXPECT_FALSE(is_tracking());
        EXPECT_EQ(after, before);
        // Every building call tries again, and fails the same way.
        EXPECT_EQ(package_power(), -1);
        EXPECT_EQ(open_fds(), before);
    } else {
        EXPECT_TRUE(started);
        EXPECT_TRUE(is_tracking());
        stop();
        EXPECT_FALSE(is_tracking());
    }
    ::dlclose(lib);
}

}  // namespace
}  // namespace tolvane::test
