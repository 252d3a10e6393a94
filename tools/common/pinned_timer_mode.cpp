// SPDX-License-Identifier: BSD-3-Clause
#include "pinned_timer_mode.h"

#include <bpf/bpf.h>
#include <unistd.h>

#include "tool_support.h"

namespace tolvane::tools {

std::uint32_t read_timer_mode(const char* path) {
    LIBBPF_OPTS(bpf_obj_get_opts, opts, .file_flags = BPF_F_RDONLY);
    const OwnedFd fd = own_fd(::bpf_obj_get_opts(path, &opts));
    if (!fd.valid()) return TOLVANE_TIMERS_UNKNOWN;
    bpf_map_info info{};
    __u32 info_len = sizeof info;
    // A program or link pinned in its place fails the lookup, if not the shape.
    if (::bpf_obj_get_info_by_fd(fd.get(), &info, &info_len) != 0 ||
        info.type != BPF_MAP_TYPE_ARRAY || info.key_size != sizeof(tolvane_key_t) ||
        info.value_size != sizeof(tolvane_timer_mode_t) || info.max_entries != 1) {
        return TOLVANE_TIMERS_UNKNOWN;
    }
    const tolvane_key_t key = TOLVANE_STATE_KEY;
    tolvane_timer_mode_t mode = TOLVANE_TIMERS_UNKNOWN;
    if (::bpf_map_lookup_elem(fd.get(), &key, &mode) != 0) return TOLVANE_TIMERS_UNKNOWN;
    return mode;
}

}  // namespace tolvane::tools
