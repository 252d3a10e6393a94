// SPDX-License-Identifier: BSD-3-Clause
#include "program_counters.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cstring>
#include <vector>

#include "interval_timer.bpf.h"
#include "tool_support.h"

namespace tolvane::top {
namespace {

// Every map id the program uses; the program has far fewer.
constexpr std::uint32_t kMaxMapIds = 32;

bool is_interval_stats(int fd) {
    bpf_map_info info{};
    __u32 len = sizeof info;
    return ::bpf_obj_get_info_by_fd(fd, &info, &len) == 0 &&
           std::strcmp(info.name, TOLVANE_MAP_INTERVAL_STATS) == 0 &&
           info.type == BPF_MAP_TYPE_PERCPU_ARRAY && info.key_size == sizeof(__u32) &&
           info.value_size == sizeof(interval_stats) && info.max_entries == 1;
}

}  // namespace

std::optional<ProgramCounters> ProgramCounters::open(const char* program_path) {
    LIBBPF_OPTS(bpf_obj_get_opts, opts, .file_flags = BPF_F_RDONLY);
    const OwnedFd program = tools::own_fd(::bpf_obj_get_opts(program_path, &opts));
    if (!program.valid()) return std::nullopt;
    std::uint32_t ids[kMaxMapIds] = {};
    bpf_prog_info info{};
    info.nr_map_ids = kMaxMapIds;
    info.map_ids = reinterpret_cast<std::uintptr_t>(ids);
    __u32 len = sizeof info;
    if (::bpf_obj_get_info_by_fd(program.get(), &info, &len) != 0) return std::nullopt;
    const int cpus = ::libbpf_num_possible_cpus();
    if (cpus <= 0) return std::nullopt;
    for (std::uint32_t i = 0; i < info.nr_map_ids && i < kMaxMapIds; ++i) {
        OwnedFd map = tools::own_fd(::bpf_map_get_fd_by_id(ids[i]));
        if (map.valid() && is_interval_stats(map.get())) {
            return ProgramCounters(std::move(map), static_cast<std::size_t>(cpus));
        }
    }
    return std::nullopt;
}

std::optional<FullMapCounters> ProgramCounters::read() const {
    std::vector<interval_stats> per_cpu(cpus_);
    const __u32 key = 0;
    if (::bpf_map_lookup_elem(fd_.get(), &key, per_cpu.data()) != 0) return std::nullopt;
    FullMapCounters total;
    for (const interval_stats& s : per_cpu) {
        total.full_charges += s.count[INTERVAL_STAT_FULL_CHARGES];
        total.lost_charges += s.count[INTERVAL_STAT_LOST_CHARGES];
        total.lost_cycles += s.count[INTERVAL_STAT_LOST_CYCLES];
    }
    return total;
}

}  // namespace tolvane::top
