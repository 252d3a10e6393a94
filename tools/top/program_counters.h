/* SPDX-License-Identifier: BSD-3-Clause */
// The in-kernel program's own counters of charges that did not reach their
// UID's entry (interval_stats, interval_timer.bpf.h), and of the switches it
// handled (cpu_state_map). The maps are not pinned: they are found through
// the pinned program's list of maps, by name and shape.
#pragma once

#include <cstdint>
#include <optional>

#include "owned_fd.h"

namespace tolvane::top {

// Summed over every CPU, since the program was loaded.
struct FullMapCounters {
    std::uint64_t full_charges = 0;  // charged to TOLVANE_FULL_MAP_UID's entry
    std::uint64_t lost_charges = 0;  // charged nowhere: the map was full without that entry
    std::uint64_t lost_cycles = 0;   // the cycles of those
    bool operator==(const FullMapCounters&) const = default;
};

class ProgramCounters {
  public:
    // The interval_stats map of the program pinned at `program_path`; none
    // when there is no such program or it has no map of that name and shape
    // (an older program), or it cannot be opened.
    static std::optional<ProgramCounters> open(const char* program_path);

    // None when the map cannot be read.
    std::optional<FullMapCounters> read() const;

    // The switches the program handled since it was loaded, over every CPU
    // (cpu_state_map); none when they cannot be read.
    std::optional<std::uint64_t> switches() const;

  private:
    ProgramCounters(OwnedFd fd, OwnedFd cpu_states)
        : fd_(std::move(fd)), cpu_states_(std::move(cpu_states)) {}

    OwnedFd fd_;
    OwnedFd cpu_states_;  // invalid for a program without the map
};

}  // namespace tolvane::top
