/* SPDX-License-Identifier: BSD-3-Clause */
// tolvane-top's own instance of the library's core: a registry over a kernel
// (the real one in the tool, an in-memory one in tests), with the same bodies
// that the shared object's exports run. The library says why a call failed
// only in its log, so while a start runs a log sink keeps what it says, and a
// failed start comes back in the library's own words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "kernel.h"
#include "registry.h"

namespace tolvane::top {

class Library {
  public:
    // Both outlive the Library; the registry's tracker, once built, is never
    // destroyed (the tool's registry lives as long as the process).
    Library(Registry& registry, Kernel& kernel) : registry_(&registry), kernel_(&kernel) {}

    // Whether the library's RAPL energy counter file exists.
    bool rapl_available() const;
    // Whether the accounting program is pinned (or this process tracks).
    bool program_present();
    bool tracking();

    // Builds the tracker if there is none and starts tracking. On failure,
    // the first error the library logged during the call: the one logged
    // where it met the failure (later ones pass the same failure on, or say
    // what the registry did about it). Its log tag is left off.
    Result<void> start_tracking();
    void stop_tracking();

    // The program's desynchronisations since tracking started; none when the
    // library has no tracker to read them with.
    std::optional<std::uint64_t> desync_count();

    // Deletes the entries of these UIDs whose values are still the ones
    // given (uid_retirement.h); the UIDs deleted. Only while tracking.
    Result<std::vector<std::uint32_t>> retire_uids(std::span<const UidRetirement> uids);

    // Each CPU's counter now and the program's last reading and task there
    // (cpu_backlog.h). Only while tracking: the events are the tracker's.
    Result<std::vector<CpuBacklog>> cpu_backlog();

  private:
    Registry* registry_;
    Kernel* kernel_;
};

}  // namespace tolvane::top
