/* SPDX-License-Identifier: BSD-3-Clause */
// Whether the pinned program charges cgroups, as its per-cgroup map's
// capacity tells: the loader gives the map one entry, the full-map one,
// when it was not asked to charge them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tolvane_layout.h"

namespace tolvane::tools {

inline constexpr const char* DEFAULT_CGROUP_MAP_PATH =
    TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_CGROUP_CPU_CYCLE);

// The cgroups the map at `path` holds besides its full-map entry: 0 when
// the program charges none; nullopt when there is no such map or it is not
// a per-CPU hash of 8-byte keys and values.
std::optional<std::uint32_t> pinned_cgroup_capacity(const char* path = DEFAULT_CGROUP_MAP_PATH);

// The loader's line about it.
std::string describe_cgroup_charging(std::uint32_t capacity);

}  // namespace tolvane::tools
