/* SPDX-License-Identifier: BSD-3-Clause */
// What tolvane-top checks before it starts tracking.
#pragma once

#include <optional>

#include "kernel.h"
#include "library.h"

namespace tolvane::top {

// When something is missing: one line that says what and what fixes it,
// and the exit status; none when nothing is. The accounting program's pin is
// always needed; the library's RAPL counter only with `library_rapl` (to
// track: the library builds on package 0's counter). Neither check builds a
// tracker. A pin this process is not permitted to reach is told apart from a
// missing one through `kernel`, the library's.
std::optional<int> check_prerequisites(Library& library, Kernel& kernel, bool library_rapl);

}  // namespace tolvane::top
