// SPDX-License-Identifier: BSD-3-Clause
// The exported boundary: ten C functions, each a call into the process-wide
// registry. The registry and the kernel it runs on are constant-initialised
// and never destroyed, so no code of this library runs at load or unload.
#include <type_traits>

#include "linux_kernel.h"
#include "registry.h"
#include "tolvane.h"

namespace tolvane {
namespace {

// Both are trivially destructible: the compiler registers nothing to run at
// exit, and the tracker the registry may hold is never destroyed.
static_assert(std::is_trivially_destructible_v<LinuxKernel>);
static_assert(std::is_trivially_destructible_v<Registry>);
constinit LinuxKernel g_kernel;
constinit Registry g_registry(g_kernel);

}  // namespace

Registry& process_registry() {
    return g_registry;
}

}  // namespace tolvane

using tolvane::process_registry;

extern "C" {

bool kiln_is_tracking(void) noexcept {
    return process_registry().is_tracking();
}

bool kiln_is_bpf_program_present(void) noexcept {
    return process_registry().is_bpf_program_present();
}

bool kiln_is_rapl_available(void) noexcept {
    return tolvane::is_rapl_available(tolvane::g_kernel);
}

bool kiln_start_tracking(void) noexcept {
    return process_registry().start_tracking();
}

void kiln_stop_tracking(void) noexcept {
    process_registry().stop_tracking();
}

uint64_t kiln_read_desync_count(void) noexcept {
    return process_registry().read_desync_count();
}

uint64_t kiln_read_last_recorded_cycle(void) noexcept {
    return process_registry().read_last_recorded_cycle();
}

int64_t kiln_read_package_power(void) noexcept {
    return process_registry().read_package_power();
}

uint64_t kiln_read_uid_cpu_cycles(uint64_t* buffer, uint64_t length) noexcept {
    return process_registry().read_uid_cpu_cycles(buffer, length);
}

uint64_t kiln_read_uid_power_delta(uint64_t* buffer, uint64_t length) noexcept {
    return process_registry().read_uid_power_delta(buffer, length);
}

}  // extern "C"
