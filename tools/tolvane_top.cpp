// tolvane-top: a live view of the package energy each UID consumes, built on
// the public C interface of libtolvane (tolvane.h, libtolvane.so). Its one
// other kernel contact is a read-only look, through libbpf, at whether some
// process already has the accounting program attached.
//
// Every interval it asks the library for each UID's share of the package
// energy since the previous sample and for the UIDs' cycle totals, and shows
// them as a table that refreshes in place, as plain text blocks, as one JSON
// object per line, and/or as a node_exporter textfile.

#include <bpf/bpf.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane.h"
#include "tolvane_layout.h"

namespace {

enum ExitCode : int {  // documented in kUsage
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
    kExitNoRapl = 3,
    kExitNoProgram = 4,
    kExitStartFailed = 5,
    kExitTextfile = 6,
    kExitAttachedElsewhere = 7,
};

constexpr const char* kProgramName = "tolvane-top";
constexpr const char* kRaplEnergyFile = "/sys/class/powercap/intel-rapl:0/energy_uj";
constexpr const char* kProgramPin = TOLVANE_PROG_PIN_PATH;
constexpr std::uint64_t kPairWords = 2048;  // what both pair-buffer exports require
constexpr double kMaxIntervalSeconds = 86400.0;

constexpr const char* kUsage =
    "Usage: tolvane-top [--interval SECONDS] [--once | --count N] [--json]\n"
    "                   [--textfile PATH] [--quiet] [--force]\n"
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
    "  --force             start even when another process has the accounting\n"
    "                      program attached (that process then loses its counters)\n"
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
    "SIGINT, SIGTERM and SIGHUP. Starting registers this process's own cycle\n"
    "counters in the program's map and resets the in-kernel totals, and they\n"
    "go when it exits: another tracking client of libtolvane (a service) would\n"
    "lose its counters. So tolvane-top refuses to start (exit 7) while another\n"
    "process has the program attached, unless --force is given.\n"
    "Needs root (pinned BPF objects, system-wide perf events).\n"
    "\n"
    "Exit status:\n"
    "  0  the samples asked for were shown, or stopped by a signal\n"
    "  1  other failure (reading the library, writing the output)\n"
    "  2  usage error\n"
    "  3  no RAPL energy counter (" "/sys/class/powercap/intel-rapl:0/energy_uj" ")\n"
    "  4  the accounting program is not pinned (run tolvane-load as root)\n"
    "  5  tracking could not be started\n"
    "  6  the textfile could not be written\n"
    "  7  another process has the accounting program attached (see --force)\n";

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

[[gnu::format(printf, 2, 3)]] int fail(int code, const char* format, ...) {
    std::fprintf(stderr, "%s: ", kProgramName);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return code;
}

int usage_error(const char* format, const char* arg) {
    std::fprintf(stderr, "%s: ", kProgramName);
    std::fprintf(stderr, format, arg);
    std::fprintf(stderr, "\n%s", kUsage);
    return kExitUsage;
}

struct Options {
    double interval_seconds = 1.0;
    std::optional<std::uint64_t> count;  // none: until interrupted
    bool json = false;
    bool quiet = false;
    bool force = false;
    std::string textfile;
};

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
        } else if (arg == "--force") {
            options.force = true;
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

// ---- text helpers --------------------------------------------------------

// The bytes of `text` as valid UTF-8: every byte that does not start a
// well-formed sequence becomes U+FFFD. User names come from the password
// database and are not promised to be UTF-8; JSON and the Prometheus text
// format both need it.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            min = 0x10000;
        }
        bool ok = len != 0 && i + len <= n;
        std::uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (s[i + k] & 0x3F);
            }
        }
        if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
            ok = false;
        }
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : valid_utf8(text)) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// A label value of the Prometheus text format: backslash, double quote and
// line feed are escaped.
std::string label_value(std::string_view text) {
    std::string out;
    for (const char ch : valid_utf8(text)) {
        switch (ch) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += ch;
        }
    }
    return out;
}

