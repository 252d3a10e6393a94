// SPDX-License-Identifier: BSD-3-Clause
// kiln_read_uid_power_delta and the tracker's power delta, run on a registry
// over the in-memory kernel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "log_capture.h"
#include "registry.h"
#include "standard_world.h"

namespace tolvane {
namespace {

using test::CallKind;
using test::LogCapture;
using test::StandardWorld;
using test::tagged;
using test::TestRegistry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t UNTOUCHED = 0xdeadbeefcafef00d;
constexpr std::uint64_t REQUIRED = TOLVANE_PAIR_BUFFER_WORDS;
constexpr std::uint64_t ALL_BITS = 0xffffffffffffffff;

using Pairs = std::map<std::uint32_t, std::uint64_t>;

// A machine whose energy counter stands at 1000 µJ and wraps at 1000000 µJ,
// with helpers to move its readings and run the export.
struct Machine {
    explicit Machine(std::string energy = "1000\n", std::string max_range = "1000000\n")
        : world(4, std::move(energy), std::move(max_range)) {}

    void set_energy(const std::string& text) { world.kernel.set_content(paths::ENERGY, text); }
    void set_energy(std::uint64_t uj) { set_energy(std::to_string(uj) + "\n"); }
    // A UID's total, spread over two CPUs so that the sum matters.
    void set_cycles(std::uint32_t uid, std::uint64_t total) {
        world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, uid,
                                    {total / 2, 0, total - total / 2, 0});
    }
    void set_cycles(const Pairs& totals) {
        for (const auto& [uid, total] : totals) set_cycles(uid, total);
    }
    void remove_uid(std::uint32_t uid) { world.kernel.erase(world.uid_cpu_cycle_map, uid); }

    std::uint64_t delta() {
        std::fill(buffer.begin(), buffer.end(), UNTOUCHED);
        return reg.read_uid_power_delta(buffer.data(), REQUIRED);
    }

    // The pairs of the first `words` words; a UID written twice fails the test.
    Pairs pairs(std::uint64_t words) const {
        Pairs out;
        for (std::uint64_t i = 0; i + 1 < words; i += 2) {
            EXPECT_LE(buffer[i], 0xffffffffu) << "word " << i;
            EXPECT_TRUE(out.emplace(static_cast<std::uint32_t>(buffer[i]), buffer[i + 1]).second)
                << "UID " << buffer[i] << " written twice";
        }
        return out;
    }
    // Runs one call and returns its pairs, checking the count and the words
    // after the last pair.
    Pairs shares() {
        const std::uint64_t words = delta();
        EXPECT_EQ(words % 2, 0u);
        EXPECT_TRUE(untouched_from(words));
        return pairs(words);
    }

    bool untouched_from(std::size_t word) const {
        for (std::size_t i = word; i < buffer.size(); ++i)
            if (buffer[i] != UNTOUCHED) return false;
        return true;
    }

    const CpuCycleTracker& tracker() const { return *reg.tracker_for_testing(); }
    Pairs remembered_cycles() const {
        return Pairs(tracker().last_uid_cycles().begin(), tracker().last_uid_cycles().end());
    }

    StandardWorld world;
    TestRegistry reg{world.kernel};
    std::vector<std::uint64_t> buffer = std::vector<std::uint64_t>(REQUIRED + 16, UNTOUCHED);
};

class PowerDelta : public ::testing::Test, public Machine {
  protected:
    std::vector<std::string> errors() const { return log.texts(log::Level::Error); }

