// SPDX-License-Identifier: BSD-3-Clause
#include "coverage.h"

#include <algorithm>

#include "interval_timer.bpf.h"

namespace tolvane::monitor {
namespace {

// The most backlog a CPU whose timer runs holds, in timer periods (see the
// header).
constexpr double PERIODS_HELD = 2.0;

bool is_online(std::uint32_t cpu, const std::optional<std::vector<std::uint32_t>>& online) {
    return !online || std::binary_search(online->begin(), online->end(), cpu);
}

}  // namespace

CoverageReading CoverageMeter::read(std::span<const CpuBacklog> cpus, std::uint64_t now_ns,
                                    const std::optional<std::vector<std::uint32_t>>& online,
                                    const TaskOnCpu& on_cpu) {
    if (last_ns_ && now_ns > *last_ns_) {
        const double elapsed = static_cast<double>(now_ns - *last_ns_);
        for (std::size_t cpu = 0; cpu < cpus.size() && cpu < last_counters_.size(); ++cpu) {
            const auto& then = last_counters_[cpu];
            const auto& now = cpus[cpu].counter;
            if (!then || !now || *now <= *then) continue;
            fastest_rate_ = std::max(fastest_rate_, static_cast<double>(*now - *then) / elapsed);
        }
    }
    const double limit = PERIODS_HELD * fastest_rate_ * static_cast<double>(TOLVANE_TIMER_TICK_NS);

    CoverageReading out;
    out.uncharged.assign(cpus.size(), 0);
    bool within_limit = true;
    last_counters_.assign(cpus.size(), std::nullopt);
    for (std::size_t cpu = 0; cpu < cpus.size(); ++cpu) {
        last_counters_[cpu] = cpus[cpu].counter;
        const std::optional<std::uint64_t> backlog = cpus[cpu].uncharged();
        if (!backlog) {
            if (is_online(static_cast<std::uint32_t>(cpu), online)) {
                out.unknown_cpus.push_back(static_cast<std::uint32_t>(cpu));
            }
            continue;
        }
        if (static_cast<double>(*backlog) <= limit) {
            out.uncharged[cpu] = *backlog;
            continue;
        }
        // More than a timer would let build up: a task spinning without
        // timers, or a record the program was not told had ended (see the
        // header).
        if (!on_cpu(cpus[cpu].running_pid, static_cast<std::uint32_t>(cpu))) {
            out.stale_cpus.push_back(static_cast<std::uint32_t>(cpu));
            continue;
        }
        out.uncharged[cpu] = *backlog;
        within_limit = false;
    }
    const bool known = out.unknown_cpus.empty();
    out.covered = known && last_known_ && within_limit;
    last_known_ = known;
    last_ns_ = now_ns;
    return out;
}

}  // namespace tolvane::monitor
