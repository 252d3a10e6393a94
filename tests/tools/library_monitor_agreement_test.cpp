// SPDX-License-Identifier: BSD-3-Clause
// The library's power delta (package 0 over every CPU, through the export)
// and the monitor's division (Attributor over one package holding every
// CPU, its cycles read by the monitor's batched reader) fed the same
// per-UID map and the same counter readings, interval after interval: the
// shares, and the UIDs found dropped, must be the same. And the same energy
// file that is no counter, refused by both, each in its own words.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "attribution.h"
#include "fake_kernel.h"
#include "log_capture.h"
#include "owned_fd.h"
#include "powercap.h"
#include "standard_world.h"
#include "uid_cycle_map.h"

namespace tolvane {
namespace {

using test::LogCapture;
using test::StandardWorld;
using test::TestRegistry;

using Shares = std::map<std::uint32_t, std::uint64_t>;
using PerCpu = std::vector<std::uint64_t>;

constexpr int CPUS = 4;
constexpr std::uint64_t RANGE = 1000000;
constexpr std::uint64_t BIG = 1ull << 63;
// Readings 100 µs apart: a step back of 1 µJ in a range of 1 J then means
// 10 kW, which no wrap is.
constexpr std::uint64_t CLOCK_STEP_NS = 100000;

// One interval: the counter's reading, and what changes in the map first.
struct Step {
    std::string name;
    std::int64_t energy;
    std::map<std::uint32_t, PerCpu> set = {};
    std::vector<std::uint32_t> remove = {};
};

class Agreement : public ::testing::Test {
  protected:
    void SetUp() override {
        // The monitor reads the same pinned map, read-only, in batches.
        auto fd =
            UidMapReader::open_pin(world_.kernel, paths::UID_CPU_CYCLE_MAP, MapAccess::read_only);
        ASSERT_TRUE(fd) << fd.error().display();
        auto reader = UidMapReader::over(world_.kernel, std::move(*fd));
        ASSERT_TRUE(reader) << reader.error().display();
        reader_.emplace(std::move(*reader));
        auto attributor = monitor::Attributor::create(
            {{.id = {0, monitor::DomainKind::package}, .max_energy_range_uj = RANGE}},
            std::vector<std::optional<monitor::CpuLocation>>(CPUS, monitor::CpuLocation{0}));
        ASSERT_TRUE(attributor) << attributor.error().display();
        attributor_.emplace(std::move(*attributor));
    }

    Shares library_shares() {
        std::vector<std::uint64_t> buffer(TOLVANE_PAIR_BUFFER_WORDS);
        const std::uint64_t words = reg_.read_uid_power_delta(buffer.data(), buffer.size());
        Shares out;
        for (std::uint64_t i = 0; i + 1 < words; i += 2) {
            out.emplace(static_cast<std::uint32_t>(buffer[i]), buffer[i + 1]);
        }
        return out;
    }

    // The dropped UIDs as the library logs them.
    std::vector<std::string> library_dropped() {
        std::vector<std::string> dropped;
        for (std::string& text : log_.texts(log::Level::Error)) {
            if (text.ends_with("skipping delta")) dropped.push_back(std::move(text));
        }
        log_.clear();
        return dropped;
    }

