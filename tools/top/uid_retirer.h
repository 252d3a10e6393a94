/* SPDX-License-Identifier: BSD-3-Clause */
// Which UIDs the tracking client retires from the per-UID map, and the totals
// it keeps for them so that its counters stay monotonic.
//
// A UID whose entry (every CPU's value) has not changed for the idle time is
// retired: the tracking client deletes its entry (uid_retirement.h) and keeps
// the values it read. Every later reading of the map then has the kept values
// added back, so a retired UID's total stays where it was, and one that runs
// again continues from it in its new entry. TOLVANE_FULL_MAP_UID is never
// retired. Pure logic: the map is read and written elsewhere.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "uid_cycle_map.h"
#include "uid_retirement.h"

namespace tolvane::top {

class UidRetirer {
  public:
    // `idle_seconds` 0: never retire.
    explicit UidRetirer(double idle_seconds) : idle_seconds_(idle_seconds) {}

    // Adds every retired UID's kept values to `cycles`, a reading of the map,
    // slot by slot (saturating), creating its entry where it has none.
    void continue_totals(UidCpuCycles& cycles) const;

    // The map as read at `now` (monotonic seconds), before continue_totals:
    // the UIDs whose values have not changed for the idle time, with those
    // values.
    std::vector<UidRetirement> idle(const UidCpuCycles& raw, double now);

    // The UIDs whose entries were deleted, and the reading given to idle():
    // their values in it are kept.
    void retired(std::span<const std::uint32_t> uids, const UidCpuCycles& raw);

    // UIDs retired so far (one UID retired twice counts twice).
    std::uint64_t retired_count() const { return retired_count_; }

  private:
    struct Seen {
        std::vector<std::uint64_t> per_cpu;
        double since = 0;  // when these values were first read
    };

    double idle_seconds_;
    std::unordered_map<std::uint32_t, Seen> seen_;
    std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> kept_;
    std::uint64_t retired_count_ = 0;
};

}  // namespace tolvane::top
