/* SPDX-License-Identifier: BSD-3-Clause */
// Runs a program as a child process and collects what it printed.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tolvane::test {

struct ToolRun {
    int exit_code = -1;  // -1 when it did not exit normally
    int signal = 0;      // the signal that ended it, if any
    bool timed_out = false;
    double seconds = 0;  // from start to exit
    std::string out;
    std::string err;
};

struct ToolOptions {
    std::vector<std::string> env;  // NAME=VALUE added to the environment
    double timeout_seconds = 20;
    // Called about every 20 ms while the child runs, with the seconds since
    // it started (to write files, send signals ...).
    std::function<void(double elapsed, int pid)> while_running;
    // The child's stdout is a pipe whose read end is already closed.
    bool stdout_closed_pipe = false;
    // Standard descriptors (0-2) the child starts with closed.
    std::vector<int> closed_fds;
};

ToolRun run_tool(const std::vector<std::string>& argv, const ToolOptions& options = {});

// The whole output of a run for a failure message.
std::string describe(const ToolRun& run);

}  // namespace tolvane::test
