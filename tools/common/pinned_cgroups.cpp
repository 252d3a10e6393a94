// SPDX-License-Identifier: BSD-3-Clause
#include "pinned_cgroups.h"

#include <bpf/bpf.h>
#include <fmt/format.h>

#include "tool_support.h"

namespace tolvane::tools {

// Reads a pinned map's description through a read-only descriptor, without touching its entries,
// and turns its size into a cgroup count that the second function puts into words. A caller has to
// deal with nullopt before asking for that text.
std::optional<std::uint32_t> pinned_cgroup_capacity(const char* path) {
    LIBBPF_OPTS(bpf_obj_get_opts, opts, .file_flags = BPF_F_RDONLY);
    const OwnedFd fd = own_fd(::bpf_obj_get_opts(path, &opts));
    if (!fd.valid()) return std::nullopt;
    bpf_map_info info{};
    __u32 info_len = sizeof info;
    if (::bpf_obj_get_info_by_fd(fd.get(), &info, &info_len) != 0 ||
        info.type != BPF_MAP_TYPE_PERCPU_HASH || info.key_size != sizeof(tolvane_cgroup_key_t) ||
        info.value_size != sizeof(tolvane_cgroup_cycles_t) ||
        info.max_entries < TOLVANE_CGROUP_MAP_EXTRA_ENTRIES) {
        return std::nullopt;
    }
    // The size check above keeps this unsigned subtraction from wrapping; a map with just the
    // extra entries gives 0, reported as not charged.
    return info.max_entries - TOLVANE_CGROUP_MAP_EXTRA_ENTRIES;
}

std::string describe_cgroup_charging(std::uint32_t capacity) {
    if (capacity == 0) return "cgroups: not charged (tolvane-load --cgroups charges them)";
    return fmt::format(
        "cgroups: each charge also goes to the task's cgroup, for up to {} cgroups (then to "
        "cgroup 0)",
        capacity);
}

}  // namespace tolvane::tools
