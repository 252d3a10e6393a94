// SPDX-License-Identifier: BSD-3-Clause
// One scenario on the in-memory kernel, rerun once for every call it makes
// with that one call failing. Whatever fails, every export answers with its
// own failure value at the step where the call failed (or with success where
// the failure is one the library tolerates), nothing but a complete tracker's
// descriptors stays open, a failed build leaves the registry empty and is
// retried from its first step, and the remembered power-delta readings move
// only on a successful call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "registry.h"
#include "standard_world.h"

namespace tolvane::test {
namespace {

// Filler for the output buffer. pairs_in() expects to find it unchanged in every word past the
// reported length, which is how a write beyond the reported pairs shows up.
constexpr std::uint64_t SENTINEL = 0x5a5a5a5a5a5a5a5aULL;
// Used twice: as the range text given to the fake kernel and as the modulus in expected_shares().
// Both must stay the same number, or the wrap step compares against the wrong energy.
constexpr std::uint64_t MAX_RANGE = 10000;
// Sets the size of the fake world and the number of perf_event descriptors expected. The per-CPU
// lists in the scenario and in run_scenario() have four entries to match.
constexpr int CPUS = 4;

enum class Export {
    IsTracking,
    IsBpfProgramPresent,
    StartTracking,
    StopTracking,
    ReadDesyncCount,
    ReadLastRecordedCycle,
    ReadPackagePower,
    ReadUidCpuCycles,
    ReadUidPowerDelta,
    DestroyTracker,  // not an export: the end of the scenario
};

// Tells which exports create the tracker when the registry is empty. The list works by exclusion,
// so a new enumerator counts as building until it is named here.
bool builds(Export e) {
    return e != Export::IsTracking && e != Export::IsBpfProgramPresent &&
           e != Export::StopTracking && e != Export::DestroyTracker;
}

// These two exports read the per-UID map entry by entry, so an entry missing at lookup is
// tolerated in them. The same ENOENT in another export counts as a failure.
bool uses_snapshot(Export e) {
    return e == Export::ReadUidCpuCycles || e == Export::ReadUidPowerDelta;
}

// What the kernel holds when a step runs. Seeding goes around the call log.
struct Step {
    Export what;
    // Zero means that the step leaves the energy file as the previous step set it.
    std::int64_t energy = 0;                                   // energy_uj content
    // When empty, the per-UID map is neither cleared nor reseeded. Otherwise the map is emptied
    // first, so UIDs absent from this list disappear from the kernel.
    std::map<std::uint32_t, std::vector<std::uint64_t>> uids;  // per-CPU cycles
};

// The order is part of the test, because each power-delta step is measured against the one before.
// The first, at 5000, has no earlier reading and yields no pairs. The next, at 5600, shares out
// 600: cycle totals grow by 10 for UID 1000, 10 for UID 0 and 30 for UID 7, giving 120, 120 and
// 360.
const std::vector<Step>& scenario() {
    static const std::vector<Step> steps = {
        {Export::ReadPackagePower, 1000, {}},  // the first call builds
        {Export::StartTracking, 1000, {}},
        {Export::IsTracking},
        {Export::IsBpfProgramPresent},
        {Export::ReadDesyncCount},
        {Export::ReadLastRecordedCycle},
        {Export::ReadPackagePower, 2000, {}},
        {Export::ReadUidCpuCycles,
         2000,
         {{1000, {1, 2, 3, 4}}, {0, {5, 7, 0, 11}}, {4294967295u, {0, 0, 0, 9}}}},
        {Export::ReadUidPowerDelta, 5000, {{1000, {10, 0, 0, 0}}, {0, {5, 5, 0, 0}}}},
        {Export::ReadUidPowerDelta,
         5600,
         {{1000, {20, 0, 0, 0}}, {0, {5, 5, 10, 0}}, {7, {0, 0, 0, 30}}}},
        {Export::ReadUidPowerDelta,
         9000,
         {{1000, {20, 0, 0, 40}}, {0, {5, 5, 10, 0}}, {7, {0, 0, 0, 90}}}},
        // The counter wraps: (MAX_RANGE - 9000) + 300.
        {Export::ReadUidPowerDelta,
         300,
         {{1000, {30, 0, 0, 40}}, {7, {0, 0, 0, 100}}, {8, {1, 1, 1, 1}}}},
        {Export::StopTracking},
        {Export::IsTracking},
        {Export::StartTracking, 300, {{1000, {30, 0, 0, 40}}}},
        // After a start the kernel's totals begin again below the remembered ones.
        {Export::ReadUidPowerDelta, 800, {{1000, {3, 0, 0, 0}}, {7, {0, 0, 0, 500}}}},
        {Export::DestroyTracker},
    };
    return steps;
}

struct Fault {
    CallKind kind;
    int n;
    int errnum;
};

// Failures the library rides over: the step still succeeds.
bool tolerated(Export step, const Fault& fault) {
    switch (fault.kind) {
        case CallKind::Close:             // the descriptor is gone either way
        case CallKind::BpfLinkDetach:     // only logged; closing detaches
        case CallKind::BpfMapGetNextKey:  // ends a key walk, never an error
        case CallKind::ClockGettime:      // an energy reading of unknown time: a wrap is a wrap
            return true;
        case CallKind::BpfLinkCreate:  // attached through someone else's link
            return fault.errnum == EEXIST;
        case CallKind::BpfMapLookupElemFlags:  // an entry that left the map meanwhile
            return uses_snapshot(step) && fault.errnum == ENOENT;
        default:
            return false;
    }
}

// Whether this step's injected call came after its start attached the
// program: what follows only primes the CPUs, and a start that cannot prime
// them still tracks.
bool after_attach(const std::vector<Call>& calls, std::size_t first) {
    bool attached = false;
    for (std::size_t i = first; i < calls.size(); ++i) {
        if (calls[i].injected) return attached;
        if (calls[i].kind == CallKind::BpfLinkCreate &&
            (calls[i].result >= 0 || calls[i].errnum == EEXIST)) {
            attached = true;
        }
    }
    return false;
}

std::uint64_t sum(const std::vector<std::uint64_t>& v) {
    std::uint64_t s = 0;
    for (auto x : v) s += x;
    return s;
}

// Collapses the per-CPU cycles to one total per UID, the form the exports report. A UID whose CPUs
// are all zero would still get an entry.
UidValues totals(const Step& step) {
    UidValues out;
    for (const auto& [uid, per_cpu] : step.uids) out[uid] = sum(per_cpu);
    return out;
}

// The power-delta arithmetic, for the expectations.
UidValues expected_shares(std::uint64_t last_energy, const UidValues& last_cycles,
                          std::uint64_t energy, const UidValues& snapshot) {
    std::uint64_t e = 0;
    // A remembered energy of zero stands for no earlier reading, so e stays 0 and the call only
    // sets a baseline.
    if (last_energy != 0)
        e = energy >= last_energy ? energy - last_energy : MAX_RANGE - last_energy + energy;
    UidValues deltas;
    std::uint64_t t = 0;
    for (const auto& [uid, cycles] : snapshot) {
        const auto it = last_cycles.find(uid);
        // A UID not seen before is measured from zero, so its whole total counts as growth.
        const std::uint64_t last = it == last_cycles.end() ? 0 : it->second;
        // Totals that stood still or fell are left out of both the shares and the divisor. The
        // comparison also keeps the unsigned subtraction from wrapping to a huge delta.
        if (cycles > last) {
            deltas[uid] = cycles - last;
            t += cycles - last;
        }
    }
    UidValues shares;
    // With no energy to share, the result is no entries at all rather than entries of zero, and
    // the comparison with the export's output tells these apart.
    if (e == 0 || t == 0) return shares;
    for (const auto& [uid, d] : deltas) {
        // The result is compared for exact equality, so the order of division, multiplication and
        // truncation matters. Multiplying first could round differently and change a share by one.
        shares[uid] = static_cast<std::uint64_t>(static_cast<double>(d) / static_cast<double>(t) *
                                                 static_cast<double>(e));
    }
    return shares;
}

// Decodes the flat output, where a UID is followed by its value, and checks the layout on the way.
// With 4 words reported it reads pairs at 0 and 2 and expects the sentinel from word 4 to the end.
UidValues pairs_in(const std::vector<std::uint64_t>& buffer, std::uint64_t words) {
    UidValues out;
    for (std::uint64_t i = 0; i + 1 < words; i += 2) {
        // Checked before the narrowing cast below, which would otherwise fold an oversized word
        // into some other UID unnoticed.
        EXPECT_LE(buffer[i], 0xffffffffu);
        EXPECT_TRUE(out.emplace(static_cast<std::uint32_t>(buffer[i]), buffer[i + 1]).second)
            << "UID " << buffer[i] << " written twice";
    }
    for (std::uint64_t i = words; i < buffer.size(); ++i) {
        if (buffer[i] != SENTINEL) {
            ADD_FAILURE() << "word " << i << " written beyond the " << words << " reported";
            // One report per overrun is enough; going on would add a failure for each stray word.
            break;
        }
    }
    return out;
}

// Accepts missing UIDs but not altered totals: each entry in part must be in whole with the same
// value. An empty part passes.
bool is_subset(const UidValues& part, const UidValues& whole) {
    return std::all_of(part.begin(), part.end(), [&](const auto& entry) {
        const auto it = whole.find(entry.first);
        return it != whole.end() && it->second == entry.second;
    });
}

// Lists what a complete tracker holds open, in the wording of the fake kernel's descriptions: five
// maps, the energy file, the pin directory and one perf event per CPU. That makes 11 for four
// CPUs, or 12 with the link. The list is sorted because the order of opening is not under test.
std::vector<std::string> tracker_descriptors(bool with_link) {
    std::vector<std::string> fds = {
        std::string("map ") + paths::LAST_RECORDED_CYCLE_MAP,
        std::string("map ") + paths::LAST_RUNNING_PID_MAP,
        std::string("map ") + paths::UID_CPU_CYCLE_MAP,
        std::string("map ") + paths::DESYNC_COUNTER,
        std::string("map ") + paths::TSC_EVENTS,
        std::string("file ") + paths::ENERGY,
        std::string("dir ") + paths::PIN_DIRECTORY,
    };
    for (int cpu = 0; cpu < CPUS; ++cpu) fds.push_back("perf_event cpu=" + std::to_string(cpu));
    if (with_link) fds.push_back(std::string("link ") + paths::PROGRAM);
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Call counts of one run, by kind.
using CallCounts = std::map<CallKind, int>;

// Runs the scenario once, with at most one injected failure, checking every
// step, and records the number of calls of each kind the run made.
void run_scenario(const std::optional<Fault>& fault, CallCounts& counts) {
    auto world = std::make_unique<StandardWorld>(CPUS, "1000\n", std::to_string(MAX_RANGE) + "\n");
    FakeKernel& k = world->kernel;
    // Declared after world so that it is destroyed first, while the kernel it was given still
    // exists.
    auto registry = std::make_unique<Registry>(k);
    LogCapture log;
    // The position n is one-based and counts calls of that kind across the whole run, not within a
    // step.
    if (fault) k.fail_nth(fault->kind, fault->n, fault->errnum);

    // The model of what the library should hold.
    bool tracking = false;
    // Kept apart from tracking because a start that meets EEXIST tracks without holding a link
    // descriptor of its own.
    bool has_link = false;
    std::uint64_t last_energy = 0;
    UidValues last_cycles;
    bool fired = false;

    const auto& steps = scenario();
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const Step& step = steps[index];
        SCOPED_TRACE("step " + std::to_string(index));
        if (step.energy != 0) k.set_content(paths::ENERGY, std::to_string(step.energy) + "\n");
        if (step.what == Export::ReadDesyncCount)
            k.set_percpu_u64(world->desync_counter, 0, {3, 4, 0, 1});
        if (step.what == Export::ReadLastRecordedCycle)
            k.set_percpu_u64(world->last_recorded_cycle_map, 0, {100, 250, 7, 9});
        if (!step.uids.empty()) {
            k.clear(world->uid_cpu_cycle_map);
            for (const auto& [uid, per_cpu] : step.uids)
                k.set_percpu_u64(world->uid_cpu_cycle_map, uid, per_cpu);
        }
        // These values must be taken before the export runs. They mark where the step's calls
        // begin in the log and whether it started with an empty registry.
        const bool built_before = registry->tracker_for_testing() != nullptr;
        const std::size_t first_call = k.calls().size();
        const std::size_t fired_before = fault ? k.call_count(fault->kind) : 0;
        log.clear();

        std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS + 8, SENTINEL);
        std::int64_t result = 0;
        switch (step.what) {
            case Export::IsTracking:
                result = registry->is_tracking();
                break;
            case Export::IsBpfProgramPresent:
                result = registry->is_bpf_program_present();
                break;
            case Export::StartTracking:
                result = registry->start_tracking();
                break;
            case Export::StopTracking:
                registry->stop_tracking();
                break;
            case Export::ReadDesyncCount:
                result = static_cast<std::int64_t>(registry->read_desync_count());
                break;
            case Export::ReadLastRecordedCycle:
                result = static_cast<std::int64_t>(registry->read_last_recorded_cycle());
                break;
            case Export::ReadPackagePower:
                result = registry->read_package_power();
                break;
            case Export::ReadUidCpuCycles:
                result = static_cast<std::int64_t>(
                    registry->read_uid_cpu_cycles(buffer.data(), buffer.size()));
                break;
            case Export::ReadUidPowerDelta:
                result = static_cast<std::int64_t>(
                    registry->read_uid_power_delta(buffer.data(), buffer.size()));
                break;
            case Export::DestroyTracker:
                // Destroys the tracker within the step, so the checks below see the kernel after
                // its descriptors have been closed.
                registry->take_tracker_for_testing().reset();
                break;
        }

        const auto calls = k.calls();
        // The fault belongs to this step when the count of its kind passes n during the call. For
        // n = 3, going from 2 to 4 calls means it fired here, while a count already at 3 means it
        // fired earlier.
        const bool fired_here = fault && fired_before < static_cast<std::size_t>(fault->n) &&
                                k.call_count(fault->kind) >= static_cast<std::size_t>(fault->n);
        // Whether the failed call belongs to this step's construction: it
        // comes no later than the fstat of the energy file, the last call of
        // a build.
        bool in_build = false;
        if (fired_here && !built_before && builds(step.what)) {
            std::string energy_fstat;
            for (std::size_t i = first_call; i < calls.size(); ++i) {
                // Tested before the end-of-build check, so a failure of the closing fstat still
                // counts as part of the construction.
                if (calls[i].injected) {
                    in_build = true;
                    break;
                }
                if (calls[i].text == energy_fstat) break;
                // The fstat that ends the build can only be recognised by descriptor number, which
                // is known once the energy file has been opened. A path mentioning max_energy is
                // passed over so that its fstat is not mistaken for the end.
                if (calls[i].kind == CallKind::Openat && calls[i].result >= 0 &&
                    calls[i].text.find(paths::ENERGY) != std::string::npos &&
                    calls[i].text.find("max_energy") == std::string::npos)
                    energy_fstat = "fstat fd=" + std::to_string(calls[i].result);
            }
        }
        fired = fired || fired_here;
        // The fired_here test comes first because fault may be empty, and only then is it skipped
        // without being dereferenced.
        const bool fails = fired_here && !tolerated(step.what, *fault) &&
                           !(step.what == Export::StartTracking && after_attach(calls, first_call));
        const bool built_after = registry->tracker_for_testing() != nullptr;

        // A building export on an empty registry builds from the first step.
        if (builds(step.what) && !built_before) {
            // Fatal, because the next line indexes the log at first_call.
            ASSERT_LT(first_call, calls.size());
            EXPECT_EQ(calls[first_call].text, std::string("stat ") + paths::ENERGY);
            if (built_after) {
                const auto gets =
                    std::count_if(calls.begin() + first_call, calls.end(),
                                  [](const Call& c) { return c.kind == CallKind::BpfObjGet; });
                // One get for each of the five pinned maps. Counting starts at this step's first
                // call, so gets made by an earlier failed build are not included.
                EXPECT_EQ(gets, 5);
            }
        }
        if (!builds(step.what) && !built_before && step.what != Export::DestroyTracker) {
            EXPECT_FALSE(built_after) << "a non-building export built the tracker";
        }

        const bool build_failed = builds(step.what) && !built_after;
        if (build_failed) {
            // Together with the branch below, this ties the two facts both ways: a build fails
            // exactly when an untolerated failure hit one of its calls.
            EXPECT_TRUE(fails && in_build) << "the build failed without a failing call in it";
            EXPECT_THAT(k.open_fd_descriptions(), ::testing::IsEmpty());
            const auto errors = log.texts(log::Level::Error);
            EXPECT_EQ(
                std::count_if(errors.begin(), errors.end(),
                              [](const std::string& t) {
                                  return t.starts_with(
                                      "cputolvane_kiln: Failed to initialize CpuCycleTracker: ");
                              }),
                1);
        } else if (fails && in_build) {
            ADD_FAILURE() << "a tracker was built although a call of its construction failed";
        }
        // Separates a failure inside an existing tracker from a failed construction, since
        // read_desync_count() answers differently for the two.
        const bool read_failed = fails && !build_failed;

        switch (step.what) {
            case Export::IsTracking:
                EXPECT_EQ(result, tracking);
                break;
            case Export::IsBpfProgramPresent:
                EXPECT_EQ(result, !fails);
                break;
            case Export::StartTracking:
                EXPECT_EQ(result, !fails);
                // A start that began emptying the per-UID map forgets the
                // totals remembered against it.
                if (std::any_of(
                        calls.begin() + static_cast<std::ptrdiff_t>(first_call), calls.end(),
                        [](const Call& c) { return c.kind == CallKind::BpfMapGetNextKey; })) {
                    // Decided from the call log, not from the result: a start that walked the map
                    // and failed later has still dropped the totals, while one that failed before
                    // the walk has kept them. In the last power-delta step UID 1000 stands at 3,
                    // below the earlier 70, and gets a share only because the totals were dropped.
                    last_cycles.clear();
                }
                if (!fails && !tracking) {
                    tracking = true;
                    // Reaching this line with a failed link creation means the errno was EEXIST,
                    // so no link descriptor is expected among the open ones.
                    has_link = !(fired_here && fault->kind == CallKind::BpfLinkCreate);
                }
                break;
            case Export::StopTracking:
                // Unconditional, since a detach or close that fails during the stop is tolerated
                // and tracking must end anyway.
                tracking = false;
                has_link = false;
                break;
            case Export::ReadDesyncCount:
                // A failed build gives the maximum value and a failed read gives 0. Otherwise the
                // per-CPU counts are summed: 3 + 4 + 0 + 1 = 8.
                EXPECT_EQ(static_cast<std::uint64_t>(result), build_failed  ? UINT64_MAX
                                                              : read_failed ? 0
                                                                            : 8);
                break;
            case Export::ReadLastRecordedCycle:
                // The answer is the largest of the per-CPU values 100, 250, 7 and 9, not their
                // sum.
                EXPECT_EQ(static_cast<std::uint64_t>(result), fails ? UINT64_MAX : 250);
                break;
            case Export::ReadPackagePower:
                EXPECT_EQ(result, fails ? -1 : step.energy);
                break;
            case Export::ReadUidCpuCycles: {
                const auto got = pairs_in(buffer, static_cast<std::uint64_t>(result));
                if (fails) {
                    EXPECT_EQ(result, 0);
                } else if (fired_here) {
                    // A lookup that found its entry gone may cost a UID, but the totals that are
                    // reported must still be right.
                    EXPECT_TRUE(is_subset(got, totals(step)));
                } else {
                    EXPECT_EQ(got, totals(step));
                }
                break;
            }
            case Export::ReadUidPowerDelta: {
                const auto got = pairs_in(buffer, static_cast<std::uint64_t>(result));
                if (fails) {
                    EXPECT_EQ(result, 0);
                    // Leaves the model's readings alone, so the next successful call must cover
                    // the gap. If the call at 5600 fails, the one at 9000 has to share out 9000 -
                    // 5000 = 4000 instead of 3400.
                    break;
                }
                UidValues snapshot = totals(step);
                if (fired_here) {
                    // A tolerated failure can leave UIDs out of the snapshot.
                    ASSERT_NE(registry->tracker_for_testing(), nullptr);
                    // Which UID was missed depends on where the fault fell, so the tracker's own
                    // record is taken as the snapshot, after checking that it holds no invented or
                    // altered totals.
                    const UidValues seen = registry->tracker_for_testing()->last_uid_cycles();
                    EXPECT_TRUE(is_subset(seen, snapshot));
                    snapshot = seen;
                }
                const auto energy = static_cast<std::uint64_t>(step.energy);
                EXPECT_EQ(got, expected_shares(last_energy, last_cycles, energy, snapshot));
                // Updated only after the comparison above, which needs the previous readings. The
                // totals are replaced as a whole, so a UID missing from this snapshot is measured
                // from zero if it returns.
                last_energy = energy;
                last_cycles = snapshot;
                break;
            }
            case Export::DestroyTracker:
                EXPECT_THAT(k.open_fd_descriptions(), ::testing::IsEmpty());
                break;
        }
        // What is open is exactly what a complete tracker holds, or nothing.
        if (const CpuCycleTracker* tracker = registry->tracker_for_testing()) {
            EXPECT_EQ(sorted(k.open_fd_descriptions()), tracker_descriptors(tracking && has_link));
            EXPECT_EQ(tracker->tracking(), tracking);
            // The remembered readings move only on a successful power-delta call.
            EXPECT_EQ(tracker->last_package_energy(), last_energy);
            EXPECT_EQ(tracker->last_uid_cycles(), last_cycles);
        } else {
            EXPECT_THAT(k.open_fd_descriptions(), ::testing::IsEmpty());
        }
        if (::testing::Test::HasFatalFailure()) break;
    }

