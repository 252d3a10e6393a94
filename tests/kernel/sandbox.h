// The private world real-kernel tests run in: a mount namespace of their own
// with a fresh bpffs at /sys/fs/bpf and a tmpfs over /sys/class holding a
// synthetic powercap/intel-rapl:0 tree. Nothing outside the process sees it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "linux_kernel.h"

namespace tolvane::testing {

inline constexpr const char* RAPL_DIR = "/sys/class/powercap/intel-rapl:0";

// Enters the sandbox. Must run before the process starts a thread. Returns an
// empty string on success, else why the sandbox cannot be had.
std::string enter_sandbox();

// Why the sandbox is missing, or empty when the tests may run.
const std::string& sandbox_unavailable_reason();

// True when CI=true: a real-kernel test that cannot run is then a failure.
bool running_in_ci();

// Skips the current test (fails it under CI) when the sandbox is missing.
#define TOLVANE_REQUIRE_SANDBOX()                                                        \
    do {                                                                                 \
        const std::string& why = ::tolvane::testing::sandbox_unavailable_reason();       \
        if (!why.empty()) {                                                              \
            if (::tolvane::testing::running_in_ci()) FAIL() << "real-kernel test: " << why; \
            GTEST_SKIP() << "real-kernel test: " << why;                                 \
        }                                                                                \
    } while (0)

// Writes the synthetic RAPL files; `energy` and `max_range` are the texts the
// files hold (the kernel's files end in a line feed).
void write_rapl_files(const std::string& energy, const std::string& max_range);
void remove_rapl_files();
void write_energy_uj(std::uint64_t microjoules);

// Empties /sys/fs/bpf/cputolvane/ (creating it if needed).
void reset_pin_dir();

// The descriptors this process has open, from /proc/self/fd.
std::set<int> open_fds();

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

}  // namespace tolvane::testing
