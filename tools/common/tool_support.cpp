// SPDX-License-Identifier: BSD-3-Clause
#include "tool_support.h"

#include <fmt/format.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "linux_kernel.h"

namespace tolvane::tools {
namespace {

// Only the pointer is kept, so the string given to set_program_name must outlive every later
// report, as argv[0] or a literal does.
const char* g_program_name = "tolvane";
WarningSink g_warning_sink = nullptr;

// With no destructor to run at exit and no run-time initialisation, the kernel object is usable by
// descriptors that other static objects open early or close late.
static_assert(std::is_trivially_destructible_v<LinuxKernel>);
constinit LinuxKernel g_kernel;

// Uses up `args`: the caller may only call va_end on it afterwards.
void print_line(const char* format, va_list args) {
    std::fprintf(stderr, "%s: ", g_program_name);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

void print_try_help() {
    std::fprintf(stderr, "Try '%s --help' for more information.\n", g_program_name);
}

// An option as written, without the "=value" of a long one.
std::string option_name(const char* word) {
    // "--name=value" gives "--name"; a word without '=' comes back whole.
    return std::string(word, std::strcspn(word, "="));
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

Error getopt_failure(int result, char* const* argv, int previous) {
    // getopt_long moves past a group of short options ("-qx") only after
    // its last one, and past a long option (and its value) at once.
    const char* word = argv[optind > previous ? optind - 1 : previous];
    // A long option is named from its word in argv, a short one from optopt, because in a group
    // such as "-qx" the word does not tell which letter failed.
    const bool long_option = std::strncmp(word, "--", 2) == 0;
    const std::string option =
        long_option ? option_name(word) : std::string("-") + static_cast<char>(optopt);
    if (result == ':') return Error::text(fmt::format("{} needs a value", option));
    // For a long option it knows, glibc sets optopt: it was given a value.
    if (long_option && optopt != 0) return Error::text(fmt::format("{} takes no value", option));
    // Reached for an unknown short option, and for a long one that glibc does not know or finds
    // ambiguous, where it leaves optopt zero.
    return Error::text(fmt::format("unknown option '{}'", option));
}

Error unexpected_argument(std::string_view argument) {
    return Error::text(fmt::format("unexpected argument '{}'", argument));
}

Error invalid_value(std::string_view option, std::string_view value, std::string_view expected) {
    return Error::text(fmt::format("invalid value '{}' for {} ({})", value, option, expected));
}

Error needs_option(std::string_view option, std::string_view needed) {
    return Error::text(fmt::format("{} needs {}", option, needed));
}

Error exclusive_options(std::string_view option, std::string_view other) {
    return Error::text(fmt::format("{} and {} exclude each other", option, other));
}

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Exactly one branch reads `args`, since a va_list cannot be walked twice without a copy.
    if (g_warning_sink == nullptr) {
        print_line(format, args);
    } else {
        // A line for the sink is cut to 1023 characters, not counting the program name put in
        // front; a line for standard error is not cut.
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        // The string is a temporary, so a sink that holds lines for later must copy it.
        g_warning_sink(std::string(g_program_name) + ": " + text);
    }
    va_end(args);
}

void set_warning_sink(WarningSink sink) {
    g_warning_sink = sink;
}

Kernel& system_kernel() {
    // The object lives as long as the process, so descriptors may keep referring to it.
    return g_kernel;
}

void DirCloser::operator()(DIR* dir) const {
    // unique_ptr does not call its deleter for null; the check covers a direct call.
    if (dir != nullptr) ::closedir(dir);
}

}  // namespace tolvane::tools