    StandardWorld world_{CPUS, "1000\n", std::to_string(RANGE) + "\n"};
    TestRegistry reg_{world_.kernel};
    LogCapture log_;
    std::optional<UidMapReader> reader_;
    std::optional<monitor::Attributor> attributor_;
};

TEST_F(Agreement, SameMapAndReadingsGiveTheSameShares) {
    const Step steps[] = {
        {"baseline", 1000, {{1000, {100, 0, 200, 0}}, {1001, {0, 50, 0, 50}}}},
        {"two UIDs grow, one arrives",
         1600,
         {{1000, {300, 0, 300, 0}}, {1001, {0, 200, 0, 200}}, {1002, {7, 0, 0, 0}}}},
        {"near the top of the range", 999990, {{1000, {301, 0, 300, 0}}}},
        {"the counter wraps", 5, {{1000, {400, 0, 300, 0}}, {1001, {0, 300, 0, 300}}}},
        {"one UID's total drops", 2005, {{1001, {0, 10, 0, 10}}, {1002, {7, 7, 7, 7}}}},
        {"three equal deltas divide 100 with truncation",
         2105,
         {{1000, {401, 0, 300, 0}}, {1001, {0, 11, 0, 10}}, {1002, {7, 7, 7, 8}}}},
        {"unchanged energy", 2105, {{1000, {500, 0, 300, 0}}}},
        {"a UID leaves the map", 3105, {{1001, {0, 20, 0, 20}}}, {1002}},
        {"it comes back and is charged its whole total", 4105, {{1002, {1, 1, 1, 1}}}},
        {"a UID's total beyond 64 bits: nothing is measured or remembered",
         4605,
         {{1002, {BIG, BIG, 0, 0}}}},
        {"the span since the last good interval", 5105, {{1002, {1, 1, 1, 2}}}},
        {"deltas beyond 64 bits: measuring starts again",
         5605,
         {{1000, {BIG, 0, BIG / 2, 0}}, {1001, {0, BIG, 0, BIG / 2}}}},
        {"measured again from there",
         6105,
         {{1000, {BIG, 0, BIG / 2 + 100, 0}}, {1001, {0, BIG, 0, BIG / 2 + 300}}}},
        {"the counter steps back 1 µJ: nothing is charged",
         6104,
         {{1000, {BIG, 0, BIG / 2 + 200, 0}}, {1001, {0, BIG, 0, BIG / 2 + 400}}}},
        {"measured from the reading that stepped back",
         6204,
         {{1000, {BIG, 0, BIG / 2 + 300, 0}}, {1001, {0, BIG, 0, BIG / 2 + 700}}}},
    };
    world_.kernel.set_clock_step(CLOCK_STEP_NS);
    std::uint64_t now_ns = 0;
    // The scenario must reach shares and a dropped UID, or agreeing on
    // nothing would pass.
    int with_shares = 0;
    int with_dropped = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        for (const auto& [uid, per_cpu] : step.set) {
            world_.kernel.set_percpu_u64(world_.uid_cpu_cycle_map, uid, per_cpu);
        }
        for (const std::uint32_t uid : step.remove) {
            world_.kernel.erase(world_.uid_cpu_cycle_map, uid);
        }
        world_.kernel.set_content(paths::ENERGY, std::to_string(step.energy) + "\n");

        const Shares library = library_shares();
        const std::vector<std::string> library_dropped_texts = library_dropped();

        auto cycles = reader_->read();
        ASSERT_TRUE(cycles) << cycles.error().display();
        const monitor::EnergyReading readings[] = {step.energy};
        // The library's clock moves on by the step at each of its readings.
        now_ns += CLOCK_STEP_NS;
        const monitor::Interval interval = attributor_->advance(readings, *cycles, now_ns);
        ASSERT_EQ(interval.domains.size(), 1u);
        const monitor::DomainInterval& package = interval.domains[0];
        const Shares monitor_shares(package.shares.begin(), package.shares.end());

        EXPECT_EQ(library, monitor_shares);
        std::vector<std::string> monitor_dropped_texts;
        for (const DroppedUid& d : package.dropped) {
            monitor_dropped_texts.push_back(test::tagged(
                fmt::format("UID {}: current_cycle < last_cycle ({} < {}), skipping delta", d.key,
                            d.current, d.last)));
        }
        EXPECT_EQ(library_dropped_texts, monitor_dropped_texts);
        with_shares += library.empty() ? 0 : 1;
        with_dropped += library_dropped_texts.empty() ? 0 : 1;
    }
    EXPECT_EQ(with_shares, 10);
    EXPECT_EQ(with_dropped, 1);
}

// What the library makes of its RAPL files: the error of building its
// tracker, or else of its first reading of the counter.
std::string library_refusal(test::FakeKernel& kernel) {
    auto tracker = CpuCycleTracker::create(kernel);
    if (!tracker) return tracker.error().display();
    const auto reading = (*tracker)->read_package_power();
    return reading ? "the reading " + std::to_string(*reading) : reading.error().display();
}

// What the monitor makes of the same files as a zone's: the error of
// opening its counter beneath the zone's directory, or else of its first
// reading.
std::string monitor_refusal(test::FakeKernel& kernel, const std::string& zone) {
    const OwnedFd dir(kernel, kernel.open(zone.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return "no zone directory";
    auto counter =
        monitor::open_energy_counter(kernel, {0, monitor::DomainKind::package}, dir.get(), zone);
    if (!counter) return counter.error().display();
    const monitor::EnergyReading reading = counter->read();
    return reading ? "the reading " + std::to_string(*reading) : reading.error();
}

TEST(EnergyFileRefusals, BothRefuseTheSameFileInTheirOwnWords) {
    const std::string zone = "/sys/class/powercap/intel-rapl:0";
    using Spoil = std::function<void(test::FakeKernel&, const std::string& path)>;
    // The opens that come before a file's: both read the range first.
    const auto openat_number = [](const std::string& path) {
        return path == paths::ENERGY ? 2 : 1;
    };
    const auto stands_in = [](test::FileOptions options) -> Spoil {
        return [options](test::FakeKernel& k, const std::string& path) {
            k.remove_file(path);
            k.add_file(path, "", options);
        };
    };
    struct Case {
        const char* what;
        Spoil spoil;
        std::string library;  // after the file's path
        std::string monitor;  // after "<zone>/<file>: "
    };
    const Case cases[] = {
        {"a FIFO", stands_in({.type = S_IFIFO}), " is not a regular file: found a FIFO",
         "not a regular file"},
        {"a device", stands_in({.type = S_IFCHR}),
         " is not a regular file: found a character device", "not a regular file"},
        {"a symbolic link to a counter",
         [](test::FakeKernel& k, const std::string& path) {
             k.remove_file(path);
             k.add_file("/tmp/counter", "1000\n");
             k.add_symlink(path, 0, "/tmp/counter");
         },
         " is not a regular file: found a symbolic link", "not a regular file"},
        {"a directory",
         [](test::FakeKernel& k, const std::string& path) {
             k.remove_file(path);
             k.set_directory(path, {});
         },
         " is not a regular file: found a directory", "not a regular file"},
        {"65 bytes",
         [](test::FakeKernel& k, const std::string& path) {
             k.set_content(path, "1" + std::string(64, ' '));
         },
         " holds more than 64 bytes", "longer than 64 bytes"},
        {"far more than 64 bytes",
         [](test::FakeKernel& k, const std::string& path) {
             k.set_content(path, std::string(1 << 20, '7'));
         },
         " holds more than 64 bytes", "longer than 64 bytes"},
        {"another file put in its place between the check and the open",
         [&](test::FakeKernel& k, const std::string& path) {
             k.before_nth(test::CallKind::Openat, openat_number(path), [&k, path] {
                 k.remove_file(path);
                 k.add_file(path, "1000\n");
             });
         },
         " was replaced while it was opened", "not a regular file"},
        {"a FIFO put in its place between the check and the open",
         [&](test::FakeKernel& k, const std::string& path) {
             k.before_nth(test::CallKind::Openat, openat_number(path), [&k, path] {
                 k.remove_file(path);
                 k.add_file(path, "", {.type = S_IFIFO});
             });
         },
         " is not a regular file: found a FIFO", "not a regular file"},
    };
    for (const char* path : {paths::MAX_ENERGY_RANGE, paths::ENERGY}) {
        const std::string name = std::string(path).substr(zone.size() + 1);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + " is " + c.what);
            StandardWorld library_world;
            c.spoil(library_world.kernel, path);
            LogCapture log;
            EXPECT_EQ(library_refusal(library_world.kernel), path + c.library);
            EXPECT_THAT(library_world.kernel.open_fd_descriptions(), ::testing::IsEmpty());

            StandardWorld monitor_world;
            c.spoil(monitor_world.kernel, path);
            EXPECT_EQ(monitor_refusal(monitor_world.kernel, zone),
                      zone + "/" + name + ": " + c.monitor);
            EXPECT_THAT(monitor_world.kernel.open_fd_descriptions(), ::testing::IsEmpty());
        }
    }

    // Unspoilt, both read the counter.
    StandardWorld world;
    EXPECT_EQ(library_refusal(world.kernel), "the reading 1000");
    EXPECT_EQ(monitor_refusal(world.kernel, zone), "the reading 1000");
}

}  // namespace
}  // namespace tolvane
