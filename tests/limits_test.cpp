// SPDX-License-Identifier: BSD-3-Clause
// Where the registry lock is and is not held: the exports that must not wait
// for it (the RAPL presence test, the buffer checks) answer while another
// thread holds it inside a slow construction, and a log sink may call back
// into the library from every record that is emitted outside the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "log.h"
#include "registry.h"
#include "standard_world.h"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

// Long enough for a blocked call to be seen as blocked, short enough to keep
// the suite fast; a call that must not wait finishes far sooner.
constexpr auto SETTLE = 200ms;
constexpr auto NO_WAIT = 5s;

class SlowConstruction : public ::testing::Test {
  protected:
    // Holds the first pinned-map open, made by the construction under the
    // registry lock, until release() is called.
    void SetUp() override {
        world.kernel.before_nth(CallKind::BpfObjGet, 1, [this] {
            entered.set_value();
            release_future.wait();
        });
        builder = std::async(std::launch::async, [this] { return registry.start_tracking(); });
        ASSERT_EQ(entered_future.wait_for(NO_WAIT), std::future_status::ready);
    }
    void TearDown() override {
        release();
        if (builder.valid()) builder.get();
        // The registry never destroys its tracker; this one goes with the test.
        registry.take_tracker_for_testing().reset();
    }
    void release() {
        if (!released) {
            released = true;
            release_promise.set_value();
        }
    }

    StandardWorld world;
    Registry registry{world.kernel};
    std::promise<void> entered;
    std::future<void> entered_future = entered.get_future();
    std::promise<void> release_promise;
    std::shared_future<void> release_future = release_promise.get_future().share();
    bool released = false;
    std::future<bool> builder;
};

TEST_F(SlowConstruction, RaplPresenceAndBufferChecksDoNotWaitForTheLock) {
    auto rapl = std::async(std::launch::async, [this] { return is_rapl_available(world.kernel); });
    ASSERT_EQ(rapl.wait_for(NO_WAIT), std::future_status::ready) << "kiln_is_rapl_available waited";
    EXPECT_TRUE(rapl.get());

    std::uint64_t small[4] = {};
    auto refused = std::async(std::launch::async, [&] {
        return registry.read_uid_cpu_cycles(small, 4) +
               registry.read_uid_power_delta(nullptr, 4096);
    });
    ASSERT_EQ(refused.wait_for(NO_WAIT), std::future_status::ready) << "a buffer check waited";
    EXPECT_EQ(refused.get(), 0u);
}

TEST_F(SlowConstruction, EveryOtherExportWaitsForTheConstruction) {
    auto tracking = std::async(std::launch::async, [this] { return registry.is_tracking(); });
    auto present =
        std::async(std::launch::async, [this] { return registry.is_bpf_program_present(); });
    auto power = std::async(std::launch::async, [this] { return registry.read_package_power(); });
    EXPECT_EQ(tracking.wait_for(SETTLE), std::future_status::timeout);
    EXPECT_EQ(present.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(power.wait_for(0s), std::future_status::timeout);

    release();
    EXPECT_TRUE(builder.get());
    // Each waiter finds the tracker built and tracking; none builds again.
    EXPECT_TRUE(tracking.get());
    EXPECT_TRUE(present.get());
    EXPECT_EQ(power.get(), 1000);
    EXPECT_EQ(world.kernel.call_count(CallKind::PerfEventOpen), 4u);
}

// A sink that calls back into the library. Records emitted under the lock
// would deadlock it (the lock is not re-entrant), so it re-enters only from
// the messages that the exports emit before they take the lock.
Registry* g_registry = nullptr;
Kernel* g_kernel = nullptr;
std::atomic<int> g_reentered{0};
std::atomic<bool> g_rapl_seen{false};

void reentering_sink(const log::Record& record) {
    if (record.text.find("Buffer is null or too small") != std::string::npos) {
        g_registry->is_tracking();
        std::uint64_t buffer[TOLVANE_PAIR_BUFFER_WORDS];
        g_registry->read_uid_cpu_cycles(buffer, TOLVANE_PAIR_BUFFER_WORDS);
        g_reentered.fetch_add(1);
    } else {
        // Under the lock only the lock-free export may be called.
        if (is_rapl_available(*g_kernel)) g_rapl_seen = true;
    }
}

TEST(ReentrantSink, MayCallExportsFromMessagesLoggedOutsideTheLock) {
    StandardWorld world;
    Registry registry(world.kernel);
    g_registry = &registry;
    g_kernel = &world.kernel;
    log::set_sink(&reentering_sink);
    log::set_max_level(log::Level::Info);

    auto calls = std::async(std::launch::async, [&] {
        std::uint64_t small[2];
        const auto a = registry.read_uid_cpu_cycles(small, 2);
        const auto b = registry.read_uid_power_delta(nullptr, 0);
        // Records under the lock (the start's info messages) reach the sink too.
        const bool started = registry.start_tracking();
        return a == 0 && b == 0 && started;
    });
    const auto status = calls.wait_for(NO_WAIT);
    log::set_max_level(log::Level::Off);
    log::set_sink(nullptr);
    ASSERT_EQ(status, std::future_status::ready)
        << "a sink calling back into the library deadlocked";
    EXPECT_TRUE(calls.get());
    EXPECT_EQ(g_reentered.load(), 2);
    EXPECT_TRUE(g_rapl_seen.load());
    // The sink's own reading built the tracker; the start used that one.
    EXPECT_EQ(world.kernel.call_count(CallKind::PerfEventOpen), 4u);
    registry.take_tracker_for_testing().reset();
}

}  // namespace
}  // namespace tolvane::test
