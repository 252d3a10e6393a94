/* SPDX-License-Identifier: BSD-3-Clause */
// The interval timers' mode: as both tools name it in their output, and as
// the loader recorded it in the pin directory.
#pragma once

#include <cstdint>

#include "tolvane_layout.h"

namespace tolvane::tools {

inline constexpr const char* DEFAULT_TIMER_MODE_PATH = TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_TIMER_MODE);

// "cpu-pinned", "unpinned", "off", or "unknown" (no mode recorded, or one
// this build does not know).
constexpr const char* timer_mode_name(__u32 mode) {
    switch (mode) {
        case TOLVANE_TIMERS_CPU_PINNED:
            return "cpu-pinned";
        case TOLVANE_TIMERS_UNPINNED:
            return "unpinned";
        case TOLVANE_TIMERS_OFF:
            return "off";
        default:
            return "unknown";
    }
}

// The mode (TOLVANE_TIMERS_*) in the pinned timer_mode map at `path`, opened
// read-only and checked to be a one-entry array of 4-byte keys and values;
// TOLVANE_TIMERS_UNKNOWN when there is no such map or it cannot be read.
std::uint32_t read_timer_mode(const char* path = DEFAULT_TIMER_MODE_PATH);

}  // namespace tolvane::tools
