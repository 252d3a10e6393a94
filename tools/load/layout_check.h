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

// The object's programs, the attached one first: each pinned, of its type
// and name, using pinned maps (and maybe maps of its own that are not
// pinned).
struct ProgramShape {
    const char* name;      // the program's function name
    const char* pin_name;  // its file name in the pin directory
    __u32 type;
    const char* type_name;  // "a tracing program"
    bool on_sched_switch;   // attached to the sched_switch BTF tracepoint
    // The names of the pinned maps it must use; empty: every one.
    std::span<const char* const> maps;
    // The name of a variant pinned in its place, or null.
    const char* other_name;
};
// The per-CPU state the prime program sets, and the counter it reads.
inline constexpr const char* kPrimeProgramMaps[] = {
    TOLVANE_MAP_TSC_EVENTS, TOLVANE_MAP_LAST_RECORDED_CYCLE, TOLVANE_MAP_LAST_RUNNING_PID};
inline constexpr std::array kProgramShapes{
    ProgramShape{TOLVANE_PROG_NAME,
                 TOLVANE_PROG_PIN_NAME,
                 BPF_PROG_TYPE_TRACING,
                 "a tracing program",
                 true,
                 {},
                 nullptr},
    ProgramShape{TOLVANE_PRIME_PROG_NAME, TOLVANE_PRIME_PROG_PIN_NAME, BPF_PROG_TYPE_RAW_TRACEPOINT,
                 "a raw tracepoint program", false, kPrimeProgramMaps,
                 TOLVANE_PRIME_NO_TIMER_PROG_NAME},
};

inline constexpr std::size_t kPinCount = kProgramShapes.size() + kMapShapes.size();

// The names of every pin, programs first.
constexpr std::array<const char*, kPinCount> pin_names() {
    std::array<const char*, kPinCount> names{};
    std::size_t i = 0;
    for (const ProgramShape& shape : kProgramShapes) names[i++] = shape.pin_name;
    for (const MapShape& shape : kMapShapes) names[i++] = shape.pin_name;
    return names;
}

// What a program must be used with.
struct ProgramTarget {
    __u32 attach_btf_id;             // of btf_trace_sched_switch in the kernel's BTF
    std::span<const __u32> map_ids;  // the ids of the pinned maps, in kMapShapes' order
};

// The BTF type id of the tracepoint the program attaches to; its failures
// are the no-BTF case.
Result<__u32> sched_switch_btf_id();

// The map's id when `fd` is a map of this shape, else fails with what it is
// instead ("not a map (bpf-prog)", ...).
Result<__u32> check_map(const MapShape& shape, int fd, __u32 possible_cpus);

// Succeeds when `fd` is the program of `shape` for `target`, else fails with
// what it is instead.
Result<void> check_program(const ProgramShape& shape, int fd, const ProgramTarget& target);

enum class Pinned { nothing, everything };

// Looks at every pin in the pin directory: none, or all of them of the
// expected shapes and the programs (the first attached to `attach_btf_id`)
// using those maps. Anything in between is refused, as is a pin that is not the loader's
// kind: the partly-pinned case.
Result<Pinned> inspect_pins(int pin_dir_fd, __u32 possible_cpus, __u32 attach_btf_id);

}  // namespace tolvane::load