    if (fault) {
        // Without this check, a fault whose call was never reached would pass as a clean run and
        // prove nothing.
        EXPECT_TRUE(fired) << "the failure was never injected";
        const auto calls = k.calls(fault->kind);
        if (calls.size() >= static_cast<std::size_t>(fault->n)) {
            EXPECT_TRUE(calls[fault->n - 1].injected);
        }
    }
    counts.clear();
    // Goes through the enumerators by value and relies on LibbpfNumPossibleCpus being the last; a
    // kind added after it would be left out of the sweep. Kinds with no calls are recorded as
    // zero, so the clean run can notice them.
    for (int kind = 0; kind <= static_cast<int>(CallKind::LibbpfNumPossibleCpus); ++kind) {
        const auto c = static_cast<CallKind>(kind);
        counts[c] = static_cast<int>(k.call_count(c));
    }
}

// EIO, and the errors each call really gives.
std::vector<int> errnos_for(CallKind kind) {
    switch (kind) {
        case CallKind::Stat:
            return {EIO, ENOENT, EACCES, ENOTDIR};
        case CallKind::Fstat:
            return {EIO, EBADF, EOVERFLOW};
        case CallKind::Fstatat:
            return {EIO, ENOENT, EACCES, ENOTDIR, ELOOP, EOVERFLOW};
        case CallKind::Open:
            return {EIO, ENOENT, EACCES, EMFILE, EINTR, ELOOP, ENOTDIR, ENXIO};
        case CallKind::Openat:
            return {EIO, ENOENT, EACCES, EMFILE, EINTR, ELOOP, ENOTDIR, ENXIO};
        case CallKind::Read:
            return {EIO, EINTR, EAGAIN, ENODEV};
        case CallKind::Lseek:
            return {EIO, EINVAL, ESPIPE};
        case CallKind::Close:
            return {EIO, EINTR, EBADF};
        case CallKind::Flock:
            return {EIO, EWOULDBLOCK, EINTR, ENOLCK, EBADF};
        case CallKind::PerfEventOpen:
            return {EIO, ENOENT, EPERM, EACCES, ENODEV, EMFILE, E2BIG, EINVAL, EBUSY};
        case CallKind::ClockGettime:
            return {EINVAL, EFAULT};
        case CallKind::BpfObjGet:
            return {EIO, ENOENT, EPERM, EACCES, EMFILE};
        case CallKind::BpfObjGetOpts:
            return {EIO, ENOENT, EPERM, EACCES, EINVAL};
        case CallKind::BpfObjGetInfoByFd:
            return {EIO, EBADF, EINVAL, EFAULT, E2BIG};
        case CallKind::BpfMapLookupElemFlags:
            return {EIO, ENOENT, EINVAL, EPERM, EFAULT, ENOMEM};
        case CallKind::BpfMapUpdateElem:
            return {EIO, E2BIG, EBADF, EINVAL, ENOMEM, EPERM, EEXIST};
        case CallKind::BpfMapDeleteElem:
            return {EIO, ENOENT, EINVAL, EPERM};
        case CallKind::BpfMapGetNextKey:
            return {EIO, ENOENT, EINVAL, EPERM};
        case CallKind::BpfMapLookupBatch:  // the monitor's reader only
            return {EIO};
        case CallKind::BpfLinkCreate:
            return {EIO, EEXIST, EBUSY, EINVAL, EPERM, ENOENT, EOPNOTSUPP};
        case CallKind::BpfProgTestRunOpts:
            return {EIO, EINVAL, ENXIO, EPERM, ENOTSUPP_ERRNO};
        case CallKind::BpfLinkDetach:
            return {EIO, EOPNOTSUPP, EINVAL, EPERM};
        case CallKind::LibbpfNumPossibleCpus:
            return {EIO, ENOENT, EINVAL};
    }
    return {EIO};
}

// With no fault, no step is expected to fail, so each check takes its success branch. This
// confirms the model itself before the sweep relies on it.
TEST(FaultSweep, CleanRunSucceedsAtEveryStep) {
    CallCounts counts;
    run_scenario(std::nullopt, counts);
    // The scenario reaches every kind of call the library makes; it reads
    // the per-UID map by the key walk, never in batches.
    for (const auto& [kind, count] : counts) {
        if (kind == CallKind::BpfMapLookupBatch) {
            EXPECT_EQ(count, 0);
        } else {
            EXPECT_GT(count, 0) << kind;
        }
    }
}

// Takes the number of calls of each kind from a clean run and reruns the scenario for each
// combination of kind, errno and position. Three calls of a kind with eight errnos make 24 runs.
// Up to the fault, a run makes the same calls as the clean one, so each position is reached.
TEST(FaultSweep, EveryCallFailingOnceGivesTheFailureValueOfItsStep) {
    const auto started = std::chrono::steady_clock::now();
    CallCounts clean;
    run_scenario(std::nullopt, clean);
    // The clean counts set the bounds of the loops below, so a failing clean run would make the
    // whole sweep meaningless.
    ASSERT_FALSE(HasFailure());
    int faults = 0;
    for (const auto& [kind, count] : clean) {
        for (int errnum : errnos_for(kind)) {
            for (int n = 1; n <= count; ++n) {
                SCOPED_TRACE(::testing::Message()
                             << "call " << n << " of " << kind << " fails with errno " << errnum);
                // Discarded after the run: a failure changes how many calls follow, so only the
                // clean counts can serve as loop bounds.
                CallCounts counts;
                run_scenario(Fault{kind, n, errnum}, counts);
                ++faults;
                if (HasFailure()) return;  // one faulty case is enough to report
            }
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::printf("fault sweep: %d injected faults over %zu kinds of call, %lld ms\n", faults,
                clean.size(), static_cast<long long>(took.count()));
    for (const auto& [kind, count] : clean) {
        std::printf("  %-28s %d calls\n", std::string(call_name(kind)).c_str(), count);
    }
    // Guards against a sweep that passes because it had nothing to inject.
    EXPECT_GT(faults, 0);
}

}  // namespace
}  // namespace tolvane::test