// Microjoules as joules, exactly (no binary rounding).
std::string joules(std::uint64_t microjoules) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64, microjoules / 1000000,
                  microjoules % 1000000);
    return buf;
}

std::string number(double value) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6f", value);
    return buf;
}

// ---- user names ----------------------------------------------------------

class UserNames {
public:
    const std::string& name(std::uint32_t uid) {
        auto it = cache_.find(uid);
        if (it == cache_.end()) it = cache_.emplace(uid, look_up(uid)).first;
        return it->second;
    }

private:
    static std::string look_up(std::uint32_t uid) {
        long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
        for (;;) {
            passwd entry{};
            passwd* found = nullptr;
            const int err = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(),
                                         buffer.size(), &found);
            if (err == ERANGE && buffer.size() < (1U << 20)) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (err == 0 && found != nullptr && found->pw_name != nullptr &&
                found->pw_name[0] != '\0') {
                return found->pw_name;
            }
            return std::to_string(uid);
        }
    }
    std::map<std::uint32_t, std::string> cache_;
};

// ---- samples -------------------------------------------------------------

struct UidRow {
    std::uint32_t uid = 0;
    std::string user;
    std::uint64_t energy_uj = 0;
    double watts = 0;
    double share = 0;
    std::uint64_t cycles = 0;
};

struct Sample {
    double time_unix_seconds = 0;
    double interval_seconds = 0;
    std::optional<std::uint64_t> package_energy_uj;
    // What package_energy_uj spans: since the last sample whose package
    // reading succeeded (longer than interval_seconds after a failed one).
    double package_seconds = 0;
    std::optional<std::uint64_t> desync_total;
    std::vector<UidRow> uids;
};

double monotonic_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double realtime_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reads the library between two samples: the power delta and the package
// counter right after it, so that both cover the same interval.
class Sampler {
public:
    explicit Sampler(UserNames& users) : users_(users), buffer_(kPairWords) {}

    // The library's first power-delta call only records its baseline.
    void baseline() {
        kiln_read_uid_power_delta(buffer_.data(), kPairWords);
        last_package_ = read_package();
        last_time_ = monotonic_seconds();
        last_package_time_ = last_time_;
    }

    Sample take() {
        Sample sample;
        const std::uint64_t words = kiln_read_uid_power_delta(buffer_.data(), kPairWords);
        const std::optional<std::uint64_t> package = read_package();
        const double now = monotonic_seconds();
        sample.time_unix_seconds = realtime_seconds();
        // Never 0, so every rate below is finite (JSON has no inf).
        sample.interval_seconds = std::max(now - last_time_, 1e-9);
        last_time_ = now;

        std::map<std::uint32_t, std::uint64_t> energy;
        for (std::uint64_t i = 0; i + 1 < words && i + 1 < kPairWords; i += 2) {
            energy[static_cast<std::uint32_t>(buffer_[i])] += buffer_[i + 1];
        }
        std::uint64_t attributed = 0;
        for (const auto& [uid, uj] : energy) attributed += uj;

        // The package counter counts up and wraps at a range this tool does not
        // see; a reading below the previous one (a wrap, or a reset) leaves the
        // interval's package energy to the library's wrap-aware attribution.
        if (package && last_package_ && *package >= *last_package_) {
            sample.package_energy_uj = *package - *last_package_;
        } else if (package && last_package_) {
            sample.package_energy_uj = attributed;
        }
        // A failed reading keeps the last good one as the baseline, so no
        // energy is lost from the package total; the next rate is taken over
        // the whole span since that reading.
        if (package) {
            if (last_package_) sample.package_seconds = std::max(now - last_package_time_, 1e-9);
            last_package_ = package;
            last_package_time_ = now;
        }

        std::map<std::uint32_t, std::uint64_t> cycles;
        const std::uint64_t cycle_words = kiln_read_uid_cpu_cycles(buffer_.data(), kPairWords);
        for (std::uint64_t i = 0; i + 1 < cycle_words && i + 1 < kPairWords; i += 2) {
            cycles[static_cast<std::uint32_t>(buffer_[i])] = buffer_[i + 1];
        }
        const std::uint64_t desync = kiln_read_desync_count();
        if (desync != UINT64_MAX) sample.desync_total = desync;

        // Two readings of the counter a moment apart can differ slightly;
        // the shares are of whichever is larger, so they never sum above 1.
        const std::uint64_t denominator =
            std::max(sample.package_energy_uj.value_or(0), attributed);
        const double seconds = sample.interval_seconds;
        for (const auto& [uid, uj] : energy) {
            UidRow row;
            row.uid = uid;
            row.user = users_.name(uid);
            row.energy_uj = uj;
            row.watts = static_cast<double>(uj) / 1e6 / seconds;
            row.share = denominator > 0
                            ? static_cast<double>(uj) / static_cast<double>(denominator)
                            : 0.0;
            const auto c = cycles.find(uid);
            row.cycles = c != cycles.end() ? c->second : 0;
            sample.uids.push_back(std::move(row));
        }
        std::sort(sample.uids.begin(), sample.uids.end(), [](const UidRow& a, const UidRow& b) {
            return a.energy_uj != b.energy_uj ? a.energy_uj > b.energy_uj : a.uid < b.uid;
        });
        return sample;
    }

private:
    static std::optional<std::uint64_t> read_package() {
        const std::int64_t value = kiln_read_package_power();
        if (value < 0) return std::nullopt;
        return static_cast<std::uint64_t>(value);
    }

