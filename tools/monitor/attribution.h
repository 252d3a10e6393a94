/* SPDX-License-Identifier: BSD-3-Clause */
// Division of measured energy among UIDs, or among cgroups, one energy domain
// at a time: each processor package (or, on a package of several dies, each
// die), and each one's DRAM subzone, is divided among the keys by the cycles
// they used on that package's (or die's) CPUs only. One template over the
// key: a 32-bit UID (Attributor) or a 64-bit cgroup id (CgroupAttributor);
// below, "UID" stands for either.
//
// Pure logic: no file, map or clock is touched here. The caller reads the
// counters (powercap.h), the per-UID, per-CPU cycles (uid_map_reader.h) and
// the monotonic clock, and hands the readings to Attributor::advance once per
// interval.
//
// The rule for one domain's interval is the library's (attribute_interval,
// libs/cputolvane/energy_attribution.h): with one package holding every CPU the
// shares are those of kiln_read_uid_power_delta for package 0. Here a UID's
// cycles on a domain are the sum of its per-CPU values over the package's
// CPUs, and a UID whose total dropped is listed in `dropped` rather than
// logged.
//
// Readings that do not measure an interval, per domain:
//   - failed_reading: the counter could not be read. The domain's remembered
//     readings (energy and cycles) stay as they were, so the next good reading
//     covers the whole span since the last good one.
//   - impossible_reading: the reading is below 0 or above the counter's range.
//     It is no reading of the counter the range describes and is handled as a
//     failed one: remembered readings unchanged, as the library does.
//   - unmeasurable: the interval cannot be measured in 64 bits. When T is
//     beyond 2^64 - 1, measuring starts again from the current readings, as in
//     the library. When a UID's total over the package's CPUs is, the totals
//     cannot be remembered either, and the remembered readings stay.
//   - stepped_back: the reading is below the remembered one by more than a
//     wrap explains in the time since it (plausible_wrap,
//     energy_attribution.h): nothing is charged, and measuring starts again
//     from the current readings, as in the library.
// As in the library, a remembered reading of exactly 0 counts as no baseline:
// the interval after it is a baseline too.
//
// CPU time that the interval used but no UID was charged for yet (a task
// alone on its CPU without timers, charged only when it leaves) is no UID's:
// where the caller gives each CPU's uncharged backlog, a domain's backlog
// growth G over the interval (the sum over its CPUs now, less the sum it
// remembered) takes part in the division as one more participant, and its
// part E * G / (T + G) is the domain's `unattributed` energy. A backlog that
// shrank (a lump charged for earlier time) gives G = 0: the lump's UID is
// charged in full from this interval's energy, the earlier intervals having
// reported that time's energy as unattributed. The backlog is remembered
// with the cycles, so a failed reading keeps both.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "energy_attribution.h"
#include "error.h"
#include "uid_cycle_map.h"

namespace tolvane::monitor {

// Key -> unsigned 64-bit value (cycles, or microjoules for shares).
using tolvane::CgroupValues;
using tolvane::KeyValues;
using tolvane::UidValues;

// UID -> its per-CPU cycle values as the per-CPU map returns them: slot i is
// the i-th possible CPU.
using tolvane::CgroupCpuCycles;
using tolvane::CpuCycles;
using tolvane::UidCpuCycles;

enum class DomainKind { package, dram };

// Where a CPU is: its physical_package_id and its die_id (nullopt: unknown).
struct CpuLocation {
    std::uint32_t package = 0;
    std::optional<std::uint32_t> die;
    bool operator==(const CpuLocation&) const = default;
};

// One energy domain: a package zone ("package-N"), a die's zone
// ("package-N-die-D", where the kernel gives a package of several dies one
// zone per die), or the "dram" subzone of either.
struct DomainId {
    std::uint32_t package = 0;  // N, the CPUs' physical_package_id
    DomainKind kind = DomainKind::package;
    std::optional<std::uint32_t> die;  // D, the CPUs' die_id; nullopt: the whole package
    auto operator<=>(const DomainId&) const = default;

