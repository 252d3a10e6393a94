/* SPDX-License-Identifier: BSD-3-Clause */
// The process around tolvane-top's run: its standard descriptors and the
// stop signals.
#pragma once

#include <span>

namespace tolvane::top {

// Opens /dev/null on each of descriptors 0-2 that is closed, so that no
// descriptor the library opens later (a perf event, a pinned map) gets one of
// those numbers and receives the output. Runs first in main. Ends the process
// with kExitFailure when /dev/null cannot be opened.
void open_missing_standard_descriptors();

// How long the run loop has after a stop signal to stop tracking itself.
inline constexpr long kStopGraceMilliseconds = 500;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (main, before any
// other thread exists, so in every thread) and starts the thread that waits
// for them. On the first one it sets the stop request and wakes
// sleep_until(); the run loop then finishes its sample, stops tracking and
// returns. If it has not ended the process kStopGraceMilliseconds later (it
// is inside a library call that does not return: the library holds its lock
// through slow system calls) or a second stop signal comes, that thread ends
// the process itself with _exit, the terminal put back first
// (terminal.h). Ending the process closes the library's BPF
// link, which detaches the program as stopping tracking would: tracking
// stops either way, and nothing of the library's state outlives the process.
// Returns 0, or the error number when the thread or its wake-up descriptor
// cannot be made.
int start_stop_signal_thread();

// Whether a stop signal has come.
bool stop_requested();

// Sleeps until `deadline` (CLOCK_MONOTONIC seconds) or until a stop signal.
void sleep_until(double deadline);

// Sleeps as sleep_until does, or until one of `fds` is readable (or hung
// up): returns its index, or -1 at the deadline or on a stop signal.
int wait_until(double deadline, std::span<const int> fds);

}  // namespace tolvane::top
