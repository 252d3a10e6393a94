#include "bench_sandbox.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tolvane::bench {
namespace {

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string enter_sandbox() {
    if (::geteuid() != 0) return "needs root (private mount namespace, bpffs, perf events)";
    if (::unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failure("making / private");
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

void write_rapl_files(std::uint64_t energy_uj, std::uint64_t max_range_uj) {
    write_energy_uj(energy_uj);
    std::ofstream(std::string(RAPL_DIR) + "/max_energy_range_uj", std::ios::trunc)
        << max_range_uj << '\n';
}

void write_energy_uj(std::uint64_t energy_uj) {
    std::ofstream(std::string(RAPL_DIR) + "/energy_uj", std::ios::trunc) << energy_uj << '\n';
}

void reset_pin_dir() {
    std::filesystem::remove_all("/sys/fs/bpf/cputolvane");
    std::filesystem::create_directories("/sys/fs/bpf/cputolvane");
}

int run_loader(const char* path) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::execl(path, path, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int SoftwareClockKernel::perf_event_open(const PerfEventAttr* attr, pid_t pid, int cpu,
                                         int group_fd, unsigned long flags) {
    const int fd = LinuxKernel::perf_event_open(attr, pid, cpu, group_fd, flags);
    if (fd >= 0 || errno != ENOENT || attr->type != PERF_TYPE_HARDWARE_ID) return fd;
    PerfEventAttr clock = *attr;
    clock.type = PERF_TYPE_SOFTWARE_ID;
    clock.config = PERF_COUNT_SW_CPU_CLOCK_ID;
    const int fallback = LinuxKernel::perf_event_open(&clock, pid, cpu, group_fd, flags);
    if (fallback >= 0) ++fallbacks_;
    return fallback;
}

int open_cycle_event(int cpu, bool& software) {
    // The same attributes the tracker asks for: type, size and config only.
    PerfEventAttr attr;
    attr.type = PERF_TYPE_HARDWARE_ID;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_CPU_CYCLES_ID;
    SoftwareClockKernel kernel;
    const int fd = kernel.perf_event_open(&attr, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC_BIT);
    software = kernel.fallbacks() > 0;
    return fd;
}

std::string machine_description() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.starts_with("model name")) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    struct utsname uts {};
    ::uname(&uts);
    return model + ", " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs online, Linux " +
           uts.release;
}

}  // namespace tolvane::bench
