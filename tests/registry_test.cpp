// SPDX-License-Identifier: BSD-3-Clause
// The tracker registry over the in-memory kernel: which exports build, what
// each answers when the build fails, retrying after a failure, one tracker per
// registry even under concurrent callers, and the non-building exports.
#include "registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cpu_cycle_tracker.h"
#include "fake_kernel.h"
#include "log_capture.h"
#include "standard_world.h"

namespace tolvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const LoggedLine TSC_READY =
    info_line("cputolvane_kiln: Successfully set up TSC perf events and populated BPF map.");
const LoggedLine MAX_ENERGY = info_line("cputolvane_kiln: Max package energy: 262143328850");
const LoggedLine STARTING = info_line("cputolvane_kiln: Starting BPF tracking");
const LoggedLine MAPS_READY = info_line("cputolvane_kiln: BPF maps initialized");
const LoggedLine RAPL_MISSING = error_line(
    "cputolvane_kiln: init_globals: RAPL interface not found at "
    "/sys/class/powercap/intel-rapl:0/energy_uj, aborting BPF setup.");
const LoggedLine NO_RAPL_BUILD = error_line(
    "cputolvane_kiln: Failed to initialize CpuCycleTracker: RAPL interface not available");

LoggedLine attached(int link_fd) {
    return info_line("cputolvane_kiln: Successfully attached tp_btf sched_switch with link FD " +
                     std::to_string(link_fd));
}

// A registry over its own world. The registry never destroys its tracker, so
// the harness takes it back to close it before the kernel goes.
struct Harness {
    explicit Harness(int cpus = 4) : world(cpus) {}
    ~Harness() { (void)reg.take_tracker_for_testing(); }

    std::size_t stats_of(const char* path) const {
        std::size_t n = 0;
        for (const auto& call : world.kernel.calls(CallKind::Stat))
            if (call.text == std::string("stat ") + path) ++n;
        return n;
    }

    StandardWorld world;
    Registry reg{world.kernel};
};

