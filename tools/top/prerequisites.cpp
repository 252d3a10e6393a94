// SPDX-License-Identifier: BSD-3-Clause
#include "prerequisites.h"

#include <fmt/format.h>

#include "exit_codes.h"
#include "tolvane_layout.h"

namespace tolvane::top {

namespace {

constexpr const char* kRaplEnergyFile = TOLVANE_RAPL_ENERGY_PATH;
constexpr const char* kProgramPin = TOLVANE_PROG_PIN_PATH;

}  // namespace

std::optional<int> check_prerequisites(Library& library, bool library_rapl) {
    const bool rapl = !library_rapl || library.rapl_available();
    const bool program = library.program_present();
    if (!rapl && !program) {
        return tools::report(
            Error::text(
                fmt::format("no RAPL energy counter at {} (load the powercap driver: modprobe "
                            "intel_rapl_msr) and the accounting program is not pinned at {} (run "
                            "tolvane-load as root)",
                            kRaplEnergyFile, kProgramPin)),
            kExitNoRapl);
    }
    if (!rapl) {
        return tools::report(Error::text(fmt::format(
                                 "no RAPL energy counter at {} (load the powercap driver: modprobe "
                                 "intel_rapl_msr)",
                                 kRaplEnergyFile)),
                             kExitNoRapl);
    }
    if (!program) {
        return tools::report(
            Error::text(fmt::format("the accounting program is not pinned at {} (run "
                                    "tolvane-load as root)",
                                    kProgramPin)),
            kExitNoProgram);
    }
    return std::nullopt;
}

}  // namespace tolvane::top
