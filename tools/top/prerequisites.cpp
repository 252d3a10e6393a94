#include "prerequisites.h"

#include <bpf/bpf.h>
#include <linux/bpf.h>
#include <unistd.h>

#include <cstdint>

#include "report.h"
#include "tolvane.h"
#include "tolvane_layout.h"

namespace tolvane::top {

namespace {

constexpr const char* kRaplEnergyFile = "/sys/class/powercap/intel-rapl:0/energy_uj";
constexpr const char* kProgramPin = TOLVANE_PROG_PIN_PATH;

}  // namespace

bool program_attached_elsewhere() {
    const int prog_fd = ::bpf_obj_get(kProgramPin);
    if (prog_fd < 0) return false;
    bpf_prog_info prog{};
    std::uint32_t prog_len = sizeof prog;
    const bool known = ::bpf_obj_get_info_by_fd(prog_fd, &prog, &prog_len) == 0;
    ::close(prog_fd);
    if (!known) return false;
    for (std::uint32_t id = 0; ::bpf_link_get_next_id(id, &id) == 0;) {
        const int link_fd = ::bpf_link_get_fd_by_id(id);
        if (link_fd < 0) continue;  // gone since the walk saw it
        bpf_link_info link{};
        std::uint32_t link_len = sizeof link;
        const bool ours =
            ::bpf_obj_get_info_by_fd(link_fd, &link, &link_len) == 0 && link.prog_id == prog.id;
        ::close(link_fd);
        if (ours) return true;
    }
    return false;
}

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
