// SPDX-License-Identifier: BSD-3-Clause
#include "attribution.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "energy_counter.h"

namespace tolvane::monitor {
namespace {

// Stops at 2^64 - 1 instead of wrapping, so a sum that is too large stays large: the maximum less
// 1, plus 5, gives the maximum. Used for energy sums and the backlog; totals_over refuses an
// overflow instead.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Each UID's cycles summed over the given CPU slots; nullopt when a total
// does not fit in 64 bits.
template <typename Key>
std::optional<KeyValues<Key>> totals_over(const CpuCycles<Key>& cycles,
                                          const std::vector<std::size_t>& slots) {
    // Each key in `cycles` gets an entry, even when its total is 0.
    KeyValues<Key> totals;
    totals.reserve(cycles.size());
    for (const auto& [key, per_cpu] : cycles) {
        std::uint64_t total = 0;
        for (const std::size_t slot : slots) {
            // A key may have fewer readings than there are CPU slots; a slot past the end adds
            // nothing.
            if (slot >= per_cpu.size()) continue;
            // One key's overflow gives up the whole set. A clamped total would pass for a real
            // reading and spoil the difference taken from it later.
            if (__builtin_add_overflow(total, per_cpu[slot], &total)) return std::nullopt;
        }
        totals.emplace(key, total);
    }
    return totals;
}

// The backlog over the given CPU slots; slots beyond the readings count 0.
std::uint64_t backlog_over(std::span<const std::uint64_t> backlog,
                           const std::vector<std::size_t>& slots) {
    std::uint64_t total = 0;
    for (const std::size_t slot : slots) {
        if (slot < backlog.size()) total = saturating_add(total, backlog[slot]);
    }
    return total;
}

// A domain that was not measured still counts in `domains` but clears `complete`, so the sums then
// cover the measured domains only. A baseline clears it too.
template <typename Key>
void add_to(BasicKindTotals<Key>& totals, const BasicDomainInterval<Key>& domain) {
    ++totals.domains;
    if (domain.status != IntervalStatus::measured) {
        totals.complete = false;
        return;
    }
    totals.energy_uj = saturating_add(totals.energy_uj, domain.energy_uj);
    totals.unattributed_uj = saturating_add(totals.unattributed_uj, domain.unattributed_uj);
    for (const auto& [key, share] : domain.shares) {
        auto& sum = totals.shares[key];
        sum = saturating_add(sum, share);
    }
}

// What a key is, in the reasons given.
template <typename Key>
constexpr const char* key_noun() {
    // Tells the key types apart by size alone: 4 bytes is a UID, any other size a cgroup.
    return sizeof(Key) == sizeof(std::uint32_t) ? "UID" : "cgroup";
}

// "package domain of package 0", "dram domain of package 1 die 0".
std::string describe(const DomainId& id) {
    return fmt::format("{} domain of package {}{}",
                       id.kind == DomainKind::package ? "package" : "dram", id.package,
                       id.die ? fmt::format(" die {}", *id.die) : "");
}

}  // namespace

// Checks the domains and works out which CPU slots each one covers. slots[i] belongs to
// domains[i], and the other methods rely on that shared index. The first bad domain ends the work
// with an error.
template <typename Key>
Result<BasicAttributor<Key>> BasicAttributor<Key>::create(
    std::vector<EnergyDomain> domains, std::vector<std::optional<CpuLocation>> cpu_place) {
    std::set<DomainId> seen;
    // Per package, whether its zones are per die; a package cannot be both.
    std::map<std::uint32_t, bool> by_die;
    std::vector<std::vector<std::size_t>> slots;
    for (const EnergyDomain& domain_info : domains) {
        const DomainId& id = domain_info.id;
        if (!seen.insert(id).second) return fail(describe(id) + " given twice");
        // emplace leaves an existing entry alone, so the first zone of a package decides and later
        // ones must agree. The map is keyed by package only, so a whole-package zone and a dram
        // zone per die clash as well.
        if (const auto [it, added] = by_die.emplace(id.package, id.die.has_value());
            !added && it->second != id.die.has_value()) {
            return fail(
                fmt::format("package {} has both a whole-package zone and die zones", id.package));
        }
        if (domain_info.max_energy_range_uj == 0) {
            return fail(describe(id) + " has an energy range of 0");
        }
        // Added even if no CPU turns out to match, because skipping a domain would shift the index
        // of those after it.
        std::vector<std::size_t>& own = slots.emplace_back();
        for (std::size_t slot = 0; slot < cpu_place.size(); ++slot) {
            // A slot without a known place belongs to no domain. If the domain covers the places
            // of slots 0 and 3 and slot 1 has none, its list is {0, 3}.
            if (cpu_place[slot] && id.covers(*cpu_place[slot])) own.push_back(slot);
        }
    }
    return BasicAttributor(std::move(domains), std::move(slots));
}

// Readings are matched to domains by position, so they must come in the order given to create().
// Every domain gets the same cycles, backlog and time, and picks out its own slots.
template <typename Key>
BasicInterval<Key> BasicAttributor<Key>::advance(
    std::span<const EnergyReading> readings, const CpuCycles<Key>& cycles, std::uint64_t now_ns,
    std::optional<std::span<const std::uint64_t>> backlog) {
    // A wrong count is a caller's mistake that would pair readings with the wrong domains, so it
    // ends the process.
    if (readings.size() != domains_.size()) std::abort();
    BasicInterval<Key> interval;
    interval.domains.reserve(domains_.size());
    for (std::size_t i = 0; i < domains_.size(); ++i) {
        BasicDomainInterval<Key>& domain =
            interval.domains.emplace_back(advance_domain(i, readings[i], cycles, now_ns, backlog));
        add_to(domain.id.kind == DomainKind::package ? interval.packages : interval.dram, domain);
    }
    return interval;
}

// The first three checks return before `state` is touched, so after a bad reading the next good
// one is compared with the last remembered one and the interval spans the gap.
template <typename Key>
BasicDomainInterval<Key> BasicAttributor<Key>::advance_domain(
    std::size_t index, const EnergyReading& reading, const CpuCycles<Key>& cycles,
    std::uint64_t now_ns, std::optional<std::span<const std::uint64_t>> backlog) {
    const EnergyDomain& domain_info = domains_[index];
    Remembered& state = state_[index];
    BasicDomainInterval<Key> out;
    out.id = domain_info.id;

    if (!reading) {
        out.status = IntervalStatus::failed_reading;
        out.reason = reading.error();
        return out;
    }
    if (!within_energy_range(*reading, domain_info.max_energy_range_uj)) {
        out.status = IntervalStatus::impossible_reading;
        out.reason = fmt::format("energy reading {} is outside the counter's range 0..{}", *reading,
                                 domain_info.max_energy_range_uj);
        return out;
    }
    auto totals = totals_over(cycles, slots_[index]);
    if (!totals) {
        // A total that does not fit cannot be remembered either: like a
        // failed reading, the remembered readings stay.
        out.status = IntervalStatus::unmeasurable;
        out.reason = fmt::format("a {}'s cycles on the package exceed 2^64 - 1", key_noun<Key>());
        return out;
    }

    // Copied before attribute_interval gets the state, because the elapsed time below needs the
    // earlier time.
    const std::optional<std::uint64_t> since = state.time_ns;
    std::optional<std::uint64_t> now_backlog;
    if (backlog) now_backlog = backlog_over(*backlog, slots_[index]);
    // Only growth is held back (see the header); without both readings, nothing.
    const std::uint64_t growth = now_backlog && state.backlog && *now_backlog > *state.backlog
                                     ? *now_backlog - *state.backlog
                                     : 0;
    // Replaced whatever the outcome below. A backlog going from 100 to 130 gives a growth of 30,
    // and one going from 130 to 90 gives 0. A call without a backlog clears it, so the next call
    // has nothing to compare with and its growth is 0 too.
    state.backlog = now_backlog;
    auto step = attribute_interval<Key>(
        {state.energy, state.time_ns, state.cycles},
        {static_cast<std::uint64_t>(*reading), now_ns, std::move(*totals), growth},
        domain_info.max_energy_range_uj, KeepDeltas::yes);
    // Every outcome but `measured` returns with the energy and shares unfilled; the status must be
    // read before them.
    switch (step.outcome) {
        case IntervalOutcome::unmeasurable:
            out.status = IntervalStatus::unmeasurable;
            out.reason = std::move(step.reason);
            return out;
        case IntervalOutcome::stepped_back:
            out.status = IntervalStatus::stepped_back;
            out.reason = describe(out.id) + ": " + step.reason;
            out.dropped = std::move(step.dropped);
            return out;
        case IntervalOutcome::baseline:
            out.status = IntervalStatus::baseline;
            out.dropped = std::move(step.dropped);
            return out;
        case IntervalOutcome::measured:
            break;
    }
    out.status = IntervalStatus::measured;
    out.energy_uj = step.energy;
    // A baseline always remembers a time, so a measured interval has one.
    out.elapsed_ns = since && now_ns > *since ? now_ns - *since : 0;
    out.shares = std::move(step.shares);
    out.cycle_deltas = std::move(step.cycle_deltas);
    // The same growth that was passed to attribute_interval, reported for measured intervals only.
    out.uncharged = growth;
    out.unattributed_uj = step.unattributed;
    out.dropped = std::move(step.dropped);
    return out;
}

// The member templates are defined in this source file, so other files can link only to the key
// types instantiated here. Another key type needs its own line, and key_noun must be able to name
// it.
template class BasicAttributor<std::uint32_t>;
template class BasicAttributor<std::uint64_t>;

}  // namespace tolvane::monitor
