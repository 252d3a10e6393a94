/* SPDX-License-Identifier: BSD-3-Clause */
// What the parts of tolvane-load share: its exit statuses and its result type.
#pragma once

#include <expected>

#include "tool_support.h"

namespace tolvane::load {

using tools::Failure;
using tools::UniqueFd;

// Documented in the help text and bpf/README.md: 0-2 as every tool has
// them, then the loader's own.
enum ExitCode : int {
    kExitOk = tools::kExitOk,
    kExitSystemError = tools::kExitFailure,
    kExitUsage = tools::kExitUsage,
    kExitNoBtf = tools::kExitFirstToolCode,
    kExitLoadFailed = 4,
    kExitPartlyPinned = 5,
    kExitNotPermitted = 6,
    kExitUnsafeDirectory = 7,
};

// A result, or a failure already reported.
template <class T>
using Outcome = std::expected<T, Failure>;

// Reports an OS error about `path`: kExitNotPermitted for EPERM and EACCES,
// else kExitSystemError.
Failure fail_errno(int err, const char* what, const char* path);

}  // namespace tolvane::load
