// SPDX-License-Identifier: BSD-3-Clause
// The per-UID cycle snapshot: every UID's cycles summed over all CPUs.
#include <cstring>

#include "cpu_cycle_tracker.h"
#include "log.h"

namespace tolvane {
namespace {

constexpr std::size_t UID_KEY_SIZE = sizeof(std::uint32_t);

// Sums one UID's per-CPU values. Values that are not 8 bytes are left out.
Result<std::uint64_t> total_cycles(std::uint32_t uid, const PerCpuValues& values) {
    std::uint64_t total = 0;
    for (std::size_t cpu = 0; cpu < values.size(); ++cpu) {
        const auto value = values[cpu];
        if (value.size() != sizeof(std::uint64_t)) {
            log::error("{}: Unexpected value size for PERCPU_HASH entry for UID {}", LOG_TAG, uid);
            continue;
        }
        std::uint64_t cycles;
        std::memcpy(&cycles, value.data(), sizeof cycles);
        if (__builtin_add_overflow(total, cycles, &total)) {
            return fail(fmt::format("cycle total of UID {} does not fit in 64 bits", uid));
        }
    }
    return total;
}

}  // namespace

Result<UidValues> CpuCycleTracker::read_uid_cpu_cycles() const {
    UidValues snapshot;
    PerCpuValues values;
    KeyWalk walk(*kernel_, uid_cpu_cycle_map_.fd.get(), uid_cpu_cycle_map_.key_size);
    while (walk.next()) {
        const auto key = walk.key();
        // A UID is a 4-byte key; a map with other keys cannot be decoded.
        if (key.size() != UID_KEY_SIZE) {
            return std::unexpected(key_size_error(UID_KEY_SIZE, uid_cpu_cycle_map_.key_size));
        }
        std::uint32_t uid;
        std::memcpy(&uid, key.data(), sizeof uid);

        const auto found = lookup_percpu(*kernel_, uid_cpu_cycle_map_, key, values);
        if (!found) return std::unexpected(found.error());
        if (!*found) {
            // The entry left the map between the walk and the lookup.
            log::error("{}: Failed to look up key for UID {}", LOG_TAG, uid);
            continue;
        }
        const auto total = total_cycles(uid, values);
        if (!total) return std::unexpected(total.error());
        snapshot.insert_or_assign(uid, *total);
    }
    return snapshot;
}

}  // namespace tolvane
