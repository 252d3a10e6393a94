/* SPDX-License-Identifier: BSD-3-Clause */
// Busy children under chosen UIDs for the real-kernel suites, and the
// accounting program's own counters.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "interval_timer.bpf.h"

namespace tolvane::test {

// This process's CPU time (CLOCK_PROCESS_CPUTIME_ID), ns.
std::int64_t process_cpu_ns();

// In a child just forked: closes every descriptor past stderr (a child keeping
// one of the parent's links would keep the program attached after the
// parent's stop), takes `uid` with no groups and, when given, `cpu`; exits
// with 2 or 3 when it cannot. It is killed when the process that forked it
// dies (exits with 4 when that has happened already).
void become_worker(uid_t uid, std::optional<int> cpu);

// A child under `uid` on `cpu` that spins for `budget_ns` of CPU time in
// 1 ms steps with a 50 us sleep after each, so that it is switched out often.
// `stopped`: the child stops itself before it spins, and this returns once it
// has, so that something can be set up on it first; SIGCONT starts it.
pid_t spawn_stepped_worker(uid_t uid, int cpu, std::int64_t budget_ns, bool stopped = false);

// A task's CPU time so far in ns (first field of /proc/PID/schedstat).
std::uint64_t cpu_time_ns(pid_t pid);

// The child's CPU time in ns, read once it has exited but before it is
// reaped; then reaps it, expecting status 0.
std::uint64_t reap_with_cpu_time(pid_t pid);

// The software task clock of one task, counted from its opening: the time
// the task was on a CPU by the same clock that stands in for the cycle
// counter. Unlike schedstat it includes time the hypervisor took while the
// task was current, as that clock's charges do. Readable after the task has
// exited. Adds a failure when the kernel refuses the event.
class TaskClock {
  public:
    explicit TaskClock(pid_t pid);
    TaskClock(TaskClock&& other) noexcept;
    TaskClock(const TaskClock&) = delete;
    TaskClock& operator=(const TaskClock&) = delete;
    TaskClock& operator=(TaskClock&&) = delete;
    ~TaskClock();
    std::uint64_t ns() const;

  private:
    int fd_ = -1;
};

// One of the program's own counters, summed over the CPUs: the program's map
// named interval_stats, found through the program's map ids. Adds a failure
// and gives 0 when the program has no such map of this layout.
std::uint64_t program_stat(int prog_fd, interval_stat which);

}  // namespace tolvane::test