TEST(Registry, NonBuildingExportsOnAnEmptyRegistryOpenNothing) {
    LogCapture logs;
    {
        Harness h;
        EXPECT_FALSE(h.reg.is_tracking());
        h.reg.stop_tracking();
        EXPECT_THAT(h.world.kernel.calls(), IsEmpty());
        EXPECT_EQ(h.reg.tracker_for_testing(), nullptr);
    }
    {
        Harness h;
        EXPECT_TRUE(h.reg.is_bpf_program_present());
        // Only the path test, no build.
        EXPECT_THAT(h.world.kernel.call_texts(),
                    ElementsAre(std::string("stat ") + paths::PROGRAM));
        EXPECT_THAT(h.world.kernel.open_fd_descriptions(), IsEmpty());
        EXPECT_EQ(h.reg.tracker_for_testing(), nullptr);
    }
    {
        Harness h;
        h.world.kernel.unpin(paths::PROGRAM);
        EXPECT_FALSE(h.reg.is_bpf_program_present());
        EXPECT_EQ(h.reg.tracker_for_testing(), nullptr);
    }
    EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST(Registry, ProgramPresentWhileTrackingWithoutAskingTheFileSystem) {
    Harness h;
    ASSERT_TRUE(h.reg.start_tracking());
    h.world.kernel.unpin(paths::PROGRAM);
    h.world.kernel.clear_calls();
    EXPECT_TRUE(h.reg.is_bpf_program_present());
    EXPECT_THAT(h.world.kernel.calls(), IsEmpty());

    // Built but stopped: the path decides again.
    h.reg.stop_tracking();
    h.world.kernel.clear_calls();
    EXPECT_FALSE(h.reg.is_bpf_program_present());
    EXPECT_EQ(h.stats_of(paths::PROGRAM), 1u);
}

TEST(Registry, ProgramPresentWhenTrackingThroughSomeoneElsesLink) {
    Harness h;
    ObjGetOpts opts;
    const int prog = h.world.kernel.bpf_obj_get_opts(paths::PROGRAM, &opts);
    ASSERT_GE(h.world.kernel.bpf_link_create(prog, 0, ATTACH_TRACE_RAW_TP), 0);
    h.world.kernel.set_reject_second_attach(true);
    ASSERT_TRUE(h.reg.start_tracking());
    EXPECT_TRUE(h.reg.is_tracking());
    h.world.kernel.unpin(paths::PROGRAM);
    EXPECT_TRUE(h.reg.is_bpf_program_present());
}

// One building export, run on a registry; its result as a 64-bit pattern.
struct BuildingExport {
    const char* name;
    std::function<std::uint64_t(Registry&, std::vector<std::uint64_t>&)> call;
    std::uint64_t failure;
};

void PrintTo(const BuildingExport& e, std::ostream* os) {
    *os << e.name;
}

std::vector<BuildingExport> building_exports() {
    return {
        {"StartTracking",
         [](Registry& r, std::vector<std::uint64_t>&) -> std::uint64_t {
             return r.start_tracking();
         },
         0},
        {"ReadDesyncCount",
         [](Registry& r, std::vector<std::uint64_t>&) { return r.read_desync_count(); },
         UINT64_MAX},
        {"ReadLastRecordedCycle",
         [](Registry& r, std::vector<std::uint64_t>&) { return r.read_last_recorded_cycle(); },
         UINT64_MAX},
        {"ReadPackagePower",
         [](Registry& r, std::vector<std::uint64_t>&) {
             return static_cast<std::uint64_t>(r.read_package_power());
         },
         static_cast<std::uint64_t>(-1)},
        {"ReadUidCpuCycles",
         [](Registry& r, std::vector<std::uint64_t>& buffer) {
             return r.read_uid_cpu_cycles(buffer.data(), buffer.size());
         },
         0},
        {"ReadUidPowerDelta",
         [](Registry& r, std::vector<std::uint64_t>& buffer) {
             return r.read_uid_power_delta(buffer.data(), buffer.size());
         },
         0},
    };
}

class BuildingExports : public ::testing::TestWithParam<BuildingExport> {};

TEST_P(BuildingExports, FailWithoutRaplAndTryAgainEachCall) {
    const BuildingExport& e = GetParam();
    Harness h;
    h.world.kernel.remove_file(paths::ENERGY);
    LogCapture logs;
    std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS, 0x5a5a);

    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        logs.clear();
        EXPECT_EQ(e.call(h.reg, buffer), e.failure);
        EXPECT_THAT(logs.lines(), ElementsAre(RAPL_MISSING, NO_RAPL_BUILD));
        EXPECT_EQ(h.stats_of(paths::ENERGY), attempt);
        EXPECT_EQ(h.reg.tracker_for_testing(), nullptr);
    }
    EXPECT_EQ(h.world.kernel.call_count(CallKind::BpfObjGet), 0u);
    EXPECT_EQ(buffer, std::vector<std::uint64_t>(PAIR_BUFFER_WORDS, 0x5a5a));
    EXPECT_FALSE(h.reg.is_tracking());
}

TEST_P(BuildingExports, FailWhenALaterStepFailsLeavingNothingOpen) {
    const BuildingExport& e = GetParam();
    Harness h;
    h.world.kernel.set_cpu_online(2, false);
    LogCapture logs;
    std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS, 0);

    EXPECT_EQ(e.call(h.reg, buffer), e.failure);
    EXPECT_THAT(logs.lines(),
                ElementsAre(error_line("cputolvane_kiln: perf_event_open failed for cpu 2: 19"),
                            error_line("cputolvane_kiln: Failed to initialize CpuCycleTracker: "
                                       "Failed to open perf event for CPU 2: 19")));
    EXPECT_THAT(h.world.kernel.open_fd_descriptions(), IsEmpty());
    EXPECT_EQ(h.reg.tracker_for_testing(), nullptr);
}

