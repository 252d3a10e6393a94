// SPDX-License-Identifier: BSD-3-Clause
#include "uid_retirer.h"

#include <algorithm>

#include "tolvane_layout.h"

namespace tolvane::top {
namespace {

// Keeps per-UID cycle counts continuous across the deletion of idle map entries. idle() picks
// candidates from a raw reading, retired() folds the deleted ones' values from that same reading
// into kept_, and continue_totals() adds kept_ back to a reading. Both idle() and retired() need
// the reading without kept values, or those would be folded in twice.
void add_slots(std::vector<std::uint64_t>& into, std::span<const std::uint64_t> values) {
    if (into.size() < values.size()) into.resize(values.size(), 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (__builtin_add_overflow(into[i], values[i], &into[i])) into[i] = UINT64_MAX;
    }
}

}  // namespace

void UidRetirer::continue_totals(UidCpuCycles& cycles) const {
    for (const auto& [uid, kept] : kept_) add_slots(cycles[uid], kept);
}

std::vector<UidRetirement> UidRetirer::idle(const UidCpuCycles& raw, double now) {
    std::vector<UidRetirement> candidates;
    if (idle_seconds_ <= 0) return candidates;
    // Entries that left the map otherwise (a start empties it) start afresh.
    std::erase_if(seen_, [&](const auto& entry) { return !raw.contains(entry.first); });
    for (const auto& [uid, per_cpu] : raw) {
        if (uid == TOLVANE_FULL_MAP_UID) continue;
        auto [it, inserted] = seen_.try_emplace(uid, Seen{per_cpu, now});
        // A change in a single CPU's slot restarts the clock: with 300 idle seconds, values first
        // read at 1000 qualify from 1300.
        if (!inserted && it->second.per_cpu != per_cpu) it->second = Seen{per_cpu, now};
        if (now - it->second.since >= idle_seconds_) candidates.push_back({uid, per_cpu});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const UidRetirement& a, const UidRetirement& b) { return a.uid < b.uid; });
    return candidates;
}

void UidRetirer::retired(std::span<const std::uint32_t> uids, const UidCpuCycles& raw) {
    for (const std::uint32_t uid : uids) {
        const auto values = raw.find(uid);
        if (values == raw.end()) continue;
        // Adds instead of assigning, since a UID can be retired again: 500 kept, then 200, gives
        // 700.
        add_slots(kept_[uid], values->second);
        seen_.erase(uid);
        ++retired_count_;
    }
}

}  // namespace tolvane::top