    UserNames& users_;
    std::vector<std::uint64_t> buffer_;
    std::optional<std::uint64_t> last_package_;
    double last_time_ = 0;
    double last_package_time_ = 0;
};

// ---- output --------------------------------------------------------------

std::string format_json(const Sample& s) {
    std::string out = "{\"time_unix_seconds\":" + number(s.time_unix_seconds);
    out += ",\"interval_seconds\":" + number(s.interval_seconds);
    if (s.package_energy_uj) {
        out += ",\"package_energy_joules\":" + joules(*s.package_energy_uj);
        out += ",\"package_watts\":" +
               number(static_cast<double>(*s.package_energy_uj) / 1e6 / s.package_seconds);
    } else {
        out += ",\"package_energy_joules\":null,\"package_watts\":null";
    }
    out += ",\"desync_total\":";
    out += s.desync_total ? std::to_string(*s.desync_total) : "null";
    out += ",\"uids\":[";
    for (std::size_t i = 0; i < s.uids.size(); ++i) {
        const UidRow& r = s.uids[i];
        if (i > 0) out += ',';
        out += "{\"uid\":" + std::to_string(r.uid);
        out += ",\"user\":" + json_string(r.user);
        out += ",\"energy_joules\":" + joules(r.energy_uj);
        out += ",\"watts\":" + number(r.watts);
        out += ",\"share\":" + number(r.share);
        out += ",\"cycles\":" + std::to_string(r.cycles) + "}";
    }
    out += "]}\n";
    return out;
}

