/* SPDX-License-Identifier: BSD-3-Clause */
// Sampling: what tolvane-top reads between two samples. It divides every
// package's energy itself (tools/monitor): the pinned per-UID map read
// read-only, per CPU; each package's energy counter and the CPUs' packages
// from sysfs. The library is asked only for the desynchronisation count, and
// only by the tracking client.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "attribution.h"
#include "client_lock.h"
#include "library.h"
#include "powercap.h"
#include "uid_map_reader.h"
#include "user_names.h"

namespace tolvane::top {

enum class Mode { tracking, observing };

// One energy domain (a package, or a package's DRAM) over the interval.
struct DomainRow {
    std::uint32_t package = 0;
    std::optional<std::uint64_t> energy_uj;  // none: baseline, or no good reading
    std::optional<double> watts;             // over the span since its last good reading
    std::optional<std::uint32_t> die;        // where the kernel gives each die a zone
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
    std::uint64_t energy_uj = 0;  // summed over the packages
    double watts = 0;
    double share = 0;          // of the packages' energy
    std::uint64_t cycles = 0;  // total over every CPU since tracking started
    std::vector<UidDomainEnergy> packages;
    std::vector<UidDomainEnergy> dram;
};

struct Sample {
    double time_unix_seconds = 0;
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
    std::vector<DomainRow> packages;
    std::vector<DomainRow> dram;  // empty where no package has a DRAM subzone
    std::vector<UidRow> uids;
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

// The rest, in the same tree: the CPUs' packages, the pinned per-UID map and
// the program's timer mode.
Result<Sources> open_sources(EnergyZones zones, const std::string& map_path);

// A UID's cycles over every CPU slot, saturating at 2^64 - 1.
std::uint64_t total_cycles(std::span<const std::uint64_t> per_cpu);

// The sample of one interval from the attribution of its energy. `cycles`
// is the map as read for it; `spans[i]` the seconds that domain i's energy
// covers (since its last good reading).
Sample make_sample(const monitor::Interval& interval, const monitor::UidCpuCycles& cycles,
                   std::span<const double> spans, double interval_seconds, UserNames& users);

class Sampler {
  public:
    // `desync_from`: the library to ask for the desync count; the tracking
    // client's only (the call builds a tracker), null while observing.
    Sampler(UserNames& users, Sources sources, monitor::Attributor attributor,
            Library* desync_from);

    // The first reading, which only starts measuring.
    void baseline();
    Sample take();

  private:
    // The map and every counter read once, the counters right after the
    // map, and the interval attributed as of `now_ns`; `readable` false when
    // the map could not be read (then nothing was).
    struct Reading {
        bool readable = false;
        monitor::UidCpuCycles cycles;
        monitor::Interval interval;
    };
    Reading read(std::uint64_t now_ns);
    void warn_once(const std::string& problem);

    UserNames& users_;
    Sources sources_;
    monitor::Attributor attributor_;
    Library* desync_from_;
    std::uint64_t last_time_ns_ = 0;
    std::string last_problem_;
};

}  // namespace tolvane::top
