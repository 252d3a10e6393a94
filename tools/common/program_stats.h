/* SPDX-License-Identifier: BSD-3-Clause */
// The accounting program's own counters (interval_stats, interval_timer.bpf.h)
// and the switches it handled (cpu_state_map).
// Neither map is pinned: each is found among the program's maps, by name and
// shape, through the kernel's list of the program's map ids.
#pragma once

#include <cstdint>
#include <optional>

#include "interval_timer.bpf.h"
#include "owned_fd.h"

namespace tolvane::tools {

// The program's interval_stats map, opened as a descriptor of this process
// (a user-space hold on it); invalid when the program cannot be asked or has
// no map of that name and shape (an older program).
OwnedFd open_interval_stats(int prog_fd);

// Its counters summed over every possible CPU; none when it cannot be read.
std::optional<interval_stats> read_interval_stats(int map_fd);

// The program's cpu_state_map (struct cpu_state per CPU), likewise.
OwnedFd open_cpu_states(int prog_fd);

// The switches the program handled since it was loaded (cpu_state.handled),
// summed over every possible CPU; none when they cannot be read.
std::optional<std::uint64_t> read_handled_switches(int map_fd);

}  // namespace tolvane::tools
