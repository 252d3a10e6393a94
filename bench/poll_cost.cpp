// SPDX-License-Identifier: BSD-3-Clause
// Cost per poll: the tracker's read_uid_cpu_cycles and read_uid_power_delta
// over a real pinned per-UID map in a private bpffs, against the floor, a bare
// loop of bpf_map_get_next_key + bpf_map_lookup_elem over the same map.
//
// Counters per call: syscalls (through the counting kernel seam; the floor
// counts its own), allocations (global operator new in this binary).
//
// The walk and the snapshot at other per-UID map capacities (what
// tolvane-load --max-uids trades), and, for tuning, a snapshot that reserves
// its hash map up front and a batched walk.
#include <benchmark/benchmark.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "bench_maps.h"
#include "bench_sandbox.h"
#include "counting_kernel.h"
#include "pinned_map.h"
#include "tolvane_layout.h"
#include "uid_cycle_map.h"

namespace {
std::uint64_t g_allocations = 0;
}

void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace tolvane::bench {
namespace {

CountingKernel g_kernel;
std::uint64_t g_energy = 1000000;

constexpr std::uint32_t SIZES[] = {16, 256, 1024, 4096};
// Per-UID map capacities, as tolvane-load --max-uids sets them.
constexpr std::uint32_t CAPACITIES[] = {256, 1024, 2048, 4096, 10240, 65536};
constexpr std::uint32_t CAPACITY_SIZES[] = {16, 1024};

// Per-call counters, averaged over the iterations.
struct PerCall {
    benchmark::State& state;
    CallCounts start = g_kernel.counts;
    std::uint64_t allocations = g_allocations;

    ~PerCall() {
        const CallCounts& now = g_kernel.counts;
        using benchmark::Counter;
        state.counters["syscalls"] = Counter(static_cast<double>(now.syscalls() - start.syscalls()),
                                             Counter::kAvgIterations);
        state.counters["allocs"] =
            Counter(static_cast<double>(g_allocations - allocations), Counter::kAvgIterations);
    }
};

void bare_walk(benchmark::State& state, PollWorld* world) {
    const std::size_t slot = 8;
    std::vector<std::byte> values(slot * static_cast<std::size_t>(possible_cpus()));
    std::uint64_t syscalls = 0, keys = 0;
    for (auto _ : state) {
        std::uint32_t key = 0, next = 0;
        const void* cursor = nullptr;
        for (;;) {
            ++syscalls;
            if (::bpf_map_get_next_key(world->uid_map_fd, cursor, &next) != 0) break;
            ++syscalls;
            if (::bpf_map_lookup_elem(world->uid_map_fd, &next, values.data()) == 0) ++keys;
            benchmark::DoNotOptimize(values.data());
            key = next;
            cursor = &key;
        }
    }
    using benchmark::Counter;
    state.counters["syscalls"] = Counter(static_cast<double>(syscalls), Counter::kAvgIterations);
    state.counters["uids"] = Counter(static_cast<double>(keys), Counter::kAvgIterations);
}

// The pin names the last world made, so a world's map is reached through
// the benchmark's own descriptor.
PinnedMap own_uid_map(PollWorld* world) {
    return PinnedMap{.fd = OwnedFd(g_kernel, ::dup(world->uid_map_fd)),
                     .map_type = BPF_MAP_TYPE_PERCPU_HASH,
                     .key_size = UID_KEY_SIZE,
                     .value_size = CYCLE_VALUE_SIZE};
}

// The same map read in batches of BATCH_ENTRIES, as the monitor's reader
// reads it where the kernel has batched lookups: for comparison only.
void batch_walk(benchmark::State& state, PollWorld* world) {
    const PinnedMap map = own_uid_map(world);
    std::uint64_t entries = 0;
    {
        PerCall per_call{state};
        for (auto _ : state) {
            auto read =
                lookup_uid_batches(g_kernel, map, [&](std::uint32_t, const PerCpuValues* v) {
                    ++entries;
                    benchmark::DoNotOptimize(v);
                    return Result<void>{};
                });
            if (!read) {
                state.SkipWithError(read.error().display().c_str());
                break;
            }
        }
    }
    state.counters["uids"] =
        benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kAvgIterations);
}

void cpu_cycles(benchmark::State& state, PollWorld* world) {
    std::size_t uids = 0;
    {
        PerCall per_call{state};
        for (auto _ : state) {
            auto snapshot = world->tracker->read_uid_cpu_cycles();
            if (!snapshot) {
                state.SkipWithError(snapshot.error().display().c_str());
                break;
            }
            uids = snapshot->size();
            benchmark::DoNotOptimize(snapshot);
        }
    }
    state.counters["uids"] = static_cast<double>(uids);
}

// The snapshot as read_uid_cpu_cycles builds it, but with the hash map
// reserved for the UIDs of the previous poll: a candidate change.
Result<UidValues> reserved_snapshot(Kernel& kernel, const PinnedMap& map, std::size_t hint) {
    UidValues snapshot;
    snapshot.reserve(hint);
    auto walked = walk_uid_entries(
        kernel, map, std::numeric_limits<std::uint64_t>::max(), WalkFailure::ends_walk,
        [&](std::uint32_t uid, const PerCpuValues* values) {
            if (!values) return Result<void>{};
            std::uint64_t total = 0;
            for (std::size_t cpu = 0; cpu < values->size(); ++cpu) {
                std::uint64_t cycles;
                std::memcpy(&cycles, (*values)[cpu].data(), sizeof cycles);
                total += cycles;
            }
            snapshot.insert_or_assign(uid, total);
            return Result<void>{};
        });
    if (!walked) return std::unexpected(walked.error());
    return snapshot;
}

void cpu_cycles_reserved(benchmark::State& state, PollWorld* world) {
    const PinnedMap map = own_uid_map(world);
    std::size_t hint = 0;
    PerCall per_call{state};
    for (auto _ : state) {
        auto snapshot = reserved_snapshot(g_kernel, map, hint);
        if (!snapshot) {
            state.SkipWithError(snapshot.error().display().c_str());
            break;
        }
        hint = snapshot->size();
        benchmark::DoNotOptimize(snapshot);
    }
}

// steady: nothing changed since the last poll (no deltas, no shares).
// changing: before each timed call, every UID and the energy counter grow, so
// each poll computes a delta and a share for every UID.
void power_delta(benchmark::State& state, PollWorld* world, bool changing) {
    std::uint64_t grown = 0;
    std::size_t shares = 0;
    (void)world->tracker->read_uid_power_delta();  // baseline
    {
        PerCall per_call{state};
        for (auto _ : state) {
            if (changing) {
                state.PauseTiming();
                const CallCounts saved = g_kernel.counts;
                const std::uint64_t saved_allocs = g_allocations;
                grow_all_uids(*world, ++grown);
                write_energy_uj(g_energy += 1000);
                g_kernel.counts = saved;
                g_allocations = saved_allocs;
                state.ResumeTiming();
            }
            auto result = world->tracker->read_uid_power_delta();
            if (!result) {
                state.SkipWithError(result.error().display().c_str());
                break;
            }
            shares = result->size();
            benchmark::DoNotOptimize(result);
        }
    }
    state.counters["shares"] = static_cast<double>(shares);
}

std::vector<PollWorld>& worlds() {
    static std::vector<PollWorld> all;
    return all;
}

PollWorld* world_for(std::uint32_t max_entries, std::uint32_t uids) {
    for (auto& w : worlds()) {
        if (w.max_entries == max_entries && w.uids == uids) return &w;
    }
    worlds().push_back(make_poll_world(g_kernel, max_entries, uids));
    return &worlds().back();
}

}  // namespace
}  // namespace tolvane::bench

