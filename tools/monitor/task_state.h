/* SPDX-License-Identifier: BSD-3-Clause */
// Whether a task is running on a CPU now, from /proc/<pid>/stat: its state
// (the field after the command's closing parenthesis) and the CPU it last
// ran on (field 39, "processor"). The command may hold any byte, ')' and
// spaces among them, so the fields are counted from the last ')'.
//
// The coverage meter asks this of a CPU whose backlog exceeds one timer
// period (coverage.h), to tell a task that is really spinning there from a
// record the program left behind when a switch went unseen.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "powercap.h"

namespace tolvane::monitor {

struct TaskPlace {
    char state = '?';  // R, S, D, ...
    std::uint32_t processor = 0;
};

// The state and processor of a stat line; none when the text is not one.
std::optional<TaskPlace> parse_task_stat(std::string_view text);

// Whether task `pid` (a thread id, as the program records it) is runnable
// (R) with `cpu` as its processor, read from `<proc>/<pid>/stat` in one
// bounded read. A task that no longer exists, or whose stat cannot be read
// or parsed, is not running there.
bool task_running_on(const SysfsRoot& proc, std::uint32_t pid, std::uint32_t cpu);

}  // namespace tolvane::monitor