    // Whether a CPU at `where` is one of this domain's.
    bool covers(const CpuLocation& where) const {
        return where.package == package && (!die || where.die == die);
    }
};

struct EnergyDomain {
    DomainId id;
    std::uint64_t max_energy_range_uj = 0;  // the counter's range; must be > 0
};

// One counter reading as parsed from energy_uj (signed, microjoules), or why
// it could not be read.
using EnergyReading = std::expected<std::int64_t, std::string>;

enum class IntervalStatus {
    measured,            // energy_uj and shares are this interval's
    baseline,            // no earlier reading: this one only starts measuring
    failed_reading,      // reason holds the read error
    impossible_reading,  // reason says which reading and why
    unmeasurable,        // reason says what overflowed
    stepped_back,        // reason gives both readings and the power a wrap would mean
};

// A UID whose total on the domain fell below the remembered one; it got no
// share and is measured from `current` next time.
using tolvane::DroppedKey;
using tolvane::DroppedUid;

template <typename Key>
struct BasicDomainInterval {
    DomainId id;
    IntervalStatus status = IntervalStatus::baseline;
    std::string reason;            // empty when measured or baseline
    std::uint64_t energy_uj = 0;   // E; meaningful only when measured
    std::uint64_t elapsed_ns = 0;  // the time E covers, since the remembered reading; when measured
    KeyValues<Key> shares;         // UID -> µJ; empty unless measured with E > 0, T > 0
    KeyValues<Key> cycle_deltas;   // UID -> its cycle delta on the domain, when shares are
    std::uint64_t uncharged = 0;   // G, the backlog growth on the domain's CPUs; when measured
    std::uint64_t unattributed_uj = 0;  // G's part of E, given to no UID
    std::vector<DroppedKey<Key>> dropped;
};
using DomainInterval = BasicDomainInterval<std::uint32_t>;
using CgroupDomainInterval = BasicDomainInterval<std::uint64_t>;

// The sum over every domain of one kind.
template <typename Key>
struct BasicKindTotals {
    bool complete = true;               // every domain of the kind was measured
    std::size_t domains = 0;            // how many domains of the kind there are
    std::uint64_t energy_uj = 0;        // sum of E over the measured domains
    KeyValues<Key> shares;              // UID -> sum of its shares over them
    std::uint64_t unattributed_uj = 0;  // sum of their unattributed energy
};
using KindTotals = BasicKindTotals<std::uint32_t>;

template <typename Key>
struct BasicInterval {
    std::vector<BasicDomainInterval<Key>> domains;  // in the order given to create
    BasicKindTotals<Key> packages;
    BasicKindTotals<Key> dram;
};
using Interval = BasicInterval<std::uint32_t>;
using CgroupInterval = BasicInterval<std::uint64_t>;

template <typename Key>
class BasicAttributor {
  public:
    // `domains`: each domain once, with a non-zero range. `cpu_place[i]`:
    // where the i-th possible CPU (the i-th slot of the per-CPU values) is,
    // or nullopt when its package is unknown; such CPUs' cycles are
    // attributed to no domain, and so are slots beyond cpu_place's size, and
    // a CPU of unknown die is in no die's domain. Fails on a repeated domain,
    // a package with both a whole-package zone and die zones (their energy
    // would be counted twice), or a range of 0.
    static Result<BasicAttributor> create(std::vector<EnergyDomain> domains,
                                          std::vector<std::optional<CpuLocation>> cpu_place);

    // One interval. `readings[i]` is the reading of domains[i] (same order as
    // given to create; a size mismatch is a programming error and aborts).
    // `cycles` is this interval's read of the per-UID map; a UID's missing
    // slots count as 0. `now_ns`: when the readings were taken, on the
    // monotonic clock. When the map itself cannot be read, do not call
    // advance: everything then stays as it was, as for a failed reading.
    // `backlog[i]`: slot i's uncharged ticks, read with the map (0 where
    // unknown); none when they cannot be read (an observer): no energy is
    // then held back, and the next interval given them starts from them.
    BasicInterval<Key> advance(
        std::span<const EnergyReading> readings, const CpuCycles<Key>& cycles, std::uint64_t now_ns,
        std::optional<std::span<const std::uint64_t>> backlog = std::nullopt);

    const std::vector<EnergyDomain>& domains() const { return domains_; }

  private:
    struct Remembered {
        std::uint64_t energy = 0;  // 0: no baseline
        std::optional<std::uint64_t> time_ns;
        KeyValues<Key> cycles;
        std::optional<std::uint64_t> backlog;  // over the domain's CPUs; none: not read
    };

    BasicAttributor(std::vector<EnergyDomain> domain_list,
                    std::vector<std::vector<std::size_t>> slots)
        : domains_(std::move(domain_list)), slots_(std::move(slots)), state_(domains_.size()) {}

    BasicDomainInterval<Key> advance_domain(std::size_t index, const EnergyReading& reading,
                                            const CpuCycles<Key>& cycles, std::uint64_t now_ns,
                                            std::optional<std::span<const std::uint64_t>> backlog);

    std::vector<EnergyDomain> domains_;
    std::vector<std::vector<std::size_t>> slots_;  // per domain: its package's CPU slots
    std::vector<Remembered> state_;
};

extern template class BasicAttributor<std::uint32_t>;
extern template class BasicAttributor<std::uint64_t>;
using Attributor = BasicAttributor<std::uint32_t>;
using CgroupAttributor = BasicAttributor<std::uint64_t>;

}  // namespace tolvane::monitor
