// SPDX-License-Identifier: BSD-3-Clause
// The RAPL package energy counter, read through the one descriptor opened at
// construction.
#include <fmt/format.h>

#include "cpu_cycle_tracker.h"
#include "energy_counter.h"
#include "energy_text.h"

namespace tolvane {

Result<std::int64_t> CpuCycleTracker::read_package_power() const {
    EnergyTextBuffer buffer;
    const auto bytes = reread_energy_text(*kernel_, energy_file_.get(), buffer, paths::ENERGY,
                                          RefusalWords::library);
    if (!bytes) return std::unexpected(bytes.error());
    const auto value = parse_energy_text(*bytes);
    if (!value) return value;
    if (!within_energy_range(*value, max_energy_range_)) {
        return fail(fmt::format("energy reading {} is outside the counter's range 0 to {}", *value,
                                max_energy_range_));
    }
    return value;
}

}  // namespace tolvane
