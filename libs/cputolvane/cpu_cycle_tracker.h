/* SPDX-License-Identifier: BSD-3-Clause */
// CpuCycleTracker: the one record that holds every kernel handle the library
// keeps between calls, and the operations behind the exports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cpu_backlog.h"
#include "energy_attribution.h"
#include "error.h"
#include "kernel.h"
#include "owned_fd.h"
#include "pinned_map.h"
#include "tolvane.h"
#include "tolvane_layout.h"
#include "uid_retirement.h"

namespace tolvane {

// The most (UID, value) pairs one buffer export writes; buffers need twice as
// many 64-bit words. Callers see the same numbers in tolvane.h.
inline constexpr std::size_t MAX_TRACKED_UIDS = TOLVANE_MAX_TRACKED_UIDS;
inline constexpr std::uint64_t PAIR_BUFFER_WORDS = TOLVANE_PAIR_BUFFER_WORDS;
static_assert(PAIR_BUFFER_WORDS == 2 * MAX_TRACKED_UIDS);

// The pins are named where the in-kernel program and its loader name them.
namespace paths {
inline constexpr const char* LAST_RECORDED_CYCLE_MAP =
    TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_LAST_RECORDED_CYCLE);
inline constexpr const char* LAST_RUNNING_PID_MAP =
    TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_LAST_RUNNING_PID);
inline constexpr const char* UID_CPU_CYCLE_MAP = TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_UID_CPU_CYCLE);
inline constexpr const char* DESYNC_COUNTER = TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_DESYNC_COUNTER);
inline constexpr const char* TSC_EVENTS = TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_TSC_EVENTS);
inline constexpr const char* PROGRAM = TOLVANE_PROG_PIN_PATH;
inline constexpr const char* PRIME_PROGRAM = TOLVANE_PRIME_PROG_PIN_PATH;
// Every pin the library opens, maps first.
inline constexpr std::array PINS{LAST_RECORDED_CYCLE_MAP,
                                 LAST_RUNNING_PID_MAP,
                                 UID_CPU_CYCLE_MAP,
                                 DESYNC_COUNTER,
                                 TSC_EVENTS,
                                 PROGRAM,
                                 PRIME_PROGRAM};
// The directory itself, as opened and locked: no trailing slash.
inline constexpr const char* PIN_DIRECTORY = TOLVANE_PIN_DIR_PATH;
inline constexpr const char* ENERGY = TOLVANE_RAPL_ENERGY_PATH;
inline constexpr const char* MAX_ENERGY_RANGE = TOLVANE_RAPL_MAX_ENERGY_RANGE_PATH;
}  // namespace paths

// The number of possible CPUs that construction, starting and the
// diagnostics size their work by. Fails with "Failed to get number of
// possible CPUs: <os error>", or without the suffix for a count of 0.
Result<std::size_t> tracked_cpu_count(Kernel& kernel);

// How the per-CPU values of a diagnostics map become one number.
enum class Combine { Sum, Maximum };

class CpuCycleTracker {
  public:
    // Builds a complete tracker, or fails having closed everything it opened.
    static Result<std::unique_ptr<CpuCycleTracker>> create(Kernel& kernel);

    CpuCycleTracker(const CpuCycleTracker&) = delete;
    CpuCycleTracker& operator=(const CpuCycleTracker&) = delete;
    // Stops tracking; the members then close in the order declared below.
    ~CpuCycleTracker();

    Result<void> start_tracking();
    void stop_tracking();
    // Forgets that tracking is on, without detaching: for the copy a forked
    // child inherited, whose destruction then closes only the child's own
    // descriptors and never ends the parent's link.
    void disown() { tracking_ = false; }

