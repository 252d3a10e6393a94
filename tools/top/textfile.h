/* SPDX-License-Identifier: BSD-3-Clause */
// The node_exporter textfile: its content and its atomic replacement.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "sampler.h"
#include "user_names.h"

namespace tolvane::top {

// Counters for the textfile, accumulated since start, and the gauges of the
// last sample.
struct Totals {
    // (package, die); the die only where the kernel gives each die a zone.
    using Zone = std::pair<std::uint32_t, std::optional<std::uint32_t>>;
    using UidPackage = std::pair<std::uint32_t, Zone>;  // (UID, zone)
    std::map<UidPackage, std::uint64_t> uid_energy_uj;
    std::map<UidPackage, std::uint64_t> uid_dram_energy_uj;
    std::map<Zone, std::uint64_t> package_energy_uj;    // every package, from the first sample
    std::map<Zone, std::uint64_t> dram_energy_uj;       // every DRAM subzone, likewise
    std::map<std::uint32_t, std::uint64_t> uid_cycles;  // the latest total of each UID
    // TOLVANE_FULL_MAP_UID's, apart from the UIDs': per zone, and its latest
    // cycle total.
    std::map<Zone, std::uint64_t> full_map_energy_uj;
    std::map<Zone, std::uint64_t> full_map_dram_energy_uj;
    std::uint64_t full_map_cycles = 0;
    // Energy of CPU time no UID was charged for, held back from the UIDs.
    std::map<Zone, std::uint64_t> unattributed_energy_uj;
    std::map<Zone, std::uint64_t> unattributed_dram_energy_uj;
    std::uint64_t uncovered_samples = 0;  // samples known not to be covered
    std::optional<bool> covered;          // of the last sample
    UidMapState uid_map;                  // of the last sample
    std::uint64_t desync = 0;
    std::optional<std::uint64_t> switches;                   // the program's, when it counts them
    std::uint32_t interval_timers = TOLVANE_TIMERS_UNKNOWN;  // of the last sample
    double last_sample_unix_seconds = 0;
    // When each UID last had a row in a sample (Sample::monotonic_seconds).
    std::map<std::uint32_t, double> uid_last_ran;
    // A UID without a row for this long loses its series (and its totals
    // here, so that it comes back from 0); 0: never. Cgroups likewise.
    double forget_after_seconds = 0;

    // The cgroups', by their `cgroup` label (cgroup_label): a cgroup removed
    // and made again at the same path has a new id and continues the same
    // series. Kept where the program charges cgroups.
    struct CgroupTotals {
        std::string name;  // the short name of the label's latest id
        std::map<Zone, std::uint64_t> energy_uj;
        std::map<Zone, std::uint64_t> dram_energy_uj;
        // The latest cycle total of the label's latest id, and those of the
        // ids it had before (cgroups since removed) folded into one sum, so
        // that the counter never goes back.
        std::uint64_t id = 0;
        std::uint64_t id_cycles = 0;
        std::uint64_t earlier_cycles = 0;
        double last_ran = 0;
    };
    bool cgroups_charged = false;
    std::map<std::string, CgroupTotals> cgroups;
    std::map<Zone, std::uint64_t> cgroup_full_map_energy_uj;
    std::map<Zone, std::uint64_t> cgroup_full_map_dram_energy_uj;
    std::uint64_t cgroup_full_map_cycles = 0;
    CgroupMapState cgroup_map;  // of the last sample whose map was read

    void add(const Sample& sample);
};

// A cgroup's `cgroup` label value before escaping: its path below the
// unified hierarchy ("/" for the root), or "id:<decimal id>" without one.
std::string cgroup_label(const CgroupRow& row);

// The textfile. The UIDs' series carry `uid` alone; tolvane_uid_info{uid,user}
// gives each its user name, so that a renamed user keeps its series.
std::string format_textfile(const Totals& totals, UserNames& users);

// Writes all of `data`, retrying after EINTR; false with errno set on failure.
bool write_all(int fd, std::string_view data);

// Whether write_file_atomically makes the file durable before it returns.
enum class Durability {
    // The rename alone: a reader sees the old file or the new one, and a
    // crash may leave the old one, which the next sample replaces anyway.
    rename_only,
    // fsync of the file before the rename and of the directory after it.
    fsync,
};

// Replaces `path` with `content` so that a reader sees the old file or the
// new one, never a part: a temporary file in the same directory, then a
// rename over `path`. The temporary name starts with a dot and does not end
// in ".prom", so the collector never reads it.
Result<void> write_file_atomically(const std::string& path, const std::string& content,
                                   Durability durability = Durability::rename_only);

// Removes the temporary file of a write_file_atomically that has not
// finished, from another thread, when the process must end at once; the
// textfile itself is never partial.
void remove_unfinished_temporary();

}  // namespace tolvane::top
