// SPDX-License-Identifier: BSD-3-Clause
#include "bench_cgroups.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tolvane::bench {
namespace {

// Every cgroup made, parents before their children.
std::vector<std::string> g_made;

// The message is printed first because the cleanup makes system calls that can overwrite errno.
// The cleanup is called by name since std::exit does not unwind the stack, so the destructor of a
// BenchCgroups held in a local variable would not run.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_accuracy: %s: %s\n", what.c_str(), std::strerror(errno));
    remove_bench_cgroups();
    std::exit(1);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The views point into the caller's text, so they are valid only while that text lives. Runs of
// spaces give no empty words, and a blank line gives an empty vector.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
    // A final newline adds no empty last line: "a\nb\n" gives "a" and "b". Blank lines in the
    // middle are passed on as empty views.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        f(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::uint64_t inode_of(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) die("stat " + dir);
    return st.st_ino;
}

// The directory of this process's cgroup in a v2 hierarchy it can see: one
// mounted already, or else one it mounts over /sys/fs/cgroup in the
// benchmark's private mount namespace.
std::optional<std::string> own_cgroup_dir(std::string& why) {
    const std::optional<std::string> path = own_cgroup2_path(read_text("/proc/self/cgroup"));
    if (!path) {
        why = "this process has no cgroup v2 path in /proc/self/cgroup";
        return std::nullopt;
    }
    // A mount can be there and still not show this process's cgroup, when its root lies elsewhere
    // in the hierarchy; control then falls through to the mount below.
    if (const auto mount = find_cgroup2_mount(read_text("/proc/self/mountinfo"))) {
        if (auto dir = cgroup_directory(*mount, *path)) return dir;
    }
    if (::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
        why = std::string(
                  "no cgroup v2 mount shows this process's cgroup, and mounting one "
                  "failed: ") +
              std::strerror(errno);
        return std::nullopt;
    }
    // The fresh mount has the root "/", and own_cgroup2_path returns only paths that start with
    // "/", so this gives a directory.
    return cgroup_directory({"/sys/fs/cgroup", "/"}, *path);
}

void sleep_ms(long ms) {
    timespec ts{.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1'000'000};
    // On a signal nanosleep writes the time left back into ts, so the loop sleeps only for the
    // remainder.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Kills what is left in `dir` and removes it; an exited task can keep its
// cgroup busy for a moment, so that is retried for up to a second.
bool remove_cgroup(const std::string& dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The list is read afresh on each attempt, which catches tasks forked since the last one.
        // If the directory is already gone the stream yields no pids and rmdir reports ENOENT,
        // which counts as removed.
        std::ifstream procs(dir + "/cgroup.procs");
        for (pid_t pid = 0; procs >> pid;) ::kill(pid, SIGKILL);
        if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
        // Only EBUSY can pass with time; 100 attempts 10 ms apart make up the second.
        if (errno != EBUSY) break;
        sleep_ms(10);
    }
    std::fprintf(stderr, "bench_accuracy: could not remove the cgroup %s: %s\n", dir.c_str(),
                 std::strerror(errno));
    return false;
}

// Removes `dir` and every cgroup below it, the deepest first.
void remove_tree(const std::string& dir) {
    if (DIR* entries = ::opendir(dir.c_str())) {
        // Names are gathered and the directory closed before recursing, so nothing is removed
        // while it is being read and no descriptor stays open per level.
        std::vector<std::string> below;
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view name = entry->d_name;
            if (entry->d_type == DT_DIR && name != "." && name != "..") {
                below.push_back(dir + "/" + std::string(name));
            }
        }
        ::closedir(entries);
        for (const std::string& child : below) remove_tree(child);
    }
    remove_cgroup(dir);
}

// The parents an earlier run left when it was killed (its tasks died with it,
// but not its cgroups): those of a process that is gone.
void remove_stale_parents(const std::string& own) {
    constexpr std::string_view prefix = "tolvane-bench-";
    DIR* entries = ::opendir(own.c_str());
    if (!entries) return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (entry->d_type != DT_DIR || !name.starts_with(prefix)) continue;
        pid_t pid = 0;
        const std::string_view digits = name.substr(prefix.size());
        // The whole suffix must be a positive number: "tolvane-bench-4242" gives 4242, while
        // "tolvane-bench-42x" stops short of the end and is left alone.
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
        // Signal 0 delivers nothing and only checks that the process exists. Failure with EPERM
        // means it does exist, so ESRCH alone marks a directory as stale.
        if (::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(own + "/" + std::string(name));
    }
    ::closedir(entries);
    for (const std::string& dir : stale) {
        std::fprintf(stderr, "bench_accuracy: removing %s, left by a run that is gone\n",
                     dir.c_str());
        remove_tree(dir);
    }
}

}  // namespace

