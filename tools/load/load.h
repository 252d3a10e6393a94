/* SPDX-License-Identifier: BSD-3-Clause */
// What the parts of tolvane-load share: its exit statuses, and how a failure
// finds its status.
#pragma once

#include "error.h"
#include "owned_fd.h"
#include "tool_support.h"

namespace tolvane::load {

using tools::own_fd;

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
    kExitTrackerRunning = 8,
};

// "<what> <path>: <system text>", with "(run as root)" for EPERM and EACCES;
// the error keeps the number, which decides the exit status.
Error os_failure(int err, const char* what, const char* path);

// The status to exit with after `error`: kExitNotPermitted for an EPERM or
// EACCES failure, kExitSystemError for any other operating-system failure,
// and the step's own status for a text of the loader's.
int exit_status(const Error& error, int text_status);

// Reports `error` and gives its exit status.
int report(const Error& error, int text_status);

}  // namespace tolvane::load
