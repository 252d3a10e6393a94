// SPDX-License-Identifier: BSD-3-Clause
#include "program_stats.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tool_support.h"

namespace tolvane::tools {
namespace {

// More map ids than the program has.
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

OwnedFd open_interval_stats(int prog_fd) {
    std::uint32_t ids[kMaxMapIds] = {};
    bpf_prog_info info{};
    info.nr_map_ids = kMaxMapIds;
    info.map_ids = reinterpret_cast<std::uintptr_t>(ids);
    __u32 len = sizeof info;
    if (::bpf_obj_get_info_by_fd(prog_fd, &info, &len) != 0) return OwnedFd();
    for (std::uint32_t i = 0; i < info.nr_map_ids && i < kMaxMapIds; ++i) {
        OwnedFd map = own_fd(::bpf_map_get_fd_by_id(ids[i]));
        if (map.valid() && is_interval_stats(map.get())) return map;
    }
    return OwnedFd();
}

std::optional<interval_stats> read_interval_stats(int map_fd) {
    const int cpus = ::libbpf_num_possible_cpus();
    if (cpus <= 0) return std::nullopt;
    std::vector<interval_stats> per_cpu(static_cast<std::size_t>(cpus));
    const __u32 key = 0;
    if (::bpf_map_lookup_elem(map_fd, &key, per_cpu.data()) != 0) return std::nullopt;
    interval_stats total{};
    for (const interval_stats& s : per_cpu) {
        for (int k = 0; k < INTERVAL_STAT_COUNT; ++k) total.count[k] += s.count[k];
    }
    return total;
}

}  // namespace tolvane::tools