// While another process holds the pin directory's lock, every building
// export fails with its failure value before touching a map, and the next
// call after the lock is let go builds as usual.
TEST_P(BuildingExports, FailWhileAnotherProcessHoldsThePinDirectory) {
    const BuildingExport& e = GetParam();
    Harness h;
    h.world.kernel.hold_lock_elsewhere(paths::PIN_DIRECTORY, true);
    LogCapture logs;
    std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS, 0x5a5a);

    EXPECT_EQ(e.call(h.reg, buffer), e.failure);
    EXPECT_THAT(logs.lines(),
                ElementsAre(error_line("cputolvane_kiln: Failed to initialize CpuCycleTracker: "
                                       "Another process holds the tracker of "
                                       "/sys/fs/bpf/cputolvane")));
    EXPECT_EQ(h.reg.tracker_for_testing(), nullptr);
    EXPECT_EQ(h.world.kernel.call_count(CallKind::BpfObjGet), 0u);
    EXPECT_EQ(h.world.kernel.call_count(CallKind::BpfMapUpdateElem), 0u);
    EXPECT_EQ(h.world.kernel.call_count(CallKind::PerfEventOpen), 0u);
    EXPECT_THAT(h.world.kernel.open_fd_descriptions(), IsEmpty());
    EXPECT_EQ(buffer, std::vector<std::uint64_t>(PAIR_BUFFER_WORDS, 0x5a5a));
    EXPECT_EQ(h.world.kernel.lock_holder(paths::PIN_DIRECTORY), -1);

    h.world.kernel.hold_lock_elsewhere(paths::PIN_DIRECTORY, false);
    e.call(h.reg, buffer);
    ASSERT_NE(h.reg.tracker_for_testing(), nullptr);
    EXPECT_NE(h.world.kernel.lock_holder(paths::PIN_DIRECTORY), std::nullopt);
}

TEST_P(BuildingExports, BuildOnceAfterAFailureAndNeverAgain) {
    const BuildingExport& e = GetParam();
    Harness h;
    h.world.kernel.set_cpu_online(2, false);
    std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS, 0);
    ASSERT_EQ(e.call(h.reg, buffer), e.failure);

    // The next call runs every step again, from the RAPL test, the pin
    // directory and the first map.
    h.world.kernel.set_cpu_online(2, true);
    h.world.kernel.clear_calls();
    e.call(h.reg, buffer);
    ASSERT_NE(h.reg.tracker_for_testing(), nullptr);
    const auto calls = h.world.kernel.calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0].text, std::string("stat ") + paths::ENERGY);
    EXPECT_THAT(calls[1].text,
                ::testing::StartsWith(std::string("open ") + paths::PIN_DIRECTORY + " "));
    EXPECT_EQ(calls[4].text, std::string("bpf_obj_get ") + paths::LAST_RECORDED_CYCLE_MAP);
    EXPECT_EQ(h.world.kernel.perf_event_calls().size(), 4u);

    // The tracker stays; later building calls build nothing.
    const CpuCycleTracker* tracker = h.reg.tracker_for_testing();
    for (const auto& other : building_exports()) other.call(h.reg, buffer);
    EXPECT_EQ(h.reg.tracker_for_testing(), tracker);
    EXPECT_EQ(h.world.kernel.perf_event_calls().size(), 4u);
    EXPECT_EQ(h.world.kernel.call_count(CallKind::BpfObjGet), 5u);
}

