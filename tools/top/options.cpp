#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "report.h"

namespace tolvane::top {

const char* const kUsage =
    "Usage: tolvane-top [--interval SECONDS] [--once | --count N] [--json]\n"
    "                   [--textfile PATH] [--quiet]\n"
    "\n"
    "Shows, every interval, the processor package power each UID consumed, as\n"
    "divided by libtolvane among the UIDs in proportion to their CPU cycles.\n"
    "\n"
    "  --interval SECONDS  time between samples, fractional allowed, > 0 (default 1)\n"
    "  --once              one sample, then exit (same as --count 1)\n"
    "  --count N           N samples (N >= 1), then exit; default: until interrupted\n"
    "  --json              one JSON object per sample per line instead of the table\n"
    "  --textfile PATH     after each sample, rewrite PATH atomically in the\n"
    "                      node_exporter textfile-collector format (counters since\n"
    "                      tolvane-top started)\n"
    "  --quiet             print no samples (useful with --textfile)\n"
    "  --help              show this text\n"
    "\n"
    "On a terminal the table is redrawn in place; otherwise each sample is a\n"
    "block of plain lines. The first sample comes one interval after start.\n"
    "\n"
    "JSON fields, one object per sample:\n"
    "  time_unix_seconds      wall-clock time of the sample\n"
    "  interval_seconds       measured time since the previous sample\n"
    "  package_energy_joules  package energy consumed in the interval, or since the\n"
    "                         last good reading after a failed one (null if unknown)\n"
    "  package_watts          package_energy_joules over the time it spans (null if\n"
    "                         unknown)\n"
    "  desync_total           the program's desynchronisations since tracking started\n"
    "                         (null if unreadable)\n"
    "  uids                   array sorted by watts, highest first, of\n"
    "    uid                  the UID\n"
    "    user                 its user name, or the UID in decimal when unknown\n"
    "    energy_joules        the UID's share of the package energy in the interval\n"
    "    watts                energy_joules / interval_seconds\n"
    "    share                energy_joules / package energy (0..1; the shares of\n"
    "                         one sample sum to at most 1)\n"
    "    cycles               the UID's cycle total since tracking started\n"
    "\n"
    "Textfile metrics: tolvane_uid_energy_joules_total{uid,user},\n"
    "tolvane_package_energy_joules_total, tolvane_desync_total.\n"
    "\n"
    "Tracking is started if it is off and stopped again on exit, also on\n"
    "SIGINT, SIGTERM and SIGHUP. Only one process per machine can track\n"
    "(libtolvane locks the pin directory); while another one does, tolvane-top\n"
    "exits 7 and names it. There is no way to take over (--force is gone).\n"
    "Needs root (pinned BPF objects, system-wide perf events).\n"
    "\n"
    "Exit status:\n"
    "  0  the samples asked for were shown, or stopped by a signal\n"
    "  1  other failure (reading the library, writing the output)\n"
    "  2  usage error\n"
    "  3  no RAPL energy counter ("
    "/sys/class/powercap/intel-rapl:0/energy_uj"
    ")\n"
    "  4  the accounting program is not pinned (run tolvane-load as root)\n"
    "  5  tracking could not be started\n"
    "  6  the textfile could not be written\n"
    "  7  another process is tracking\n";

namespace {

int usage_error(const char* format, const char* arg) {
    std::fprintf(stderr, "%s: ", kProgramName);
    std::fprintf(stderr, format, arg);
    std::fprintf(stderr, "\n%s", kUsage);
    return kExitUsage;
}

}  // namespace

bool parse_interval(const char* text, double& out) {
    if (*text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value)) return false;
    if (!(value > 0.0) || value > kMaxIntervalSeconds) return false;
    // Below a microsecond the sleep would be zero.
    if (value < 1e-6) return false;
    out = value;
    return true;
}

bool parse_count(const char* text, std::uint64_t& out) {
    if (*text < '1' || *text > '9') return false;  // no sign, no space, no zero, no 0x
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = value;
    return true;
}

// Returns -1 when the options are complete, else an exit code (help shown or
// usage error reported).
int parse_options(int argc, char** argv, Options& options) {
    bool once = false;
    bool counted = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        const char* value = nullptr;
        // Options with a value take it as the next word or after '='.
        auto take_value = [&](std::string_view name) -> bool {
            if (arg == name) {
                if (i + 1 >= argc) return false;
                value = argv[++i];
                return true;
            }
            if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                arg[name.size()] == '=') {
                value = argv[i] + name.size() + 1;
                return true;
            }
            return false;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (arg == "--once") {
            once = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (arg == "--interval" || arg.starts_with("--interval=")) {
            if (!take_value("--interval")) return usage_error("%s needs a value", "--interval");
            if (!parse_interval(value, options.interval_seconds)) {
                return usage_error("invalid interval '%s' (seconds, a number > 0)", value);
            }
        } else if (arg == "--count" || arg.starts_with("--count=")) {
            if (!take_value("--count")) return usage_error("%s needs a value", "--count");
            std::uint64_t n = 0;
            if (!parse_count(value, n)) {
                return usage_error("invalid count '%s' (a whole number >= 1)", value);
            }
            options.count = n;
            counted = true;
        } else if (arg == "--textfile" || arg.starts_with("--textfile=")) {
            if (!take_value("--textfile")) return usage_error("%s needs a value", "--textfile");
            if (*value == '\0') return usage_error("%s needs a path", "--textfile");
            options.textfile = value;
        } else {
            return usage_error("unknown argument '%s'", argv[i]);
        }
    }
    if (once && counted) return usage_error("%s and --count exclude each other", "--once");
    if (once) options.count = 1;
    if (options.quiet && options.json) {
        return usage_error("%s and --json exclude each other", "--quiet");
    }
    return -1;
}

}  // namespace tolvane::top
