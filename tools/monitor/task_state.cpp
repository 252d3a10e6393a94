// SPDX-License-Identifier: BSD-3-Clause
#include "task_state.h"

#include <limits>
#include <string>

#include "sysfs_read.h"

namespace tolvane::monitor {
namespace {

// Far above a stat line's length: 52 numbers and a command of at most 64
// bytes.
constexpr std::size_t STAT_READ_LIMIT = 4096;
// "processor" is field 39; the state, field 3, is the first after the ')'.
constexpr std::size_t PROCESSOR_AFTER_STATE = 39 - 3;

}  // namespace

std::optional<TaskPlace> parse_task_stat(std::string_view text) {
    // The command may itself contain spaces and ')', as in "7 (a) b) R 1", so fields are counted
    // from the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = one_line(text.substr(close + 1));
    TaskPlace place;
    std::size_t field = 0;
    while (!rest.empty()) {
        if (rest.front() != ' ') return std::nullopt;
        rest.remove_prefix(1);
        // The last field has no space after it; find then gives npos, and min cuts that to the
        // remaining length.
        const std::size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view value = rest.substr(0, end);
        rest.remove_prefix(end);
        if (field == 0) {
            // Field 0 here is the state, always one character; an empty value from two spaces in a
            // row fails too.
            if (value.size() != 1) return std::nullopt;
            place.state = value.front();
        } else if (field == PROCESSOR_AFTER_STATE) {
            const auto cpu = parse_decimal(value, std::numeric_limits<std::uint32_t>::max());
            if (!cpu) return std::nullopt;
            place.processor = *cpu;
            // Later fields are not looked at, so extra ones do no harm.
            return place;
        }
        ++field;
    }
    // The line ended before the processor field; a state alone is not returned.
    return std::nullopt;
}

bool task_running_on(const SysfsRoot& proc, std::uint32_t pid, std::uint32_t cpu) {
    if (pid == 0) return false;
    auto dir = open_subdir(proc.fd.get(), std::to_string(pid));
    if (!dir) return false;
    auto text = read_attribute(dir->get(), "stat", STAT_READ_LIMIT);
    if (!text) return false;
    const std::optional<TaskPlace> place = parse_task_stat(*text);
    // False also covers a task that has gone or a stat file that can't be read. The answer is a
    // snapshot, and the task may move right after it.
    return place && place->state == 'R' && place->processor == cpu;
}

}  // namespace tolvane::monitor
