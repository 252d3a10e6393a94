// SPDX-License-Identifier: BSD-3-Clause
#include "tool_support.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "linux_kernel.h"

namespace tolvane::tools {
namespace {

const char* g_program_name = "tolvane";

static_assert(std::is_trivially_destructible_v<LinuxKernel>);
constinit LinuxKernel g_kernel;

void print_line(const char* format, va_list args) {
    std::fprintf(stderr, "%s: ", g_program_name);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

void print_try_help() {
    std::fprintf(stderr, "Try '%s --help' for more information.\n", g_program_name);
}

}  // namespace

void set_program_name(const char* name) {
    g_program_name = name;
}

const char* program_name() {
    return g_program_name;
}

void report(const Error& error) {
    std::fprintf(stderr, "%s: %s\n", g_program_name, error.display().c_str());
}

int report_usage(const Error& error) {
    report(error);
    print_try_help();
    return kExitUsage;
}

int report(const Error& error, int exit_status) {
    report(error);
    return exit_status;
}

Error os_failure_text(const char* what, int errnum) {
    return Error::text(std::string(what) + ": " + std::strerror(errnum));
}

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_line(format, args);
    va_end(args);
}

Kernel& system_kernel() {
    return g_kernel;
}

void DirCloser::operator()(DIR* dir) const {
    if (dir != nullptr) ::closedir(dir);
}

}  // namespace tolvane::tools
