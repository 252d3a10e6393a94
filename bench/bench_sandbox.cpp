// SPDX-License-Identifier: BSD-3-Clause
#include "bench_sandbox.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

namespace tolvane::bench {

// Prepares the benchmarks' private world, opens a cycle counter and describes the host. In
// enter_bench_world the sandbox has to come first, so that the RAPL files and pins are made inside
// it; a null loader skips the pinning and leaves the maps to the caller.
std::string enter_bench_world(std::uint64_t energy_uj, const char* loader) {
    if (std::string why = enter_sandbox(); !why.empty()) return why;
    write_rapl_files(std::to_string(energy_uj) + "\n", MAX_ENERGY_RANGE_TEXT);
    if (loader == nullptr) return {};
    reset_pin_dir();
    if (const int rc = run_loader(loader); rc != 0) {
        return "tolvane-load exited with " + std::to_string(rc);
    }
    return {};
}

int open_cycle_event(int cpu, bool& software) {
    // The same attributes the tracker asks for: type, size and config only.
    PerfEventAttr attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_CPU_CYCLES;
    SoftwareClockKernel kernel;
    const int fd = kernel.perf_event_open(&attr, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC);
    // This kernel object is new, so its fallback count covers just the open above.
    software = kernel.fallbacks() > 0;
    return fd;
}

std::string machine_description() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.starts_with("model name")) {
            // The line holds "model name", a tab, a colon, a space and then the model; the + 2
            // skips the colon and the space.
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
