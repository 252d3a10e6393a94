/* SPDX-License-Identifier: BSD-3-Clause */
// The process-wide tracker registry and the bodies of the ten exports.
//
// A Registry is one lock guarding an optional tracker. The shared object's
// kiln_ functions run these bodies on one never-destroyed registry over the
// real kernel; tests run the same bodies on a registry over another kernel.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "cpu_backlog.h"
#include "cpu_cycle_tracker.h"
#include "kernel.h"
#include "uid_retirement.h"

namespace tolvane {

class Registry {
  public:
    constexpr explicit Registry(Kernel& kernel) : kernel_(&kernel) {}
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    bool is_tracking();
    bool is_bpf_program_present();
    bool start_tracking();
    void stop_tracking();
    std::uint64_t read_desync_count();
    std::uint64_t read_last_recorded_cycle();
    std::int64_t read_package_power();
    std::uint64_t read_uid_cpu_cycles(std::uint64_t* buffer, std::uint64_t length);
    std::uint64_t read_uid_power_delta(std::uint64_t* buffer, std::uint64_t length);
    // The tracker's retire_uids, for the in-tree tracking client; never
    // builds ("not tracking" without a tracker that tracks).
    Result<std::vector<std::uint32_t>> retire_uids(std::span<const UidRetirement> uids);
    // The tracker's read_cpu_backlog, for the in-tree tracking client; never
    // builds ("not tracking" without a tracker that tracks).
    Result<std::vector<CpuBacklog>> read_cpu_backlog();

    // For tests: the tracker, or null. Only safe while no export runs.
    const CpuCycleTracker* tracker_for_testing() const { return tracker_; }
    // For tests: hands the tracker over, leaving the registry empty, so a test
    // can destroy it and check what it closes. The library never does this.
    std::unique_ptr<CpuCycleTracker> take_tracker_for_testing() {
        return std::unique_ptr<CpuCycleTracker>(std::exchange(tracker_, nullptr));
    }

  private:
    // With the lock held: this process's tracker, or null.
    CpuCycleTracker* own_tracker();
    // With the lock held: the tracker, built now if there is none, or null
    // when building failed (the failure is logged).
    CpuCycleTracker* enter();
    void discard_tracker();

    Kernel* kernel_;
    std::mutex mutex_;
    // Owned, and deliberately never deleted at exit: once built, the tracker
    // lives until the process ends (or until a start finds it stale), and the
    // registry's destructor stays trivial so nothing runs at exit or unload.
    CpuCycleTracker* tracker_ = nullptr;
    // The process that built the tracker. A child forked later inherits the
    // pointer and copies of every descriptor, the pin directory's lock among
    // them, but the tracker is not its own.
    pid_t builder_pid_ = 0;
};

// Whether the RAPL energy counter file exists. Takes no lock.
bool is_rapl_available(Kernel& kernel);

// The registry behind the exported functions.
Registry& process_registry();

}  // namespace tolvane
