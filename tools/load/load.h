// What the parts of tolvane-load share: its exit statuses and its result type.
#pragma once

#include <expected>

#include "tool_support.h"

namespace tolvane::load {

using tools::Failure;
using tools::UniqueFd;

// Documented in the usage text and bpf/README.md.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitNotPermitted = 2,
    kExitNoBtf = 3,
    kExitLoadFailed = 4,
    kExitPartlyPinned = 5,
    kExitSystemError = 6,
    kExitUnsafeDirectory = 7,
};

// A result, or a failure already reported.
template <class T>
using Outcome = std::expected<T, Failure>;

// Reports an OS error about `path`: kExitNotPermitted for EPERM and EACCES,
// else kExitSystemError.
Failure fail_errno(int err, const char* what, const char* path);

}  // namespace tolvane::load
