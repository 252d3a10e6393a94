/* SPDX-License-Identifier: BSD-3-Clause */
// tolvane-top's exit statuses: the tools' shared ones (tool_support.h) and its
// own from kExitFirstToolCode on, as documented in kUsage.
#pragma once

#include "tool_support.h"

namespace tolvane::top {

using tools::kExitFailure;
using tools::kExitOk;
using tools::kExitUsage;

inline constexpr int kExitNoRapl = tools::kExitFirstToolCode;  // 3
inline constexpr int kExitNoProgram = kExitNoRapl + 1;
inline constexpr int kExitStartFailed = kExitNoRapl + 2;
inline constexpr int kExitTextfile = kExitNoRapl + 3;
// Another process tracks and tolvane-top cannot observe beside it.
inline constexpr int kExitAnotherClient = kExitNoRapl + 4;  // 7

inline constexpr const char* kProgramName = "tolvane-top";

}  // namespace tolvane::top
