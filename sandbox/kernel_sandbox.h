/* SPDX-License-Identifier: BSD-3-Clause */
// The private world in which the real-kernel tests and the benchmarks run: a
// mount namespace of the process's own with a fresh bpffs at /sys/fs/bpf and
// a tmpfs over /sys/class holding a synthetic powercap/intel-rapl:0 tree.
// Nothing outside the process (and its children) sees it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "linux_kernel.h"
#include "tolvane.h"

namespace tolvane::sandbox {

inline constexpr const char* RAPL_DIR = TOLVANE_RAPL_DIR;

// Enters the sandbox. Must run before the process starts a thread
// (unshare(CLONE_NEWNS) needs a single-threaded process). Returns an empty
// string on success, else why the sandbox cannot be had.
std::string enter_sandbox();

// Writes the synthetic RAPL files; `energy` and `max_range` are the texts the
// files hold (the kernel's files end in a line feed).
void write_rapl_files(const std::string& energy, const std::string& max_range);
void remove_rapl_files();
// Rewrites energy_uj in place (padded to a fixed width) so that a reader
// never sees it empty.
void write_energy_uj(std::uint64_t microjoules);

// Empties /sys/fs/bpf/cputolvane/ (creating it if needed).
void reset_pin_dir();

// Runs the loader at `path` with `args`; returns its exit status, or -1 when
// it could not be run or did not exit.
int run_loader(const char* path, const std::vector<std::string>& args = {});

// The interval timers' mode (TOLVANE_TIMERS_*) the loader recorded in the
// pin directory; TOLVANE_TIMERS_UNKNOWN when it cannot be read.
std::uint32_t pinned_timer_mode();

// The descriptors this process has open, from /proc/self/fd.
std::set<int> open_fds();

// The CPUs this process may run on, in order.
std::vector<int> allowed_cpus();

// Context switches on the whole machine since boot ("ctxt" in /proc/stat).
std::uint64_t context_switches();

// The id of the program pinned where the library expects it (0: none).
std::uint32_t pinned_program_id();

// Whether the prime program the loader pinned arms each CPU's timer
// (prime_cpu) rather than only taking the baseline (prime_no_timer, on
// kernels that keep BPF timers from raw tracepoint programs); false when
// none is pinned.
bool pinned_prime_arms_timers();

// How many BPF links on the machine run the program with this id: other
// processes may run programs of their own at the same time.
int links_running(std::uint32_t prog_id);

// The real kernel, except that where the hardware cycle counter does not
// exist (ENOENT, as on machines without a PMU) it opens the software
// CPU-clock event on the same CPU instead.
class SoftwareClockKernel : public LinuxKernel {
  public:
    int perf_event_open(const PerfEventAttr* attr, pid_t pid, int cpu, int group_fd,
                        unsigned long flags) override;
    // How many events were opened through the fallback.
    int fallbacks() const { return fallbacks_; }

  private:
    int fallbacks_ = 0;
};

}  // namespace tolvane::sandbox