int main(int argc, char** argv) {
    using namespace tolvane::bench;
    if (const std::string why = enter_bench_world(g_energy, nullptr); !why.empty()) {
        std::fprintf(stderr, "bench_poll_cost: %s\n", why.c_str());
        return 1;
    }
    worlds().reserve(64);  // PollWorld pointers stay valid

    benchmark::AddCustomContext("machine", machine_description());
    benchmark::AddCustomContext("uid_map_max_entries", std::to_string(TOLVANE_UID_MAP_MAX_ENTRIES));
    const std::uint32_t standard = TOLVANE_UID_MAP_MAX_ENTRIES;
    for (std::uint32_t n : SIZES) {
        PollWorld* w = world_for(standard, n);
        const std::string suffix = "/uids:" + std::to_string(n);
        benchmark::RegisterBenchmark(("bare_walk" + suffix).c_str(), bare_walk, w);
        benchmark::RegisterBenchmark(("read_uid_cpu_cycles" + suffix).c_str(), cpu_cycles, w);
        benchmark::RegisterBenchmark(("read_uid_power_delta/steady" + suffix).c_str(), power_delta,
                                     w, false);
        benchmark::RegisterBenchmark(("read_uid_power_delta/changing" + suffix).c_str(),
                                     power_delta, w, true);
        benchmark::RegisterBenchmark(("tuning/cpu_cycles_reserved" + suffix).c_str(),
                                     cpu_cycles_reserved, w);
        benchmark::RegisterBenchmark(("tuning/batch_walk" + suffix).c_str(), batch_walk, w);
    }
    for (std::uint32_t cap : CAPACITIES) {
        for (std::uint32_t n : CAPACITY_SIZES) {
            if (n > cap) continue;
            PollWorld* w = world_for(cap, n);
            const std::string suffix =
                "/max_entries:" + std::to_string(cap) + "/uids:" + std::to_string(n);
            benchmark::RegisterBenchmark(("capacity/bare_walk" + suffix).c_str(), bare_walk, w);
            benchmark::RegisterBenchmark(("capacity/read_uid_cpu_cycles" + suffix).c_str(),
                                         cpu_cycles, w);
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
