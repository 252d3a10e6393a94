// SPDX-License-Identifier: BSD-3-Clause
#include "start_failure.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "client_lock.h"
#include "tolvane.h"
#include "tolvane_layout.h"

namespace tolvane::top {
namespace {

// Both RAPL files hold one decimal number; anything longer is not one.
constexpr std::size_t kMaxEnergyText = 64;

// Returns an owned copy, because strerror may hand back storage that a later call overwrites.
// Callers that pass its c_str() to text() do so inside one full expression, so the temporary
// string outlives the formatting.
std::string os_error(int err) {
    return std::string(std::strerror(err));
}

// Formats into a fixed buffer, so a message longer than 1023 characters, say from a very long
// path, is cut there and still terminated. The arguments go through C varargs: pass only types
// that match the format, a c_str() and never a std::string.
template <typename... Args>
std::string text(const char* format, Args... args) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// Checks existence, then type, then ownership and mode, and returns the first problem as a
// finished message or nullopt when the directory passes.
std::optional<std::string> pin_directory_problem(const std::string& dir) {
    struct stat st {};
    // Looks at the entry itself and not at a link's target, so a symbolic link to a perfectly good
    // directory is still reported as a link below.
    if (::fstatat(AT_FDCWD, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return text("the pin directory %s does not exist (run tolvane-load as root)",
                        dir.c_str());
        }
        return text("cannot look at the pin directory %s: %s", dir.c_str(),
                    os_error(errno).c_str());
    }
    if (!S_ISDIR(st.st_mode)) {
        return text("%s is not a directory but %s (remove it and run tolvane-load as root)",
                    dir.c_str(), S_ISLNK(st.st_mode) ? "a symbolic link" : "another file");
    }
    // Both conditions must hold: uid 0 as owner and no write bit for group or others. Mode 0755
    // passes; 0775 has the group write bit 0020 and is refused, even when root owns the directory.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return text(
            "the pin directory %s is owned by uid %u with mode %04o; libtolvane uses only a "
            "root-owned one that group and others cannot write (remove it and run tolvane-load "
            "as root)",
            dir.c_str(), static_cast<unsigned>(st.st_uid),
            static_cast<unsigned>(st.st_mode & 07777));
    }
    return std::nullopt;
}

// Stops at the first pin that cannot be looked up, so the order of paths.pins decides which one is
// named. It tests only that an entry exists, not what kind of object it is.
std::optional<std::string> missing_pin(const StartPaths& paths) {
    for (const std::string& pin : paths.pins) {
        const std::string path = paths.pin_dir + "/" + pin;
        struct stat st {};
        if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // ENOENT is the one errno that means the pin is absent and that loading would help;
            // another one, such as EACCES, says nothing about existence and is reported as it
            // came.
            return errno == ENOENT
                       ? text("%s is missing (run tolvane-load as root)", path.c_str())
                       : text("cannot look at %s: %s", path.c_str(), os_error(errno).c_str());
        }
    }
    return std::nullopt;
}

// Takes the errno as probe_cycle_counter returned it and makes no call of its own. Zero means the
// counter opened, so there is no problem to report.
std::optional<std::string> cycle_counter_problem(int err) {
    if (err == 0) return std::nullopt;
    const std::string call =
        "perf_event_open of the hardware cycle counter on CPU 0 failed: " + os_error(err);
    // For a hardware event, ENOENT means that the kernel has no such event here, which root rights
    // would not change, so it gets a different hint from the permission errors.
    if (err == ENOENT) {
        return "no hardware cycle counter (" + call +
               "); a virtual machine without a virtual PMU has none";
    }
    if (err == EACCES || err == EPERM) return call + " (run as root)";
    return call;
}