std::optional<Cgroup2Mount> find_cgroup2_mount(std::string_view mountinfo) {
    // A later mount at the same point hides an earlier one: the last wins.
    std::vector<Cgroup2Mount> mounts = monitor::cgroup2_mounts(mountinfo);
    if (mounts.empty()) return std::nullopt;
    return std::move(mounts.back());
}

std::optional<std::string> own_cgroup2_path(std::string_view proc_cgroup) {
    std::optional<std::string> found;
    for_each_line(proc_cgroup, [&](std::string_view line) {
        // Dropping three characters keeps the leading slash: "0::/a/b" gives "/a/b".
        if (line.starts_with("0::/")) found = std::string(line.substr(3));
    });
    return found;
}

std::optional<std::string> cgroup_directory(const Cgroup2Mount& mount, std::string_view cgroup) {
    std::string_view root = mount.root;
    // The root "/" becomes empty, so every absolute path matches it and is appended whole to the
    // mount point.
    if (root.ends_with('/')) root.remove_suffix(1);
    // The match must end at a path boundary. With root "/a", "/a/b" maps to the mount point plus
    // "/b", but "/ab" is refused.
    if (!cgroup.starts_with(root) || (cgroup.size() > root.size() && cgroup[root.size()] != '/')) {
        return std::nullopt;
    }
    std::string dir = mount.point + std::string(cgroup.substr(root.size()));
    while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
    return dir;
}

std::optional<std::uint64_t> usage_usec(std::string_view cpu_stat) {
    std::optional<std::uint64_t> found;
    for_each_line(cpu_stat, [&](std::string_view line) {
        const std::vector<std::string_view> w = words(line);
        // The name must match in full, and a value that is malformed or too large for 64 bits
        // leaves the result unset.
        if (w.size() != 2 || w[0] != "usage_usec") return;
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), value);
        if (ec == std::errc() && end == w[1].data() + w[1].size()) found = value;
    });
    return found;
}

BenchCgroups::BenchCgroups(std::string& why) {
    const std::optional<std::string> own = own_cgroup_dir(why);
    if (!own) return;
    remove_stale_parents(*own);
    const std::string dir = *own + "/tolvane-bench-" + std::to_string(::getpid());
    if (::mkdir(dir.c_str(), 0755) != 0) {
        why = "cannot make " + dir + ": " + std::strerror(errno);
        return;
    }
    // Recorded before inode_of, which can exit through die, so the new directory is still removed.
    // parent_ is set last, which keeps usable() false after either early return.
    g_made.push_back(dir);
    parent_ = {dir, inode_of(dir)};
}

// The list is shared by the whole file, so this empties it whichever object added the entries.
BenchCgroups::~BenchCgroups() {
    remove_bench_cgroups();
}

Cgroup BenchCgroups::make(const std::string& name) {
    const std::string dir = parent_.dir + "/" + name;
    // mkdir makes one level only, so "a/b" needs an earlier make("a"). That order also keeps
    // parents ahead of children in g_made.
    if (::mkdir(dir.c_str(), 0755) != 0) die("mkdir " + dir);
    g_made.push_back(dir);
    return {dir, inode_of(dir)};
}

void move_to(const Cgroup& group, pid_t pid) {
    std::ofstream procs(group.dir + "/cgroup.procs");
    // The flush makes the write happen here, so that a refusal by the kernel shows in the stream
    // state tested next; left to the destructor, it would go unnoticed.
    procs << pid << std::flush;
    if (!procs) die("moving " + std::to_string(pid) + " to " + group.dir);
}

std::uint64_t usage_ns(const Cgroup& group) {
    const std::optional<std::uint64_t> usec = usage_usec(read_text(group.dir + "/cpu.stat"));
    if (!usec) die("no usage_usec in " + group.dir + "/cpu.stat");
    // Microseconds to nanoseconds: 1500 becomes 1500000.
    return *usec * 1000;
}

void remove_bench_cgroups() {
    // Going from the back takes children before parents, as a cgroup with children cannot be
    // removed. An entry is dropped even if its removal failed, so the loop ends and a second call
    // does nothing.
    while (!g_made.empty()) {
        remove_cgroup(g_made.back());
        g_made.pop_back();
    }
}

}  // namespace tolvane::bench