    Result<UidValues> read_uid_cpu_cycles() const;
    Result<UidValues> read_uid_power_delta();
    Result<std::int64_t> read_package_power() const;
    Result<std::uint64_t> read_desync_count() const;
    Result<std::uint64_t> read_last_recorded_cycle() const;
    // Deletes each UID's entry whose values still equal the given ones
    // (never TOLVANE_FULL_MAP_UID's) and yields the UIDs deleted; see
    // uid_retirement.h. Not one of the exports' operations: the remembered
    // power-delta totals are left alone, so a later delta drops the UIDs.
    Result<std::vector<std::uint32_t>> retire_uids(std::span<const UidRetirement> uids);
    // Each possible CPU's counter now, through this tracker's events, and the
    // program's last reading and task there (cpu_backlog.h). Not one of the
    // exports' operations.
    Result<std::vector<CpuBacklog>> read_cpu_backlog() const;

    bool tracking() const { return tracking_; }
    // Set by a start that found the pinned program using other maps than the
    // ones this tracker opened (the program was reloaded, or a pin replaced).
    // Such a tracker can never track correctly; the registry discards it.
    bool maps_stale() const { return maps_stale_; }

    // Read-only views for tests and diagnostics.
    std::uint64_t max_energy_range() const { return max_energy_range_; }
    std::uint64_t last_package_energy() const { return last_package_energy_; }
    std::optional<std::uint64_t> last_package_energy_time_ns() const {
        return last_package_energy_time_ns_;
    }
    const UidValues& last_uid_cycles() const { return last_uid_cycles_; }
    int link_fd() const { return link_fd_.get(); }
    std::size_t event_count() const { return tsc_event_fds_.size(); }

    // What construction opens, declared in the order it opens them, so that a
    // failed construction closes them by going out of scope: tsc_events, the
    // events in CPU order, the maps in the reverse of their opening, and last
    // the pin directory, whose lock goes only once nothing else is open.
    struct Parts {
        // flock()ed for as long as it is open.
        OwnedFd pin_dir;
        PinnedMap last_recorded_cycle_map;
        PinnedMap last_running_pid_map;
        PinnedMap uid_cpu_cycle_map;
        PinnedMap desync_counter;
        OwnedFds tsc_event_fds;
        PinnedMap tsc_events;
        std::uint64_t max_energy_range = 0;
        OwnedFd energy_file;
    };

  private:
    CpuCycleTracker(Kernel& kernel, Parts parts);

    Result<void> reset_maps(std::size_t cpus);
    Result<void> empty_uid_map();
    Result<std::optional<OwnedFd>> attach();
    Result<std::optional<OwnedFd>> link_program(const OwnedFd& program);
    Result<std::vector<std::uint32_t>> program_map_ids(int program) const;
    // Which of the tracker's maps a program must use: every one, or those
    // that hold a CPU's baseline and the counter it is read from.
    enum class MapsUsed { every, baseline };
    std::optional<Error> unused_map(const std::vector<std::uint32_t>& ids, const char* path,
                                    MapsUsed used) const;
    void prime_cpus(std::size_t cpus);
    Result<std::uint64_t> combine_per_cpu(const PinnedMap& map, Combine how) const;

    Kernel* kernel_;
    bool tracking_ = false;
    bool maps_stale_ = false;
    std::uint64_t last_package_energy_ = 0;
    // When last_package_energy_ was read, on the monotonic clock.
    std::optional<std::uint64_t> last_package_energy_time_ns_;
    std::uint64_t max_energy_range_ = 0;
    // Members are destroyed bottom-up, which is the order a discarded tracker
    // closes in: the five maps, the energy file, the events in CPU order, the
    // remembered totals, the link, and last the pin directory, whose lock
    // keeps every other process's construction away until all of the above
    // are closed.
    OwnedFd pin_dir_;
    OwnedFd link_fd_;
    UidValues last_uid_cycles_;
    OwnedFds tsc_event_fds_;
    OwnedFd energy_file_;
    PinnedMap desync_counter_;
    PinnedMap tsc_events_;
    PinnedMap uid_cpu_cycle_map_;
    PinnedMap last_running_pid_map_;
    PinnedMap last_recorded_cycle_map_;
};

}  // namespace tolvane
