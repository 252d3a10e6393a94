// SPDX-License-Identifier: BSD-3-Clause
// CpuCycleTracker::retire_uids and Registry::retire_uids (uid_retirement.h).
#include "uid_retirement.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "cpu_cycle_tracker.h"
#include "registry.h"

namespace tolvane {
namespace {

// Whether every CPU's value equals the one expected.
bool unchanged(const PerCpuValues& now, std::span<const std::uint64_t> expected) {
    if (now.size() != expected.size()) return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        std::uint64_t value = 0;
        std::memcpy(&value, now[i].data(), sizeof value);
        if (value != expected[i]) return false;
    }
    return true;
}

}  // namespace

Result<bool> delete_if_unchanged(Kernel& kernel, const PinnedMap& map,
                                 std::span<const std::byte> key,
                                 std::span<const std::uint64_t> expected) {
    PerCpuValues values;
    auto found = lookup_percpu(kernel, map, key, values);
    if (!found) return std::unexpected(found.error());
    if (!*found || !unchanged(values, expected)) return false;
    const int rc = kernel.bpf_map_delete_elem(map.fd.get(), key.data());
    if (rc == -ENOENT) return false;
    if (rc < 0) return fail_os(-rc);
    return true;
}

Result<std::vector<std::uint32_t>> CpuCycleTracker::retire_uids(
    std::span<const UidRetirement> uids) {
    std::vector<std::uint32_t> retired;
    for (const UidRetirement& candidate : uids) {
        // The full-map entry keeps its slot: it must be there whenever the map is full.
        if (candidate.uid == TOLVANE_FULL_MAP_UID) continue;
        const auto key = key_bytes(candidate.uid);
        auto deleted = delete_if_unchanged(*kernel_, uid_cpu_cycle_map_, key, candidate.per_cpu);
        if (!deleted) return std::unexpected(deleted.error());
        if (*deleted) retired.push_back(candidate.uid);
    }
    return retired;
}

Result<std::vector<std::uint32_t>> Registry::retire_uids(std::span<const UidRetirement> uids) {
    std::lock_guard lock(mutex_);
    // Only a built tracker's own client retires; nothing is built for it.
    CpuCycleTracker* tracker = own_tracker();
    if (tracker == nullptr || !tracker->tracking()) return fail("not tracking");
    return tracker->retire_uids(uids);
}

}  // namespace tolvane