// The table; `max_rows` limits the UID lines (0: no limit).
std::string format_table(const Sample& s, std::size_t max_rows) {
    std::string out;
    char line[256];
    const std::string package =
        s.package_energy_uj
            ? number(static_cast<double>(*s.package_energy_uj) / 1e6 / s.package_seconds) +
                  " W"
            : std::string("unknown");
    const std::string desync = s.desync_total ? std::to_string(*s.desync_total) : "unknown";
    std::snprintf(line, sizeof line, "tolvane-top  interval %.3f s  package %s  desync %s\n",
                  s.interval_seconds, package.c_str(), desync.c_str());
    out += line;
    std::snprintf(line, sizeof line, "%10s %-16s %12s %7s %20s\n", "UID", "USER", "WATTS",
                  "SHARE", "CYCLES");
    out += line;
    std::size_t shown = 0;
    for (const UidRow& r : s.uids) {
        if (max_rows != 0 && shown == max_rows) {
            std::snprintf(line, sizeof line, "... %zu more\n", s.uids.size() - shown);
            out += line;
            break;
        }
        std::string user = valid_utf8(r.user);
        for (char& ch : user) {
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
        }
        std::snprintf(line, sizeof line, "%10" PRIu32 " %-16.16s %12.3f %6.1f%% %20" PRIu64 "\n",
                      r.uid, user.c_str(), r.watts, r.share * 100.0, r.cycles);
        out += line;
        ++shown;
    }
    if (s.uids.empty()) out += "(no UID consumed energy in this interval)\n";
    return out;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Counters for the textfile, accumulated since start.
struct Totals {
    std::map<std::uint32_t, std::uint64_t> uid_energy_uj;
    std::uint64_t package_energy_uj = 0;
    std::uint64_t desync = 0;
};

std::string format_textfile(const Totals& totals, UserNames& users) {
    std::string out;
    out +=
        "# HELP tolvane_uid_energy_joules_total Package energy attributed to the UID by "
        "libtolvane since tolvane-top started.\n"
        "# TYPE tolvane_uid_energy_joules_total counter\n";
    for (const auto& [uid, uj] : totals.uid_energy_uj) {
        out += "tolvane_uid_energy_joules_total{uid=\"" + std::to_string(uid) + "\",user=\"" +
               label_value(users.name(uid)) + "\"} " + joules(uj) + "\n";
    }
    out +=
        "# HELP tolvane_package_energy_joules_total Processor package energy consumed since "
        "tolvane-top started.\n"
        "# TYPE tolvane_package_energy_joules_total counter\n"
        "tolvane_package_energy_joules_total " +
        joules(totals.package_energy_uj) +
        "\n"
        "# HELP tolvane_desync_total Desynchronisations counted by the in-kernel program "
        "since tracking started.\n"
        "# TYPE tolvane_desync_total counter\n"
        "tolvane_desync_total " +
        std::to_string(totals.desync) + "\n";
    return out;
}

// Replaces `path` with `content` so that a reader sees the old file or the
// new one, never a part: a temporary file in the same directory, fsync,
// rename, then fsync of the directory. The temporary name starts with a dot
// and does not end in ".prom", so the collector never reads it.
bool write_file_atomically(const std::string& path, const std::string& content,
                           std::string& error) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "/." + base + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot create a temporary file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        error = "cannot write " + temp + ": " + std::strerror(saved);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}

std::size_t terminal_rows() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 4) {
        return static_cast<std::size_t>(ws.ws_row) - 4;
    }
    return 0;
}

// Sleeps until `deadline` (CLOCK_MONOTONIC seconds) or until a stop signal.
// The stop signals are blocked everywhere else and unblocked only inside
// ppoll, so one that arrives just before the sleep still ends it at once.
void sleep_until(double deadline, const sigset_t& wait_mask) {
    // Even when the deadline has passed, ppoll runs once with a zero timeout:
    // it is the only place a pending stop signal is delivered.
    do {
        const double left = std::max(0.0, deadline - monotonic_seconds());
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(left);
        ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
        ::ppoll(nullptr, 0, &ts, &wait_mask);
    } while (!g_stop && monotonic_seconds() < deadline);
}

// Whether a BPF link of any process runs the program pinned at kProgramPin.
// Unknown (the pin or the link table cannot be read) counts as no: the start
// that follows reports what is really wrong.
bool program_attached_elsewhere() {
    const int prog_fd = ::bpf_obj_get(kProgramPin);
    if (prog_fd < 0) return false;
    bpf_prog_info prog{};
    std::uint32_t prog_len = sizeof prog;
    const bool known = ::bpf_obj_get_info_by_fd(prog_fd, &prog, &prog_len) == 0;
    ::close(prog_fd);
    if (!known) return false;
    for (std::uint32_t id = 0; ::bpf_link_get_next_id(id, &id) == 0;) {
        const int link_fd = ::bpf_link_get_fd_by_id(id);
        if (link_fd < 0) continue;  // gone since the walk saw it
        bpf_link_info link{};
        std::uint32_t link_len = sizeof link;
        const bool ours = ::bpf_obj_get_info_by_fd(link_fd, &link, &link_len) == 0 &&
                          link.prog_id == prog.id;
        ::close(link_fd);
        if (ours) return true;
    }
    return false;
}