    LogCapture log;
};

// ---------------------------------------------------------------------------
// The buffer check

TEST_F(PowerDelta, UnusableBufferIsRefusedWithoutEnteringTheRegistry) {
    struct Case {
        bool null;
        std::uint64_t length;
    };
    const Case cases[] = {{false, 2047}, {false, 1}, {true, 2048}, {true, 1ull << 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        log.clear();
        EXPECT_EQ(reg.read_uid_power_delta(c.null ? nullptr : buffer.data(), c.length), 0u);
        EXPECT_THAT(errors(), ElementsAre(tagged("Buffer is null or too small. Provided: " +
                                                 std::to_string(c.length) + ", Required: 2048")));
        EXPECT_EQ(reg.tracker_for_testing(), nullptr);
        EXPECT_THAT(world.kernel.calls(), IsEmpty());
        EXPECT_TRUE(untouched_from(0));
    }
    EXPECT_EQ(delta(), 0u);  // builds and records the baseline
    EXPECT_NE(reg.tracker_for_testing(), nullptr);
}

TEST_F(PowerDelta, BufferIsCheckedBeforeTheLock) {
    bool answered_while_locked = false;
    world.kernel.before_nth(CallKind::Read, 1, [&] {
        auto other = std::async(std::launch::async,
                                [&] { return reg.read_uid_power_delta(buffer.data(), 2047); });
        answered_while_locked =
            other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    delta();
    EXPECT_TRUE(answered_while_locked);
}

TEST_F(PowerDelta, FailedConstructionIsLoggedAndLeavesTheBufferAlone) {
    world.kernel.remove_file(paths::ENERGY);
    EXPECT_EQ(delta(), 0u);
    EXPECT_THAT(errors(),
                ::testing::Contains(
                    tagged("Failed to initialize CpuCycleTracker: RAPL interface not available")));
    EXPECT_EQ(reg.tracker_for_testing(), nullptr);
    EXPECT_TRUE(untouched_from(0));
}

// ---------------------------------------------------------------------------
// Baseline and arithmetic

TEST_F(PowerDelta, FirstCallOnlyRecordsTheBaseline) {
    set_cycles({{1, 100}, {2, 300}});
    EXPECT_EQ(delta(), 0u);
    EXPECT_TRUE(untouched_from(0));
    EXPECT_EQ(tracker().last_package_energy(), 1000u);
    EXPECT_EQ(remembered_cycles(), (Pairs{{1, 100}, {2, 300}}));

    set_energy(1600);
    set_cycles({{1, 200}, {2, 600}});
    EXPECT_EQ(delta(), 4u);
    EXPECT_EQ(pairs(4), (Pairs{{1, 150}, {2, 450}}));
    EXPECT_EQ(tracker().last_package_energy(), 1600u);
    EXPECT_EQ(remembered_cycles(), (Pairs{{1, 200}, {2, 600}}));
    EXPECT_THAT(errors(), IsEmpty());
}

// One interval: the baseline call at `from`, then a call at `to` after each
// UID has gained its delta.
TEST_F(PowerDelta, DividesTheIntervalsEnergyByCycleDeltas) {
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        Pairs deltas;
        Pairs shares;
        std::string max_range = "1000000\n";
    };
    const Case cases[] = {
        {"worked example", "1000", "1100", {{1, 1}, {2, 1}, {3, 1}}, {{1, 33}, {2, 33}, {3, 33}}},
        {"400 to 1000", "400", "1000", {{10, 100}, {20, 300}}, {{10, 150}, {20, 450}}},
        {"wrap", "999990", "5", {{1, 1}, {2, 2}}, {{1, 5}, {2, 10}}},
        {"wrap to 0", "999990", "0", {{1, 1}}, {{1, 10}}},
        {"a package's wrap at 100 W",
         "262083328850",
         "40000000",
         {{1, 1}},
         {{1, 100000000}},
         "262143328850\n"},
        {"up to the top of the range", "1", "1000000", {{1, 1}}, {{1, 999999}}},
        // In double, 1 / 49 * 49 is 0.9999999999999999: truncated to 0.
        {"division before multiplication", "100", "149", {{1, 1}, {2, 48}}, {{1, 0}, {2, 48}}},
        {"share truncated to 0 stays", "100", "200", {{1, 1}, {2, 999}}, {{1, 0}, {2, 99}}},
        {"deltas beyond 2^53",
         "100",
         "1000000",
         {{1, 1ull << 61}, {2, 3ull << 61}},
         {{1, 249975}, {2, 749925}}},
        // The largest interval a reading within 0 and INT64_MAX allows:
        // E = 2^63 - 2, which rounds up to 2^63 in double.
        {"largest interval",
         "1",
         "9223372036854775807",
         {{1, 5}},
         {{1, 1ull << 63}},
         "9223372036854775807\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(c.from + "\n", c.max_range);
        // Every UID starts at 7 cycles and gains its delta on CPU 1.
        for (const auto& [uid, d] : c.deltas)
            m.world.kernel.set_percpu_u64(m.world.uid_cpu_cycle_map, uid, {7, 0, 0, 0});
        ASSERT_EQ(m.delta(), 0u);
        m.set_energy(c.to + "\n");
        for (const auto& [uid, d] : c.deltas)
            m.world.kernel.set_percpu_u64(m.world.uid_cpu_cycle_map, uid, {7, d, 0, 0});
        EXPECT_EQ(m.shares(), c.shares);
    }
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PowerDelta, NewUnchangedVanishedAndReturningUids) {
    set_cycles({{1, 100}, {2, 100}, {3, 100}});
    delta();
    // 1 grows, 2 stays, 3 vanishes, 4 is new with 500.
    set_energy(1000 + 800);
    set_cycles(1, 400);
    remove_uid(3);
    set_cycles(4, 500);
    EXPECT_EQ(shares(), (Pairs{{1, 300}, {4, 500}}));
    EXPECT_EQ(remembered_cycles(), (Pairs{{1, 400}, {2, 100}, {4, 500}}));
    // 3 comes back: its whole total is its delta.
    set_energy(1800 + 300);
    set_cycles(3, 150);
    set_cycles(1, 550);
    EXPECT_EQ(shares(), (Pairs{{1, 150}, {3, 150}}));
    EXPECT_THAT(errors(), IsEmpty());
}

// E == 0 or T == 0: nothing to divide, yet the baseline moves, so neither
// the cycles nor the energy of that interval reach the next call.
TEST_F(PowerDelta, EmptyIntervalsStillMoveTheBaseline) {
    set_cycles({{1, 0}, {2, 0}});
    delta();
    // E == 0 while cycles were counted.
    set_cycles({{1, 100}, {2, 0}});
    EXPECT_EQ(delta(), 0u);
    EXPECT_TRUE(untouched_from(0));
    EXPECT_EQ(remembered_cycles(), (Pairs{{1, 100}, {2, 0}}));
    set_energy(1100);
    set_cycles({{1, 150}, {2, 50}});
    EXPECT_EQ(shares(), (Pairs{{1, 50}, {2, 50}}));
    // T == 0 while energy was used.
    set_energy(1500);
    EXPECT_EQ(delta(), 0u);
    EXPECT_EQ(tracker().last_package_energy(), 1500u);
    set_energy(1510);
    set_cycles(1, 151);
    EXPECT_EQ(shares(), (Pairs{{1, 10}}));
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PowerDelta, AStoredReadingOfZeroMeansNoBaseline) {
    delta();
    set_energy(0);
    set_cycles(1, 10);
    delta();
    EXPECT_EQ(tracker().last_package_energy(), 0u);
    set_energy(50);
    set_cycles(1, 20);
    EXPECT_EQ(delta(), 0u);
    EXPECT_EQ(tracker().last_package_energy(), 50u);
    set_energy(60);
    set_cycles(1, 30);
    EXPECT_EQ(shares(), (Pairs{{1, 10}}));
}

TEST_F(PowerDelta, ADroppedTotalIsSkippedAndMeasuredFromItsNewValue) {
    set_cycles({{1, 500}, {2, 100}});
    delta();
    set_energy(1100);
    set_cycles({{1, 200}, {2, 200}});
    EXPECT_EQ(shares(), (Pairs{{2, 100}}));
    EXPECT_THAT(
        errors(),
        ElementsAre(tagged("UID 1: current_cycle < last_cycle (200 < 500), skipping delta")));
    EXPECT_EQ(remembered_cycles(), (Pairs{{1, 200}, {2, 200}}));
    log.clear();
    set_energy(1200);
    set_cycles({{1, 300}, {2, 300}});
    EXPECT_EQ(shares(), (Pairs{{1, 50}, {2, 50}}));
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PowerDelta, ReadingThePackageEnergyInBetweenChangesNothing) {
    set_cycles(1, 0);
    delta();
    set_energy(1400);
    EXPECT_EQ(reg.read_package_power(), 1400);
    set_energy(1700);
    EXPECT_EQ(reg.read_package_power(), 1700);
    set_cycles(1, 1);
    EXPECT_EQ(shares(), (Pairs{{1, 700}}));
}

// The energy first, and the time of that reading right after it.
TEST_F(PowerDelta, EnergyIsReadBeforeTheSnapshot) {
    set_cycles(1, 5);
    delta();
    world.kernel.clear_calls();
    delta();
    std::vector<CallKind> kinds;
    for (const auto& call : world.kernel.calls())
        if (kinds.empty() || kinds.back() != call.kind) kinds.push_back(call.kind);
    EXPECT_THAT(kinds, ElementsAre(CallKind::Lseek, CallKind::Read, CallKind::ClockGettime,
                                   CallKind::BpfMapGetNextKey, CallKind::LibbpfNumPossibleCpus,
                                   CallKind::BpfMapLookupElemFlags, CallKind::BpfMapGetNextKey));
}

// ---------------------------------------------------------------------------
// The pair limit

TEST_F(PowerDelta, Exactly1024SharesFillTheBufferWithoutAMessage) {
    for (std::uint32_t uid = 0; uid < MAX_TRACKED_UIDS; ++uid) set_cycles(uid, 0);
    delta();
    set_energy(1000 + MAX_TRACKED_UIDS * 3);
    for (std::uint32_t uid = 0; uid < MAX_TRACKED_UIDS; ++uid) set_cycles(uid, 1);
    EXPECT_EQ(delta(), 2048u);
    const Pairs got = pairs(2048);
    EXPECT_EQ(got.size(), 1024u);
    for (const auto& [uid, share] : got) EXPECT_EQ(share, 3u) << uid;
    EXPECT_TRUE(untouched_from(2048));
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PowerDelta, SharesBeyond1024AreCutWithBothMessages) {
    for (std::uint32_t uid = 0; uid < 1025; ++uid) set_cycles(uid, 0);
    delta();
    set_energy(1000 + 1025 * 2);
    for (std::uint32_t uid = 0; uid < 1025; ++uid) set_cycles(uid, 1);
    EXPECT_EQ(delta(), 2048u);
    const Pairs got = pairs(2048);
    EXPECT_EQ(got.size(), 1024u);
    for (const auto& [uid, share] : got) {
        EXPECT_LT(uid, 1025u);
        EXPECT_EQ(share, 2u) << uid;
    }
    EXPECT_TRUE(untouched_from(2048));
    EXPECT_THAT(errors(), ElementsAre(tagged("More UIDs than expected: 1025"),
                                      tagged("Exceeded MAX_TRACKED_UIDS, stopping buffer fill")));
}

// ---------------------------------------------------------------------------
// Failures: logged, 0, buffer and remembered readings as they were

TEST_F(PowerDelta, FailedCallsKeepTheRememberedReadings) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> arrange;
        std::string error;
        bool walks;  // whether the snapshot was attempted
    };
    const Case cases[] = {
        {"energy read refused",
         [](Machine& t) { t.world.kernel.set_read_errno(paths::ENERGY, EIO); },
         "Input/output error (os error 5)", false},
        {"energy seek refused",
         [](Machine& t) { t.world.kernel.set_lseek_errno(paths::ENERGY, ENODEV); },
         "No such device (os error 19)", false},
        {"energy text", [](Machine& t) { t.set_energy("12a\n"); }, "invalid digit found in string",
         false},
        {"empty energy text", [](Machine& t) { t.set_energy(""); },
         "cannot parse integer from empty string", false},
        // A reading outside the counter's range would turn into a delta of
        // nearly 2^64 (below 0) or one the counter cannot have made.
        {"energy below 0", [](Machine& t) { t.set_energy("-5\n"); },
         "energy reading -5 is outside the counter's range 0 to 1000000", false},
        {"energy above the range", [](Machine& t) { t.set_energy("1000001\n"); },
         "energy reading 1000001 is outside the counter's range 0 to 1000000", false},
        {"snapshot lookup refused",
         [](Machine& t) { t.world.kernel.fail_nth(CallKind::BpfMapLookupElemFlags, 1, EIO); },
         "Input/output error (os error 5)", true},
        {"snapshot CPU count",
         [](Machine& t) { t.world.kernel.override_num_possible_cpus(-EPERM); },
         "Operation not permitted (os error 1)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.set_cycles({{1, 10}, {2, 20}});
        ASSERT_EQ(m.delta(), 0u);
        m.set_energy(1400);
        m.set_cycles({{1, 110}, {2, 320}});
        c.arrange(m);
        log.clear();
        m.world.kernel.clear_calls();
        EXPECT_EQ(m.delta(), 0u);
        EXPECT_TRUE(m.untouched_from(0));
        EXPECT_THAT(errors(), ElementsAre(tagged("Error in read_uid_power_delta: " + c.error)));
        EXPECT_EQ(m.world.kernel.call_count(CallKind::BpfMapGetNextKey) > 0, c.walks);
        EXPECT_EQ(m.tracker().last_package_energy(), 1000u);
        EXPECT_EQ(m.remembered_cycles(), (Pairs{{1, 10}, {2, 20}}));

        // The next good call covers the whole time since the last good one.
        m.world.kernel.clear_faults();
        m.world.kernel.override_num_possible_cpus(std::nullopt);
        m.world.kernel.set_read_errno(paths::ENERGY, 0);
        m.world.kernel.set_lseek_errno(paths::ENERGY, 0);
        m.set_energy(1600);
        m.set_cycles({{1, 110}, {2, 320}});
        EXPECT_EQ(m.shares(), (Pairs{{1, 150}, {2, 450}}));
    }
}

// A start from the stopped state empties the kernel's per-UID map, and with
// it the remembered totals go: the first interval after it charges each UID
// the cycles it used since the start, not the difference to totals counted
// before it. The remembered energy stays, so that interval is measured.
TEST_F(PowerDelta, ARestartChargesEachUidItsCyclesSinceTheStart) {
    ASSERT_TRUE(reg.start_tracking());
    set_cycles({{0, 2000}, {1234, 100}});
    ASSERT_EQ(delta(), 0u);  // baseline at 1000 uJ

    reg.stop_tracking();
    ASSERT_TRUE(reg.start_tracking());
    EXPECT_THAT(tracker().last_uid_cycles(), IsEmpty());
    EXPECT_EQ(tracker().last_package_energy(), 1000u);
    // Since the start UID 0 used twice the cycles of UID 1234.
    set_cycles({{0, 1000}, {1234, 500}});
    set_energy(2500);
    log.clear();
    EXPECT_EQ(shares(), (Pairs{{0, 1000}, {1234, 500}}));
    EXPECT_THAT(errors(), IsEmpty());

    // A start that fails before it empties the map keeps them.
    reg.stop_tracking();
    world.kernel.fail_nth(CallKind::BpfMapUpdateElem, 1, EIO);
    ASSERT_FALSE(reg.start_tracking());
    EXPECT_EQ(remembered_cycles(), (Pairs{{0, 1000}, {1234, 500}}));
}

// Two readings whose interval cannot be measured: cycle deltas whose sum
// passes 2^64 - 1. The call fails, nothing is written, and measuring starts
// again from the readings just taken, so the next call is an ordinary
// interval instead of failing the same way forever. (A remembered energy
// above the counter's range, the other such case once, can no longer be
// remembered: the reading refuses it.)
TEST_F(PowerDelta, AnUnmeasurableIntervalFailsAndMeasuringStartsAgain) {
    struct Case {
        const char* name;
        std::string energy_text;  // energy_uj at the baseline call
        std::string max_range;
        std::uint64_t failing_energy;
        Pairs failing_cycles;
        std::string error;
    };
    const Case cases[] = {
        {"cycle deltas beyond 64 bits",
         "1000\n",
         "262143328850\n",
         1400,
         {{1, 10 + (1ull << 63)}, {2, 20 + (1ull << 63)}},
         "sum of cycle deltas exceeds 2^64 - 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(c.energy_text, c.max_range);
        m.set_cycles({{1, 10}, {2, 20}});
        ASSERT_EQ(m.delta(), 0u);
        m.set_energy(c.failing_energy);
        m.set_cycles(c.failing_cycles);
        log.clear();
        EXPECT_EQ(m.delta(), 0u);
        EXPECT_TRUE(m.untouched_from(0));
        EXPECT_THAT(errors(), ElementsAre(tagged("Error in read_uid_power_delta: " + c.error)));
        EXPECT_EQ(m.tracker().last_package_energy(), c.failing_energy);
        EXPECT_EQ(m.remembered_cycles(), c.failing_cycles);

        // The next call measures from the failed call's readings.
        log.clear();
        m.set_energy(c.failing_energy + 400);
        Pairs next;
        for (const auto& [uid, cycles] : c.failing_cycles) next[uid] = cycles + uid * 100;
        m.set_cycles(next);
        EXPECT_EQ(m.shares(), (Pairs{{1, 133}, {2, 266}}));
        EXPECT_THAT(errors(), IsEmpty());
    }
}

// A reading below the remembered one is a wrap only when the energy a wrap
// means fits 2 kW over the time since the remembered reading (the time of
// each reading comes from the monotonic clock; here the polls are
// `poll_ns` apart). A 1 µJ step back a second later would be 262 kJ: the
// call fails, nothing is charged, and measuring starts again from it.
TEST_F(PowerDelta, ACounterThatSteppedBackIsNoWrap) {
    constexpr std::uint64_t SECOND_NS = 1000000000;
    constexpr std::uint64_t RANGE = 262143328850;
    struct Case {
        const char* name;
        std::int64_t from;
        std::int64_t to;
        std::uint64_t poll_ns;
        bool clock_fails;   // at the second call
        std::string error;  // empty: the interval is charged
        std::uint64_t charged;
    };
    const Case cases[] = {
        {"1 µJ back a second later", 5000000, 4999999, SECOND_NS, false,
         "energy counter went back from 5000000 to 4999999: as a wrap that is 262143.328849 J in "
         "1.000 s, more than 2000 W; the interval is not charged",
         0},
        {"1 µJ back 200 s later: a wrap at 1.3 kW cannot be told from it", 5000000, 4999999,
         200 * SECOND_NS, false, "", RANGE - 1},
        {"the time of the reading is not known: a wrap, as the range alone says", 5000000, 4999999,
         SECOND_NS, true, "", RANGE - 1},
        {"a wrap at 100 W a second later", static_cast<std::int64_t>(RANGE) - 60000000, 40000000,
         SECOND_NS, false, "", 100000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(std::to_string(c.from) + "\n", std::to_string(RANGE) + "\n");
        m.world.kernel.set_clock_step(c.poll_ns);
        m.set_cycles(1, 10);
        ASSERT_EQ(m.delta(), 0u);
        const auto baseline_time = m.tracker().last_package_energy_time_ns();
        ASSERT_TRUE(baseline_time);
        m.set_energy(static_cast<std::uint64_t>(c.to));
        m.set_cycles(1, 110);
        if (c.clock_fails) m.world.kernel.fail_nth(CallKind::ClockGettime, 1, EINVAL);
        log.clear();
        if (c.error.empty()) {
            EXPECT_EQ(m.shares(), (Pairs{{1, c.charged}}));
            EXPECT_THAT(errors(), IsEmpty());
        } else {
            EXPECT_EQ(m.delta(), 0u);
            EXPECT_TRUE(m.untouched_from(0));
            EXPECT_THAT(errors(), ElementsAre(tagged("Error in read_uid_power_delta: " + c.error)));
        }
        // Either way the readings just taken are remembered, with their time.
        EXPECT_EQ(m.tracker().last_package_energy(), static_cast<std::uint64_t>(c.to));
        EXPECT_EQ(m.remembered_cycles(), (Pairs{{1, 110}}));
        EXPECT_EQ(m.tracker().last_package_energy_time_ns(),
                  c.clock_fails ? std::nullopt : std::optional(*baseline_time + c.poll_ns));

        log.clear();
        m.set_energy(static_cast<std::uint64_t>(c.to) + 400);
        m.set_cycles({{1, 210}, {2, 300}});
        EXPECT_EQ(m.shares(), (Pairs{{1, 100}, {2, 300}}));
        EXPECT_THAT(errors(), IsEmpty());
    }
}

}  // namespace
}  // namespace tolvane
