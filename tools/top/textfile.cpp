// SPDX-License-Identifier: BSD-3-Clause
#include "textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <type_traits>

#include "pinned_timer_mode.h"
#include "text.h"
#include "tolvane.h"

namespace tolvane::top {
namespace {

// The temporary file a write is filling, for remove_unfinished_temporary in
// another thread; owned by whoever takes it out.
std::atomic<std::string*> g_unfinished{nullptr};

// Publishes the temporary's name for as long as it lives. There is one slot, so only one write may
// be under way at a time: a second object would replace the first one's name.
class Unfinished {
  public:
    // Stores a heap copy, since the other thread may still be using the name after the writing
    // function has returned and its own string is gone.
    explicit Unfinished(const std::string& temp) { g_unfinished.store(new std::string(temp)); }
    // The exchange settles ownership: if remove_unfinished_temporary took the pointer first, this
    // gets null and deletes nothing.
    ~Unfinished() { delete g_unfinished.exchange(nullptr); }
    Unfinished(const Unfinished&) = delete;
    Unfinished& operator=(const Unfinished&) = delete;
};

}  // namespace

// Continues after short writes and signals until the data is gone. On false, part of it may have
// been written and errno still holds the reason, which the caller reads.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

// Stops at the maximum instead of wrapping, because a counter that jumps back towards 0 reads as a
// restart to Prometheus. The builtin stores the wrapped sum first, and the assignment then
// replaces it.
void add_to(std::uint64_t& counter, std::uint64_t value) {
    if (__builtin_add_overflow(counter, value, &counter)) counter = UINT64_MAX;
}

void add_domains(std::map<Totals::Zone, std::uint64_t>& totals,
                 const std::vector<DomainRow>& rows) {
    for (const DomainRow& row : rows) {
        // A row without a reading adds 0 but still creates its zone's key. That keeps the zone in
        // the output and in the list of zones that every_zone fills from.
        add_to(totals[{row.package, row.die}], row.energy_uj.value_or(0));
    }
}

void add_unattributed(std::map<Totals::Zone, std::uint64_t>& totals,
                      const std::vector<DomainRow>& rows) {
    for (const DomainRow& row : rows) {
        // Unlike add_domains, a missing value creates no key here; every_zone supplies the zero
        // when the file is written.
        if (row.unattributed_uj) add_to(totals[{row.package, row.die}], *row.unattributed_uj);
    }
}

// Adds one UID's energy for this sample, zone by zone, to its running totals under the key (uid,
// (package, die)).
void add_parts(std::map<Totals::UidPackage, std::uint64_t>& totals, std::uint32_t uid,
               const std::vector<UidDomainEnergy>& parts) {
    for (const UidDomainEnergy& part : parts) {
        add_to(totals[{uid, {part.package, part.die}}], part.energy_uj);
    }
}

// package="N", and die="D" where the kernel gives each die a zone: a host
// without dies keeps the series it had, and sums over `package` that should
// cover the dies take `without (package, die)`.
std::string zone_labels(const Totals::Zone& zone) {
    // Zone (0, no die) gives package="0", and (0, die 1) gives package="0",die="1". Without the
    // surrounding braces the result can follow another label.
    std::string out = "package=\"" + std::to_string(zone.first) + "\"";
    if (zone.second) out += ",die=\"" + std::to_string(*zone.second) + "\"";
    return out;
}

// The counterpart of add_parts for entries that are not keyed by UID: the full-map entries and the
// cgroups, each with a map of its own.
void add_zone_parts(std::map<Totals::Zone, std::uint64_t>& totals,
                    const std::vector<UidDomainEnergy>& parts) {
    for (const UidDomainEnergy& part : parts) {
        add_to(totals[{part.package, part.die}], part.energy_uj);
    }
}

// Every zone the file names, with 0 where the entry has had no energy, so
// that the series exist (and an increase() over them works) from the start.
std::map<Totals::Zone, std::uint64_t> every_zone(
    const std::map<Totals::Zone, std::uint64_t>& zones,
    const std::map<Totals::Zone, std::uint64_t>& values) {
    std::map<Totals::Zone, std::uint64_t> out;
    // The zeros go in first so that real values overwrite them; the other order would wipe the
    // values. A zone found only in values is kept as well.
    for (const auto& [zone, uj] : zones) out[zone] = 0;
    for (const auto& [zone, uj] : values) out[zone] = uj;
    return out;
}

// Writes the two header lines of a metric family. Call it once per name, directly before that
// family's samples, as the text format expects; the series helpers that take only a name leave
// this to their caller.
void family(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

std::string uid_label(std::uint32_t uid) {
    return "uid=\"" + std::to_string(uid) + "\"";
}

// Writes samples only, without a header. The map's order makes the output stable from one write to
// the next: by UID, then by zone.
void uid_package_series(std::string& out, const char* name,
                        const std::map<Totals::UidPackage, std::uint64_t>& values) {
    for (const auto& [key, uj] : values) {
        out += std::string(name) + "{" + uid_label(key.first) + "," + zone_labels(key.second) +
               "} " + joules(uj) + "\n";
    }
}

// One series per UID that any other series names. A UID no user has gets no
// user label (Prometheus takes an empty label for a missing one).
void uid_info_series(std::string& out, const Totals& totals, UserNames& users) {
    // The set merges the three sources, so a UID with energy in several zones, or with cycles
    // alone, gets exactly one info line.
    std::set<std::uint32_t> uids;
    for (const auto* values : {&totals.uid_energy_uj, &totals.uid_dram_energy_uj}) {
        for (const auto& [key, uj] : *values) uids.insert(key.first);
    }
    for (const auto& [uid, cycles] : totals.uid_cycles) uids.insert(uid);
    family(out, "tolvane_uid_info", "gauge",
           "The user name of each UID the tolvane_uid_* series name, for joins on uid; always "
           "1. No user label where no user has the UID.");
    for (const std::uint32_t uid : uids) {
        out += "tolvane_uid_info{" + uid_label(uid);
        if (users.has_name(uid)) out += ",user=\"" + label_value(users.name(uid)) + "\"";
        out += "} 1\n";
    }
}

// Works for both key shapes in Totals: a plain UID, and a pair whose first part is the UID.
template <typename Key, typename Value>
void erase_uid(std::map<Key, Value>& values, std::uint32_t uid) {
    std::erase_if(values, [uid](const auto& entry) {
        // The choice has to be made at compile time, because a plain integer key has no .first for
        // the other branch to name.
        if constexpr (std::is_same_v<Key, std::uint32_t>) {
            return entry.first == uid;
        } else {
            return entry.first.first == uid;
        }
    });
}

void package_series(std::string& out, const char* name,
                    const std::map<Totals::Zone, std::uint64_t>& values) {
    for (const auto& [zone, uj] : values) {
        out += std::string(name) + "{" + zone_labels(zone) + "} " + joules(uj) + "\n";
    }
}

// For a family with a single sample and no labels: header and value are written together, so no
// separate family() call is needed.
void count_series(std::string& out, const char* name, const char* type, const char* help,
                  std::uint64_t value) {
    family(out, name, type, help);
    out += std::string(name) + " " + std::to_string(value) + "\n";
}

// A part of every package's energy, and of every DRAM subzone's where there
// are any: one counter family each, with a series for every zone.
struct ZoneFamily {
    const char* name;
    const char* help;
    const std::map<Totals::Zone, std::uint64_t>* values;
};
void zone_families(std::string& out, const Totals& totals, const ZoneFamily& package,
                   const ZoneFamily& dram) {
    family(out, package.name, "counter", package.help);
    package_series(out, package.name, every_zone(totals.package_energy_uj, *package.values));
    // The test is on the host's DRAM totals and not on dram.values. With DRAM zones but nothing in
    // this part yet, the family appears with zeros; without DRAM zones it is left out.
    if (!totals.dram_energy_uj.empty()) {
        family(out, dram.name, "counter", dram.help);
        package_series(out, dram.name, every_zone(totals.dram_energy_uj, *dram.values));
    }
}

// The full-map entry (TOLVANE_FULL_MAP_UID) has families of its own, so that
// no query over the UIDs' series meets it as a user.
void uid_map_series(std::string& out, const Totals& totals) {
    // These totals come from the sample's full_map_entry, which Totals::add keeps apart from the
    // UID rows.
    zone_families(out, totals,
                  {"tolvane_uid_map_full_energy_joules_total",
                   "Processor package energy attributed since tolvane-top started to the cycles "
                   "of UIDs that found the per-UID map full, per package.",
                   &totals.full_map_energy_uj},
                  {"tolvane_uid_map_full_dram_energy_joules_total",
                   "DRAM energy attributed since tolvane-top started to the cycles of UIDs that "
                   "found the per-UID map full, per package.",
                   &totals.full_map_dram_energy_uj});
    count_series(out, "tolvane_uid_map_full_cycles_total", "counter",
                 "CPU cycles of UIDs that found the per-UID map full, since tracking started.",
                 totals.full_map_cycles);
    // The charge counters may be unknown, and then their three families are left out, since a 0
    // would claim that nothing was lost.
    if (const auto& c = totals.uid_map.counters) {
        count_series(out, "tolvane_uid_map_full_charges_total", "counter",
                     "Charges the in-kernel program made to the full-map entry since it was "
                     "loaded.",
                     c->full_charges);
        count_series(out, "tolvane_uid_map_lost_charges_total", "counter",
                     "Charges the in-kernel program could not place (the map full without its "
                     "full-map entry) since it was loaded.",
                     c->lost_charges);
        count_series(out, "tolvane_uid_map_lost_cycles_total", "counter",
                     "CPU cycles of those charges.", c->lost_cycles);
    }
    count_series(out, "tolvane_uid_map_entries", "gauge",
                 "Entries of the per-UID map at the last sample, the full-map entry's included.",
                 totals.uid_map.entries);
    count_series(out, "tolvane_uid_map_max_entries", "gauge",
                 "Capacity of the per-UID map: tolvane-load --max-uids, plus the full-map entry.",
                 totals.uid_map.max_entries);
    count_series(out, "tolvane_uid_map_retired_uids_total", "counter",
                 "UID entries tolvane-top retired from the per-UID map after --retire-idle "
                 "seconds idle, keeping their totals.",
                 totals.uid_map.retired_uids);
}

// The energy held back from the UIDs, and how often a sample was not
// covered (see tolvane-top(1)).
void coverage_series(std::string& out, const Totals& totals) {
    // Shares the zone handling of the full-map families, so a zone with nothing held back shows 0
    // and not a gap.
    zone_families(out, totals,
                  {"tolvane_unattributed_energy_joules_total",
                   "Processor package energy of CPU time that no UID had been charged for at the "
                   "end of its sample, given to no UID, since tolvane-top started, per package.",
                   &totals.unattributed_energy_uj},
                  {"tolvane_unattributed_dram_energy_joules_total",
                   "DRAM energy of CPU time that no UID had been charged for at the end of its "
                   "sample, given to no UID, since tolvane-top started, per package.",
                   &totals.unattributed_dram_energy_uj});
    count_series(out, "tolvane_uncovered_samples_total", "counter",
                 "Samples since tolvane-top started that a CPU without a baseline or with more "
                 "than two timer periods of uncharged time left not fully covered.",
                 totals.uncovered_samples);
    // Three states: 1, 0, or no series at all when the last sample could not tell.
    if (totals.covered) {
        count_series(out, "tolvane_sample_covered", "gauge",
                     "Whether the last sample saw every CPU's time charged or as backlog "
                     "(1) or not (0); absent while not known.",
                     *totals.covered ? 1 : 0);
    }
}

// The cgroups' families, where the program charges cgroups: their energy
// per zone, cycles and short names, then the full-map entry's and the map's
// as for the per-UID map.
void cgroup_series(std::string& out, const Totals& totals) {
    // The flag is set by the first sample that carries cgroup data. Until then not even the
    // headers are written.
    if (!totals.cgroups_charged) return;
    const auto label = [](const std::string& cgroup) {
        return "cgroup=\"" + label_value(cgroup) + "\"";
    };
    // member is a pointer to one of CgroupTotals' zone maps, so the same loops print package
    // energy and DRAM energy. The caller writes the family header first.
    const auto zone_series = [&](const char* name, auto member) {
        for (const auto& [cgroup, t] : totals.cgroups) {
            for (const auto& [zone, uj] : t.*member) {
                out += std::string(name) + "{" + label(cgroup) + "," + zone_labels(zone) + "} " +
                       joules(uj) + "\n";
            }
        }
    };
    family(out, "tolvane_cgroup_energy_joules_total", "counter",
           "Processor package energy attributed to the cgroup since tolvane-top started, per "
           "package, by its cycles on the package's CPUs.");
    zone_series("tolvane_cgroup_energy_joules_total", &Totals::CgroupTotals::energy_uj);
    if (!totals.dram_energy_uj.empty()) {
        family(out, "tolvane_cgroup_dram_energy_joules_total", "counter",
               "DRAM energy attributed to the cgroup since tolvane-top started, per package, by "
               "its cycles on the package's CPUs.");
        zone_series("tolvane_cgroup_dram_energy_joules_total",
                    &Totals::CgroupTotals::dram_energy_uj);
    }
    family(out, "tolvane_cgroup_cycles_total", "counter",
           "CPU cycles the cgroup used on every CPU since tracking started.");
    for (const auto& [cgroup, t] : totals.cgroups) {
        // The printed count is what earlier ids or entries at this label had counted, plus the
        // current one's: 500 earlier and 40 now give 540. The sum is made on a copy, so writing
        // the file changes no total.
        std::uint64_t cycles = t.earlier_cycles;
        add_to(cycles, t.id_cycles);
        out +=
            "tolvane_cgroup_cycles_total{" + label(cgroup) + "} " + std::to_string(cycles) + "\n";
    }
    family(out, "tolvane_cgroup_info", "gauge",
           "The short name of each cgroup the tolvane_cgroup_* series name (a unit, a session, "
           "a container's short id), for joins on cgroup; always 1.");
    // The short name is kept out of the energy and cycle series, so a changed name alters only
    // this info series and does not split the counters.
    for (const auto& [cgroup, t] : totals.cgroups) {
        out +=
            "tolvane_cgroup_info{" + label(cgroup) + ",name=\"" + label_value(t.name) + "\"} 1\n";
    }
    // Zones are taken from the package and DRAM totals, as for the per-UID map, so both maps'
    // families list the same zones.
    zone_families(out, totals,
                  {"tolvane_cgroup_map_full_energy_joules_total",
                   "Processor package energy attributed since tolvane-top started to the cycles "
                   "of cgroups that found the per-cgroup map full, per package.",
                   &totals.cgroup_full_map_energy_uj},
                  {"tolvane_cgroup_map_full_dram_energy_joules_total",
                   "DRAM energy attributed since tolvane-top started to the cycles of cgroups "
                   "that found the per-cgroup map full, per package.",
                   &totals.cgroup_full_map_dram_energy_uj});
    count_series(out, "tolvane_cgroup_map_full_cycles_total", "counter",
                 "CPU cycles of cgroups that found the per-cgroup map full, since tracking "
                 "started.",
                 totals.cgroup_full_map_cycles);
    count_series(out, "tolvane_cgroup_map_entries", "gauge",
                 "Entries of the per-cgroup map at the last sample, the full-map entry's "
                 "included.",
                 totals.cgroup_map.entries);
    count_series(out, "tolvane_cgroup_map_max_entries", "gauge",
                 "Capacity of the per-cgroup map: tolvane-load --max-cgroups, plus the full-map "
                 "entry.",
                 totals.cgroup_map.max_entries);
    count_series(out, "tolvane_cgroup_map_removed_cgroups_total", "counter",
                 "Entries of removed cgroups that tolvane-top deleted from the per-cgroup map "
                 "after accounting them, keeping their totals.",
                 totals.cgroup_map.removed_cgroups);
}

// Folds one sample's cgroup part into the totals. Energies are amounts for the sample and are
// added; cycles are running counts of the kernel's entry and replace the previous value, with
// restarts carried over in earlier_cycles.
void add_cgroups(Totals& totals, const CgroupSample& sample, double now) {
    totals.cgroups_charged = true;
    for (const CgroupRow& r : sample.cgroups) {
        // Creates the entry on first sight. The key is the label, not the id, so a cgroup made
        // again at the same path continues the same series.
        Totals::CgroupTotals& t = totals.cgroups[cgroup_label(r)];
        // Taken from each row, so the info series shows the latest name seen.
        t.name = r.name;
        add_zone_parts(t.energy_uj, r.packages);
        add_zone_parts(t.dram_energy_uj, r.dram);
        // A new id at the path (the cgroup made again), or the same id's
        // entry begun anew (deleted while the cgroup lived on, as after a
        // rename that made its path look gone): what it had counted stays.
        if (r.id != t.id || r.cycles < t.id_cycles) {
            add_to(t.earlier_cycles, t.id_cycles);
            t.id = r.id;
        }
        t.id_cycles = r.cycles;
        // Only rows in sample.cgroups refresh this, and the forgetting below depends on it.
        t.last_ran = now;
    }
    // A cgroup that left has its latest cycle total, as the JSON shows it;
    // leaving does not make it run.
    for (const CgroupRow& r : sample.departed) {
        const auto it = totals.cgroups.find(cgroup_label(r));
        // The update is taken only for the same id and a higher count. A departed row of an older
        // id must not overwrite its successor's count, and a lower one would make the counter go
        // back.
        if (it != totals.cgroups.end() && it->second.id == r.id &&
            r.cycles > it->second.id_cycles) {
            it->second.id_cycles = r.cycles;
        }
    }
    // Without a full-map entry in the sample the earlier totals stay as they are.
    if (sample.full_map_entry) {
        add_zone_parts(totals.cgroup_full_map_energy_uj, sample.full_map_entry->packages);
        add_zone_parts(totals.cgroup_full_map_dram_energy_uj, sample.full_map_entry->dram);
        totals.cgroup_full_map_cycles = sample.full_map_entry->cycles;
    }
    // When this sample could not learn the map's state, the last known one is still shown.
    if (sample.map.known) totals.cgroup_map = sample.map;
    // Zero or less turns forgetting off. With 3600, a cgroup last seen running at second 100 is
    // dropped from second 3700 on. One that returns later starts again from empty totals.
    if (totals.forget_after_seconds > 0) {
        std::erase_if(totals.cgroups, [&](const auto& entry) {
            return now - entry.second.last_ran >= totals.forget_after_seconds;
        });
    }
}

}  // namespace

// This is both the key in Totals::cgroups and the printed label, so the two agree. A cgroup whose
// path is not known, with id 42, becomes "id:42"; if its path is known in another sample, that is
// a separate entry.
std::string cgroup_label(const CgroupRow& row) {
    return row.path ? *row.path : "id:" + std::to_string(row.id);
}

// Folds one sample into the running totals. Call it once per sample and in time order: energy is
// added, so the same sample twice would count double, while cycles and gauges are simply replaced
// by the latest value.
void Totals::add(const Sample& sample) {
    add_domains(package_energy_uj, sample.packages);
    add_domains(dram_energy_uj, sample.dram);
    for (const UidRow& r : sample.uids) {
        add_parts(uid_energy_uj, r.uid, r.packages);
        add_parts(uid_dram_energy_uj, r.uid, r.dram);
        uid_cycles[r.uid] = r.cycles;
        // Uses the sample's monotonic clock, so a change of the wall clock does not make a UID
        // look idle.
        uid_last_ran[r.uid] = sample.monotonic_seconds;
    }
    // A UID that left has its latest cycle total, as the JSON shows it.
    for (const UidRow& r : sample.departed) {
        // Only an existing entry is updated. Inserting here would bring back a UID already
        // forgotten, without a uid_last_ran entry that could ever expire it.
        if (const auto it = uid_cycles.find(r.uid); it != uid_cycles.end()) it->second = r.cycles;
    }
    if (forget_after_seconds > 0) {
        // uid_last_ran drives the cleanup. The UIDs in this sample were stamped above, so their
        // idle time is 0 and they stay; one that reaches the limit is dropped from every per-UID
        // map.
        for (auto it = uid_last_ran.begin(); it != uid_last_ran.end();) {
            if (sample.monotonic_seconds - it->second < forget_after_seconds) {
                ++it;
                continue;
            }
            erase_uid(uid_energy_uj, it->first);
            erase_uid(uid_dram_energy_uj, it->first);
            erase_uid(uid_cycles, it->first);
            // Erased last, because the calls above still read the UID through this iterator; erase
            // returns the next one to go on with.
            it = uid_last_ran.erase(it);
        }
    }
    // Handled like a UID's row, energy added and cycles replaced, but in totals of its own. When
    // the sample has no such entry, nothing changes.
    if (sample.full_map_entry) {
        add_zone_parts(full_map_energy_uj, sample.full_map_entry->packages);
        add_zone_parts(full_map_dram_energy_uj, sample.full_map_entry->dram);
        full_map_cycles = sample.full_map_entry->cycles;
    }
    add_unattributed(unattributed_energy_uj, sample.packages);
    add_unattributed(unattributed_dram_energy_uj, sample.dram);
    // Replaced even when the sample does not know, so that an old answer does not pass for the
    // current one.
    covered = sample.covered;
    // The comparison holds only for a known false; a sample with unknown coverage is not counted.
    if (sample.covered == false) ++uncovered_samples;
    if (sample.uid_map.known) uid_map = sample.uid_map;
    if (sample.cgroups) add_cgroups(*this, *sample.cgroups, sample.monotonic_seconds);
    // An unreadable counter leaves the last known value in place. The same goes for the switches
    // below, which stay absent from the file until first known.
    if (sample.desync_total) desync = *sample.desync_total;
    if (sample.switches_total) switches = sample.switches_total;
    interval_timers = sample.interval_timers;
    last_sample_unix_seconds = sample.time_unix_seconds;
}

// Builds the whole file in memory and touches no disk; write_file_atomically puts it in place.
// Each family's header is followed directly by its samples, so a new metric must be added as one
// block. The DRAM families depend on the host having reported DRAM zones.
std::string format_textfile(const Totals& totals, UserNames& users) {
    std::string out;
    family(out, "tolvane_uid_energy_joules_total", "counter",
           "Processor package energy attributed to the UID since tolvane-top started, per "
           "package, by its cycles on the package's CPUs.");
    uid_package_series(out, "tolvane_uid_energy_joules_total", totals.uid_energy_uj);
    family(out, "tolvane_package_energy_joules_total", "counter",
           "Processor package energy consumed since tolvane-top started.");
    package_series(out, "tolvane_package_energy_joules_total", totals.package_energy_uj);
    // Hosts without DRAM zones get no DRAM headers either, the same rule as in zone_families.
    if (!totals.dram_energy_uj.empty()) {
        family(out, "tolvane_uid_dram_energy_joules_total", "counter",
               "DRAM energy attributed to the UID since tolvane-top started, per package, by "
               "its cycles on the package's CPUs.");
        uid_package_series(out, "tolvane_uid_dram_energy_joules_total", totals.uid_dram_energy_uj);
        family(out, "tolvane_dram_energy_joules_total", "counter",
               "DRAM energy consumed since tolvane-top started.");
        package_series(out, "tolvane_dram_energy_joules_total", totals.dram_energy_uj);
    }
    family(out, "tolvane_uid_cycles_total", "counter",
           "CPU cycles the UID used on every CPU since tracking started.");
    for (const auto& [uid, cycles] : totals.uid_cycles) {
        out += "tolvane_uid_cycles_total{" + uid_label(uid) + "} " + std::to_string(cycles) + "\n";
    }
    uid_info_series(out, totals, users);
    uid_map_series(out, totals);
    cgroup_series(out, totals);
    coverage_series(out, totals);
    family(out, "tolvane_desync_total", "counter",
           "Desynchronisations counted by the in-kernel program since tracking started.");
    out += "tolvane_desync_total " + std::to_string(totals.desync) + "\n";
    // Left out while the count is unknown, since a denominator of 0 would spoil a ratio made with
    // it.
    if (totals.switches) {
        count_series(out, "tolvane_switches_total", "counter",
                     "Context switches the in-kernel program handled since it was loaded, the "
                     "desynchronisations' denominator.",
                     *totals.switches);
    }
    family(out, "tolvane_interval_timers", "gauge",
           "How the in-kernel program's interval timers run (cpu-pinned, unpinned, off or "
           "unknown); always 1.");
    out += std::string("tolvane_interval_timers{mode=\"") +
           tools::timer_mode_name(totals.interval_timers) + "\"} 1\n";
    family(out, "tolvane_build_info", "gauge", "The version of tolvane-top; always 1.");
    out += std::string("tolvane_build_info{version=\"") + label_value(TOLVANE_VERSION_STRING) +
           "\"} 1\n";
    family(out, "tolvane_last_sample_timestamp_seconds", "gauge",
           "When the last sample was taken, in seconds since the Unix epoch.");
    out +=
        "tolvane_last_sample_timestamp_seconds " + number(totals.last_sample_unix_seconds) + "\n";
    return out;
}

// Fills a temporary file and renames it over path, so a reader opening path finds the old content
// or the new, never a part. On failure the temporary is unlinked and the previous file stays.
Result<void> write_file_atomically(const std::string& path, const std::string& content,
                                   Durability durability) {
    const bool sync = durability == Durability::fsync;
    // The temporary goes into the target's directory because rename cannot cross file systems.
    // "out.prom" gives directory "." and "/out.prom" gives "/"; without the special case for slash
    // 0 the latter would be an empty name.
    const std::size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "/." + base + ".XXXXXX";
    // Replaces the X's in temp itself, so the final name exists only after this call; that is why
    // it is published afterwards. The call also creates the file.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return fail("cannot create a temporary file in " + dir + ": " + os_error_text(errno));
    const Unfinished unfinished(temp);
    // mkstemp creates the file for its owner only, so the mode is widened for other readers. The
    // chain stops at the first failure, which leaves that step's errno for the next line.
    bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, content) && (!sync || ::fsync(fd) == 0);
    int saved = errno;
    // close can report a write error that came late, and such a file must not be renamed into
    // place. An earlier failure keeps its own errno, which names the real cause.
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return fail("cannot write " + temp + ": " + os_error_text(saved));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved because the unlink may change errno before the message is built.
        const int err = errno;
        ::unlink(temp.c_str());
        return fail("cannot rename " + temp + " to " + path + ": " + os_error_text(err));
    }
    if (!sync) return {};
    // The file's data was synced before the rename; syncing the directory makes the rename itself
    // durable. Errors here are not reported, as the new content is already in place under path.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

// Taking the pointer out means that the writer and this thread cannot both own the name. If the
// rename is already done, the temporary name no longer exists and the unlink has no effect; if the
// unlink comes first, the writer's rename fails.
void remove_unfinished_temporary() {
    if (std::string* temp = g_unfinished.exchange(nullptr)) ::unlink(temp->c_str());
}

}  // namespace tolvane::top
