/* SPDX-License-Identifier: BSD-3-Clause */
// What the command-line tools share: one-line error reports in the
// "tool: text" form, the exit-status convention, and the kernel their
// descriptors close through.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "kernel.h"
#include "owned_fd.h"

namespace tolvane::tools {

// Exit statuses every tool uses the same way (GNU convention); a tool's own
// codes start at kExitFirstToolCode.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFirstToolCode = 3;

// Names the tool in every report; call once at the start of main.
void set_program_name(const char* name);
const char* program_name();

// Prints "<tool>: <the error's display form>" on stderr.
void report(const Error& error);
// The same, for a step that ends the tool: returns the status to exit with.
int report(const Error& error, int exit_status);

// "<what>: <the system's text for errnum>", a text of the tool's own.
Error os_failure_text(const char* what, int errnum);

// A usage error: the error's line, then where to find the options; returns
// kExitUsage.
int report_usage(const Error& error);

// The usage errors both tools' command lines share, each worded once.
// What getopt_long's '?' or ':' was about (with a leading ':' in its option
// string and opterr 0): an unknown option, a missing value, or a value given
// to a long option that takes none, named as the user spelled it. `previous`
// is optind before the call that returned `result`.
Error getopt_failure(int result, char* const* argv, int previous);
Error unexpected_argument(std::string_view argument);
// `value` refused for `option`; `expected` says what it takes, with its bounds.
Error invalid_value(std::string_view option, std::string_view value, std::string_view expected);
// `option` only makes sense together with `needed`.
Error needs_option(std::string_view option, std::string_view needed);
Error exclusive_options(std::string_view option, std::string_view other);

// The same line for something the tool notes and goes on with.
[[gnu::format(printf, 1, 2)]] void warn(const char* format, ...);

// Where warn() puts its lines (without the line feed) while one is set,
// instead of standard error: a full-screen display holds them until it has
// given the terminal back. Null: standard error again.
using WarningSink = void (*)(const std::string& line);
void set_warning_sink(WarningSink sink);

// The process's real kernel, which the tools' descriptors close through.
Kernel& system_kernel();

// A descriptor the tool opened itself, owned through system_kernel().
inline OwnedFd own_fd(int fd) {
    return OwnedFd(system_kernel(), fd);
}

struct DirCloser {
    void operator()(DIR* dir) const;
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace tolvane::tools
