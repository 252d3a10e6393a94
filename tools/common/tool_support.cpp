// SPDX-License-Identifier: BSD-3-Clause
#include "tool_support.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace tolvane::tools {
namespace {

const char* g_program_name = "tolvane";

void print_line(const char* format, va_list args) {
    std::fprintf(stderr, "%s: ", g_program_name);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

}  // namespace

void set_program_name(const char* name) {
    g_program_name = name;
}

const char* program_name() {
    return g_program_name;
}

Failure fail(int exit_code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_line(format, args);
    va_end(args);
    return Failure{exit_code};
}

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_line(format, args);
    va_end(args);
}

Failure usage_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_line(format, args);
    va_end(args);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", g_program_name);
    return Failure{kExitUsage};
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void DirCloser::operator()(DIR* dir) const {
    if (dir != nullptr) ::closedir(dir);
}

}  // namespace tolvane::tools
