// SPDX-License-Identifier: BSD-3-Clause
#include "bench_maps.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_sandbox.h"
#include "tolvane_layout.h"

namespace tolvane::bench {
namespace {

// Sets up real pinned BPF maps for the poll benchmarks and fills the per-UID map with synthetic
// totals. make_poll_world frees the pin names, pins the maps, builds the tracker over them and
// then does a first fill with step 0; later calls to grow_all_uids rewrite the same keys through
// the descriptor kept in the world. A failed map call ends the process, and since die prints errno
// it has to run right after that call.
[[noreturn]] void die(const char* what, const char* detail) {
    std::fprintf(stderr, "bench: %s %s: %s\n", what, detail, std::strerror(errno));
    std::exit(1);
}

int create_and_pin(bpf_map_type type, std::uint32_t key_size, std::uint32_t value_size,
                   std::uint32_t max_entries, const char* path) {
    const int fd = ::bpf_map_create(type, nullptr, key_size, value_size, max_entries, nullptr);
    if (fd < 0) die("bpf_map_create", path);
    if (::bpf_obj_pin(fd, path) != 0) die("bpf_obj_pin", path);
    return fd;
}

constexpr std::uint32_t FIRST_UID = 1000;

// Per-CPU values of UID index i; some exceed 32 bits, as real totals do.
void fill_values(std::vector<std::uint64_t>& values, std::uint32_t i, std::uint64_t grown) {
    for (std::size_t cpu = 0; cpu < values.size(); ++cpu) {
        // Computed afresh from the index, not added to the old value: i = 1, cpu = 2, grown = 5
        // gives 8589934592 + 2000 + 5 = 8589936597. A caller must raise grown each time for the
        // totals to rise.
        values[cpu] = (std::uint64_t{i} << 33) + cpu * 1000 + grown;
    }
}

}  // namespace

int possible_cpus() {
    return ::libbpf_num_possible_cpus();
}

PollWorld make_poll_world(Kernel& kernel, std::uint32_t max_entries, std::uint32_t uids) {
    const auto cpus = static_cast<std::uint32_t>(possible_cpus());
    reset_pin_dir();
    const int maps[] = {
        create_and_pin(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 1, paths::LAST_RECORDED_CYCLE_MAP),
        create_and_pin(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 4, 1, paths::LAST_RUNNING_PID_MAP),
        create_and_pin(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, 1, paths::DESYNC_COUNTER),
        create_and_pin(BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4, cpus, paths::TSC_EVENTS),
    };
    PollWorld world;
    world.max_entries = max_entries;
    world.uids = uids;
    // Preallocated, as the program declares it.
    world.uid_map_fd =
        create_and_pin(BPF_MAP_TYPE_PERCPU_HASH, 4, 8, max_entries, paths::UID_CPU_CYCLE_MAP);
    // The pins keep these four maps alive without a descriptor. uid_map_fd stays open, because the
    // next world takes over its path.
    for (int fd : maps) ::close(fd);

    auto tracker = CpuCycleTracker::create(kernel);
    if (!tracker) {
        std::fprintf(stderr, "bench: CpuCycleTracker::create: %s\n",
                     tracker.error().display().c_str());
        std::exit(1);
    }
    world.tracker = std::move(*tracker);
    grow_all_uids(world, 0);
    return world;
}

void grow_all_uids(PollWorld& world, std::uint64_t step) {
    // A per-CPU map update reads one 8-byte slot per possible CPU, so sizing by online CPUs could
    // let the kernel read past the buffer.
    std::vector<std::uint64_t> values(static_cast<std::size_t>(possible_cpus()));
    for (std::uint32_t i = 0; i < world.uids; ++i) {
        const std::uint32_t uid = FIRST_UID + i;
        fill_values(values, i, step);
        if (::bpf_map_update_elem(world.uid_map_fd, &uid, values.data(), BPF_ANY) != 0) {
            die("bpf_map_update_elem", "uid_cpu_cycle_map");
        }
    }
}

}  // namespace tolvane::bench
