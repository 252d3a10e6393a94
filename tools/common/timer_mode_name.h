/* SPDX-License-Identifier: BSD-3-Clause */
// The interval timers' mode as both tools name it in their output.
#pragma once

#include "tolvane_layout.h"

namespace tolvane::tools {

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

}  // namespace tolvane::tools
