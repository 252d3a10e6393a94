// SPDX-License-Identifier: BSD-3-Clause
// What a sample could not see: each CPU's uncharged backlog read through the
// tracking client's registry on the in-memory kernel, judged by the
// coverage meter, and the backlog's growth held back from the UIDs by the
// attribution of the package's energy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "attribution.h"
#include "coverage.h"
#include "library.h"
#include "standard_world.h"
#include "task_state.h"

namespace tolvane::test {
namespace {

using monitor::Attributor;
using monitor::CoverageMeter;
using monitor::CoverageReading;
using monitor::CpuLocation;
using monitor::DomainId;
using monitor::Interval;

struct CpuState {
    std::uint64_t last_recorded;  // 0: no baseline
    std::uint32_t pid;            // 0: idle
    std::uint64_t counter;
    // Whether the recorded task is running on the CPU now.
    bool running = true;
};

// Two CPUs of one package; one second between the readings, in which each
// CPU's counter advances 1e9 ticks, so one 4 ms timer period is 4e6 ticks.
// The package measures 1 J; UID 1000 is charged `charged` ticks.
struct Case {
    const char* name;
    std::vector<CpuState> start;
    std::vector<CpuState> end;
    std::uint64_t charged;
    std::optional<bool> covered;  // none: not known (an observer)
    std::uint64_t unattributed_uj;
    std::optional<std::uint64_t> uid_share_uj;  // none: UID 1000 has no share
    std::optional<std::vector<std::uint32_t>> online = std::nullopt;
    bool tracking = true;
};

constexpr std::uint64_t G = 1'000'000'000;
constexpr std::uint64_t kStartNs = 5 * G;
constexpr std::uint64_t kEndNs = 6 * G;

struct Outcome {
    std::optional<bool> covered;
    std::vector<std::uint32_t> unknown_cpus;
    std::vector<std::uint32_t> stale_cpus;
    // The (pid, CPU) pairs the meter asked about.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
    Interval interval;
};

// One reading as tolvane-top takes it: the map, then (the tracking client
// only) the backlog through its registry, then the energy.
class Monitor {
  public:
    explicit Monitor(bool tracking) : registry_(world_.kernel), library_(registry_, world_.kernel) {
        if (tracking) {
            EXPECT_TRUE(library_.start_tracking());
        }
        auto created =
            Attributor::create({{DomainId{0}, 262143328850}}, {CpuLocation{0}, CpuLocation{0}});
        EXPECT_TRUE(created);
        attributor_.emplace(std::move(*created));
    }

    Outcome read(const std::vector<CpuState>& cpus, std::uint64_t charged, std::int64_t energy_uj,
                 std::uint64_t now_ns, const std::optional<std::vector<std::uint32_t>>& online) {
        std::vector<std::uint64_t> last;
        std::vector<std::uint32_t> pids;
        for (std::size_t cpu = 0; cpu < cpus.size(); ++cpu) {
            last.push_back(cpus[cpu].last_recorded);
            pids.push_back(cpus[cpu].pid);
            world_.kernel.set_cpu_counter(static_cast<int>(cpu), cpus[cpu].counter);
        }
        world_.kernel.set_percpu_u64(world_.last_recorded_cycle_map, 0, last);
        world_.kernel.set_percpu_u32(world_.last_running_pid_map, 0, pids);

        Outcome out;
        std::optional<CoverageReading> coverage;
        if (auto backlog = library_.cpu_backlog()) {
            const auto on_cpu = [&](std::uint32_t pid, std::uint32_t cpu) {
                out.asked.emplace_back(pid, cpu);
                return cpu < cpus.size() && cpus[cpu].pid == pid && cpus[cpu].running;
            };
            coverage = meter_.read(*backlog, now_ns, online, on_cpu);
            out.covered = coverage->covered;
            out.unknown_cpus = coverage->unknown_cpus;
            out.stale_cpus = coverage->stale_cpus;
        }
        std::optional<std::span<const std::uint64_t>> uncharged;
        if (coverage) uncharged = coverage->uncharged;
        const std::vector<monitor::EnergyReading> energy{energy_uj};
        out.interval = attributor_->advance(energy, {{1000, {charged, 0}}}, now_ns, uncharged);
        return out;
    }

