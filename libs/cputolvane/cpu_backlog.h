/* SPDX-License-Identifier: BSD-3-Clause */
// The uncharged backlog of each CPU: the counter ticks that the task now on
// the CPU has used since the program last charged or took a baseline there,
// which no UID holds yet. The program keeps, per CPU, the counter reading it
// last recorded (0: no baseline) and the task it put on the CPU (0: idle);
// the tracker reads the CPU's counter now through its own perf event for
// that CPU. read(2) of a CPU-wide counting event returns the same count
// that the program's bpf_perf_event_read of that event gives (the kernel
// reads it on its CPU), so the two subtract.
//
// Only the tracking client holds the events: Registry::read_cpu_backlog
// answers only for a tracker of its own that tracks, and never builds one.
#pragma once

#include <cstdint>
#include <optional>

namespace tolvane {

struct CpuBacklog {
    // The program's state for the CPU, read after the counter.
    std::uint64_t last_recorded = 0;  // 0: no baseline
    std::uint32_t running_pid = 0;    // 0: the idle task
    // The CPU's counter now; none when its event could not be read.
    std::optional<std::uint64_t> counter;

    bool has_baseline() const { return last_recorded != 0; }

    // Ticks used on the CPU that no UID has been charged for: 0 while the
    // idle task runs (its time is nobody's); none without a baseline or a
    // counter reading. The counter is read before the program's state, so a
    // switch in between leaves a baseline newer than the reading: the
    // switch charged that time, and the backlog is 0.
    std::optional<std::uint64_t> uncharged() const {
        if (!has_baseline() || !counter) return std::nullopt;
        if (running_pid == 0 || *counter <= last_recorded) return 0;
        return *counter - last_recorded;
    }
};

}  // namespace tolvane