INSTANTIATE_TEST_SUITE_P(Registry, BuildingExports, ::testing::ValuesIn(building_exports()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Registry, ABadBufferNeitherBuildsNorAsksTheKernel) {
    Harness h;
    std::vector<std::uint64_t> short_buffer(PAIR_BUFFER_WORDS - 1, 0);
    EXPECT_EQ(h.reg.read_uid_cpu_cycles(nullptr, PAIR_BUFFER_WORDS), 0u);
    EXPECT_EQ(h.reg.read_uid_cpu_cycles(short_buffer.data(), short_buffer.size()), 0u);
    EXPECT_EQ(h.reg.read_uid_power_delta(nullptr, PAIR_BUFFER_WORDS), 0u);
    EXPECT_EQ(h.reg.read_uid_power_delta(short_buffer.data(), short_buffer.size()), 0u);
    EXPECT_THAT(h.world.kernel.calls(), IsEmpty());
    EXPECT_EQ(h.reg.tracker_for_testing(), nullptr);
}

TEST(Registry, FailedReadingsGiveTheirExportsFailureValues) {
    Harness h;
    ASSERT_NE(h.reg.read_package_power(), -1);  // builds
    h.world.kernel.fail_always(CallKind::BpfMapLookupElemFlags, EPERM);
    h.world.kernel.set_read_errno(paths::ENERGY, EIO);
    // The desync count answers 0 for a failed reading, unlike a failed build.
    EXPECT_EQ(h.reg.read_desync_count(), 0u);
    EXPECT_EQ(h.reg.read_last_recorded_cycle(), UINT64_MAX);
    EXPECT_EQ(h.reg.read_package_power(), -1);
}

TEST(Registry, StartStopAndIsTracking) {
    Harness h;
    LogCapture logs;
    ASSERT_TRUE(h.reg.start_tracking());
    const CpuCycleTracker* tracker = h.reg.tracker_for_testing();
    ASSERT_NE(tracker, nullptr);
    EXPECT_THAT(logs.lines(), ElementsAre(TSC_READY, MAX_ENERGY, STARTING, MAPS_READY,
                                          attached(tracker->link_fd())));
    EXPECT_TRUE(h.reg.is_tracking());

    // Already on: true again, nothing but the first message.
    logs.clear();
    EXPECT_TRUE(h.reg.start_tracking());
    EXPECT_THAT(logs.lines(), ElementsAre(STARTING));
    EXPECT_EQ(h.world.kernel.link_create_calls().size(), 1u);

    // Stopping keeps the tracker and everything construction opened.
    logs.clear();
    h.reg.stop_tracking();
    EXPECT_FALSE(h.reg.is_tracking());
    EXPECT_EQ(h.reg.tracker_for_testing(), tracker);
    EXPECT_THAT(logs.lines(), ElementsAre(info_line("cputolvane_kiln BPF Tracking Stopped")));
    // The pin directory, five maps, four events and the energy file.
    EXPECT_EQ(h.world.kernel.open_fd_descriptions().size(), 1u + 5u + 4u + 1u);

    logs.clear();
    h.reg.stop_tracking();
    EXPECT_THAT(logs.lines(), IsEmpty());

    ASSERT_TRUE(h.reg.start_tracking());
    EXPECT_TRUE(h.reg.is_tracking());
    EXPECT_EQ(h.world.kernel.link_create_calls().size(), 2u);
    EXPECT_EQ(h.world.kernel.perf_event_calls().size(), 4u);
}

struct StartExportFailure {
    const char* name;
    std::function<void(StandardWorld&)> arrange;
    std::vector<LoggedLine> logs;  // after the construction's and "Starting BPF tracking"
};

void PrintTo(const StartExportFailure& c, std::ostream* os) {
    *os << c.name;
}

const std::string PROGRAM_OPEN_ERROR =
    "Failed to get program FD from /sys/fs/bpf/cputolvane/prog_tolvane_tp_sched_switch: -2 "
    "(errno: 2)";
const std::string BUSY_LINK_ERROR = "Failed to attach tp_btf sched_switch: -16 (errno: 16)";

class StartExportFails : public ::testing::TestWithParam<StartExportFailure> {};

TEST_P(StartExportFails, LogsTheStartFailureAndAnswersFalse) {
    const StartExportFailure& c = GetParam();
    Harness h;
    c.arrange(h.world);
    LogCapture logs;

    EXPECT_FALSE(h.reg.start_tracking());
    std::vector<LoggedLine> expected{TSC_READY, MAX_ENERGY, STARTING};
    expected.insert(expected.end(), c.logs.begin(), c.logs.end());
    EXPECT_THAT(logs.lines(), ElementsAreArray(expected));
    EXPECT_FALSE(h.reg.is_tracking());
    // The tracker stays built and stopped.
    ASSERT_NE(h.reg.tracker_for_testing(), nullptr);
    EXPECT_EQ(h.reg.tracker_for_testing()->link_fd(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, StartExportFails,
    ::testing::Values(
        StartExportFailure{
            "PossibleCpusRefused",
            // The first count is construction's, the second the start's.
            [](StandardWorld& w) { w.kernel.fail_nth(CallKind::LibbpfNumPossibleCpus, 2, EINVAL); },
            {error_line("cputolvane_kiln: Failed to start tracking: Failed to get number of "
                        "possible CPUs: Invalid argument (os error 22)")}},
        StartExportFailure{
            "UidKeyNotDeleted",
            [](StandardWorld& w) {
                w.kernel.set_percpu_u64(w.uid_cpu_cycle_map, 1000, {1, 2, 3, 4});
                w.kernel.fail_nth(CallKind::BpfMapDeleteElem, 1, EPERM);
            },
            {error_line("cputolvane_kiln: Failed to start tracking: Operation not permitted (os "
                        "error 1)")}},
        StartExportFailure{
            "ProgramNotPinned",
            [](StandardWorld& w) { w.kernel.unpin(paths::PROGRAM); },
            {MAPS_READY, error_line("cputolvane_kiln: " + PROGRAM_OPEN_ERROR),
             error_line("cputolvane_kiln: Failed to attach tracepoint: " + PROGRAM_OPEN_ERROR +
                        " (errno: 2)"),
             error_line("cputolvane_kiln: Failed to start tracking: " + PROGRAM_OPEN_ERROR)}},
        StartExportFailure{
            "LinkBusy",
            [](StandardWorld& w) { w.kernel.set_link_create_errno(EBUSY); },
            {MAPS_READY,
             warn_line("cputolvane_kiln: Tracepoint sched/sched_switch is busy (EBUSY)."),
             error_line("cputolvane_kiln: " + BUSY_LINK_ERROR),
             error_line("cputolvane_kiln: Failed to attach tracepoint: " + BUSY_LINK_ERROR +
                        " (errno: 16)"),
             error_line("cputolvane_kiln: Failed to start tracking: " + BUSY_LINK_ERROR)}}),
    [](const auto& test) { return std::string(test.param.name); });

// Holds the calling thread inside one kernel call until released.
class Gate {
  public:
    std::function<void()> hook() {
        return [this] {
            entered_.set_value();
            released_.wait();
        };
    }
    void wait_entered() { entered_future_.wait(); }
    void release() { release_.set_value(); }

  private:
    std::promise<void> entered_;
    std::future<void> entered_future_ = entered_.get_future();
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

// Two registries stand for two processes over the same pins: the second
// cannot build while the first's tracker lives, and builds once it is gone,
// with nothing to clean up.
TEST(Registry, OneTrackerPerPinDirectory) {
    StandardWorld world;
    Registry first(world.kernel);
    Registry second(world.kernel);
    ASSERT_TRUE(first.start_tracking());
    LogCapture logs;

    EXPECT_EQ(second.read_package_power(), -1);
    EXPECT_FALSE(second.start_tracking());
    EXPECT_EQ(second.tracker_for_testing(), nullptr);
    // The first one's events are still the ones in tsc_events.
    const auto events = world.kernel.perf_event_calls();
    ASSERT_EQ(events.size(), 4u);
    for (std::uint32_t cpu = 0; cpu < 4; ++cpu) {
        EXPECT_EQ(world.kernel.perf_slot(world.tsc_events, cpu),
                  (PerfEventSlot{events[cpu].result, static_cast<int>(cpu)}));
    }
    EXPECT_TRUE(first.is_tracking());

    first.take_tracker_for_testing().reset();
    EXPECT_EQ(world.kernel.lock_holder(paths::PIN_DIRECTORY), std::nullopt);
    EXPECT_TRUE(second.start_tracking());
    EXPECT_EQ(world.kernel.perf_slot(world.tsc_events, 0)->perf_fd,
              world.kernel.perf_event_calls().at(4).result);
    second.take_tracker_for_testing().reset();
}

// A child forked while its parent tracks shares the registry's memory and
// copies of the tracker's descriptors. Its first call drops that copy: each
// descriptor is closed (the child's own copies, on a real kernel) and nothing
// is detached, written or reset. Here the kernel's new pid stands for the
// fork; an in-memory kernel has one descriptor table, so what the parent
// keeps, and the child's refusal while the parent lives, are checked on the
// real kernel.
TEST(Registry, AForkedChildDropsItsCopyOfTheTrackerWithoutDetachingIt) {
    Harness h;
    std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS);
    ASSERT_TRUE(h.reg.start_tracking());
    ASSERT_EQ(h.reg.read_uid_power_delta(buffer.data(), buffer.size()), 0u);  // baseline
    const auto writes = [&] {
        return h.world.kernel.calls(CallKind::BpfMapUpdateElem).size() +
               h.world.kernel.calls(CallKind::BpfMapDeleteElem).size() +
               h.world.kernel.calls(CallKind::BpfLinkCreate).size() +
               h.world.kernel.calls(CallKind::BpfLinkDetach).size();
    };
    const std::size_t writes_before = writes();
    const std::size_t closes_before = h.world.kernel.calls(CallKind::Close).size();
    const CpuCycleTracker* parents = h.reg.tracker_for_testing();
    // The five maps, the energy file, one event per CPU, the link, the pin
    // directory.
    const std::size_t descriptors = 5 + 1 + parents->event_count() + 1 + 1;

    h.world.kernel.set_pid(2000);
    LogCapture logs;
    EXPECT_FALSE(h.reg.is_tracking());
    EXPECT_EQ(h.reg.tracker_for_testing(), nullptr);
    EXPECT_EQ(writes(), writes_before);
    EXPECT_EQ(h.world.kernel.calls(CallKind::Close).size() - closes_before, descriptors);
    EXPECT_TRUE(logs.lines().empty());
    h.reg.stop_tracking();
    EXPECT_EQ(writes(), writes_before);
}

// A start that finds the pinned program using other maps than the tracker's
// (the program reloaded, or a pin replaced, after the build) fails naming the
// map, discards the tracker, and the next building call builds against the
// pins as they are now. A program using more maps than the five is fine.
TEST(Registry, AStaleTrackerIsDiscardedAndTheNextCallRebuilds) {
    const MapSpec uid_shape{
        .type = map_type::PERCPU_HASH, .key_size = 4, .value_size = 8, .max_entries = 10240};
    struct Case {
        const char* name;
        std::function<void(StandardWorld&)> before_build;
        std::function<void(StandardWorld&)> after_build;
        std::string stale_map;  // the first of the tracker's maps the program does not use
    };
    const Case cases[] = {
        {"program reloaded with new maps", [](StandardWorld&) {},
         [&](StandardWorld& w) {
             for (const char* pin :
                  {paths::LAST_RECORDED_CYCLE_MAP, paths::LAST_RUNNING_PID_MAP,
                   paths::UID_CPU_CYCLE_MAP, paths::DESYNC_COUNTER, paths::TSC_EVENTS}) {
                 const MapSpec shape = w.kernel.map_spec(*w.kernel.map_at(pin));
                 w.replace_map(pin, shape);
             }
             w.kernel.unpin(paths::PROGRAM);
             w.program = w.kernel.add_program(
                 paths::PROGRAM, {.maps = {*w.kernel.map_at(paths::LAST_RECORDED_CYCLE_MAP),
                                           *w.kernel.map_at(paths::LAST_RUNNING_PID_MAP),
                                           *w.kernel.map_at(paths::UID_CPU_CYCLE_MAP),
                                           *w.kernel.map_at(paths::DESYNC_COUNTER),
                                           *w.kernel.map_at(paths::TSC_EVENTS)}});
         },
         paths::LAST_RECORDED_CYCLE_MAP},
        {"pin replaced by a map of the same shape",
         [&](StandardWorld& w) {
             w.kernel.unpin(paths::UID_CPU_CYCLE_MAP);
             w.kernel.add_map(paths::UID_CPU_CYCLE_MAP, uid_shape);
         },
         [](StandardWorld&) {}, paths::UID_CPU_CYCLE_MAP},
        {"pin replaced by a map of another shape",
         [&](StandardWorld& w) {
             w.kernel.unpin(paths::DESYNC_COUNTER);
             w.kernel.add_map(
                 paths::DESYNC_COUNTER,
                 {.type = map_type::PERCPU_HASH, .key_size = 4, .value_size = 8, .max_entries = 4});
         },
         [](StandardWorld&) {}, paths::DESYNC_COUNTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandardWorld world;
        Registry reg(world.kernel);
        c.before_build(world);
        ASSERT_EQ(reg.read_package_power(), 1000);  // builds
        const std::uint32_t stale_id =
            world.kernel.map_object_id(*world.kernel.map_at(c.stale_map));
        c.after_build(world);
        LogCapture logs;

        EXPECT_FALSE(reg.start_tracking());
        const std::string error = "Map " + c.stale_map + " (id " + std::to_string(stale_id) +
                                  ") is not a map of the program " + paths::PROGRAM;
        EXPECT_THAT(logs.lines(),
                    ElementsAre(STARTING, MAPS_READY,
                                error_line("cputolvane_kiln: Failed to start tracking: " + error),
                                error_line("cputolvane_kiln: Discarding CpuCycleTracker: the "
                                           "pinned program does not use its maps; the next call "
                                           "builds it again")));
        EXPECT_EQ(reg.tracker_for_testing(), nullptr);
        EXPECT_THAT(world.kernel.open_fd_descriptions(), IsEmpty());
        EXPECT_EQ(world.kernel.lock_holder(paths::PIN_DIRECTORY), std::nullopt);
        EXPECT_EQ(world.kernel.call_count(CallKind::BpfLinkCreate), 0u);

        // A consistent load again (the loader pinning the program with the
        // maps now in place, and a map of its own besides): the next call
        // builds on them and starts.
        const MapId timer = world.kernel.add_map(
            "/sys/fs/bpf/cputolvane/map_tolvane_timer",
            {.type = map_type::ARRAY, .key_size = 4, .value_size = 8, .max_entries = 1});
        world.kernel.set_program_maps(
            world.program,
            {*world.kernel.map_at(paths::LAST_RECORDED_CYCLE_MAP),
             *world.kernel.map_at(paths::LAST_RUNNING_PID_MAP), timer,
             *world.kernel.map_at(paths::UID_CPU_CYCLE_MAP),
             *world.kernel.map_at(paths::DESYNC_COUNTER), *world.kernel.map_at(paths::TSC_EVENTS)});
        EXPECT_TRUE(reg.start_tracking());
        EXPECT_TRUE(reg.is_tracking());
        EXPECT_TRUE(world.kernel.is_attached(world.program));
        (void)reg.take_tracker_for_testing();
    }
}

// The path test of kiln_is_bpf_program_present runs with the registry lock
// released: while its stat is under way, another caller takes the lock and
// gets through.
TEST(Registry, ProgramPresentAsksTheFileSystemOutsideTheLock) {
    Harness h;
    ASSERT_EQ(h.reg.read_package_power(), 1000);  // built, not tracking
    bool stat_seen = false;
    bool lock_was_free = false;
    std::thread other;
    std::promise<void> through;
    h.world.kernel.before_every(CallKind::Stat, [&] {
        stat_seen = true;
        other = std::thread([&] {
            (void)h.reg.is_tracking();
            through.set_value();
        });
        // Were the lock held here, the other caller would wait for it.
        lock_was_free =
            through.get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    });
    EXPECT_TRUE(h.reg.is_bpf_program_present());
    other.join();
    h.world.kernel.clear_hooks();
    EXPECT_TRUE(stat_seen);
    EXPECT_TRUE(lock_was_free) << "stat ran with the registry lock held";
}

TEST(Registry, ConcurrentStartsBuildOneTracker) {
    Harness h;
    LogCapture logs;
    Gate gate;
    // The first build is held at its first perf_event_open, lock held.
    h.world.kernel.before_nth(CallKind::PerfEventOpen, 1, gate.hook());

    auto first = std::async(std::launch::async, [&] { return h.reg.start_tracking(); });
    gate.wait_entered();
    auto second = std::async(std::launch::async, [&] { return h.reg.start_tracking(); });
    // The second caller waits for the lock while the first is still building.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gate.release();

    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(h.stats_of(paths::ENERGY), 1u);
    EXPECT_EQ(h.world.kernel.perf_event_calls().size(), 4u);
    EXPECT_EQ(h.world.kernel.link_create_calls().size(), 1u);
    ASSERT_NE(h.reg.tracker_for_testing(), nullptr);
    EXPECT_THAT(logs.lines(),
                ElementsAre(TSC_READY, MAX_ENERGY, STARTING, MAPS_READY,
                            attached(h.reg.tracker_for_testing()->link_fd()), STARTING));
    EXPECT_TRUE(h.reg.is_tracking());
}

TEST(Registry, IsTrackingWaitsForAStartInProgress) {
    Harness h;
    Gate gate;
    h.world.kernel.before_nth(CallKind::BpfLinkCreate, 1, gate.hook());

    auto start = std::async(std::launch::async, [&] { return h.reg.start_tracking(); });
    gate.wait_entered();
    auto tracking = std::async(std::launch::async, [&] { return h.reg.is_tracking(); });
    EXPECT_EQ(tracking.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gate.release();

    EXPECT_TRUE(start.get());
    EXPECT_TRUE(tracking.get());
}

TEST(Registry, StopWaitsForAStartInProgress) {
    Harness h;
    Gate gate;
    h.world.kernel.before_nth(CallKind::BpfLinkCreate, 1, gate.hook());

    auto start = std::async(std::launch::async, [&] { return h.reg.start_tracking(); });
    gate.wait_entered();
    auto stop = std::async(std::launch::async, [&] { h.reg.stop_tracking(); });
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gate.release();

    EXPECT_TRUE(start.get());
    stop.get();
    // The stop ran after the start had finished, so it found a link to close.
    EXPECT_FALSE(h.reg.is_tracking());
    EXPECT_EQ(h.world.kernel.call_count(CallKind::BpfLinkDetach), 1u);
    EXPECT_FALSE(h.world.kernel.is_attached(h.world.program));
}

}  // namespace
}  // namespace tolvane::test
