// SPDX-License-Identifier: BSD-3-Clause
#include "program_counters.h"

#include <bpf/bpf.h>

#include "program_stats.h"
#include "tool_support.h"

namespace tolvane::top {

// The program's descriptor is local to this call; only the maps' descriptors are kept. Without
// interval_stats the open fails, but a missing CPU state map is tolerated: its invalid descriptor
// is stored, read() still works and only switches() gives none.
std::optional<ProgramCounters> ProgramCounters::open(const char* program_path) {
    LIBBPF_OPTS(bpf_obj_get_opts, opts, .file_flags = BPF_F_RDONLY);
    const OwnedFd program = tools::own_fd(::bpf_obj_get_opts(program_path, &opts));
    if (!program.valid()) return std::nullopt;
    OwnedFd map = tools::open_interval_stats(program.get());
    if (!map.valid()) return std::nullopt;
    return ProgramCounters(std::move(map), tools::open_cpu_states(program.get()));
}

// Validity is tested on each call because open() accepts a program without this map.
std::optional<std::uint64_t> ProgramCounters::switches() const {
    if (!cpu_states_.valid()) return std::nullopt;
    return tools::read_handled_switches(cpu_states_.get());
}

// The counters are picked from the stats array by their INTERVAL_STAT_ index.
std::optional<FullMapCounters> ProgramCounters::read() const {
    const auto stats = tools::read_interval_stats(fd_.get());
    if (!stats) return std::nullopt;
    return FullMapCounters{.full_charges = stats->count[INTERVAL_STAT_FULL_CHARGES],
                           .lost_charges = stats->count[INTERVAL_STAT_LOST_CHARGES],
                           .lost_cycles = stats->count[INTERVAL_STAT_LOST_CYCLES]};
}

}  // namespace tolvane::top
