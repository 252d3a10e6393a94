#include "prerequisites.h"

#include "report.h"
#include "tolvane.h"
#include "tolvane_layout.h"

namespace tolvane::top {

namespace {

constexpr const char* kRaplEnergyFile = "/sys/class/powercap/intel-rapl:0/energy_uj";
constexpr const char* kProgramPin = TOLVANE_PROG_PIN_PATH;

}  // namespace

int check_prerequisites() {
    const bool rapl = kiln_is_rapl_available();
    const bool program = kiln_is_bpf_program_present();
    if (!rapl && !program) {
        return fail(kExitNoRapl,
                    "no RAPL energy counter at %s (load the powercap driver: modprobe "
                    "intel_rapl_msr) and the accounting program is not pinned at %s (run "
                    "tolvane-load as root)",
                    kRaplEnergyFile, kProgramPin);
    }
    if (!rapl) {
        return fail(kExitNoRapl,
                    "no RAPL energy counter at %s (load the powercap driver: modprobe "
                    "intel_rapl_msr)",
                    kRaplEnergyFile);
    }
    if (!program) {
        return fail(kExitNoProgram,
                    "the accounting program is not pinned at %s (run "
                    "tolvane-load as root)",
                    kProgramPin);
    }
    return kExitOk;
}

}  // namespace tolvane::top
