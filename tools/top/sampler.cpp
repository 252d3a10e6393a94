// SPDX-License-Identifier: BSD-3-Clause
#include "sampler.h"

#include <sys/utsname.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <utility>

#include "pinned_cgroups.h"
#include "pinned_timer_mode.h"
#include "task_state.h"

namespace tolvane::top {

// Intervals are differences of this clock, which a change of the wall time does not move, so a
// later reading minus an earlier one cannot wrap below zero.
std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication so that the product is 64-bit: 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

double monotonic_seconds() {
    return static_cast<double>(monotonic_ns()) * 1e-9;
}

// Wall time for stamping a sample only. It can jump when the clock is set, so no interval or rate
// is computed from it.
double realtime_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Either step's error goes back unchanged. The root travels with the counters so that open_sources
// can read the CPU topology from the same tree.
Result<EnergyZones> find_energy_zones(const std::string& sysfs_root) {
    auto root = monitor::open_sysfs_root(sysfs_root);
    if (!root) return std::unexpected(root.error());
    auto counters = monitor::discover_energy_zones(*root);
    if (!counters) return std::unexpected(counters.error());
    return EnergyZones{std::move(*root), std::move(*counters)};
}

bool has_package_zone(const EnergyZones& zones) {
    return std::any_of(zones.counters.begin(), zones.counters.end(),
                       [](const monitor::EnergyCounter& c) {
                           return c.id().kind == monitor::DomainKind::package;
                       });
}

// A missing map and a map of capacity 0 each give a sentence; any other capacity gives the empty
// string, which open_sources takes as leave to open the map.
std::string cgroups_absent_reason(const std::string& cgroup_map_path) {
    const auto capacity = tools::pinned_cgroup_capacity(cgroup_map_path.c_str());
    if (!capacity) {
        return "no cgroup view: the loaded program has no per-cgroup map at " + cgroup_map_path;
    }
    if (*capacity == 0) {
        return "no cgroup view: cgroups are not charged (tolvane-load --cgroups charges them)";
    }
    return {};
}

// The topology and the per-UID map are required, and failing to read either ends the opening. The
// /sys and /proc roots are optional and stay empty on failure. A cgroup map that is absent or
// uncharged is only explained in cgroups_absent, but one that is charged and cannot be opened is
// an error.
Result<Sources> open_sources(EnergyZones zones, const std::string& map_path,
                             const std::string& cgroup_map_path) {
    // zones.root is not kept in Sources, so whatever needs that tree has to be read before this
    // function returns.
    auto topology = monitor::read_cpu_topology(zones.root);
    if (!topology) return std::unexpected(topology.error());
    auto map = monitor::UidMapReader::open(map_path);
    if (!map) return std::unexpected(map.error());
    std::optional<monitor::SysfsRoot> system_root;
    if (auto opened = monitor::open_sysfs_root(); opened) system_root = std::move(*opened);
    std::optional<monitor::SysfsRoot> proc_root;
    if (auto opened = monitor::open_sysfs_root("/proc"); opened) proc_root = std::move(*opened);
    std::string cgroups_absent = cgroups_absent_reason(cgroup_map_path);
    std::optional<monitor::CgroupMapReader> cgroup_map;
    if (cgroups_absent.empty()) {
        auto opened = monitor::CgroupMapReader::open(cgroup_map_path);
        if (!opened) return std::unexpected(opened.error());
        cgroup_map = std::move(*opened);
    }
    // The initialisers are positional and must follow the order of the fields in Sources.
    return Sources{std::move(*map),
                   std::move(zones.counters),
                   std::move(*topology),
                   tools::read_timer_mode(),
                   ProgramCounters::open(TOLVANE_PROG_PIN_PATH),
                   std::move(system_root),
                   std::move(proc_root),
                   std::move(cgroup_map),
                   std::move(cgroups_absent),
                   cgroup_map_path};
}

std::uint64_t total_cycles(std::span<const std::uint64_t> per_cpu) {
    std::uint64_t total = 0;
    for (const std::uint64_t value : per_cpu) {
        // The values are unsigned, so no later slot could bring the sum back down and the loop can
        // stop here. UINT64_MAX and 1 give UINT64_MAX, where wrapping would give 0 and make a
        // grown total look smaller.
        if (__builtin_add_overflow(total, value, &total)) return UINT64_MAX;
    }
    return total;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// Each key's shares of the interval's domains, in rows by key; the
// domain rows are the caller's.
template <typename Key, typename Row>
void add_shares(std::map<Key, Row>& rows, const monitor::BasicDomainInterval<Key>& d) {
    // An unmeasured domain makes no rows for its keys, though make_sample still lists the domain
    // itself without figures.
    if (d.status != monitor::IntervalStatus::measured) return;
    const bool is_package = d.id.kind == monitor::DomainKind::package;
    for (const auto& [key, share] : d.shares) {
        // The lookup creates the row the first time a key is met, so a key with shares in several
        // domains gathers them all in one row.
        Row& r = rows[key];
        // A key can have a share without a cycle delta here; its part then shows 0 interval
        // cycles.
        const auto delta = d.cycle_deltas.find(key);
        const UidDomainEnergy part{d.id.package, share,
                                   delta != d.cycle_deltas.end() ? delta->second : 0, d.id.die};
        // Only package energy enters the row's total, because finish_part divides that total by
        // the packages' energy. A key with 3000000 uJ of package and 1000000 uJ of DRAM energy has
        // energy_uj 3000000, and the DRAM part is found only in its own list.
        if (is_package) {
            r.energy_uj = saturating_add(r.energy_uj, share);
            r.packages.push_back(part);
        } else {
            r.dram.push_back(part);
        }
    }
}

// The rates and the cycle total of a row that add_shares filled (or made
// for its cycles alone).
template <typename Key, typename Row>
void finish_part(Row& r, Key key, const monitor::CpuCycles<Key>& cycles, double interval_seconds,
                 std::uint64_t package_total) {
    // Microjoules to watts: 5000000 uJ over 2 s is 2.5 W. The interval must not be 0, which take()
    // ensures with its lower bound.
    r.watts = static_cast<double>(r.energy_uj) / 1e6 / interval_seconds;
    // With no package energy there is nothing to divide by, so the share is 0. Otherwise it is a
    // fraction, not a percentage: 250 of 1000 uJ gives 0.25.
    r.share = package_total > 0
                  ? static_cast<double>(r.energy_uj) / static_cast<double>(package_total)
                  : 0.0;
    // A key missing from the cycle map keeps the row's initial 0.
    if (const auto c = cycles.find(key); c != cycles.end()) r.cycles = total_cycles(c->second);
}

// A row for the full-map entry when it holds cycles, even in an interval
// that gave it no energy.
template <typename Key, typename Row>
void add_full_map_row(std::map<Key, Row>& rows, Key full_key,
                      const monitor::CpuCycles<Key>& cycles) {
    if (const auto full = cycles.find(full_key);
        full != cycles.end() && total_cycles(full->second) > 0) {
        // A row that add_shares already filled is left as it is; a new one starts empty and gets
        // its cycles from finish_part.
        rows.try_emplace(full_key);
    }
}

}  // namespace

// Works in two passes: the first over the domains fills their rows and collects each UID's shares,
// the second over the UIDs computes what needs the finished package total. `spans` is indexed
// alongside interval.domains and must be at least as long.
Sample make_sample(const monitor::Interval& interval, const monitor::UidCpuCycles& cycles,
                   std::span<const double> spans, double interval_seconds, UserNames& users) {
    Sample sample;
    sample.interval_seconds = interval_seconds;
    std::map<std::uint32_t, UidRow> rows;
    for (std::size_t i = 0; i < interval.domains.size(); ++i) {
        const monitor::DomainInterval& d = interval.domains[i];
        const bool is_package = d.id.kind == monitor::DomainKind::package;
        // The row is added before the status is checked, so a domain that was not measured is
        // still listed.
        DomainRow& row = (is_package ? sample.packages : sample.dram).emplace_back();
        row.package = d.id.package;
        row.die = d.id.die;
        add_shares(rows, d);
        // Leaving the optional fields unset keeps "not measured" apart from a measured 0.
        if (d.status != monitor::IntervalStatus::measured) continue;
        row.energy_uj = d.energy_uj;
        row.unattributed_uj = d.unattributed_uj;
        row.uncharged_cycles = d.uncharged;
        // Uses the domain's own span rather than the sample's interval, since its energy may reach
        // back past a failed reading. The lower bound avoids a division by 0.
        row.watts = static_cast<double>(d.energy_uj) / 1e6 / std::max(spans[i], 1e-9);
        if (is_package) {
            // The first measured package turns the total from none into a number. DRAM is left
            // out, and without a measured package the total stays none.
            sample.package_energy_uj =
                saturating_add(sample.package_energy_uj.value_or(0), d.energy_uj);
            sample.package_watts = sample.package_watts.value_or(0) + *row.watts;
        }
    }
    // Has to come before the loop below, which is what names the entry, gives it its cycles and
    // moves it out.
    add_full_map_row(rows, static_cast<std::uint32_t>(TOLVANE_FULL_MAP_UID), cycles);
    const std::uint64_t package_total = sample.package_energy_uj.value_or(0);
    for (auto& [uid, r] : rows) {
        r.uid = uid;
        r.user = users.name(uid);
        r.named = users.has_name(uid);
        finish_part(r, uid, cycles, interval_seconds, package_total);
        if (uid == TOLVANE_FULL_MAP_UID) {
            r.user = kFullMapEntryName;
            // Moving out of the map's row is fine because `rows` is dropped at the end of the
            // function. An entry with neither cycles nor energy is not shown.
            if (r.cycles > 0 || r.energy_uj > 0) sample.full_map_entry = std::move(r);
            continue;
        }
        sample.uids.push_back(std::move(r));
    }
    // The UID breaks ties, so equal energies come in a fixed order: 500 uJ for UID 7, then 300 uJ
    // for UID 2 before 300 uJ for UID 9.
    std::sort(sample.uids.begin(), sample.uids.end(), [](const UidRow& a, const UidRow& b) {
        return a.energy_uj != b.energy_uj ? a.energy_uj > b.energy_uj : a.uid < b.uid;
    });
    return sample;
}

// The counterpart of make_sample for cgroups. It makes no domain rows, and takes the package total
// from the interval instead of summing it.
CgroupSample make_cgroup_sample(const monitor::CgroupInterval& interval,
                                const monitor::CgroupCpuCycles& cycles, double interval_seconds,
                                const monitor::CgroupNamer& names) {
    CgroupSample sample;
    std::map<std::uint64_t, CgroupRow> rows;
    for (const monitor::CgroupDomainInterval& d : interval.domains) add_shares(rows, d);
    add_full_map_row(rows, std::uint64_t{TOLVANE_FULL_MAP_CGROUP}, cycles);
    for (auto& [id, r] : rows) {
        r.id = id;
        finish_part(r, id, cycles, interval_seconds, interval.packages.energy_uj);
        if (id == TOLVANE_FULL_MAP_CGROUP) {
            r.name = kFullMapEntryName;
            if (r.cycles > 0 || r.energy_uj > 0) sample.full_map_entry = std::move(r);
            continue;
        }
        // An id that the namer has no path for leaves `path` unset and is shown as its number.
        if (const std::string* path = names.path_of(id)) {
            r.path = *path;
            r.name = monitor::cgroup_short_name(*path);
        } else {
            r.name = std::to_string(id);
        }
        sample.cgroups.push_back(std::move(r));
    }
    std::sort(sample.cgroups.begin(), sample.cgroups.end(),
              [](const CgroupRow& a, const CgroupRow& b) {
                  return a.energy_uj != b.energy_uj ? a.energy_uj > b.energy_uj : a.id < b.id;
              });
    return sample;
}

// Needs the finished sample.uids, so it runs after make_sample. The user name is carried over from
// the earlier listing rather than looked up again.
void Departures::note(Sample& sample, const monitor::UidCpuCycles& cycles) {
    keys_.note(sample.uids, sample.departed, cycles, [](UidRow& r, const UidRow& before) {
        r.user = before.user;
        r.named = before.named;
    });
}

std::string host_name() {
    utsname names{};
    if (::uname(&names) != 0) return {};
    return names.nodename;
}

namespace {

// Names over the unified hierarchy as this process sees it mounted, where
// the program charges cgroups; otherwise none.
monitor::CgroupNamer cgroup_namer(bool charged) {
    // The mount is looked up only when cgroups are charged. Otherwise the namer gets no mount, and
    // cgroup_sample returns before asking it anything.
    const std::optional<monitor::Cgroup2Mount> mount =
        charged ? monitor::mounted_cgroup2() : std::nullopt;
    if (!mount) return monitor::CgroupNamer::at(std::nullopt);
    return monitor::CgroupNamer::at(mount->point, mount->root);
}

}  // namespace

// cgroup_names_ is initialised from sources_, which works because sources_ is declared earlier in
// the class. Without a tracking library the retirer gets 0 seconds, which means it never retires.
Sampler::Sampler(UserNames& users, Sources sources, monitor::Attributor attributor,
                 Library* tracking, double retire_idle_seconds)
    : users_(users),
      sources_(std::move(sources)),
      attributor_(std::move(attributor)),
      tracking_(tracking),
      retirer_(tracking != nullptr ? retire_idle_seconds : 0),
      cgroup_names_(cgroup_namer(sources_.cgroup_map.has_value())) {
    if (!sources_.cgroup_map) return;
    // The domains and places that made the per-UID attributor make this one.
    auto cgroups =
        monitor::CgroupAttributor::create(attributor_.domains(), sources_.topology.slot_places());
    if (cgroups) {
        cgroup_attributor_.emplace(std::move(*cgroups));
        // An observer leaves cgroup_deleter_ empty, and cgroup_sample then deletes nothing from
        // the map.
        if (tracking_ == nullptr) return;
        auto writable = monitor::CgroupMapReader::open(sources_.cgroup_map_path,
                                                       monitor::MapAccess::read_write);
        if (writable) {
            cgroup_deleter_.emplace(std::move(*writable));
        } else {
            // Not being able to delete costs only the clean-up; the cgroups are still read and
            // shown.
            warn_once("removed cgroups' entries stay in the map: " + writable.error().display());
        }
    } else {
        // Dropping the map keeps the rule that an open cgroup_map implies a cgroup_attributor_.
        // read_cgroups tests only the map before it uses the attributor.
        sources_.cgroup_map.reset();
        sources_.cgroups_absent = "no cgroup view: " + cgroups.error().display();
    }
}

// One pass over the sources, shared by baseline() and take(). The order is the per-UID map, the
// backlog, the energy counters, then the cgroup map, and all of it is attributed as of the same
// `now_ns`.
Sampler::Reading Sampler::read(std::uint64_t now_ns) {
    Reading reading;
    auto cycles = sources_.map.read();
    if (!cycles) {
        // Nothing is advanced: the next good reading covers this interval too.
        warn_once("cannot read " + std::string(monitor::DEFAULT_UID_MAP_PATH) + ": " +
                  cycles.error().display());
        return reading;
    }
    // The backlog right after the map, so that what it holds and what the
    // map was charged are the same moment's.
    reading.coverage = read_coverage(now_ns);
    const std::vector<monitor::EnergyReading> energy = monitor::read_all(sources_.counters);
    reading.readable = true;
    reading.raw = std::move(*cycles);
    // Two copies are kept: the retirer works on the entries really in the map (raw), while the
    // attribution and the totals shown use the continued ones.
    reading.cycles = reading.raw;
    retirer_.continue_totals(reading.cycles);
    std::optional<std::span<const std::uint64_t>> backlog;
    // The span only borrows from reading.coverage, which must stay in place until both attributors
    // have been advanced.
    if (reading.coverage) backlog = reading.coverage->uncharged;
    reading.interval = attributor_.advance(energy, reading.cycles, now_ns, backlog);
    read_cgroups(reading, energy, now_ns, backlog);
    std::string problems;
    // The reasons are joined into one string because warn_once compares whole messages; one call
    // per domain would make two standing problems alternate and be printed again every interval.
    for (const monitor::DomainInterval& d : reading.interval.domains) {
        if (!d.reason.empty()) problems += (problems.empty() ? "" : "; ") + d.reason;
    }
    warn_once(problems);
    return reading;
}

// The cgroups are divided by the same readings of the counters as the UIDs.
// Their map is read after the per-UID one, so that a cgroup's cycles may be
// a little ahead of its tasks' UIDs'; neither is one atomic reading anyway.
void Sampler::read_cgroups(Reading& reading, std::span<const monitor::EnergyReading> energy,
                           std::uint64_t now_ns,
                           std::optional<std::span<const std::uint64_t>> backlog) {
    // Also true after the constructor failed to make a cgroup attributor, since it then drops the
    // map.
    if (!sources_.cgroup_map) return;
    auto cycles = sources_.cgroup_map->read();
    if (!cycles) {
        warn_once("cannot read " + sources_.cgroup_map_path + ": " + cycles.error().display());
        // The UIDs' part of the reading stays valid. cgroups_readable stays false and the cgroup
        // attributor is not advanced.
        return;
    }
    reading.cgroups_readable = true;
    reading.cgroup_cycles = std::move(*cycles);
    reading.cgroup_interval =
        cgroup_attributor_->advance(energy, reading.cgroup_cycles, now_ns, backlog);
    // The ids are learnt at every good reading, the baseline included, so that make_cgroup_sample
    // finds the names ready.
    std::vector<std::uint64_t> ids;
    ids.reserve(reading.cgroup_cycles.size());
    for (const auto& [id, per_cpu] : reading.cgroup_cycles) ids.push_back(id);
    cgroup_names_.learn(ids);
}

// A cgroup whose total did not grow since the last reading and whose
// directory is gone has had its last interval divided: its entry is deleted
// unless it was charged meanwhile, so that short-lived cgroups do not fill
// the map. Its totals stay in the outputs' (Totals); its id is not used again.
void Sampler::delete_removed_cgroups(const Reading& reading) {
    // Built afresh and swapped in at the end, so ids that have left the map are forgotten.
    std::unordered_map<std::uint64_t, std::uint64_t> totals;
    totals.reserve(reading.cgroup_cycles.size());
    for (const auto& [id, per_cpu] : reading.cgroup_cycles) {
        const std::uint64_t total = total_cycles(per_cpu);
        const auto last = last_cgroup_totals_.find(id);
        // An id seen for the first time has no earlier total and is not idle. A total of 700 last
        // time and 700 now is idle; 700 and then 750 is not.
        const bool idle = last != last_cgroup_totals_.end() && last->second == total;
        // The directory check comes last, so it is made only for idle cgroups. The full-map entry
        // stands for no single cgroup and is kept.
        if (idle && id != TOLVANE_FULL_MAP_CGROUP && cgroup_names_.gone(id)) {
            auto deleted = cgroup_deleter_->delete_if_unchanged(id, per_cpu);
            if (!deleted) {
                warn_once("cannot delete removed cgroups from " + sources_.cgroup_map_path + ": " +
                          deleted.error().display());
                // This id and those not yet reached are missing from `totals`, so they count as
                // first seen at the next reading and can be tried again at the one after.
                break;
            }
            // An entry that was charged meanwhile is not deleted; it falls through and its total
            // is remembered like the others.
            if (*deleted) {
                ++removed_cgroups_;
                continue;
            }
        }
        totals.emplace(id, total);
    }
    last_cgroup_totals_ = std::move(totals);
}

// None means that there is no cgroup view at all. When the view exists but this reading failed,
// the sample is returned with map.known false and no rows.
std::optional<CgroupSample> Sampler::cgroup_sample(const Reading& reading, double seconds) {
    if (!sources_.cgroup_map) return std::nullopt;
    CgroupSample sample;
    if (reading.cgroups_readable) {
        sample = make_cgroup_sample(reading.cgroup_interval, reading.cgroup_cycles, seconds,
                                    cgroup_names_);
        cgroup_departures_.note(sample.cgroups, sample.departed, reading.cgroup_cycles,
                                [](CgroupRow& r, const CgroupRow& before) {
                                    r.path = before.path;
                                    r.name = before.name;
                                });
        CgroupMapState& state = sample.map;
        state.known = true;
        state.entries = reading.cgroup_cycles.size();
        state.max_entries = sources_.cgroup_map->max_entries();
        const std::uint64_t full_cycles = sample.full_map_entry ? sample.full_map_entry->cycles : 0;
        // Growth of the full-map entry counts even when slots are free: with 100 cycles last time
        // and 150 now, some charges found no slot during the interval.
        state.full = state.entries >= state.max_entries || full_cycles > last_cgroup_full_cycles_;
        last_cgroup_full_cycles_ = full_cycles;
        // Deletion waits until the rows and the entry count have been taken from the reading, so
        // this sample still shows the removed cgroups. The count below then includes this round.
        if (cgroup_deleter_) delete_removed_cgroups(reading);
        state.removed_cgroups = removed_cgroups_;
    }
    if (!cgroup_names_.mounted()) {
        sample.naming_problem = "no cgroup v2 hierarchy is mounted: cgroups are shown by id";
    } else {
        sample.naming_problem = cgroup_names_.problem();
    }
    return sample;
}

// Returns none while observing or when the backlog cannot be read; read() then attributes without
// a backlog and take() clears the figures that depend on it.
std::optional<monitor::CoverageReading> Sampler::read_coverage(std::uint64_t now_ns) {
    if (tracking_ == nullptr) return std::nullopt;
    auto backlog = tracking_->cpu_backlog();
    if (!backlog) {
        // The meter is told of the gap, since it keeps state from one reading to the next.
        coverage_.lost();
        return std::nullopt;
    }
    // Stays none if /sys was not opened or the list cannot be read, and the meter is still called.
    std::optional<std::vector<std::uint32_t>> online;
    if (sources_.system_root) {
        if (auto cpus = monitor::read_online_cpus(*sources_.system_root); cpus) {
            online = std::move(*cpus);
        }
    }
    const auto on_cpu = [this](std::uint32_t pid, std::uint32_t cpu) {
        // Without /proc nothing can be told apart: the backlog counts.
        return !sources_.proc_root || monitor::task_running_on(*sources_.proc_root, pid, cpu);
    };
    return coverage_.read(*backlog, now_ns, online, on_cpu);
}

void Sampler::warn_once(const std::string& problem) {
    // Said when it starts or changes, not every interval.
    if (!problem.empty() && problem != last_problem_) tools::warn("%s", problem.c_str());
    // An empty problem prints nothing but is remembered too, so the same message is printed again
    // if it comes back after a clear spell.
    last_problem_ = problem;
}

// Changes the remembered totals, so it must run once per readable sample, after make_sample has
// set full_map_entry.
UidMapState Sampler::uid_map_state(const Reading& reading, const Sample& sample) {
    UidMapState state;
    state.known = true;
    state.entries = reading.raw.size();
    state.max_entries = sources_.map.max_entries();
    state.retired_uids = retirer_.retired_count();
    if (sources_.program_counters) state.counters = sources_.program_counters->read();
    const std::uint64_t full_cycles = sample.full_map_entry ? sample.full_map_entry->cycles : 0;
    // Needs counters from both this sample and an earlier one; without either, lost charges say
    // nothing about fullness.
    const bool lost_grew = state.counters && last_counters_ &&
                           state.counters->lost_charges > last_counters_->lost_charges;
    state.full = state.entries >= state.max_entries || full_cycles > last_full_cycles_ || lost_grew;
    last_full_cycles_ = full_cycles;
    // A failed read keeps the older counters, so growth across the gap is still noticed: 5 lost,
    // then unreadable, then 8 lost reports a full map.
    if (state.counters) last_counters_ = state.counters;
    return state;
}

// After the sample: the idle UIDs' entries deleted, their totals kept.
void Sampler::retire_idle(const Reading& reading, double now) {
    // Uses the map as read, because these are the entries to be deleted. The caller has checked
    // that tracking_ is not null.
    const std::vector<UidRetirement> idle = retirer_.idle(reading.raw, now);
    if (idle.empty()) return;
    auto retired = tracking_->retire_uids(idle);
    if (!retired) {
        warn_once("cannot retire idle UIDs from " + std::string(monitor::DEFAULT_UID_MAP_PATH) +
                  ": " + retired.error().display());
        // Returning before retired() keeps the retirer from recording entries as gone when the
        // call failed.
        return;
    }
    retirer_.retired(*retired, reading.raw);
}

// Must run before the first take(): it sets last_time_ns_, which otherwise is 0, and gives the
// attributor its starting point. The reading itself is not needed.
void Sampler::baseline() {
    last_time_ns_ = monotonic_ns();
    (void)read(last_time_ns_);
}

Sample Sampler::take() {
    // One instant serves the attribution, the interval and the sample's monotonic stamp, so they
    // agree.
    const std::uint64_t now = monotonic_ns();
    const Reading reading = read(now);
    // Never 0, so every rate is finite (JSON has no inf).
    const double seconds = std::max(static_cast<double>(now - last_time_ns_) / 1e9, 1e-9);
    // Advances even when the reading failed. With takes 1 s apart and the first one failing, the
    // second has an interval of 1 s, while its domains' energy covers 2 s.
    last_time_ns_ = now;

    Sample sample;
    if (reading.readable) {
        // A domain's energy covers the time since its remembered reading,
        // which a failed reading leaves further back.
        std::vector<double> spans;
        for (const monitor::DomainInterval& d : reading.interval.domains) {
            spans.push_back(static_cast<double>(d.elapsed_ns) / 1e9);
        }
        sample = make_sample(reading.interval, reading.cycles, spans, seconds, users_);
        departures_.note(sample, reading.cycles);
        // Reads sample.full_map_entry, so the sample must be made first.
        sample.uid_map = uid_map_state(reading, sample);
        sample.cgroups = cgroup_sample(reading, seconds);
        if (reading.coverage) {
            sample.covered = reading.coverage->covered;
            sample.unknown_cpus = reading.coverage->unknown_cpus;
            // Without a measured package the unattributed energy stays none, like the package
            // energy.
            if (sample.package_energy_uj) {
                sample.unattributed_energy_uj = reading.interval.packages.unattributed_uj;
            }
        } else {
            // Without the backlog nothing was held back, and nobody knows
            // what should have been.
            for (auto* rows : {&sample.packages, &sample.dram}) {
                for (DomainRow& row : *rows) {
                    row.unattributed_uj.reset();
                    row.uncharged_cycles.reset();
                }
            }
        }
        // Comes after everything that uses the reading, so a UID retired now still has its row and
        // total in this sample.
        if (tracking_ != nullptr) retire_idle(reading, static_cast<double>(now) / 1e9);
    } else {
        sample.interval_seconds = seconds;
        // Nothing was read: the cgroup view stays, with its map unknown.
        sample.cgroups = cgroup_sample(reading, seconds);
        // The known domains are still listed, without figures, so a failed reading does not make
        // them vanish from the output.
        for (const monitor::EnergyDomain& d : attributor_.domains()) {
            auto& rows = d.id.kind == monitor::DomainKind::package ? sample.packages : sample.dram;
            rows.push_back({.package = d.id.package, .die = d.id.die});
        }
    }
    // Copied here because the constructor may have dropped the map and set its own reason.
    if (!sources_.cgroup_map) sample.cgroups_absent = sources_.cgroups_absent;
    sample.time_unix_seconds = realtime_seconds();
    sample.monotonic_seconds = static_cast<double>(now) / 1e9;
    sample.host = host_name();
    sample.interval_timers = sources_.interval_timers;
    if (tracking_ != nullptr) sample.desync_total = tracking_->desync_count();
    if (sources_.program_counters) sample.switches_total = sources_.program_counters->switches();
    return sample;
}

}  // namespace tolvane::top