  private:
    StandardWorld world_{2};
    TestRegistry registry_;
    top::Library library_;
    CoverageMeter meter_;
    std::optional<Attributor> attributor_;
};

TEST(Coverage, BacklogGrowthIsHeldBackAndMarksTheSample) {
    const Case cases[] = {
        {"both CPUs idle at the ends: covered, all to the UID",
         {{G, 0, G}, {G, 0, G}},
         {{2 * G, 0, 2 * G}, {2 * G, 0, 2 * G}},
         G,
         true,
         0,
         1'000'000},
        {"an online CPU without a baseline: not covered, its time unknown",
         {{G, 0, G}, {0, 0, G}},
         {{2 * G, 0, 2 * G}, {0, 42, 2 * G}},
         G,
         false,
         0,
         1'000'000},
        {"an offline CPU without a baseline does not count",
         {{G, 0, G}, {0, 0, G}},
         {{2 * G, 0, 2 * G}, {0, 0, 2 * G}},
         G,
         true,
         0,
         1'000'000,
         std::vector<std::uint32_t>{0}},
        {"a growing backlog: its share of the energy is nobody's",
         {{G, 0, G}, {G, 42, G}},
         {{2 * G, 0, 2 * G}, {G, 42, 2 * G}},
         G,
         false,
         500'000,
         500'000},
        {"nobody charged, one CPU busy all along: everything unattributed",
         {{G, 0, G}, {G, 42, G}},
         {{2 * G, 0, 2 * G}, {G, 42, 2 * G}},
         0,
         false,
         1'000'000,
         std::nullopt},
        {"a shrinking backlog (a lump charged for earlier time) holds nothing back",
         {{G, 0, G}, {G / 2, 42, G}},
         {{2 * G, 0, 2 * G}, {2 * G, 0, 2 * G}},
         G + 3 * G / 2,
         true,
         0,
         1'000'000},
        {"within one timer period at the end: covered, the growth still held back",
         {{G, 0, G}, {G - 2'000'000, 42, G}},
         {{2 * G, 0, 2 * G}, {2 * G - 3'000'000, 42, 2 * G}},
         G,
         true,
         999,
         999'000},
        {"a period and a late firing's worth at the end: covered",
         {{G, 0, G}, {G - 2'000'000, 42, G}},
         {{2 * G, 0, 2 * G}, {2 * G - 6'000'000, 42, 2 * G}},
         G,
         true,
         3'984,
         996'015},
        {"more than two timer periods at the end: not covered",
         {{G, 0, G}, {G - 2'000'000, 42, G}},
         {{2 * G, 0, 2 * G}, {2 * G - 8'000'001, 42, 2 * G}},
         G,
         false,
         5'964,
         994'035},
        {"a backlog beyond the limit whose task is not running there: the CPU idled, covered",
         {{G, 0, G}, {G, 42, G}},
         {{2 * G, 0, 2 * G}, {G, 42, 2 * G, false}},
         G,
         true,
         0,
         1'000'000},
        {"an observer cannot read the counters: coverage unknown, nothing held back",
         {{G, 0, G}, {G, 42, G}},
         {{2 * G, 0, 2 * G}, {G, 42, 2 * G}},
         G,
         std::nullopt,
         0,
         1'000'000,
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Monitor monitor(c.tracking);
        (void)monitor.read(c.start, 0, 1000, kStartNs, c.online);
        const Outcome out = monitor.read(c.end, c.charged, 1'001'000, kEndNs, c.online);
        EXPECT_EQ(out.covered, c.covered);
        ASSERT_EQ(out.interval.domains.size(), 1U);
        const monitor::DomainInterval& d = out.interval.domains[0];
        ASSERT_EQ(d.status, monitor::IntervalStatus::measured);
        EXPECT_EQ(d.energy_uj, 1'000'000U);
        EXPECT_EQ(d.unattributed_uj, c.unattributed_uj);
        EXPECT_EQ(out.interval.packages.unattributed_uj, c.unattributed_uj);
        const auto share = d.shares.find(1000);
        EXPECT_EQ(share == d.shares.end() ? std::nullopt : std::optional(share->second),
                  c.uid_share_uj);
    }
}

// The CPUs whose time is unknown are named; a sample whose start lacked a
// baseline is not covered even when its end has every one.
TEST(Coverage, AStartWithoutBaselineSpoilsTheSampleAfterIt) {
    Monitor monitor(true);
    const Outcome first = monitor.read({{G, 0, G}, {0, 0, G}}, 0, 1000, kStartNs, std::nullopt);
    EXPECT_EQ(first.unknown_cpus, std::vector<std::uint32_t>{1});
    const Outcome second =
        monitor.read({{2 * G, 0, 2 * G}, {2 * G, 0, 2 * G}}, G, 1'001'000, kEndNs, std::nullopt);
    EXPECT_EQ(second.covered, false);
    EXPECT_TRUE(second.unknown_cpus.empty());
    const Outcome third = monitor.read({{3 * G, 0, 3 * G}, {3 * G, 0, 3 * G}}, 2 * G, 2'001'000,
                                       kEndNs + G, std::nullopt);
    EXPECT_EQ(third.covered, true);
}

// The meter asks about a CPU's task only where its backlog exceeds two
// periods, naming the task the program recorded there; a CPU found without its
// task is reported and holds nothing back.
TEST(Coverage, OnlyABacklogBeyondTheLimitAsksWhetherItsTaskRuns) {
    using Asked = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    Monitor monitor(true);
    // No rate yet: any backlog is beyond the limit.
    const Outcome first = monitor.read({{G, 7, G + 1}, {G, 0, G}}, 0, 1000, kStartNs, std::nullopt);
    EXPECT_EQ(first.asked, (Asked{{7, 0}}));
    // CPU 0 within the limit, CPU 1 beyond it with its task running: only CPU 1.
    const Outcome second = monitor.read({{2 * G - 1'000'000, 7, 2 * G}, {G, 42, 2 * G}}, G,
                                        1'001'000, kEndNs, std::nullopt);
    EXPECT_EQ(second.asked, (Asked{{42, 1}}));
    EXPECT_EQ(second.covered, false);
    EXPECT_TRUE(second.stale_cpus.empty());
    // CPU 1's task has left without the program seeing it.
    const Outcome third = monitor.read({{3 * G - 1'000'000, 7, 3 * G}, {G, 42, 3 * G, false}},
                                       2 * G, 2'001'000, kEndNs + G, std::nullopt);
    EXPECT_EQ(third.asked, (Asked{{42, 1}}));
    EXPECT_EQ(third.stale_cpus, std::vector<std::uint32_t>{1});
    EXPECT_EQ(third.covered, true);
    ASSERT_EQ(third.interval.domains.size(), 1U);
    EXPECT_EQ(third.interval.domains[0].unattributed_uj, 0U);
}

// A stat line as the kernel writes it: pid, (comm), state, then fields 4 to
// 52 with `processor` as field 39; `fields` cuts it after that many.
std::string stat_line(const std::string& comm, const std::string& state,
                      const std::string& processor, std::size_t fields = 52) {
    std::string line = "4242 (" + comm + ") " + state;
    for (std::size_t field = 4; field <= fields; ++field) {
        line += " " + (field == 39 ? processor : std::to_string(field * 10));
    }
    return line + "\n";
}

TEST(TaskState, StatLinesGiveStateAndProcessor) {
    struct StatCase {
        const char* name;
        std::string text;
        std::optional<monitor::TaskPlace> place;
    };
    const StatCase cases[] = {
        {"a plain line", stat_line("spin", "R", "3"), monitor::TaskPlace{'R', 3}},
        {"a command with ')', spaces and a state-like word", stat_line("a) S 1 (b", "D", "14"),
         monitor::TaskPlace{'D', 14}},
        {"without the trailing line feed",
         stat_line("x", "S", "0").substr(0, stat_line("x", "S", "0").size() - 1),
         monitor::TaskPlace{'S', 0}},
        {"cut in the middle", stat_line("x", "S", "0").substr(0, 60), std::nullopt},
        {"cut before the processor", stat_line("x", "R", "3", 38), std::nullopt},
        {"cut right after the processor", stat_line("x", "R", "3", 39), monitor::TaskPlace{'R', 3}},
        {"no command at all", "4242 R 1 2 3\n", std::nullopt},
        {"a state of two letters", stat_line("x", "RS", "3"), std::nullopt},
        {"a processor that is no number", stat_line("x", "R", "-1"), std::nullopt},
        {"two spaces between fields", "4242 (x)  R" + stat_line("x", "R", "3").substr(10),
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const StatCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto place = monitor::parse_task_stat(c.text);
        ASSERT_EQ(place.has_value(), c.place.has_value());
        if (!place) continue;
        EXPECT_EQ(place->state, c.place->state);
        EXPECT_EQ(place->processor, c.place->processor);
    }
}

// /proc as a directory of stat files: a task runs on a CPU only when it is
// R there; a missing task, a stat that is not a file or is too long, or
// an unreadable line is not running.
TEST(TaskState, ATaskRunsWhereItsStatSaysSo) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/tolvane-monitor-proc.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    const fs::path root = made;
    const auto write = [&](const std::string& pid, const std::string& text) {
        fs::create_directories(root / pid);
        std::ofstream(root / pid / "stat") << text;
    };
    write("10", stat_line("spin", "R", "2"));
    write("11", stat_line("sleeper", "S", "2"));
    write("12", stat_line("garbled", "R", "x"));
    write("13", std::string(5000, ' ') + stat_line("long", "R", "2"));
    fs::create_directories(root / "14" / "stat");
    fs::create_symlink(root / "10", root / "15");
    auto proc = monitor::open_sysfs_root(root.string());
    ASSERT_TRUE(proc);
    struct RunCase {
        std::uint32_t pid;
        std::uint32_t cpu;
        bool running;
    };
    const RunCase cases[] = {{10, 2, true},  {10, 1, false}, {11, 2, false},
                             {12, 2, false}, {13, 2, false}, {14, 2, false},
                             {15, 2, false}, {16, 2, false}, {0, 2, false}};
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(monitor::task_running_on(*proc, c.pid, c.cpu), c.running);
    }
    fs::remove_all(root);
}

// The machine's /proc: this thread, pinned, runs on its CPU and on no other;
// a thread asleep on a condition runs nowhere.
TEST(TaskState, TheRealProcTellsARunningThreadFromASleepingOne) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int cpu = ::sched_getcpu();
    ASSERT_GE(cpu, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    auto proc = monitor::open_sysfs_root("/proc");
    ASSERT_TRUE(proc);
    const auto self = static_cast<std::uint32_t>(::gettid());
    const auto here = static_cast<std::uint32_t>(cpu);
    EXPECT_TRUE(monitor::task_running_on(*proc, self, here));
    EXPECT_FALSE(monitor::task_running_on(*proc, self, here + 1));

    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::promise<std::uint32_t> tid;
    std::thread sleeper([&] {
        tid.set_value(static_cast<std::uint32_t>(::gettid()));
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return done; });
    });
    const std::uint32_t sleeper_tid = tid.get_future().get();
    // Until it is asleep, which is at once on an idle machine.
    bool asleep = false;
    for (int i = 0; i < 1000 && !asleep; ++i) {
        std::ifstream stat("/proc/" + std::to_string(sleeper_tid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto place = monitor::parse_task_stat(text);
        asleep = place && place->state == 'S';
        if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(asleep);
    for (std::uint32_t c = 0; c < static_cast<std::uint32_t>(CPU_SETSIZE); ++c) {
        if (CPU_ISSET(c, &allowed)) {
            EXPECT_FALSE(monitor::task_running_on(*proc, sleeper_tid, c));
        }
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    wake.notify_one();
    sleeper.join();
    ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

}  // namespace
}  // namespace tolvane::test
