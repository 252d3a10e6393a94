// SPDX-License-Identifier: BSD-3-Clause
#include "prerequisites.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "exit_codes.h"
#include "tolvane_layout.h"

namespace tolvane::top {

namespace {

constexpr const char* kRaplEnergyFile = TOLVANE_RAPL_ENERGY_PATH;
constexpr const char* kProgramPin = TOLVANE_PROG_PIN_PATH;

std::string no_rapl() {
    return fmt::format(
        "no RAPL energy counter at {} (load the powercap driver: modprobe intel_rapl_msr)",
        kRaplEnergyFile);
}

// Why the program's pin is not there for this process, and the status that
// says so. bpffs and the pin directory are root's, mode 0700: to anyone else
// a pin that is there cannot be reached, which loading again would not mend.
struct MissingProgram {
    std::string why;
    int exit_status;
};

MissingProgram missing_program(Kernel& kernel) {
    struct ::stat st {};
    const int err = kernel.stat(kProgramPin, &st) == 0 ? 0 : errno;
    if (err == EACCES || err == EPERM) {
        return {fmt::format("the accounting program's pin at {} cannot be reached ({}): needs "
                            "root (or CAP_BPF and CAP_PERFMON)",
                            kProgramPin, std::strerror(err)),
                kExitFailure};
    }
    return {fmt::format("the accounting program is not pinned at {} (run tolvane-load as root)",
                        kProgramPin),
            kExitNoProgram};
}

}  // namespace

std::optional<int> check_prerequisites(Library& library, Kernel& kernel, bool library_rapl) {
    const bool rapl = !library_rapl || library.rapl_available();
    const std::optional<MissingProgram> program =
        library.program_present() ? std::nullopt : std::optional(missing_program(kernel));
    if (!rapl && program) {
        return tools::report(Error::text(no_rapl() + " and " + program->why), kExitNoRapl);
    }
    if (!rapl) return tools::report(Error::text(no_rapl()), kExitNoRapl);
    if (program) return tools::report(Error::text(program->why), program->exit_status);
    return std::nullopt;
}

}  // namespace tolvane::top
