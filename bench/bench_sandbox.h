/* SPDX-License-Identifier: BSD-3-Clause */
// The benchmarks run in the same private world as the real-kernel tests
// (kernel_sandbox.h); this adds what only the benchmarks need.
#pragma once

#include <cstdint>
#include <string>

#include "kernel_sandbox.h"

namespace tolvane::bench {

using sandbox::enter_sandbox;
using sandbox::pinned_timer_mode;
using sandbox::reset_pin_dir;
using sandbox::run_loader;
using sandbox::SoftwareClockKernel;
using sandbox::write_energy_uj;
using sandbox::write_rapl_files;

// The package counter's range the benchmarks' synthetic RAPL tree reports.
inline constexpr const char* MAX_ENERGY_RANGE_TEXT = "262143328850\n";

// Enters the sandbox and sets up what every benchmark starts from: the RAPL
// files, with the energy counter at `energy_uj`, and, when `loader` is not
// null, the program and its maps pinned by that tolvane-load. Returns an
// empty string, or why it could not.
std::string enter_bench_world(std::uint64_t energy_uj, const char* loader);

// Opens the CPU's hardware cycle counter, or the software CPU-clock event
// where there is none, system-wide on `cpu`. Sets `software` to which.
int open_cycle_event(int cpu, bool& software);

// A one-line description of this machine: CPU model, CPUs, kernel.
std::string machine_description();

}  // namespace tolvane::bench
