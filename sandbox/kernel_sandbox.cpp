// SPDX-License-Identifier: BSD-3-Clause
#include "kernel_sandbox.h"

#include <bpf/bpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pinned_timer_mode.h"
#include "tolvane_layout.h"

namespace tolvane::sandbox {
namespace {

std::string failure(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::string rapl_file(const char* name) {
    return std::string(RAPL_DIR) + "/" + name;
}

// A mount point as /proc/self/mountinfo writes it: space, tab, line feed and
// backslash as three-digit octal escapes.
std::string unescape_mount_point(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Where / is not a mount point (a chroot, a fresh debootstrap root) it cannot
// be made private. Every mount this process can see is then made private one
// by one; the mounts the sandbox adds go on /sys, which must be one of them,
// or they would land in the hidden mount that holds / and could propagate.
std::string make_visible_mounts_private() {
    std::ifstream mountinfo("/proc/self/mountinfo");
    if (!mountinfo) return failure("reading /proc/self/mountinfo");
    bool sys_is_mount = false;
    std::string line;
    while (std::getline(mountinfo, line)) {
        // id parent major:minor root mount-point ...
        std::size_t field = 0, start = 0;
        for (; field < 4 && start != std::string::npos; ++field) start = line.find(' ', start + 1);
        if (start == std::string::npos) continue;
        const std::size_t end = line.find(' ', start + 1);
        const std::string point = unescape_mount_point(line.substr(start + 1, end - start - 1));
        if (::mount(nullptr, point.c_str(), nullptr, MS_PRIVATE, nullptr) != 0) {
            return failure(("making " + point + " private").c_str());
        }
        if (point == "/sys") sys_is_mount = true;
    }
    if (!sys_is_mount) return "making / private: / is not a mount point, and neither is /sys";
    return {};
}

}  // namespace

std::string enter_sandbox() {
    if (::geteuid() != 0) return "needs root (private mount namespace, bpffs, perf events)";
    if (::unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
    // Keep every mount made below out of the parent namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno != EINVAL) return failure("making / private");
        if (std::string why = make_visible_mounts_private(); !why.empty()) return why;
    }
    if (::mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") != 0) {
        return failure("mounting bpffs at /sys/fs/bpf");
    }
    if (::mount("tolvane-sysfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0) {
        return failure("mounting tmpfs over /sys/class");
    }
    std::error_code ec;
    std::filesystem::create_directories(RAPL_DIR, ec);
    if (ec) return "creating " + std::string(RAPL_DIR) + ": " + ec.message();
    return {};
}

void write_rapl_files(const std::string& energy, const std::string& max_range) {
    // The zone's name, as the kernel's package zones have it.
    std::ofstream(rapl_file("name"), std::ios::trunc) << "package-0\n";
    std::ofstream(rapl_file("energy_uj"), std::ios::trunc) << energy;
    std::ofstream(rapl_file("max_energy_range_uj"), std::ios::trunc) << max_range;
}

void remove_rapl_files() {
    std::filesystem::remove(rapl_file("energy_uj"));
    std::filesystem::remove(rapl_file("max_energy_range_uj"));
}

void write_energy_uj(std::uint64_t microjoules) {
    // One write of the same width at offset 0, never a truncation: a reader
    // holding the file open (as the library does) sees the old text or the
    // new, never an empty file in between. The reading trims the padding.
    char text[32];
    const int n =
        std::snprintf(text, sizeof text, "%20llu\n", static_cast<unsigned long long>(microjoules));
    const int fd = ::open(rapl_file("energy_uj").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::pwrite(fd, text, static_cast<std::size_t>(n), 0) == n) {
        // Drops what a longer text written before left behind the new one.
        [[maybe_unused]] const int cut = ::ftruncate(fd, n);
    }
    ::close(fd);
}

void reset_pin_dir() {
    std::filesystem::remove_all(TOLVANE_PIN_DIR);
    std::filesystem::create_directories(TOLVANE_PIN_DIR);
    // Whatever the umask: the library takes only a directory that root alone
    // can open.
    std::filesystem::permissions(TOLVANE_PIN_DIR, std::filesystem::perms(0700));
}

int run_loader(const char* path, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(path)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(path, argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint32_t pinned_timer_mode() {
    return tools::read_timer_mode();
}

std::set<int> open_fds() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.insert(fd);
    }
    ::closedir(dir);
    return fds;
}

int SoftwareClockKernel::perf_event_open(const PerfEventAttr* attr, pid_t pid, int cpu,
                                         int group_fd, unsigned long flags) {
    const int fd = LinuxKernel::perf_event_open(attr, pid, cpu, group_fd, flags);
    if (fd >= 0 || errno != ENOENT || attr->type != PERF_TYPE_HARDWARE) return fd;
    PerfEventAttr clock = *attr;
    clock.type = PERF_TYPE_SOFTWARE;
    clock.config = PERF_COUNT_SW_CPU_CLOCK;
    const int fallback = LinuxKernel::perf_event_open(&clock, pid, cpu, group_fd, flags);
    if (fallback >= 0) ++fallbacks_;
    return fallback;
}

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

std::uint64_t context_switches() {
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        if (line.starts_with("ctxt ")) return std::stoull(line.substr(5));
    }
    return 0;
}

std::uint32_t pinned_program_id() {
    const int fd = ::bpf_obj_get(TOLVANE_PROG_PIN_PATH);
    if (fd < 0) return 0;
    bpf_prog_info info{};
    std::uint32_t len = sizeof info;
    const int got = ::bpf_obj_get_info_by_fd(fd, &info, &len);
    ::close(fd);
    return got == 0 ? info.id : 0;
}

bool pinned_prime_arms_timers() {
    const int fd = ::bpf_obj_get(TOLVANE_PRIME_PROG_PIN_PATH);
    if (fd < 0) return false;
    bpf_prog_info info{};
    std::uint32_t len = sizeof info;
    const bool named = ::bpf_obj_get_info_by_fd(fd, &info, &len) == 0 &&
                       std::string(info.name) == TOLVANE_PRIME_PROG_NAME;
    ::close(fd);
    return named;
}

int links_running(std::uint32_t prog_id) {
    int count = 0;
    std::uint32_t id = 0;
    while (::bpf_link_get_next_id(id, &id) == 0) {
        const int fd = ::bpf_link_get_fd_by_id(id);
        if (fd < 0) continue;  // gone meanwhile
        bpf_link_info info{};
        std::uint32_t len = sizeof info;
        if (::bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && info.prog_id == prog_id) ++count;
        ::close(fd);
    }
    return count;
}

}  // namespace tolvane::sandbox
