// SPDX-License-Identifier: BSD-3-Clause
#include "workload.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "program_stats.h"
#include "tool_support.h"

namespace tolvane::test {

// Forks busy children under chosen UIDs, measures the CPU time they take and reads single counters
// out of a program's map. A stepped worker first takes its UID and CPU, may stop itself so that
// the parent can set something up, then spins until its own process clock reaches the budget and
// exits 0. The parent reads its time from schedstat or from a perf task clock opened on its pid,
// and reaps it last.
std::int64_t process_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void become_worker(uid_t uid, std::optional<int> cpu) {
    // Read before the death signal is armed: if the id differs afterwards, the parent died in
    // between and no signal would ever come.
    const pid_t parent = ::getppid();
    ::close_range(3, ~0u, 0);
    // Groups and GID go first, because changing to an ordinary UID gives up the privilege that
    // they need.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        ::_exit(2);
    }
    // A busy worker must not outlive a test that was killed. The new
    // credentials cleared any parent-death signal set before them.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(4);
    if (cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*cpu, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(3);
    }
}

pid_t spawn_stepped_worker(uid_t uid, int cpu, std::int64_t budget_ns, bool stopped) {
    const pid_t pid = ::fork();
    if (pid > 0 && stopped) {
        int status = 0;
        // WUNTRACED makes the wait return when the child stops, not only when it ends; the child
        // is still there to be reaped later.
        EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
        EXPECT_TRUE(WIFSTOPPED(status)) << "worker status " << status;
    }
    if (pid != 0) return pid;
    become_worker(uid, cpu);
    // Stops only after the credentials and the CPU are set, so the parent finds the worker in its
    // final state.
    if (stopped) ::raise(SIGSTOP);
    const timespec pause{.tv_sec = 0, .tv_nsec = 50'000};
    // Volatile, so that the compiler can't drop the spinning as work without effect.
    volatile std::uint64_t sink = 0;
    for (std::int64_t used = process_cpu_ns(); used < budget_ns; used = process_cpu_ns()) {
        // Steps are whole, so the budget may be passed: 2.5 ms takes three steps and ends a little
        // after 3 ms.
        const std::int64_t step_end = used + 1'000'000;
        while (process_cpu_ns() < step_end) {
            for (int i = 0; i < 1000; ++i) sink = sink + static_cast<std::uint64_t>(i);
        }
        ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
}

std::uint64_t cpu_time_ns(pid_t pid) {
    std::uint64_t ns = 0;
    // When the file can't be read, the result is 0 and no failure is added.
    std::ifstream("/proc/" + std::to_string(pid) + "/schedstat") >> ns;
    return ns;
}

std::uint64_t reap_with_cpu_time(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the exited child as a zombie, which keeps its /proc entry readable; the
    // waitpid below removes it.
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    const std::uint64_t ns = cpu_time_ns(pid);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
    return ns;
}

TaskClock::TaskClock(pid_t pid) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    // Follows the one task on whichever CPU it runs, in no event group. The attributes don't set
    // `disabled`, so counting starts here.
    fd_ =
        static_cast<int>(::syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) ADD_FAILURE() << "task clock of " << pid << ": " << std::strerror(errno);
}

// The source is left with -1, so only one of the two destructors closes the descriptor.
TaskClock::TaskClock(TaskClock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TaskClock::~TaskClock() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t TaskClock::ns() const {
    std::uint64_t count = 0;
    // A clock that failed to open gives 0 here without a second failure, as the constructor has
    // already reported it.
    if (fd_ >= 0 && ::read(fd_, &count, sizeof count) != sizeof count) {
        ADD_FAILURE() << "reading a task clock: " << std::strerror(errno);
    }
    return count;
}

std::uint64_t program_stat(int prog_fd, interval_stat which) {
    const OwnedFd map = tools::open_interval_stats(prog_fd);
    const auto stats = map.valid() ? tools::read_interval_stats(map.get()) : std::nullopt;
    if (!stats) {
        ADD_FAILURE() << "the program has no readable " << TOLVANE_MAP_INTERVAL_STATS << " map";
        return 0;
    }
    return stats->count[which];
}

}  // namespace tolvane::test
