/* SPDX-License-Identifier: BSD-3-Clause */
// What tolvane-top checks before it starts tracking.
#pragma once

#include "library.h"

namespace tolvane::top {

// One line that says what is missing and what fixes it, and the exit status;
// 0 when nothing is. The accounting program's pin is always needed; the
// library's RAPL counter only with `library_rapl` (to track: the library
// builds on package 0's counter). Neither check builds a tracker.
int check_prerequisites(Library& library, bool library_rapl);

}  // namespace tolvane::top
