// SPDX-License-Identifier: BSD-3-Clause
#include "options.h"

#include <fmt/format.h>
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tolvane.h"
#include "tolvane_layout.h"
#include "tool_support.h"

namespace tolvane::load {
namespace {

// Under 24 lines, so that it fits one screen.
constexpr const char* kHelp =
    "Usage: tolvane-load [-m N] [-c [-C N]] [-t auto|unpinned|off] [-u [-f]] [-v]\n"
    "Pins the sched_switch cycle accounting program and its maps (not attached)\n"
    "under " TOLVANE_PIN_DIR
    "; mounts bpffs (mode 0700) if need be; needs\n"
    "root and kernel BTF. Once all is pinned it does nothing (pins keep sizes).\n"
    "  -m, --max-uids N  per-UID map capacity, on every CPU (default %u, %u\n"
    "                 to %u); once it is full, UID 4294967295 takes the cycles\n"
    "  -c, --cgroups  charge each task's cgroup v2 too; -C, --max-cgroups N:\n"
    "                 its map's capacity (default %u, same range); then cgroup 0\n"
    "  -t, --interval-timers auto|unpinned|off  timers that charge a task alone\n"
    "                 on its CPU (default auto: the best the kernel offers)\n"
    "  -u, --unload   remove the pins, and the directory if it is then empty\n"
    "  -f, --force    unload even while a tracking client holds the pins\n"
    "  -v, --verbose  libbpf's messages; -h, --help: this text; -V, --version\n"
    "Exit status:\n"
    "  0  loaded, already loaded, or unloaded\n"
    "  1  other system error\n"
    "  2  usage error\n"
    "  3  no kernel BTF\n"
    "  4  the verifier or libbpf refused the program\n"
    "  5  partly pinned, or a pin of another layout: run tolvane-load --unload\n"
    "  6  not permitted (run as root, or with CAP_BPF and CAP_PERFMON)\n"
    "  7  the pin directory is not root's own: remove it\n"
    "  8  a tracking client holds the pins: --unload refused (see --force)\n";

// The leading ':' makes a missing argument ':' rather than '?'.
constexpr const char* kShortOptions = ":m:cC:t:ufvhV";
// Each entry's flag pointer is null, so getopt_long returns the letter in the last column and the
// long and short forms reach the same case. A new option needs its letter here, in kShortOptions
// and in the switch. The all-zero entry ends the table.
constexpr option kLongOptions[] = {
    {"max-uids", required_argument, nullptr, 'm'},
    {"cgroups", no_argument, nullptr, 'c'},
    {"max-cgroups", required_argument, nullptr, 'C'},
    {"interval-timers", required_argument, nullptr, 't'},
    {"unload", no_argument, nullptr, 'u'},
    {"force", no_argument, nullptr, 'f'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// A decimal number in range, nothing else.
bool parse_capacity(const char* text, unsigned& out) {
    // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
    // first character must be a digit. This also refuses an empty text.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // errno catches a number too big for unsigned long, and *end catches trailing text such as
    // "64k". The range is checked on the wide value, before the cast, so the cast cannot cut
    // anything off: 1048576 passes and 1048577 fails. On failure `out` keeps its old value.
    if (errno != 0 || *end != '\0' || value < kMinMaxUids || value > kMaxMaxUids) return false;
    out = static_cast<unsigned>(value);
    return true;
}

}  // namespace

// Options are applied as they are met, so the last of a repeated option wins, and the first bad
// one ends the parse. Rules between options wait until the loop is over, which makes their order
// on the command line irrelevant.
Result<Parsed> parse_options(int argc, char** argv) {
    Parsed parsed;
    bool max_cgroups_given = false;
    opterr = 0;  // the one-line reports below instead of getopt's own
    // getopt keeps its position in globals; setting it to 1 starts at the first argument after the
    // program name.
    optind = 1;
    for (;;) {
        // Kept for getopt_failure: by the time getopt_long reports an error, optind may already
        // have moved past the argument at fault.
        const int previous = optind;
        const int option = ::getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (option == -1) break;
        switch (option) {
            case 'm':
            case 'C': {
                // Both capacities share one parser and one range; this flag picks the field to
                // fill and the name used in the error.
                const bool uids = option == 'm';
                if (!parse_capacity(optarg,
                                    uids ? parsed.options.max_uids : parsed.options.max_cgroups)) {
                    return std::unexpected(tools::invalid_value(
                        uids ? "--max-uids" : "--max-cgroups", optarg,
                        fmt::format("a whole number from {} to {}", kMinMaxUids, kMaxMaxUids)));
                }
                // Recorded apart from the value, because a --max-cgroups equal to the default
                // could not be told from one never given.
                max_cgroups_given = max_cgroups_given || !uids;
                break;
            }
            case 'c':
                parsed.options.cgroups = true;
                break;
            case 't': {
                // optarg is set here: the option requires an argument, and a missing one comes
                // back as ':' and goes to the default case.
                const std::string_view choice = optarg;
                if (choice == "auto") {
                    parsed.options.timers = TimerChoice::best;
                } else if (choice == "unpinned") {
                    parsed.options.timers = TimerChoice::unpinned;
                } else if (choice == "off") {
                    parsed.options.timers = TimerChoice::off;
                } else {
                    return std::unexpected(
                        tools::invalid_value("--interval-timers", optarg, "auto, unpinned or off"));
                }
                break;
            }
            case 'u':
                parsed.options.unload = true;
                break;
            case 'f':
                parsed.options.force = true;
                break;
            case 'v':
                parsed.options.verbose = true;
                break;
            case 'h':
                // The arguments must follow the order of the %u marks in kHelp: UID default,
                // minimum, maximum, cgroup default. Help returns at once, so later arguments are
                // not looked at and the checks after the loop do not run.
                std::printf(kHelp, static_cast<unsigned>(TOLVANE_UID_MAP_MAX_ENTRIES), kMinMaxUids,
                            kMaxMaxUids, static_cast<unsigned>(TOLVANE_CGROUP_MAP_MAX_ENTRIES));
                parsed.done = true;
                return parsed;
            case 'V':
                std::printf("tolvane-load %s\n", TOLVANE_VERSION_STRING);
                parsed.done = true;
                return parsed;
            default:  // '?' or ':'
                return std::unexpected(tools::getopt_failure(option, argv, previous));
        }
    }
    // Once getopt_long returns -1, whatever is left from optind on is not an option, and the tool
    // takes no operands.
    if (optind < argc) return std::unexpected(tools::unexpected_argument(argv[optind]));
    if (parsed.options.force && !parsed.options.unload) {
        return std::unexpected(tools::needs_option("--force", "--unload"));
    }
    // "-C 64 -c" passes just as "-c -C 64" does, while "-C 64" alone is refused instead of being
    // silently ignored.
    if (max_cgroups_given && !parsed.options.cgroups) {
        return std::unexpected(tools::needs_option("--max-cgroups", "--cgroups"));
    }
    return parsed;
}

}  // namespace tolvane::load
