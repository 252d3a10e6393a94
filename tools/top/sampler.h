/* SPDX-License-Identifier: BSD-3-Clause */
// Sampling: what tolvane-top reads between two samples. It divides every
// package's energy itself (tools/monitor): the pinned per-UID map read
// read-only, per CPU; each package's energy counter and the CPUs' packages
// from sysfs. The library is asked only for the desynchronisation count, and
// only by the tracking client.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "attribution.h"
#include "cgroup_names.h"
#include "client_lock.h"
#include "coverage.h"
#include "library.h"
#include "powercap.h"
#include "program_counters.h"
#include "uid_map_reader.h"
#include "uid_retirer.h"
#include "user_names.h"

namespace tolvane::top {

enum class Mode { tracking, observing };

// One energy domain (a package, or a package's DRAM) over the interval.
struct DomainRow {
    std::uint32_t package = 0;
    std::optional<std::uint64_t> energy_uj;  // none: baseline, or no good reading
    std::optional<double> watts;             // over the span since its last good reading
    std::optional<std::uint32_t> die;        // where the kernel gives each die a zone
    // The part of energy_uj given to no UID: CPU time on the domain's CPUs
    // not yet charged to anyone. None when the energy is, or while the
    // backlog cannot be read (observing).
    std::optional<std::uint64_t> unattributed_uj;
    // The backlog growth on the domain's CPUs that unattributed_uj is the
    // part of, in counter ticks; known and none with it.
    std::optional<std::uint64_t> uncharged_cycles;
};

// A UID's part of one domain's energy.
struct UidDomainEnergy {
    std::uint32_t package = 0;
    std::uint64_t energy_uj = 0;
    std::uint64_t interval_cycles = 0;  // its cycles on the package's CPUs this interval
    std::optional<std::uint32_t> die;   // where the kernel gives each die a zone
    bool operator==(const UidDomainEnergy&) const = default;
};

struct UidRow {
    std::uint32_t uid = 0;
    std::string user;
    // False where no user has the UID: `user` is then the UID in decimal,
    // which the JSON gives as null.
    bool named = true;
    std::uint64_t energy_uj = 0;  // summed over the packages
    double watts = 0;
    double share = 0;          // of the packages' energy
    std::uint64_t cycles = 0;  // total over every CPU since tracking started
    std::vector<UidDomainEnergy> packages;
    std::vector<UidDomainEnergy> dram;
};

// A cgroup's part, as a UID's (UidRow).
struct CgroupRow {
    std::uint64_t id = 0;
    // Below the unified hierarchy's mount point, "/" for its root; none
    // where no walk found the id (the cgroup went before it was named, or
    // no hierarchy is mounted).
    std::optional<std::string> path;
    // The short name (cgroup_short_name); the id in decimal without a path.
    std::string name;
    std::uint64_t energy_uj = 0;
    double watts = 0;
    double share = 0;
    std::uint64_t cycles = 0;
    std::vector<UidDomainEnergy> packages;
    std::vector<UidDomainEnergy> dram;
};

// How full the per-UID map is, and what became of the charges that found it
// full.
struct UidMapState {
    bool known = false;       // false when the map could not be read this interval
    std::size_t entries = 0;  // as read, the full-map entry's included
    std::uint32_t max_entries = 0;
    // The program's counters; none when it has none or they cannot be read.
    std::optional<FullMapCounters> counters;
    std::uint64_t retired_uids = 0;  // by this tolvane-top, since it started
    // Every slot is taken, or the full-map entry's cycles or the lost charges
    // grew in the interval: new UIDs are not getting entries of their own.
    bool full = false;
};

// The full-map entry's row: no user, its user field names what it is.
inline constexpr const char* kFullMapEntryName = "(map full)";

// How full the per-cgroup map is.
struct CgroupMapState {
    bool known = false;       // false when the map could not be read this interval
    std::size_t entries = 0;  // as read, the full-map entry's included
    std::uint32_t max_entries = 0;
    std::uint64_t removed_cgroups = 0;  // entries of removed cgroups deleted, since start
    // Every slot is taken, or the full-map entry's cycles grew in the
    // interval: new cgroups are not getting entries of their own.
    bool full = false;
};

// The cgroups' part of a sample, where the program charges cgroups.
struct CgroupSample {
    std::vector<CgroupRow> cgroups;  // real cgroups only, by energy
    // As Sample::departed: the cgroups the previous sample listed and this
    // one does not, once each, with their cycle totals.
    std::vector<CgroupRow> departed;
    // Cgroup 0's row, when its cycles or its energy are not 0.
    std::optional<CgroupRow> full_map_entry;
    CgroupMapState map;
    // One line where the cgroups cannot be named (no unified hierarchy
    // mounted, or its walk failed); empty otherwise.
    std::string naming_problem;
};

struct Sample {
    double time_unix_seconds = 0;
    // The same moment on the monotonic clock, for ages a clock step must not
    // change.
    double monotonic_seconds = 0;
    std::string host;  // the machine's name (uname's nodename)
    // How the program's interval timers run (TOLVANE_TIMERS_*).
    std::uint32_t interval_timers = TOLVANE_TIMERS_UNKNOWN;
    double interval_seconds = 0;
    Mode mode = Mode::tracking;
    // Observing: the process that holds the tracking lock (none: it is gone).
    std::optional<LockHolder> tracking_client;
    // Summed over the packages measured this interval; none when no package was.
    std::optional<std::uint64_t> package_energy_uj;
    std::optional<double> package_watts;
    std::optional<std::uint64_t> desync_total;
    // The switches the program handled since it was loaded; none where it
    // cannot be asked.
    std::optional<std::uint64_t> switches_total;
    // Whether every CPU's time in the interval was charged or seen as
    // backlog (coverage.h); none while observing or when the backlog could
    // not be read.
    std::optional<bool> covered;
    // Online CPUs without a baseline at the sample's end.
    std::vector<std::uint32_t> unknown_cpus;
    // Summed over the packages' unattributed_uj; none when covered is.
    std::optional<std::uint64_t> unattributed_energy_uj;
    std::vector<DomainRow> packages;
    std::vector<DomainRow> dram;  // empty where no package has a DRAM subzone
    std::vector<UidRow> uids;     // real UIDs only
    // The UIDs the previous sample listed in `uids` and this one does not:
    // rows of an interval that gave them nothing (only their cycle totals
    // set), so that a reader of the JSON sees each leave once.
    std::vector<UidRow> departed;
    // TOLVANE_FULL_MAP_UID's row, when its cycles or its energy are not 0.
    std::optional<UidRow> full_map_entry;
    UidMapState uid_map;
    // None where the program charges no cgroups; `cgroups_absent` then says
    // why in one line.
    std::optional<CgroupSample> cgroups;
    std::string cgroups_absent;
};

double monotonic_seconds();
std::uint64_t monotonic_ns();
double realtime_seconds();

// What the sampler reads, opened before tracking starts.
struct Sources {
    monitor::UidMapReader map;
    std::vector<monitor::EnergyCounter> counters;
    monitor::CpuTopology topology;
    // The pinned program's timer mode, read when the sources were opened.
    std::uint32_t interval_timers = TOLVANE_TIMERS_UNKNOWN;
    // The program's full-map counters; none for a program without them.
    std::optional<ProgramCounters> program_counters;
    // The machine's own /sys (whatever the sysfs root), for its online
    // CPUs; none when it cannot be opened.
    std::optional<monitor::SysfsRoot> system_root;
    // /proc, for whether a CPU's recorded task runs there (task_state.h);
    // none when it cannot be opened, and then every backlog counts.
    std::optional<monitor::SysfsRoot> proc_root;
    // The per-cgroup map, where the program charges cgroups; otherwise
    // cgroups_absent says why.
    std::optional<monitor::CgroupMapReader> cgroup_map;
    std::string cgroups_absent;
    std::string cgroup_map_path;
};

// The first step of opening the sources: the sysfs tree and the energy
// zones found in it.
struct EnergyZones {
    monitor::SysfsRoot root;
    std::vector<monitor::EnergyCounter> counters;
};
Result<EnergyZones> find_energy_zones(const std::string& sysfs_root);

// Whether any zone is a processor package's (intel-rapl:N named package-N or
// package-N-die-D).
bool has_package_zone(const EnergyZones& zones);

// The rest, in the same tree: the CPUs' packages, the pinned per-UID map,
// the per-cgroup one where the program charges cgroups, and the program's
// timer mode.
Result<Sources> open_sources(EnergyZones zones, const std::string& map_path,
                             const std::string& cgroup_map_path = monitor::DEFAULT_CGROUP_MAP_PATH);

// Why the program at `cgroup_map_path` gives no cgroup view, in one line;
// empty when it charges cgroups.
std::string cgroups_absent_reason(const std::string& cgroup_map_path);

// A UID's cycles over every CPU slot, saturating at 2^64 - 1.
std::uint64_t total_cycles(std::span<const std::uint64_t> per_cpu);

// The sample of one interval from the attribution of its energy. `cycles`
// is the map as read for it (with retired UIDs' totals continued);
// TOLVANE_FULL_MAP_UID goes to full_map_entry, not to uids. `spans[i]` is
// the seconds that domain i's energy covers (since its last good reading).
Sample make_sample(const monitor::Interval& interval, const monitor::UidCpuCycles& cycles,
                   std::span<const double> spans, double interval_seconds, UserNames& users);

// The cgroups' rows of one interval, named by `names` (which has learnt the
// ids already); cgroup 0 goes to full_map_entry.
CgroupSample make_cgroup_sample(const monitor::CgroupInterval& interval,
                                const monitor::CgroupCpuCycles& cycles, double interval_seconds,
                                const monitor::CgroupNamer& names);

// Which keys the last sample listed, so that each one that leaves is shown
// leaving once: a row of an interval that gave it nothing, with its cycle
// total and the names it was last listed with (Sample::departed,
// CgroupSample::departed).
template <typename Key, typename Row>
class KeyDepartures {
  public:
    explicit KeyDepartures(Key Row::*key) : key_(key) {}

