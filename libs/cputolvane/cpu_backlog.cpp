// SPDX-License-Identifier: BSD-3-Clause
// CpuCycleTracker::read_cpu_backlog and Registry::read_cpu_backlog
// (cpu_backlog.h).
#include "cpu_backlog.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "cpu_cycle_tracker.h"
#include "registry.h"

namespace tolvane {
namespace {

// CPU `cpu`'s value of a per-CPU map, zero-extended to 64 bits.
std::uint64_t slot_value(const PerCpuValues& values, std::size_t cpu) {
    std::uint64_t value = 0;
    if (cpu >= values.size()) return value;
    const auto bytes = values[cpu];
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
}

Result<PerCpuValues> read_state(Kernel& kernel, const PinnedMap& map) {
    PerCpuValues values;
    const auto found = lookup_percpu(kernel, map, key_bytes(0), values);
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail("Map entry not found");
    return values;
}

}  // namespace

Result<std::vector<CpuBacklog>> CpuCycleTracker::read_cpu_backlog() const {
    std::vector<CpuBacklog> cpus(tsc_event_fds_.size());
    // A counting event without read_format flags reads as one u64 count.
    for (std::size_t cpu = 0; cpu < cpus.size(); ++cpu) {
        std::uint64_t count = 0;
        if (kernel_->read(tsc_event_fds_.get(cpu), &count, sizeof count) ==
            static_cast<ssize_t>(sizeof count)) {
            cpus[cpu].counter = count;
        }
    }
    auto recorded = read_state(*kernel_, last_recorded_cycle_map_);
    if (!recorded) return std::unexpected(recorded.error());
    auto running = read_state(*kernel_, last_running_pid_map_);
    if (!running) return std::unexpected(running.error());
    for (std::size_t cpu = 0; cpu < cpus.size(); ++cpu) {
        cpus[cpu].last_recorded = slot_value(*recorded, cpu);
        cpus[cpu].running_pid = static_cast<std::uint32_t>(slot_value(*running, cpu));
    }
    return cpus;
}

Result<std::vector<CpuBacklog>> Registry::read_cpu_backlog() {
    std::lock_guard lock(mutex_);
    // Only the client that holds the events can read them; nothing is built.
    const CpuCycleTracker* tracker = own_tracker();
    if (tracker == nullptr || !tracker->tracking()) return fail("not tracking");
    return tracker->read_cpu_backlog();
}

}  // namespace tolvane
