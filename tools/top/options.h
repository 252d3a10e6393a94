/* SPDX-License-Identifier: BSD-3-Clause */
// tolvane-top's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"

namespace tolvane::top {

// Below a microsecond the sleep between samples would be zero.
inline constexpr double kMinIntervalSeconds = 1e-6;
inline constexpr double kMaxIntervalSeconds = 86400.0;
// How long a UID's entry must stand still before the tracking client
// retires it from the per-UID map, unless told otherwise.
inline constexpr std::uint64_t kDefaultRetireIdleSeconds = 600;
inline constexpr std::uint64_t kMaxRetireIdleSeconds = 4294967295;
// --forget-after takes seconds as --interval does, up to a year.
inline constexpr double kMaxForgetAfterSeconds = 31536000.0;

extern const char* const kUsage;

struct Options {
    double interval_seconds = 1.0;
    std::optional<std::uint64_t> count;  // none: until interrupted
    bool json = false;
    bool quiet = false;
    std::string textfile;
    // Where the powercap zones and the CPU topology are read: /sys, or a tree
    // standing in for it in tests. libtolvane itself always reads /sys.
    std::string sysfs_root = "/sys";
    // Tracking only: seconds after which an unchanged UID entry is deleted
    // from the map (its totals kept here); 0: never.
    std::uint64_t retire_idle_seconds = kDefaultRetireIdleSeconds;
    // Textfile: seconds without a sample row after which a UID's series go;
    // 0: never.
    double forget_after_seconds = 0;
    bool fsync = false;        // textfile: fsync the file and its directory each time
    bool cgroup_view = false;  // the screen starts in the cgroup view
};

// Seconds, fractional allowed, in [kMinIntervalSeconds, `max`]; `out` is left
// alone when `text` is refused.
bool parse_seconds(const char* text, double max, double& out);
// What parse_seconds takes, as the messages say it: "seconds, from
// 0.000001 to 86400".
std::string seconds_bounds(double max);
// parse_seconds up to kMaxIntervalSeconds, and its bounds.
bool parse_interval(const char* text, double& out);
std::string interval_bounds();
// A whole number >= 1 in decimal, without sign, space or leading zero.
bool parse_count(const char* text, std::uint64_t& out);
// A whole number of seconds from 0 to kMaxRetireIdleSeconds, decimal,
// without sign, space or leading zero.
bool parse_retire_idle(const char* text, std::uint64_t& out);

// What the command line asks for: run with these options, or, after
// --help or --version (printed), nothing more.
struct Parsed {
    Options options;
    bool done = false;
};

// Fails with a usage error, not yet reported.
Result<Parsed> parse_options(int argc, char** argv);

}  // namespace tolvane::top
