/* SPDX-License-Identifier: BSD-3-Clause */
// Division of measured energy among UIDs, one energy domain at a time: each
// processor package, and each package's DRAM subzone, is divided among the
// UIDs by the cycles they used on that package's CPUs only.
//
// Pure logic: no file, map or clock is touched here. The caller reads the
// counters (powercap.h) and the per-UID, per-CPU cycles (uid_map_reader.h) and
// hands the readings to Attributor::advance once per interval.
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
// As in the library, a remembered reading of exactly 0 counts as no baseline:
// the interval after it is a baseline too.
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

// UID -> unsigned 64-bit value (cycles, or microjoules for shares).
using tolvane::UidValues;

// UID -> its per-CPU cycle values as the per-CPU map returns them: slot i is
// the i-th possible CPU.
using tolvane::UidCpuCycles;

enum class DomainKind { package, dram };

// One energy domain: a package zone ("package-N") or its "dram" subzone.
struct DomainId {
    std::uint32_t package = 0;  // N of "package-N", the CPUs' physical_package_id
    DomainKind kind = DomainKind::package;
    auto operator<=>(const DomainId&) const = default;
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
};

// A UID whose total on the domain fell below the remembered one; it got no
// share and is measured from `current` next time.
using tolvane::DroppedUid;

struct DomainInterval {
    DomainId id;
    IntervalStatus status = IntervalStatus::baseline;
    std::string reason;           // empty when measured or baseline
    std::uint64_t energy_uj = 0;  // E; meaningful only when measured
    UidValues shares;             // UID -> µJ; empty unless measured with E > 0, T > 0
    UidValues cycle_deltas;       // UID -> its cycle delta on the domain, when shares are
    std::vector<DroppedUid> dropped;
};

// The sum over every domain of one kind.
struct KindTotals {
    bool complete = true;         // every domain of the kind was measured
    std::size_t domains = 0;      // how many domains of the kind there are
    std::uint64_t energy_uj = 0;  // sum of E over the measured domains
    UidValues shares;             // UID -> sum of its shares over them
};

struct Interval {
    std::vector<DomainInterval> domains;  // in the order given to create
    KindTotals packages;
    KindTotals dram;
};

class Attributor {
  public:
    // `domains`: each domain once, with a non-zero range. `cpu_package[i]`:
    // the package of the i-th possible CPU (the i-th slot of the per-CPU
    // values), or nullopt when it is unknown; such CPUs' cycles are
    // attributed to no domain, and so are slots beyond cpu_package's size.
    // Fails on a repeated domain or a range of 0.
    static Result<Attributor> create(std::vector<EnergyDomain> domains,
                                     std::vector<std::optional<std::uint32_t>> cpu_package);

    // One interval. `readings[i]` is the reading of domains[i] (same order as
    // given to create; a size mismatch is a programming error and aborts).
    // `cycles` is this interval's read of the per-UID map; a UID's missing
    // slots count as 0. When the map itself cannot be read, do not call
    // advance: everything then stays as it was, as for a failed reading.
    Interval advance(std::span<const EnergyReading> readings, const UidCpuCycles& cycles);

    const std::vector<EnergyDomain>& domains() const { return domains_; }

  private:
    struct Remembered {
        std::uint64_t energy = 0;  // 0: no baseline
        UidValues uid_cycles;
    };

    Attributor(std::vector<EnergyDomain> domain_list, std::vector<std::vector<std::size_t>> slots)
        : domains_(std::move(domain_list)), slots_(std::move(slots)), state_(domains_.size()) {}

    DomainInterval advance_domain(std::size_t index, const EnergyReading& reading,
                                  const UidCpuCycles& cycles);

    std::vector<EnergyDomain> domains_;
    std::vector<std::vector<std::size_t>> slots_;  // per domain: its package's CPU slots
    std::vector<Remembered> state_;
};

}  // namespace tolvane::monitor