// The trimmed text of one RAPL file, read with one bounded read, or the
// problem with it. Never follows a symbolic link at the file and never opens
// anything but a regular file (a FIFO would block).
std::optional<std::string> energy_file_problem(const std::string& path, const char* what,
                                               bool zero_allowed) {
    // Returns only a problem, or nullopt for a usable file; the number itself is checked and
    // dropped. zero_allowed decides whether a value of 0 counts as a problem.
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return text("no %s at %s", what, path.c_str());
        return text("cannot look at %s: %s", path.c_str(), os_error(errno).c_str());
    }
    if (!S_ISREG(st.st_mode)) {
        return text("%s is not a regular file (a %s is in place of the %s)", path.c_str(),
                    S_ISLNK(st.st_mode)    ? "symbolic link"
                    : S_ISFIFO(st.st_mode) ? "FIFO"
                    : S_ISDIR(st.st_mode)  ? "directory"
                                           : "device or socket",
                    what);
    }
    // The path may have changed since the lookup above. O_NOFOLLOW refuses a link put there
    // meanwhile, and O_NONBLOCK keeps the open from waiting for a writer if it has become a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return text("cannot open %s: %s", path.c_str(), os_error(errno).c_str());
    // One byte more than the limit makes an overlong file visible: a read that returns 65 bytes
    // proves there is more than the 64 allowed, without reading the rest.
    char buf[kMaxEnergyText + 1];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    // Kept before close, which may set errno itself and would then put the wrong reason in the
    // message.
    const int read_errno = errno;
    ::close(fd);
    if (got < 0) return text("cannot read %s: %s", path.c_str(), os_error(read_errno).c_str());
    if (static_cast<std::size_t>(got) > kMaxEnergyText) {
        return text("%s is longer than a number (over %zu bytes)", path.c_str(), kMaxEnergyText);
    }
    // The buffer has no terminating NUL, so the text is handled as a view of exactly the bytes
    // read.
    std::string_view value(buf, static_cast<std::size_t>(got));
    const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    while (!value.empty() && space(value.front())) value.remove_prefix(1);
    while (!value.empty() && space(value.back())) value.remove_suffix(1);
    if (value.empty()) return text("%s is empty", path.c_str());
    // The largest 64-bit value, 18446744073709551615, has 20 digits. The test covers length and
    // characters, so a sign, a decimal point or a space between digits fails it.
    bool digits = value.size() <= 20;
    for (const char c : value) digits = digits && c >= '0' && c <= '9';
    if (!digits) return text("%s does not hold a whole number", path.c_str());
    // Looks for a digit other than 0 instead of converting, so "0" and "000" both count as zero.
    if (!zero_allowed && value.find_first_not_of('0') == std::string_view::npos) {
        return text("%s holds 0", path.c_str());
    }
    return std::nullopt;
}

}  // namespace

// The macros are string literals that the language joins, so each map's entry is one name, prefix
// first. missing_pin goes through this list from the front, which puts the program's pin before
// the maps'.
StartPaths library_start_paths() {
    return {
        .pin_dir = kPinDirectory,
        .pins = {TOLVANE_PROG_PIN_NAME, TOLVANE_MAP_PIN_PREFIX TOLVANE_MAP_LAST_RECORDED_CYCLE,
                 TOLVANE_MAP_PIN_PREFIX TOLVANE_MAP_LAST_RUNNING_PID,
                 TOLVANE_MAP_PIN_PREFIX TOLVANE_MAP_UID_CPU_CYCLE,
                 TOLVANE_MAP_PIN_PREFIX TOLVANE_MAP_DESYNC_COUNTER,
                 TOLVANE_MAP_PIN_PREFIX TOLVANE_MAP_TSC_EVENTS},
        .max_range_file = TOLVANE_RAPL_MAX_ENERGY_RANGE_PATH,
        .energy_file = TOLVANE_RAPL_ENERGY_PATH,
    };
}

int probe_cycle_counter() {
    // Zeroed first, so that options not set here stay off; size tells the kernel which layout of
    // the structure it is given.
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_CPU_CYCLES;
    // Pid -1 with CPU 0 asks for every process on that CPU, and the second -1 for no event group.
    const long fd = ::syscall(SYS_perf_event_open, &attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) return errno;
    ::close(static_cast<int>(fd));
    return 0;
}

// Runs the checks from the most basic to the most specific and returns the first cause found; each
// later check runs only while cause is still empty. It returns a sentence even when all of them
// pass.
std::string start_failure_cause(const StartPaths& paths, int cycle_counter_errno) {
    // Tested before everything else, since without root the later checks could fail with
    // permission errors that only repeat this cause.
    if (const uid_t uid = ::geteuid(); uid != 0) {
        return text(
            "tracking needs root (pinned BPF objects, system-wide perf events); this "
            "runs as uid %u",
            static_cast<unsigned>(uid));
    }
    std::optional<std::string> cause = pin_directory_problem(paths.pin_dir);
    if (!cause) cause = missing_pin(paths);
    if (!cause) cause = cycle_counter_problem(cycle_counter_errno);
    // The two files differ in the last argument: a maximum range of 0 is a problem, while an
    // energy reading of 0 is a valid value.
    if (!cause) cause = energy_file_problem(paths.max_range_file, "max-range file", false);
    if (!cause) cause = energy_file_problem(paths.energy_file, "energy file", true);
    if (cause) return *cause;
    return "libtolvane could not start tracking, and the pin directory, the pins, the cycle "
           "counter on CPU 0 and the RAPL files look usable (a pinned map of the wrong shape, or "
           "the attach to sched_switch failing, are causes tolvane-top cannot see)";
}

}  // namespace tolvane::top
