/* SPDX-License-Identifier: BSD-3-Clause */
// The shapes a usable pinned set has (from the layout header's TOLVANE_MAPS)
// and the checks of objects against them: the freshly loaded ones and every
// pin found in place.
#pragma once

#include <linux/bpf.h>

#include <array>
#include <span>
#include <string>

#include "load.h"
#include "tolvane_layout.h"

namespace tolvane::load {

struct MapShape {
    const char* name;      // the map's variable name in the program
    const char* pin_name;  // its file name in the pin directory
    __u32 type;
    __u32 key_size;
    __u32 value_size;
    __u32 min_entries;  // TOLVANE_ENTRIES_POSSIBLE_CPUS: the possible CPUs
    __u32 max_entries;
};

#define TOLVANE_LOAD_MAP_SHAPE(name, type, key, value, least, most)                                \
    MapShape{                                                                                      \
        name, TOLVANE_MAP_PIN_PREFIX name, BPF_MAP_TYPE_##type, sizeof(key), sizeof(value), least, \
        most},
static_assert(sizeof(tolvane_interval_timer_t) == sizeof(struct bpf_timer));
inline constexpr std::array kMapShapes{TOLVANE_MAPS(TOLVANE_LOAD_MAP_SHAPE)};
#undef TOLVANE_LOAD_MAP_SHAPE

inline constexpr std::size_t kPinCount = 1 + kMapShapes.size();

// What the program must be: a tracing program of this name attached to the
// sched_switch BTF tracepoint, using the pinned maps (and maybe maps of its
// own that are not pinned).
struct ProgramTarget {
    __u32 attach_btf_id;             // of btf_trace_sched_switch in the kernel's BTF
    std::span<const __u32> map_ids;  // the ids of the maps it must use
};

// The BTF type id of the tracepoint the program attaches to; its failures
// are the no-BTF case.
Result<__u32> sched_switch_btf_id();

// The map's id when `fd` is a map of this shape, else fails with what it is
// instead ("not a map (bpf-prog)", ...).
Result<__u32> check_map(const MapShape& shape, int fd, __u32 possible_cpus);

// Succeeds when `fd` is the accounting program for `target`, else fails with
// what it is instead.
Result<void> check_program(int fd, const ProgramTarget& target);

enum class Pinned { nothing, everything };

// Looks at every pin in the pin directory: none, or all of them of the
// expected shapes and the program (attached to `attach_btf_id`) using those
// maps. Anything in between is refused, as is a pin that is not the loader's
// kind: the partly-pinned case.
Result<Pinned> inspect_pins(int pin_dir_fd, __u32 possible_cpus, __u32 attach_btf_id);

}  // namespace tolvane::load
