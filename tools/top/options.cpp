// SPDX-License-Identifier: BSD-3-Clause
#include "options.h"

#include <fmt/format.h>
#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "exit_codes.h"
#include "tolvane.h"

namespace tolvane::top {

// Under 24 lines, one screen; the details are in the manual page.
const char* const kUsage =
    "Usage: tolvane-top [-i SECONDS] [-o | -n N] [-j | -q] [-t PATH] [-r DIR] [-g]\n"
    "Shows, every interval, the power each UID consumed on every processor package\n"
    "(and its DRAM), each package's energy divided by the UIDs' cycles on its CPUs.\n"
    "\n"
    "  -i, --interval=SECONDS  time between samples, 0.000001 to 86400 (default 1)\n"
    "  -n, --count=N           N samples, then exit (default: until a signal)\n"
    "  -o, --once              one sample, then exit (--count=1)\n"
    "  -j, --json              one JSON object per sample and line, not the table\n"
    "  -t, --textfile=PATH     node_exporter textfile, replaced whole at each sample\n"
    "  -q, --quiet             no samples (needs -t)  -g, --cgroups  the cgroup view\n"
    "  -r, --sysfs-root=DIR    powercap and CPU topology under DIR, not /sys (tests)\n"
    "      --retire-idle=SECONDS  free an idle UID's map slot (default 600, 0 never)\n"
    "      --forget-after=SECONDS  drop idle UIDs' series  --fsync  fsync each write\n"
    "  -h, --help              show this help     -V, --version  show the version\n"
    "\n"
    "Needs root. Tracks (started, and stopped on exit and SIGINT, SIGTERM, SIGHUP);\n"
    "while another process tracks (it holds libtolvane's lock on the pin directory)\n"
    "it observes that one's counts read-only instead, and says so; the textfile is\n"
    "then refused. Fields and metrics: tolvane-top(1).\n"
    "Exit status: 0 done or stopped by a signal, 1 other failure, 2 usage error,\n"
    "3 no RAPL energy counter, 4 accounting program not pinned (run tolvane-load),\n"
    "5 tracking could not start, 6 textfile not written, 7 another process tracks\n"
    "and tolvane-top cannot observe it (--textfile given, or its counts unreadable).\n";

namespace {

// A usage error, reported by the caller as the tools report them.
template <typename... Args>
std::unexpected<Error> usage_error(fmt::format_string<Args...> format, Args&&... args) {
    // The format string is checked against the arguments at compile time, and the unexpected value
    // returned converts to the Result<Parsed> of parse_options.
    return fail(fmt::format(format, std::forward<Args>(args)...));
}

// Long only: getopt_long's value for it is beyond every character.
constexpr int kRetireIdleOption = 256;
// Each long-only value must differ from the others and from every short letter, because the switch
// in parse_options tells options apart by this number alone.
constexpr int kForgetAfterOption = 257;
constexpr int kFsyncOption = 258;

// The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
// option. A colon after a letter means that the option takes a value, which must agree with
// required_argument in the table below.
constexpr const char* kShortOptions = ":i:n:ojt:qr:ghV";
// With a null flag pointer getopt_long returns the last field, so a long option and its short
// letter reach the same case. The all-zero entry ends the table.
constexpr option kLongOptions[] = {
    {"interval", required_argument, nullptr, 'i'},
    {"count", required_argument, nullptr, 'n'},
    {"once", no_argument, nullptr, 'o'},
    {"json", no_argument, nullptr, 'j'},
    {"textfile", required_argument, nullptr, 't'},
    {"quiet", no_argument, nullptr, 'q'},
    {"sysfs-root", required_argument, nullptr, 'r'},
    {"retire-idle", required_argument, nullptr, kRetireIdleOption},
    {"forget-after", required_argument, nullptr, kForgetAfterOption},
    {"fsync", no_argument, nullptr, kFsyncOption},
    {"cgroups", no_argument, nullptr, 'g'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Whether `path` can only name a directory: it ends in a slash, "." or "..".
bool names_a_directory(std::string_view path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken:
    // "out.prom" stays "out.prom", while "dir/" leaves an empty last part.
    const std::string_view last = path.substr(path.rfind('/') + 1);
    return last.empty() || last == "." || last == "..";
}

}  // namespace

bool parse_seconds(const char* text, double max, double& out) {
    // strtod would skip leading space; a value is the number alone.
    if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Text without a number leaves end at its first character, and "5s" leaves it at the "s"; both
    // are refused. "1e999" sets errno, whereas "inf" and "nan" are parsed without an error and
    // need the isfinite test.
    if (errno != 0 || *end != '\0' || !std::isfinite(value)) return false;
    // Both ends are inclusive: with a max of 86400, "86400" passes and "86400.5" does not. Zero
    // and negative numbers fall below the minimum.
    if (!(value >= kMinIntervalSeconds) || value > max) return false;
    out = value;
    return true;
}

std::string seconds_bounds(double max) {
    // The minimum has a fixed format because a plain {} would print it as 1e-06.
    return fmt::format("seconds, from {:.6f} to {}", kMinIntervalSeconds, max);
}

bool parse_interval(const char* text, double& out) {
    return parse_seconds(text, kMaxIntervalSeconds, out);
}

std::string interval_bounds() {
    return seconds_bounds(kMaxIntervalSeconds);
}

bool parse_count(const char* text, std::uint64_t& out) {
    // The first character has to be checked here, as strtoull would take "-1" and return
    // 18446744073709551615 without an error. Empty text is refused too, its terminator being below
    // '1'.
    if (*text < '1' || *text > '9') return false;  // no sign, no space, no zero, no 0x
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // "5x" stops at the "x", and 18446744073709551616, one more than 64 bits hold, sets errno to
    // ERANGE.
    if (errno != 0 || *end != '\0') return false;
    out = value;
    return true;
}

bool parse_retire_idle(const char* text, std::uint64_t& out) {
    // Zero needs its own branch because parse_count refuses it; "00" matches neither and is an
    // error.
    if (std::strcmp(text, "0") == 0) {
        out = 0;
        return true;
    }
    std::uint64_t value = 0;
    // The number goes to a local first, so that one which parse_count accepts but the limit
    // refuses, such as 4294967296, leaves out unchanged.
    if (!parse_count(text, value) || value > kMaxRetireIdleSeconds) return false;
    out = value;
    return true;
}

// The scan stores what each option says, a repeated one overriding the earlier, and combinations
// are checked after it, so the order of options does not matter to them. The first bad value ends
// the scan, as does --help or --version: "--quiet --help" prints the help although --quiet alone
// is refused.
Result<Parsed> parse_options(int argc, char** argv) {
    Parsed parsed;
    Options& options = parsed.options;
    bool once = false;
    bool counted = false;
    opterr = 0;  // the messages below instead of getopt's
    optind = 0;  // glibc: a fresh scan, also after one that stopped inside "-qx"
    for (;;) {
        // Taken before the call, since getopt_long may already have moved optind past the argument
        // that getopt_failure has to report.
        const int previous = optind;
        // Unambiguous prefixes of long names are accepted too, so "--int=5" arrives as 'i'.
        const int c = ::getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (c == -1) break;
        switch (c) {
            case 'h':
                std::fputs(kUsage, stdout);
                // main exits with kExitOk on this flag and never calls run().
                parsed.done = true;
                return parsed;
            case 'V':
                std::printf("%s %s\n", kProgramName, TOLVANE_VERSION_STRING);
                parsed.done = true;
                return parsed;
            case 'o':
                once = true;
                break;
            case 'j':
                options.json = true;
                break;
            case 'q':
                options.quiet = true;
                break;
            case 'i':
                if (!parse_interval(optarg, options.interval_seconds)) {
                    return std::unexpected(
                        tools::invalid_value("--interval", optarg, interval_bounds()));
                }
                break;
            case 'n': {
                std::uint64_t n = 0;
                if (!parse_count(optarg, n)) {
                    return std::unexpected(
                        tools::invalid_value("--count", optarg, "a whole number >= 1"));
                }
                options.count = n;
                counted = true;
                break;
            }
            case 't':
                // An empty textfile means "none" in Options, so "--textfile=" would otherwise be
                // silently ignored.
                if (*optarg == '\0') return usage_error("{} needs a path", "--textfile");
                // This judges the spelling alone and does not look at the file system.
                if (names_a_directory(optarg)) {
                    return usage_error("{} '{}' names a directory: give the path of the file",
                                       "--textfile", optarg);
                }
                options.textfile = optarg;
                break;
            case 'r':
                if (*optarg == '\0') return usage_error("{} needs a directory", "--sysfs-root");
                options.sysfs_root = optarg;
                break;
            case kRetireIdleOption:
                if (!parse_retire_idle(optarg, options.retire_idle_seconds)) {
                    return std::unexpected(
                        tools::invalid_value("--retire-idle", optarg,
                                             fmt::format("whole seconds, 0 to {}; 0: never retire",
                                                         kMaxRetireIdleSeconds)));
                }
                break;
            case kForgetAfterOption:
                if (!parse_seconds(optarg, kMaxForgetAfterSeconds, options.forget_after_seconds)) {
                    return std::unexpected(tools::invalid_value(
                        "--forget-after", optarg, seconds_bounds(kMaxForgetAfterSeconds)));
                }
                break;
            case kFsyncOption:
                options.fsync = true;
                break;
            case 'g':
                options.cgroup_view = true;
                break;
            default:  // '?' or ':'
                return std::unexpected(tools::getopt_failure(c, argv, previous));
        }
    }
    // glibc moves operands behind the options by default, so after the scan optind is at the first
    // of them, if there is one.
    if (optind < argc) return std::unexpected(tools::unexpected_argument(argv[optind]));
    // Refused even for "--once --count=1", where both ask for the same.
    if (once && counted) return std::unexpected(tools::exclusive_options("--once", "--count"));
    if (once) options.count = 1;
    if (options.quiet && options.json) {
        return std::unexpected(tools::exclusive_options("--quiet", "--json"));
    }
    // Both are about the textfile; without one they would do nothing.
    if (options.textfile.empty()) {
        // parse_seconds refuses zero, so a value above 0 shows that the option was given.
        if (options.forget_after_seconds > 0) {
            return std::unexpected(tools::needs_option("--forget-after", "--textfile"));
        }
        if (options.fsync) return std::unexpected(tools::needs_option("--fsync", "--textfile"));
    }
    // Without a textfile, a quiet run would do nothing that shows.
    if (options.quiet && options.textfile.empty()) {
        return std::unexpected(tools::needs_option("--quiet", "--textfile"));
    }
    // Here done is still false, so main goes on to run(); count is either absent or at least 1,
    // and quiet implies a textfile.
    return parsed;
}

}  // namespace tolvane::top
