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

Result<std::vector<std::uint32_t>> CpuCycleTracker::retire_uids(
    std::span<const UidRetirement> uids) {
    std::vector<std::uint32_t> retired;
    PerCpuValues values;
    for (const UidRetirement& candidate : uids) {
        // The full-map entry keeps its slot: it must be there whenever the map is full.
        if (candidate.uid == TOLVANE_FULL_MAP_UID) continue;
        const auto key = key_bytes(candidate.uid);
        auto found = lookup_percpu(*kernel_, uid_cpu_cycle_map_, key, values);
        if (!found) return std::unexpected(found.error());
        if (!*found || !unchanged(values, candidate.per_cpu)) continue;
        const int rc = kernel_->bpf_map_delete_elem(uid_cpu_cycle_map_.fd.get(), key.data());
        if (rc == -ENOENT) continue;
        if (rc < 0) return fail_os(-rc);
        retired.push_back(candidate.uid);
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
