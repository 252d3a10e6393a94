// The RAPL package energy counter, read through the one descriptor opened at
// construction.
#include <unistd.h>

#include <cerrno>

#include "cpu_cycle_tracker.h"
#include "energy_text.h"

namespace tolvane {
namespace {
constexpr std::size_t ENERGY_READ_SIZE = 64;
}

Result<std::int64_t> CpuCycleTracker::read_package_power() const {
    if (kernel_->lseek(energy_file_.get(), 0, SEEK_SET) < 0) return fail_os(errno);
    char buffer[ENERGY_READ_SIZE] = {};
    // One read: a short read is the whole text, an interrupted read a failure.
    const ssize_t got = kernel_->read(energy_file_.get(), buffer, sizeof buffer);
    if (got < 0) return fail_os(errno);
    return parse_energy_text(std::span<const char>(buffer, static_cast<std::size_t>(got)));
}

}  // namespace tolvane
