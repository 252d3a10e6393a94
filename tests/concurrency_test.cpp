// SPDX-License-Identifier: BSD-3-Clause
// Many threads calling every export on one registry while the energy counter
// and the cycle totals move underneath. Nothing deadlocks (a watchdog aborts
// the run otherwise), every answer is a success value, and the energy handed
// out across all power-delta calls never exceeds what the counter consumed.
// Built also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "registry.h"
#include "standard_world.h"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

constexpr int THREADS = 16;
constexpr auto RUN_TIME = 2s;
// Far beyond what the run needs even under a sanitizer; reaching it means a
// thread is stuck.
constexpr auto DEADLOCK_AFTER = 60s;
constexpr std::uint64_t START_ENERGY = 1000;

std::atomic<std::uint64_t> g_records{0};
void count_record(const log::Record&) {
    g_records.fetch_add(1, std::memory_order_relaxed);
}

// Aborts the process when `done` is not signalled in time: a deadlocked test
// must fail, not hang the suite.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "concurrency test: no progress after %lld s, deadlock\n",
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

struct Totals {
    std::uint64_t shares = 0;
    std::uint64_t calls = 0;
    std::uint64_t delta_calls = 0;
};

TEST(Concurrency, SixteenThreadsOnAllExportsStayConsistent) {
    StandardWorld world(4, std::to_string(START_ENERGY) + "\n", "262143328850\n");
    FakeKernel& k = world.kernel;
    Registry registry(k);
    log::set_sink(&count_record);
    log::set_max_level(log::Level::Info);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> energy{START_ENERGY};
    std::vector<Totals> totals(THREADS);
    std::vector<std::string> faults(THREADS);

    {
        Watchdog watchdog(DEADLOCK_AFTER);
        // The counter and the kernel's totals advance; the call log is
        // dropped now and then so that it does not grow without bound.
        std::thread mover([&] {
            std::uint64_t step = 0;
            while (!stop.load()) {
                const std::uint64_t now = energy.fetch_add(37) + 37;
                k.set_content(paths::ENERGY, std::to_string(now) + "\n");
                const std::uint64_t g = ++step;
                k.set_percpu_u64(world.uid_cpu_cycle_map, 1000, {g, g, 0, 1});
                k.set_percpu_u64(world.uid_cpu_cycle_map, 0, {2 * g, 0, 0, 0});
                k.set_percpu_u64(world.uid_cpu_cycle_map, static_cast<std::uint32_t>(2000 + g % 5),
                                 {g, 1, 1, 1});
                if (g % 1000 == 0) k.clear_calls();
                std::this_thread::sleep_for(50us);
            }
        });

        std::vector<std::thread> workers;
        const auto deadline = std::chrono::steady_clock::now() + RUN_TIME;
        for (int t = 0; t < THREADS; ++t) {
            workers.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
                std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS);
                std::int64_t last_power = 0;
                auto fault = [&](const std::string& what) {
                    if (faults[t].empty()) faults[t] = what;
                };
                while (std::chrono::steady_clock::now() < deadline) {
                    ++totals[t].calls;
                    switch (random() % 10) {
                        case 0:
                            registry.is_tracking();
                            break;
                        case 1:
                            if (!registry.is_bpf_program_present())
                                fault("program reported absent");
                            break;
                        case 2:
                            if (!is_rapl_available(k)) fault("RAPL reported absent");
                            break;
                        case 3:
                            if (!registry.start_tracking()) fault("start failed");
                            break;
                        case 4:
                            registry.stop_tracking();
                            break;
                        case 5:
                            if (registry.read_desync_count() == UINT64_MAX)
                                fault("desync: build failure");
                            break;
                        case 6:
                            if (registry.read_last_recorded_cycle() == UINT64_MAX)
                                fault("last cycle failed");
                            break;
                        case 7: {
                            const std::int64_t power = registry.read_package_power();
                            // Readings are ordered by the registry lock.
                            if (power < last_power) fault("energy went backwards");
                            last_power = power;
                            break;
                        }
                        case 8: {
                            const auto words =
                                registry.read_uid_cpu_cycles(buffer.data(), buffer.size());
                            if (words % 2 != 0 || words > PAIR_BUFFER_WORDS)
                                fault("odd cycle word count");
                            break;
                        }
                        case 9: {
                            const auto words =
                                registry.read_uid_power_delta(buffer.data(), buffer.size());
                            if (words % 2 != 0 || words > PAIR_BUFFER_WORDS)
                                fault("odd share word count");
                            ++totals[t].delta_calls;
                            for (std::uint64_t i = 1; i < words; i += 2)
                                totals[t].shares += buffer[i];
                            break;
                        }
                    }
                }
            });
        }
        for (auto& w : workers) w.join();
        stop = true;
        mover.join();
    }
    log::set_max_level(log::Level::Off);
    log::set_sink(nullptr);

    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
    Totals all;
    for (const auto& t : totals) {
        all.shares += t.shares;
        all.calls += t.calls;
        all.delta_calls += t.delta_calls;
    }
    ASSERT_NE(registry.tracker_for_testing(), nullptr);
    // The shares of each interval add up to at most its energy, and the
    // intervals between successful calls follow one another.
    const std::uint64_t consumed = energy.load() - START_ENERGY;
    EXPECT_LE(all.shares, consumed);
    EXPECT_GT(all.delta_calls, 1u);
    EXPECT_GT(all.shares, 0u);
    EXPECT_GT(g_records.load(), 0u);
    std::printf(
        "concurrency: %llu calls (%llu power-delta), %llu uJ shared of %llu consumed, %llu log "
        "records\n",
        static_cast<unsigned long long>(all.calls),
        static_cast<unsigned long long>(all.delta_calls),
        static_cast<unsigned long long>(all.shares), static_cast<unsigned long long>(consumed),
        static_cast<unsigned long long>(g_records.load()));
    registry.take_tracker_for_testing().reset();
    EXPECT_TRUE(k.open_fd_descriptions().empty());
}

}  // namespace
}  // namespace tolvane::test
