/* SPDX-License-Identifier: BSD-3-Clause */
// How the accounting program's interval timers can run on this kernel: found
// by loading and running a small probe program, and stated in one line.
#pragma once

#include <string>

#include "load.h"
#include "options.h"
#include "tolvane_layout.h"

namespace tolvane::load {

struct TimerMode {
    tolvane_timer_mode mode = TOLVANE_TIMERS_OFF;
    // Why the mode is less than CPU-pinned timers (empty when it is not).
    std::string reason;
};

// The best mode the kernel offers within `choice`. Fails only when the probe
// was not permitted (the program could not be loaded either), with an error
// that keeps the EPERM or EACCES.
Result<TimerMode> choose_timer_mode(TimerChoice choice);

// The loader's one line about the timers: what runs and, where it is less
// than the best, what that costs.
std::string describe(const TimerMode& mode);

}  // namespace tolvane::load
