/* SPDX-License-Identifier: BSD-3-Clause */
// The real-kernel suites' view of the sandbox (kernel_sandbox.h): the same
// helpers, plus whether the sandbox could be entered, and the skip-or-fail rule
// for tests that need it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kernel_sandbox.h"

namespace tolvane::test {

using sandbox::allowed_cpus;
using sandbox::context_switches;
using sandbox::links_running;
using sandbox::open_fds;
using sandbox::pinned_prime_arms_timers;
using sandbox::pinned_program_id;
using sandbox::pinned_timer_mode;
using sandbox::RAPL_DIR;
using sandbox::remove_rapl_files;
using sandbox::reset_pin_dir;
using sandbox::run_loader;
using sandbox::SoftwareClockKernel;
using sandbox::write_energy_uj;
using sandbox::write_rapl_files;

// Enters the sandbox and remembers the outcome. Must run before the process
// starts a thread. Returns an empty string on success, else why the sandbox
// cannot be had.
std::string enter_sandbox();

// Why the sandbox is missing, or empty when the tests may run.
const std::string& sandbox_unavailable_reason();

// True when CI=true: a real-kernel test that cannot run is then a failure.
bool running_in_ci();

// Skips the current test (fails it under CI) when the sandbox is missing.
#define TOLVANE_REQUIRE_SANDBOX()                                                        \
    do {                                                                                 \
        const std::string& why = ::tolvane::test::sandbox_unavailable_reason();          \
        if (!why.empty()) {                                                              \
            if (::tolvane::test::running_in_ci()) FAIL() << "real-kernel test: " << why; \
            GTEST_SKIP() << "real-kernel test: " << why;                                 \
        }                                                                                \
    } while (0)

}  // namespace tolvane::test
