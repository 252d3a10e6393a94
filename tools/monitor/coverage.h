/* SPDX-License-Identifier: BSD-3-Clause */
// Whether a sample saw all the CPU time it used: the uncharged backlog of
// every CPU (cpu_backlog.h), read by the tracking client with the per-UID
// map, judged at each sample's end.
//
// A sample is covered when
//   - at its start and at its end, every online CPU had a baseline and a
//     counter reading (a CPU without one runs time that nobody will be
//     charged for, and whose length is unknown), and
//   - at its end, no CPU's backlog exceeds two timer periods
//     (TOLVANE_TIMER_TICK_NS, 4 ms) of its counter: the timers charge a
//     running task every 4 ms, so a CPU whose timer runs holds one period
//     and the lateness of the firing that ends it. A firing comes late by a
//     fraction of a period on a busy host or an emulated CPU (with a limit
//     of one period, a steady sample in QEMU on 6.1 whose backlog grew by
//     0.4 ms was marked); a whole period more means a firing was missed.
// A backlog above the limit counts only while the task the program put on
// the CPU is running there now (TaskOnCpu). Some kernels switch tasks
// without firing the sched_switch tracepoint, so the program's record can
// name a task that went to sleep long ago while the CPU idles: the counter
// then ran on for nobody, and that time is neither anyone's uncharged time
// (it is left out of `uncharged`) nor a gap in what the sample saw. Only
// such CPUs are asked about, so the check costs nothing while every timer
// runs.
// A period of the counter is 4 ms at the fastest rate any CPU's counter has
// advanced between two readings so far (a CPU-wide cycle counter stands
// still while its CPU idles, so the fastest CPU is the best measure of the
// clock); before two readings there is no rate, and a CPU with a backlog
// makes the sample not covered.
//
// Pure logic: the caller reads the backlog (through its tracker) and the
// online CPUs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "cpu_backlog.h"

namespace tolvane::monitor {

using tolvane::CpuBacklog;

struct CoverageReading {
    // Per possible CPU: its uncharged ticks, 0 where unknown, for
    // Attributor::advance.
    std::vector<std::uint64_t> uncharged;
    // Whether the sample that ends with this reading was covered.
    bool covered = false;
    // Online CPUs without a baseline (or whose counter could not be read).
    std::vector<std::uint32_t> unknown_cpus;
    // CPUs whose backlog was left out: their recorded task was not running
    // there.
    std::vector<std::uint32_t> stale_cpus;
};

// Whether the task `pid` is running on CPU `cpu` now (task_state.h).
using TaskOnCpu = std::function<bool(std::uint32_t pid, std::uint32_t cpu)>;

class CoverageMeter {
  public:
    // One reading taken at `now_ns` (monotonic). `online`: the online
    // CPUs; none when not known, and then every CPU counts as online.
    // `on_cpu` is asked only about CPUs whose backlog exceeds the limit.
    CoverageReading read(std::span<const CpuBacklog> cpus, std::uint64_t now_ns,
                         const std::optional<std::vector<std::uint32_t>>& online,
                         const TaskOnCpu& on_cpu);

    // A reading that could not be taken: the next sample is not covered.
    void lost() { last_known_ = false; }

    // Counter ticks per nanosecond of the fastest CPU seen so far; 0 before
    // two readings.
    double fastest_rate() const { return fastest_rate_; }

  private:
    std::vector<std::optional<std::uint64_t>> last_counters_;
    std::optional<std::uint64_t> last_ns_;
    double fastest_rate_ = 0;
    // Whether the previous reading knew every online CPU's backlog.
    bool last_known_ = false;
};

}  // namespace tolvane::monitor