// One line that says what is missing and what fixes it; 0 when nothing is.
int check_prerequisites() {
    const bool rapl = kiln_is_rapl_available();
    const bool program = kiln_is_bpf_program_present();
    if (!rapl && !program) {
        return fail(kExitNoRapl,
                    "no RAPL energy counter at %s (load the powercap driver: modprobe "
                    "intel_rapl_msr) and the accounting program is not pinned at %s (run "
                    "tolvane-load as root)",
                    kRaplEnergyFile, kProgramPin);
    }
    if (!rapl) {
        return fail(kExitNoRapl,
                    "no RAPL energy counter at %s (load the powercap driver: modprobe "
                    "intel_rapl_msr)",
                    kRaplEnergyFile);
    }
    if (!program) {
        return fail(kExitNoProgram, "the accounting program is not pinned at %s (run "
                                    "tolvane-load as root)",
                    kProgramPin);
    }
    return kExitOk;
}

int run(const Options& options) {
    // Stop signals are handled only while sleeping (see sleep_until).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    sigset_t wait_mask;
    ::sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGHUP);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    // A closed pipe on stdout must end the loop through the write error, so
    // that tracking is still stopped.
    ::signal(SIGPIPE, SIG_IGN);

    if (const int code = check_prerequisites(); code != kExitOk) return code;

    const bool was_tracking = kiln_is_tracking();
    // Building the library's tracker already takes over the program's counter
    // map, so the check comes before any call that builds one.
    if (!was_tracking && !options.force && program_attached_elsewhere()) {
        return fail(kExitAttachedElsewhere,
                    "another process has the accounting program attached (a tracking "
                    "client of libtolvane is running); starting here would take its "
                    "counters (--force to start anyway)");
    }
    if (!was_tracking && !kiln_start_tracking()) {
        return fail(kExitStartFailed,
                    "cannot start tracking (libtolvane could not open the pinned maps, a "
                    "cycle counter per CPU or the RAPL counter, or attach the program; run "
                    "as root)");
    }

    UserNames users;
    Sampler sampler(users);
    Totals totals;
    const bool terminal = !options.json && ::isatty(STDOUT_FILENO) == 1;
    int code = kExitOk;

    sampler.baseline();
    double deadline = monotonic_seconds();
    for (std::uint64_t n = 0; !options.count || n < *options.count; ++n) {
        deadline += options.interval_seconds;
        sleep_until(deadline, wait_mask);
        if (g_stop) break;
        // A late wake-up (suspend, a slow reading) skips the deadlines it
        // missed instead of sampling in a burst.
        if (const double now = monotonic_seconds(); now > deadline + options.interval_seconds) {
            deadline = now;
        }
        const Sample sample = sampler.take();

        for (const UidRow& r : sample.uids) totals.uid_energy_uj[r.uid] += r.energy_uj;
        totals.package_energy_uj += sample.package_energy_uj.value_or(0);
        if (sample.desync_total) totals.desync = *sample.desync_total;

        if (!options.quiet) {
            std::string text;
            if (options.json) {
                text = format_json(sample);
            } else if (terminal) {
                text = "\x1b[H\x1b[2J" + format_table(sample, terminal_rows());
            } else {
                text = (n > 0 ? "\n" : "") + format_table(sample, 0);
            }
            if (!write_all(STDOUT_FILENO, text)) {
                code = errno == EPIPE ? kExitOk : fail(kExitFailure, "cannot write the output: %s",
                                                      std::strerror(errno));
                break;
            }
        }
        if (!options.textfile.empty()) {
            std::string error;
            if (!write_file_atomically(options.textfile, format_textfile(totals, users), error)) {
                code = fail(kExitTextfile, "%s", error.c_str());
                break;
            }
        }
    }

    if (!was_tracking) kiln_stop_tracking();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int code = parse_options(argc, argv, options); code >= 0) return code;
    return run(options);
}
