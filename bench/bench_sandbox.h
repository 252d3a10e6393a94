// The private world the benchmarks run in, as the real-kernel tests have it: a
// mount namespace of the process's own with a fresh bpffs at /sys/fs/bpf and
// a tmpfs over /sys/class holding a synthetic powercap/intel-rapl:0 tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "linux_kernel.h"

namespace tolvane::bench {

inline constexpr const char* RAPL_DIR = "/sys/class/powercap/intel-rapl:0";

// Enters the sandbox; must run before the process starts a thread. Returns an
// empty string on success, else why it cannot be had.
std::string enter_sandbox();

void write_rapl_files(std::uint64_t energy_uj, std::uint64_t max_range_uj);
void write_energy_uj(std::uint64_t energy_uj);

// Empties /sys/fs/bpf/cputolvane/ (creating it if needed).
void reset_pin_dir();

// Runs the loader at `path` (no arguments); returns its exit status, or -1.
int run_loader(const char* path);

// The real kernel, except that where the hardware cycle counter does not
// exist (ENOENT, as on machines without a PMU) it opens the software
// CPU-clock event on the same CPU instead.
class SoftwareClockKernel : public LinuxKernel {
public:
    int perf_event_open(const PerfEventAttr* attr, pid_t pid, int cpu, int group_fd,
                        unsigned long flags) override;
    int fallbacks() const { return fallbacks_; }

private:
    int fallbacks_ = 0;
};

// Opens the CPU's hardware cycle counter, or the software CPU-clock event
// where there is none, system-wide on `cpu`. Sets `software` to which.
int open_cycle_event(int cpu, bool& software);

// A one-line description of this machine: CPU model, CPUs, kernel.
std::string machine_description();

}  // namespace tolvane::bench
