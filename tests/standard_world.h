/* SPDX-License-Identifier: BSD-3-Clause */
// The machine the library expects, in an in-memory kernel: the five pinned
// maps and the two programs laid out as the in-kernel object pins them, and the two
// RAPL files. Tests change what they are about from there.
#pragma once

#include <string>

#include "cpu_cycle_tracker.h"
#include "fake_kernel.h"
#include "registry.h"

namespace tolvane::test {

struct StandardWorld {
    explicit StandardWorld(int cpus = 4, std::string energy = "1000\n",
                           std::string max_range = "262143328850\n")
        : kernel(cpus) {
        const auto n = static_cast<std::uint32_t>(cpus);
        last_recorded_cycle_map = kernel.add_map(
            paths::LAST_RECORDED_CYCLE_MAP,
            {.type = map_type::PERCPU_ARRAY, .key_size = 4, .value_size = 8, .max_entries = 1});
        last_running_pid_map = kernel.add_map(
            paths::LAST_RUNNING_PID_MAP,
            {.type = map_type::PERCPU_ARRAY, .key_size = 4, .value_size = 4, .max_entries = 1});
        uid_cpu_cycle_map = kernel.add_map(
            paths::UID_CPU_CYCLE_MAP,
            {.type = map_type::PERCPU_HASH, .key_size = 4, .value_size = 8, .max_entries = 10240});
        desync_counter = kernel.add_map(
            paths::DESYNC_COUNTER,
            {.type = map_type::PERCPU_ARRAY, .key_size = 4, .value_size = 8, .max_entries = 1});
        tsc_events = kernel.add_map(
            paths::TSC_EVENTS,
            {.type = map_type::PERF_EVENT_ARRAY, .key_size = 4, .value_size = 4, .max_entries = n});
        program = kernel.add_program(paths::PROGRAM,
                                     {.maps = {last_recorded_cycle_map, last_running_pid_map,
                                               uid_cpu_cycle_map, desync_counter, tsc_events}});
        prime_program =
            kernel.add_program(paths::PRIME_PROGRAM,
                               {.maps = {last_recorded_cycle_map, last_running_pid_map, tsc_events},
                                .test_run_retval = TOLVANE_PRIME_TAKEN});
        kernel.add_file(paths::ENERGY, std::move(energy));
        kernel.add_file(paths::MAX_ENERGY_RANGE, std::move(max_range));
    }

    // Replaces one pinned map by another of a different shape, as a loader
    // pinning a program built with that map would: both programs use the new
    // map.
    MapId replace_map(const char* path, const MapSpec& shape) {
        const auto old = kernel.map_at(path);
        kernel.unpin(path);
        const MapId replacement = kernel.add_map(path, shape);
        for (const ProgramId p : {program, prime_program}) {
            auto maps = kernel.program_maps(p);
            for (MapId& m : maps) {
                if (old && m == *old) m = replacement;
            }
            kernel.set_program_maps(p, std::move(maps));
        }
        return replacement;
    }

    FakeKernel kernel;
    MapId last_recorded_cycle_map{};
    MapId last_running_pid_map{};
    MapId uid_cpu_cycle_map{};
    MapId desync_counter{};
    MapId tsc_events{};
    ProgramId program{};
    ProgramId prime_program{};
};

// The registry never destroys its tracker; a test's registry hands it over
// so that it is destroyed before the kernel it was built on.
struct TestRegistry : Registry {
    using Registry::Registry;
    ~TestRegistry() { take_tracker_for_testing().reset(); }
};

}  // namespace tolvane::test
