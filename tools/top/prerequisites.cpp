// SPDX-License-Identifier: BSD-3-Clause
#include "prerequisites.h"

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
        return tools::fail(kExitNoRapl,
                           "no RAPL energy counter at %s (load the powercap driver: modprobe "
                           "intel_rapl_msr) and the accounting program is not pinned at %s (run "
                           "tolvane-load as root)",
                           kRaplEnergyFile, kProgramPin)
            .exit_code;
    }
    if (!rapl) {
        return tools::fail(kExitNoRapl,
                           "no RAPL energy counter at %s (load the powercap driver: modprobe "
                           "intel_rapl_msr)",
                           kRaplEnergyFile)
            .exit_code;
    }
    if (!program) {
        return tools::fail(kExitNoProgram,
                           "the accounting program is not pinned at %s (run "
                           "tolvane-load as root)",
                           kProgramPin)
            .exit_code;
    }
    return std::nullopt;
}

}  // namespace tolvane::top