    // Appends to `departed` a row for each key the last noted rows held and
    // `listed` does not, in their order: its cycle total from `cycles` (the
    // last one listed where `cycles` has none), its names as
    // `carry(row, as_listed)` took them when it was listed. Remembers
    // `listed` for the next.
    template <typename Carry>
    void note(const std::vector<Row>& listed, std::vector<Row>& departed,
              const monitor::CpuCycles<Key>& cycles, Carry carry) {
        std::vector<Key> now;
        now.reserve(listed.size());
        for (const Row& r : listed) now.push_back(r.*key_);
        std::sort(now.begin(), now.end());
        for (const Row& before : listed_) {
            const Key key = before.*key_;
            if (std::binary_search(now.begin(), now.end(), key)) continue;
            Row& r = departed.emplace_back(before);
            const auto c = cycles.find(key);
            if (c != cycles.end()) r.cycles = total_cycles(c->second);
        }
        // Only what a departed row shows is kept: the key, the cycle total
        // and what `carry` takes, not the interval's parts.
        listed_.clear();
        for (const Row& r : listed) {
            Row& kept = listed_.emplace_back();
            kept.*key_ = r.*key_;
            kept.cycles = r.cycles;
            carry(kept, r);
        }
    }

  private:
    Key Row::*key_;
    std::vector<Row> listed_;
};

// The UIDs' (Sample::departed).
class Departures {
  public:
    void note(Sample& sample, const monitor::UidCpuCycles& cycles);

