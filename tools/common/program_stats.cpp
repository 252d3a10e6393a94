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

// A per-CPU array of one entry named `name`, 4-byte keys and `value_size`-byte values.
bool is_program_map(int fd, const char* name, std::uint32_t value_size) {
    // The kernel keeps at most 15 characters of a map's name and the comparison takes `name`
    // whole, so a longer `name` would match nothing. A failed info call counts as no match.
    bpf_map_info info{};
    __u32 len = sizeof info;
    return ::bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && std::strcmp(info.name, name) == 0 &&
           info.type == BPF_MAP_TYPE_PERCPU_ARRAY && info.key_size == sizeof(__u32) &&
           info.value_size == value_size && info.max_entries == 1;
}

OwnedFd open_program_map(int prog_fd, const char* name, std::uint32_t value_size) {
    std::uint32_t ids[kMaxMapIds] = {};
    bpf_prog_info info{};
    // On the way in nr_map_ids is the room in `ids`; on the way out it is the number of maps the
    // program has.
    info.nr_map_ids = kMaxMapIds;
    info.map_ids = reinterpret_cast<std::uintptr_t>(ids);
    __u32 len = sizeof info;
    if (::bpf_obj_get_info_by_fd(prog_fd, &info, &len) != 0) return OwnedFd();
    // The program may have more maps than `ids` holds, so both bounds are needed: with 40 maps the
    // loop stops after 32.
    for (std::uint32_t i = 0; i < info.nr_map_ids && i < kMaxMapIds; ++i) {
        OwnedFd map = own_fd(::bpf_map_get_fd_by_id(ids[i]));
        // A map that cannot be opened or does not match is skipped, and its descriptor goes with
        // `map` at the end of the round.
        if (map.valid() && is_program_map(map.get(), name, value_size)) return map;
    }
    return OwnedFd();
}

// Key 0 of a per-CPU array, one T per possible CPU.
template <typename T>
std::optional<std::vector<T>> read_per_cpu(int map_fd) {
    // The kernel copies one value per possible CPU, online or not, so a buffer sized by the online
    // CPUs could be overrun.
    const int cpus = ::libbpf_num_possible_cpus();
    if (cpus <= 0) return std::nullopt;
    std::vector<T> per_cpu(static_cast<std::size_t>(cpus));
    const __u32 key = 0;
    if (::bpf_map_lookup_elem(map_fd, &key, per_cpu.data()) != 0) return std::nullopt;
    return per_cpu;
}

}  // namespace

OwnedFd open_interval_stats(int prog_fd) {
    return open_program_map(prog_fd, TOLVANE_MAP_INTERVAL_STATS, sizeof(interval_stats));
}

OwnedFd open_cpu_states(int prog_fd) {
    return open_program_map(prog_fd, TOLVANE_MAP_CPU_STATE, sizeof(cpu_state));
}

std::optional<std::uint64_t> read_handled_switches(int map_fd) {
    const auto per_cpu = read_per_cpu<cpu_state>(map_fd);
    if (!per_cpu) return std::nullopt;
    std::uint64_t total = 0;
    // The program may keep counting during the copy, so this is not a snapshot of one instant.
    // Per-CPU values of 10, 0 and 5 give 15.
    for (const cpu_state& s : *per_cpu) total += s.handled;
    return total;
}

std::optional<interval_stats> read_interval_stats(int map_fd) {
    const auto per_cpu = read_per_cpu<interval_stats>(map_fd);
    if (!per_cpu) return std::nullopt;
    interval_stats total{};
    for (const interval_stats& s : *per_cpu) {
        // Slot k of each CPU adds to slot k of the total, which starts at zero.
        for (int k = 0; k < INTERVAL_STAT_COUNT; ++k) total.count[k] += s.count[k];
    }
    return total;
}

}  // namespace tolvane::tools