  private:
    KeyDepartures<std::uint32_t, UidRow> keys_{&UidRow::uid};
};

// The machine's name as uname(2) gives it; empty where it fails.
std::string host_name();

class Sampler {
  public:
    // `tracking`: the library to ask for the desync count and to retire
    // idle UIDs through; the tracking client's only (the calls build a
    // tracker), null while observing. `retire_idle_seconds` 0: never retire.
    Sampler(UserNames& users, Sources sources, monitor::Attributor attributor, Library* tracking,
            double retire_idle_seconds = 0);

    // The first reading, which only starts measuring.
    void baseline();
    Sample take();

  private:
    // The map and every counter read once, the counters right after the
    // map, and the interval attributed as of `now_ns`; `readable` false when
    // the map could not be read (then nothing was).
    struct Reading {
        bool readable = false;
        monitor::UidCpuCycles raw;     // the map as read
        monitor::UidCpuCycles cycles;  // with the retired UIDs' totals continued
        monitor::Interval interval;
        // The tracking client's only, when the backlog could be read.
        std::optional<monitor::CoverageReading> coverage;
        // Where the program charges cgroups and their map could be read.
        bool cgroups_readable = false;
        monitor::CgroupCpuCycles cgroup_cycles;
        monitor::CgroupInterval cgroup_interval;
    };
    std::optional<monitor::CoverageReading> read_coverage(std::uint64_t now_ns);
    Reading read(std::uint64_t now_ns);
    void warn_once(const std::string& problem);
    UidMapState uid_map_state(const Reading& reading, const Sample& sample);
    void read_cgroups(Reading& reading, std::span<const monitor::EnergyReading> energy,
                      std::uint64_t now_ns, std::optional<std::span<const std::uint64_t>> backlog);
    std::optional<CgroupSample> cgroup_sample(const Reading& reading, double seconds);
    void delete_removed_cgroups(const Reading& reading);
    void retire_idle(const Reading& reading, double now);

    UserNames& users_;
    Sources sources_;
    monitor::Attributor attributor_;
    Library* tracking_;
    UidRetirer retirer_;
    monitor::CoverageMeter coverage_;
    // The full-map entry's total and the program's counters at the last
    // sample, to tell whether they grew.
    std::uint64_t last_full_cycles_ = 0;
    std::optional<FullMapCounters> last_counters_;
    std::uint64_t last_time_ns_ = 0;
    std::string last_problem_;
    Departures departures_;  // over the samples whose map was read
    // Where the program charges cgroups.
    std::optional<monitor::CgroupAttributor> cgroup_attributor_;
    monitor::CgroupNamer cgroup_names_;
    std::uint64_t last_cgroup_full_cycles_ = 0;
    KeyDepartures<std::uint64_t, CgroupRow> cgroup_departures_{&CgroupRow::id};
    // The tracking client's: the per-cgroup map opened read-write, to delete
    // the entries of removed cgroups once they are accounted.
    std::optional<monitor::CgroupMapReader> cgroup_deleter_;
    // Each cgroup's total at the last reading: one that did not grow is
    // looked for in the hierarchy.
    std::unordered_map<std::uint64_t, std::uint64_t> last_cgroup_totals_;
    std::uint64_t removed_cgroups_ = 0;
};

}  // namespace tolvane::top
