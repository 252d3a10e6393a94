// SPDX-License-Identifier: BSD-3-Clause
// Starting and stopping tracking on a built tracker over the in-memory kernel:
// the maps reset before the attach, the attach itself and its failures, the
// detach, and what each leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cpu_cycle_tracker.h"
#include "fake_kernel.h"
#include "log_capture.h"
#include "standard_world.h"
#include "timeline.h"

namespace tolvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// A start logs these lines in order and the tests compare them whole, level included. MAPS_READY
// comes only once every reset has gone through, so a failed start whose expected lines lack it
// stopped while still resetting maps.
const LoggedLine STARTING = info_line("cputolvane_kiln: Starting BPF tracking");
const LoggedLine MAPS_READY = info_line("cputolvane_kiln: BPF maps initialized");
const LoggedLine STOPPED = info_line("cputolvane_kiln BPF Tracking Stopped");
// Logged in place of the attached(...) line when the link is refused with EEXIST. It is a warning,
// not an error, because the start still succeeds, only without a link of the tracker's own.
const LoggedLine ALREADY_ATTACHED = warn_line(
    "cputolvane_kiln: Tracepoint sched/sched_switch already has a BPF program attached (EEXIST). "
    "Continuing.");
const std::string PROGRAM_PATH = paths::PROGRAM;
// The in-memory kernel describes each descriptor by a kind and a path. The prefix is what tells
// the link from the program descriptor it was made from, as both carry the same path.
const std::string LINK = "link " + PROGRAM_PATH;
const std::string PROG = "prog " + PROGRAM_PATH;
const std::string PRIME_PROG = std::string("prog ") + paths::PRIME_PROGRAM;

// The number is part of the message, so the expected line can only be built after the start, from
// tracker->link_fd(). A match then also shows that the logged descriptor is the one the tracker
// holds.
LoggedLine attached(int link_fd) {
    return info_line("cputolvane_kiln: Successfully attached tp_btf sched_switch with link FD " +
                     std::to_string(link_fd));
}

// The descriptor the kernel describes as `what`, or -1.
int fd_of(const FakeKernel& kernel, const std::string& what) {
    // The first match wins. Where two open descriptors share a description, the result does not
    // tell them apart.
    for (const auto& info : kernel.open_fds())
        if (info.what == what) return info.fd;
    return -1;
}

// The last `n` descriptions of the kernel's close order.
std::vector<std::string> last_closes(const FakeKernel& kernel, std::size_t n) {
    const auto closed = kernel.close_order();
    // The bound on n keeps the start iterator inside the vector when fewer closes were recorded:
    // asking for 2 after a single close gives that one. The result runs from older to newer, so
    // ElementsAre(PROG, PRIME_PROG) means that PROG was closed first.
    return {closed.end() - static_cast<std::ptrdiff_t>(std::min(n, closed.size())), closed.end()};
}

bool any_open(const FakeKernel& kernel, const std::string& what) {
    return fd_of(kernel, what) >= 0;
}

// Fixture for all tests here. Building is left to each test, not done in SetUp, because some tests
// must first replace maps, attach a foreign link or set CPUs offline. What they change in `world`
// before build() is what the tracker is constructed over.
class Tracking : public ::testing::Test {
  protected:
    // Builds the tracker, then leaves traces of an earlier run of the in-kernel
    // program in every map that starting resets.
    void build() {
        auto built = CpuCycleTracker::create(world.kernel);
        // A fatal assertion can only be used in a function returning void, so build() hands the
        // tracker over through the member and not as a result.
        ASSERT_TRUE(built) << built.error().display();
        tracker = std::move(*built);
        seed();
        // Cleared last, so that the calls and log lines a test looks at belong to the start or
        // stop it makes and not to construction or seeding.
        world.kernel.clear_calls();
        logs.clear();
    }

    // Puts recognisable leftovers into the maps a start must reset. It is separate from build() so
    // that tests which start a second time can dirty the maps again; the first start has already
    // cleaned them, and a second reset would otherwise go unnoticed.
    void seed() {
        for (MapId map :
             {world.last_recorded_cycle_map, world.last_running_pid_map, world.desync_counter}) {
            // Any fill other than zero would do: zeroed() then answers false until the tracker has
            // written the map.
            fill_key0(map, std::byte{0xab});
        }
        world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 1000, {5, 6, 7, 8});
        // Key 0 is an ordinary entry here, so a walk that took 0 for "no key" would leave it
        // behind. The highest key, 2000, still fits the 2001-entry array that one failure case
        // puts in place of this map.
        world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 0, {1, 1, 1, 1});
        world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 2000, {9, 9, 9, 9});
    }

    // Chooses between the kernel's per-CPU and plain accessors. It has to cover each per-CPU type
    // a test may pin, since a per-CPU map holds one value for each CPU under a key and a plain map
    // only one.
    static bool per_cpu(const MapSpec& shape) {
        return shape.type == map_type::PERCPU_ARRAY || shape.type == map_type::PERCPU_HASH ||
               shape.type == map_type::LRU_PERCPU_HASH;
    }

    // Sets key 0 (of whatever size the map has) to bytes of one value, on every CPU.
    void fill_key0(MapId map, std::byte fill) {
        // The sizes are read from the map and not assumed, because the failure cases pin maps with
        // 8-byte keys or with values of another size, and seeding has to work on those too.
        const MapSpec shape = world.kernel.map_spec(map);
        const std::vector<std::byte> key(shape.key_size, std::byte{0});
        const std::vector<std::byte> value(shape.value_size, fill);
        if (per_cpu(shape)) {
            // Four copies of the value, one for each CPU of the standard world.
            world.kernel.set_percpu_raw(map, key, std::vector<std::vector<std::byte>>(4, value));
        } else {
            world.kernel.set_value(map, key, value);
        }
    }

    // Key 0 holds only zero bytes, padding included, on every CPU.
    bool zeroed(MapId map) const {
        const MapSpec shape = world.kernel.map_spec(map);
        const std::vector<std::byte> key(shape.key_size, std::byte{0});
        std::optional<std::vector<std::byte>> bytes;
        // With 4-byte keys the entry can be asked for by the integer 0. Other key sizes, such as
        // the 8-byte one, need the key as bytes and give one value per CPU.
        if (per_cpu(shape) && shape.key_size == 4) {
            bytes = world.kernel.percpu_raw(map, 0);
        } else if (per_cpu(shape)) {
            const auto values = world.kernel.percpu_values(map, key);
            if (values) {
                bytes.emplace();
                // The values of all CPUs are joined into one run of bytes, so a single CPU left
                // unreset makes the final check fail.
                for (const auto& v : *values) bytes->insert(bytes->end(), v.begin(), v.end());
            }
        } else {
            bytes = world.kernel.value(map, key);
        }
        // A missing entry must count as not zeroed. Without this line an empty vector would pass,
        // as all_of is true over an empty range.
        if (!bytes || bytes->empty()) return false;
        return std::all_of(bytes->begin(), bytes->end(),
                           [](std::byte b) { return b == std::byte{0}; });
    }

    // These three look the map id up in `world` at each call, so they follow a map that reshape()
    // has replaced.
    bool recorded_zeroed() const { return zeroed(world.last_recorded_cycle_map); }
    bool pid_zeroed() const { return zeroed(world.last_running_pid_map); }
    bool desync_zeroed() const { return zeroed(world.desync_counter); }

    // Tracking with a link: the tracker holds the one live link of the program.
    void expect_tracking_with_link() {
        EXPECT_TRUE(tracker->tracking());
        // If the tracker had no link and none were open, both sides would be -1 and this would
        // pass. The two checks below rule that case out by asking the kernel itself.
        EXPECT_EQ(tracker->link_fd(), fd_of(world.kernel, LINK));
        EXPECT_TRUE(world.kernel.is_attached(world.program));
        EXPECT_EQ(world.kernel.live_link_count(world.program), 1);
    }

    // State after a stop or a failed start: no link, and no program descriptor left open. It also
    // expects the program to be attached by nobody, so it does not fit a test in which someone
    // else holds a link.
    void expect_stopped() {
        EXPECT_FALSE(tracker->tracking());
        EXPECT_EQ(tracker->link_fd(), -1);
        EXPECT_FALSE(any_open(world.kernel, LINK));
        EXPECT_FALSE(any_open(world.kernel, PROG));
        EXPECT_FALSE(world.kernel.is_attached(world.program));
    }

    // The tracker is declared last and so destroyed first. Its destructor may still detach, close
    // and log, which needs both the kernel in `world` and the log capture alive.
    StandardWorld world;
    LogCapture logs;
    std::unique_ptr<CpuCycleTracker> tracker;
};

TEST_F(Tracking, StartResetsTheMapsThenAttaches) {
    build();
    const auto started = tracker->start_tracking();
    ASSERT_TRUE(started) << started.error().display();

    EXPECT_TRUE(recorded_zeroed());
    EXPECT_TRUE(pid_zeroed());
    EXPECT_TRUE(desync_zeroed());
    // This map is emptied, not zeroed: its entries are deleted key by key, while the three maps
    // above keep key 0 with a zero value.
    EXPECT_EQ(world.kernel.entry_count(world.uid_cpu_cycle_map), 0u);
    expect_tracking_with_link();
    EXPECT_THAT(logs.lines(), ElementsAre(STARTING, MAPS_READY, attached(tracker->link_fd())));

    // The three per-CPU maps are written at key 0 with BPF_ANY, in this order.
    const std::string key0 = " key=0 flags=0x0";
    // The expected descriptor numbers are looked up among those still open. This shows which map
    // each write went to, and that the writes use the map descriptors held since construction.
    std::vector<std::string> updates;
    for (const auto& call : world.kernel.calls(CallKind::BpfMapUpdateElem))
        updates.push_back(call.text);
    EXPECT_THAT(
        updates,
        ElementsAre(
            "bpf_map_update_elem fd=" +
                std::to_string(
                    fd_of(world.kernel, std::string("map ") + paths::LAST_RECORDED_CYCLE_MAP)) +
                key0,
            "bpf_map_update_elem fd=" +
                std::to_string(
                    fd_of(world.kernel, std::string("map ") + paths::LAST_RUNNING_PID_MAP)) +
                key0,
            "bpf_map_update_elem fd=" +
                std::to_string(fd_of(world.kernel, std::string("map ") + paths::DESYNC_COUNTER)) +
                key0));

    // The program is opened read-only through the options, linked as a raw
    // tracepoint without a target, and its own descriptor closed again; then
    // the prime program, opened the same way (see Priming below).
    const auto gets = world.kernel.obj_get_calls();
    // Fatal, because the lines below index both entries. Exactly two opens also means that the
    // start opens no map again.
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].path, PROGRAM_PATH);
    EXPECT_EQ(gets[1].path, paths::PRIME_PROGRAM);
    EXPECT_EQ(gets[1].opts.file_flags, 8u);
    ASSERT_TRUE(gets[0].with_opts);
    EXPECT_EQ(gets[0].opts.sz, 16u);
    EXPECT_EQ(gets[0].opts.file_flags, 8u);
    EXPECT_EQ(gets[0].opts.path_fd, 0);
    const auto links = world.kernel.link_create_calls();
    ASSERT_EQ(links.size(), 1u);
    // Ties the two steps together: the link is made from the descriptor that the first open
    // returned, not from the prime program's.
    EXPECT_EQ(links[0].prog_fd, gets[0].result);
    EXPECT_EQ(links[0].target_fd, 0);
    EXPECT_EQ(links[0].attach_type, 23u);
    EXPECT_EQ(links[0].result, tracker->link_fd());
    // Closing the program's descriptor does not undo the attach, since a BPF link keeps its own
    // reference to the program. Only the link has to stay open while tracking.
    EXPECT_THAT(last_closes(world.kernel, 2), ElementsAre(PROG, PRIME_PROG));
    EXPECT_FALSE(any_open(world.kernel, PROG));
    EXPECT_FALSE(any_open(world.kernel, PRIME_PROG));

    // Nothing of the construction is touched: events, energy file, tsc_events.
    EXPECT_EQ(world.kernel.call_count(CallKind::PerfEventOpen), 0u);
    EXPECT_EQ(world.kernel.call_count(CallKind::Open), 0u);
    // The entries made at construction, one for each of the four CPUs, must survive: no start
    // fills this map again.
    EXPECT_EQ(world.kernel.entry_count(world.tsc_events), 4u);
}

TEST_F(Tracking, StartDeletesEveryUidKeyBeforeAttaching) {
    build();
    ASSERT_TRUE(tracker->start_tracking());
    std::vector<std::string> deleted;
    for (const auto& call : world.kernel.calls(CallKind::BpfMapDeleteElem)) {
        // Cuts the call's text down to its key, for example "key=1000", so that the comparison
        // does not depend on the map's descriptor number.
        deleted.push_back(call.text.substr(call.text.rfind("key=")));
        // Each deletion has to succeed. A walk that came back to a key already removed would show
        // up here as an error.
        EXPECT_EQ(call.result, 0);
    }
    // Compared without order, because the walk over the keys promises none.
    EXPECT_THAT(deleted, UnorderedElementsAre("key=1000", "key=0", "key=2000"));
    // The walk starts without a cursor.
    EXPECT_THAT(world.kernel.calls(CallKind::BpfMapGetNextKey).at(0).text, HasSubstr("key=NULL"));

    // Every reset and deletion happens before the link exists.
    std::vector<CallKind> order;
    // Keeps only the writes, the deletions and the link, so that reads such as the walk over the
    // keys do not matter to the order checked below.
    for (const auto& call : world.kernel.calls()) {
        if (call.kind == CallKind::BpfMapDeleteElem || call.kind == CallKind::BpfMapUpdateElem ||
            call.kind == CallKind::BpfLinkCreate)
            order.push_back(call.kind);
    }
    // The order matters because the program runs on context switches as soon as it is linked. A
    // reset made after that point could wipe out counts that belong to the new run.
    EXPECT_THAT(order, ElementsAre(CallKind::BpfMapUpdateElem, CallKind::BpfMapUpdateElem,
                                   CallKind::BpfMapUpdateElem, CallKind::BpfMapDeleteElem,
                                   CallKind::BpfMapDeleteElem, CallKind::BpfMapDeleteElem,
                                   CallKind::BpfLinkCreate));
}

TEST_F(Tracking, StartWithAnEmptyUidMapGoesOn) {
    build();
    world.kernel.clear(world.uid_cpu_cycle_map);
    ASSERT_TRUE(tracker->start_tracking());
    // The one request for a first key finds none, and that ends the walk as a normal result. An
    // empty map is not an error, so the start goes on to the link.
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapGetNextKey), 1u);
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapDeleteElem), 0u);
    expect_tracking_with_link();
}

TEST_F(Tracking, StartingTwiceKeepsTheFirstLinkAndResetsNothing) {
    build();
    ASSERT_TRUE(tracker->start_tracking());
    const int link = tracker->link_fd();
    // Plays the part of counts collected since the first start. A second start that reset the maps
    // again would lose them.
    world.kernel.set_percpu_u64(world.uid_cpu_cycle_map, 1000, {1, 2, 3, 4});
    fill_key0(world.desync_counter, std::byte{7});
    world.kernel.clear_calls();
    logs.clear();

    ASSERT_TRUE(tracker->start_tracking());
    // The opening line is logged before the tracker finds that it is already tracking, so it
    // appears even though nothing follows it.
    EXPECT_THAT(logs.lines(), ElementsAre(STARTING));
    // The second start returns success without a single kernel call, which is why the link number
    // and the map contents below cannot have changed.
    EXPECT_THAT(world.kernel.calls(), IsEmpty());
    EXPECT_EQ(tracker->link_fd(), link);
    EXPECT_TRUE(world.kernel.contains(world.uid_cpu_cycle_map, 1000));
    EXPECT_FALSE(desync_zeroed());
    expect_tracking_with_link();
}

TEST_F(Tracking, StartStopStartResetsAgainWithANewLink) {
    build();
    ASSERT_TRUE(tracker->start_tracking());
    // Kept now because stopping drops the link and sets link_fd() back to -1.
    const int first_link = tracker->link_fd();
    tracker->stop_tracking();
    seed();
    logs.clear();

    ASSERT_TRUE(tracker->start_tracking());
    EXPECT_TRUE(recorded_zeroed());
    EXPECT_TRUE(pid_zeroed());
    EXPECT_TRUE(desync_zeroed());
    EXPECT_EQ(world.kernel.entry_count(world.uid_cpu_cycle_map), 0u);
    EXPECT_NE(tracker->link_fd(), first_link);
    // The calls have not been cleared since build(), so the count covers both starts: one link for
    // each.
    EXPECT_EQ(world.kernel.link_create_calls().size(), 2u);
    EXPECT_THAT(logs.lines(), ElementsAre(STARTING, MAPS_READY, attached(tracker->link_fd())));
    expect_tracking_with_link();
}

TEST_F(Tracking, ProgramAttachedElsewhereCountsAsTrackingWithoutALink) {
    // Someone else holds a link; this kernel refuses a second one with EEXIST.
    ObjGetOpts opts;
    const int their_prog = world.kernel.bpf_obj_get_opts(paths::PROGRAM, &opts);
    ASSERT_GE(their_prog, 0);
    const int their_link = world.kernel.bpf_link_create(their_prog, 0, ATTACH_TRACE_RAW_TP);
    ASSERT_GE(their_link, 0);
    // Set only after the foreign link exists, so that the tracker's own attach is the second one
    // and is the one refused.
    world.kernel.set_reject_second_attach(true);
    build();

    ASSERT_TRUE(tracker->start_tracking());
    EXPECT_THAT(logs.lines(), ElementsAre(STARTING, MAPS_READY, ALREADY_ATTACHED));
    EXPECT_TRUE(tracker->tracking());
    // Tracking and holding a link are separate states. Code that needs the descriptor must not
    // take tracking() as proof that there is one.
    EXPECT_EQ(tracker->link_fd(), -1);
    // The maps are reset before the attach is tried, so they are emptied here too, although the
    // foreign link kept the program running meanwhile.
    EXPECT_EQ(world.kernel.entry_count(world.uid_cpu_cycle_map), 0u);
    // Our program descriptors are closed; theirs stay. The CPUs are primed
    // all the same: the program runs on every switch.
    EXPECT_THAT(last_closes(world.kernel, 2), ElementsAre(PROG, PRIME_PROG));
    EXPECT_EQ(world.kernel.live_link_count(world.program), 1);
    EXPECT_EQ(world.kernel.test_run_calls().size(), 4u);

    logs.clear();
    world.kernel.clear_calls();
    tracker->stop_tracking();
    // Without a link, stopping only changes the tracker's own state and logs the line. It neither
    // detaches nor closes, so the other holder's attachment goes on.
    EXPECT_THAT(logs.lines(), ElementsAre(STOPPED));
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfLinkDetach), 0u);
    EXPECT_EQ(world.kernel.call_count(CallKind::Close), 0u);
    EXPECT_FALSE(tracker->tracking());
    EXPECT_TRUE(world.kernel.is_attached(world.program));
}

// One way for a start to fail. The maps are reset in a fixed order (recorded cycles, running pid,
// desync counter, then the uid keys), so the last four fields tell how far the start came: true,
// true, false, 3 means that the third write failed and no uid key was deleted.
struct StartFailure {
    const char* name;
    std::function<void(StandardWorld&)> before_build;  // shapes the maps
    std::function<void(StandardWorld&)> after_build;   // faults for the start
    std::string error;
    std::vector<LoggedLine> logs;  // after "Starting BPF tracking"
    bool recorded_zeroed, pid_zeroed, desync_zeroed;
    // Of the three seeded keys, 3 are left when no deletion was made, 2 when the second deletion
    // was refused and 0 when the failure came later. An array map keeps all its 2001 entries, as
    // they cannot be deleted.
    std::size_t uid_entries_left;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its output.
// Otherwise it would print the struct as raw bytes.
void PrintTo(const StartFailure& c, std::ostream* os) {
    *os << c.name;
}

const std::string PROGRAM_OPEN_ERROR =
    "Failed to get program FD from /sys/fs/bpf/cputolvane/prog_tolvane_tp_sched_switch: -2 "
    "(errno: 2)";

// Fills the hook a case does not need. The test calls both hooks without checking them, and
// calling an empty std::function would throw.
void nothing(StandardWorld&) {}

// Pins a map of another shape in place of one the world has, and follows it.
std::function<void(StandardWorld&)> reshape(MapId StandardWorld::*field, const char* path,
                                            MapSpec shape) {
    // Storing the new id back into the world's field lets seed() and zeroed() work on the
    // replacement. This has to run before build(), since the tracker opens its maps during
    // construction and a start uses those descriptors.
    return [field, path, shape](StandardWorld& w) { w.*field = w.replace_map(path, shape); };
}

// The cases go roughly along the steps of a start: counting the CPUs, writing the three per-CPU
// maps, deleting the uid keys, opening the program and creating the link. Up to the deletions a
// failure is only returned; from the program open on it is logged as well.
std::vector<StartFailure> start_failures() {
    const auto link_refused = [](int errnum) {
        return [errnum](StandardWorld& w) { w.kernel.set_link_create_errno(errnum); };
    };
    // The text of a refused link holds the code twice, negated and as errno: EPERM gives "Failed
    // to attach tp_btf sched_switch: -1 (errno: 1)".
    const auto link_error = [](int errnum) {
        return "Failed to attach tp_btf sched_switch: -" + std::to_string(errnum) +
               " (errno: " + std::to_string(errnum) + ")";
    };
    // The outer line wraps the inner error and adds an errno of its own, so EBUSY ends in "-16
    // (errno: 16) (errno: 16)". The error text and the number are separate parameters because the
    // two can differ, as when closing the program fails after the link was refused.
    const auto attach_failure = [](const std::string& error, int errnum) {
        return error_line("cputolvane_kiln: Failed to attach tracepoint: " + error +
                          " (errno: " + std::to_string(errnum) + ")");
    };
    return {
        {"PossibleCpusNegative",
         nothing,
         [](StandardWorld& w) { w.kernel.override_num_possible_cpus(-EINVAL); },
         "Failed to get number of possible CPUs: Invalid argument (os error 22)",
         {},
         false,
         false,
         false,
         3},
        {"PossibleCpusZero",
         nothing,
         [](StandardWorld& w) { w.kernel.override_num_possible_cpus(0); },
         "Failed to get number of possible CPUs",
         {},
         false,
         false,
         false,
         3},
        // The per-CPU update asks for the count again.
        {"CpuCountChangesBeforeTheWrite",
         nothing,
         [](StandardWorld& w) {
             // The first query still answers 4 and the start prepares four values by it. Just
             // before the second query, made by the write, the count drops to 2, hence "4 != 2".
             // Holding `w` by reference is fine, as the fixture's world outlives the start.
             w.kernel.before_nth(CallKind::LibbpfNumPossibleCpus, 2,
                                 [&w] { w.kernel.override_num_possible_cpus(2); });
         },
         "number of values 4 != number of cpus 2",
         {},
         false,
         false,
         false,
         3},
        {"CpuCountRefusedInTheWrite",
         nothing,
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::LibbpfNumPossibleCpus, 2, EPERM); },
         "Operation not permitted (os error 1)",
         {},
         false,
         false,
         false,
         3},
        {"RecordedCycleMapPlain",
         reshape(&StandardWorld::last_recorded_cycle_map, paths::LAST_RECORDED_CYCLE_MAP,
                 {.type = map_type::ARRAY, .key_size = 4, .value_size = 8, .max_entries = 1}),
         nothing,
         "map of type BPF_MAP_TYPE_ARRAY (2) is not per-CPU: it needs the plain update",
         {},
         false,
         false,
         false,
         3},
        {"RunningPidMapPlainHash",
         reshape(&StandardWorld::last_running_pid_map, paths::LAST_RUNNING_PID_MAP,
                 {.type = map_type::HASH, .key_size = 4, .value_size = 4, .max_entries = 1}),
         nothing,
         "map of type BPF_MAP_TYPE_HASH (1) is not per-CPU: it needs the plain update",
         {},
         true,
         false,
         false,
         3},
        {"RunningPidMapEightByteValues",
         reshape(
             &StandardWorld::last_running_pid_map, paths::LAST_RUNNING_PID_MAP,
             {.type = map_type::PERCPU_ARRAY, .key_size = 4, .value_size = 8, .max_entries = 1}),
         nothing,
         "value size for cpu 0 is 4 != 8",
         {},
         true,
         false,
         false,
         3},
        {"DesyncCounterFourByteValues",
         reshape(
             &StandardWorld::desync_counter, paths::DESYNC_COUNTER,
             {.type = map_type::PERCPU_ARRAY, .key_size = 4, .value_size = 4, .max_entries = 1}),
         nothing,
         "value size for cpu 0 is 8 != 4",
         {},
         true,
         true,
         false,
         3},
        {"RecordedCycleMapEightByteKeys",
         reshape(&StandardWorld::last_recorded_cycle_map, paths::LAST_RECORDED_CYCLE_MAP,
                 {.type = map_type::PERCPU_HASH, .key_size = 8, .value_size = 8, .max_entries = 1}),
         nothing,
         "key_size 4 != 8",
         {},
         false,
         false,
         false,
         3},
        {"DesyncWriteRefused",
         nothing,
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::BpfMapUpdateElem, 3, EPERM); },
         "Operation not permitted (os error 1)",
         {},
         true,
         true,
         false,
         3},
        {"UidMapIsAnArray",
         reshape(
             &StandardWorld::uid_cpu_cycle_map, paths::UID_CPU_CYCLE_MAP,
             {.type = map_type::PERCPU_ARRAY, .key_size = 4, .value_size = 8, .max_entries = 2001}),
         nothing,
         "Invalid argument (os error 22)",
         {},
         true,
         true,
         true,
         2001},
        {"UidDeleteRefused",
         nothing,
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::BpfMapDeleteElem, 2, EPERM); },
         "Operation not permitted (os error 1)",
         {},
         true,
         true,
         true,
         2},
        {"ProgramNotPinned",
         nothing,
         [](StandardWorld& w) { w.kernel.unpin(paths::PROGRAM); },
         PROGRAM_OPEN_ERROR,
         {MAPS_READY, error_line("cputolvane_kiln: " + PROGRAM_OPEN_ERROR),
          attach_failure(PROGRAM_OPEN_ERROR, 2)},
         true,
         true,
         true,
         0},
        {"ProgramOpenRefused",
         nothing,
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::BpfObjGetOpts, 1, EACCES); },
         "Failed to get program FD from /sys/fs/bpf/cputolvane/prog_tolvane_tp_sched_switch: -13 "
         "(errno: 13)",
         {MAPS_READY,
          error_line("cputolvane_kiln: Failed to get program FD from "
                     "/sys/fs/bpf/cputolvane/prog_tolvane_tp_sched_switch: -13 (errno: 13)"),
          attach_failure("Failed to get program FD from "
                         "/sys/fs/bpf/cputolvane/prog_tolvane_tp_sched_switch: -13 (errno: 13)",
                         13)},
         true,
         true,
         true,
         0},
        {"LinkBusy",
         nothing,
         link_refused(EBUSY),
         link_error(EBUSY),
         {MAPS_READY, warn_line("cputolvane_kiln: Tracepoint sched/sched_switch is busy (EBUSY)."),
          error_line("cputolvane_kiln: " + link_error(EBUSY)),
          attach_failure(link_error(EBUSY), EBUSY)},
         true,
         true,
         true,
         0},
        {"LinkRefused",
         nothing,
         link_refused(EPERM),
         link_error(EPERM),
         {MAPS_READY, error_line("cputolvane_kiln: " + link_error(EPERM)),
          attach_failure(link_error(EPERM), EPERM)},
         true,
         true,
         true,
         0},
        // The attach failure shows errno as it stands after the program's close.
        {"LinkRefusedThenProgramCloseFails",
         nothing,
         [](StandardWorld& w) {
             w.kernel.set_link_create_errno(EPERM);
             // The first close of this start is that of the program descriptor, so the fault lands
             // between the refused link and the outer log line. The inner text keeps EPERM's 1,
             // while the outer line ends in EIO's 5.
             w.kernel.fail_nth(CallKind::Close, 1, EIO);
         },
         link_error(EPERM),
         {MAPS_READY, error_line("cputolvane_kiln: " + link_error(EPERM)),
          attach_failure(link_error(EPERM), EIO)},
         true,
         true,
         true,
         0},
        {"LinkInvalid",
         nothing,
         link_refused(EINVAL),
         link_error(EINVAL),
         {MAPS_READY, error_line("cputolvane_kiln: " + link_error(EINVAL)),
          attach_failure(link_error(EINVAL), EINVAL)},
         true,
         true,
         true,
         0},
    };
}

// Joins the shared fixture with a case as parameter, so each entry of start_failures() runs as a
// test of its own on a fresh world.
class StartFails : public Tracking, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFails, WithItsErrorAndMessagesLeavingTheTrackerStopped) {
    const StartFailure& c = GetParam();
    c.before_build(world);
    build();
    // The faults are set only once the tracker exists, so that they strike the start and not its
    // construction. A case that unpins the program or fails the second CPU count relies on this.
    c.after_build(world);

    const auto started = tracker->start_tracking();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), c.error);
    std::vector<LoggedLine> expected{STARTING};
    // The opening line is expected in every case, even when the very first step, counting the
    // CPUs, fails.
    expected.insert(expected.end(), c.logs.begin(), c.logs.end());
    EXPECT_THAT(logs.lines(), ElementsAreArray(expected));

    // What was reset before the failure stays reset; nothing after it is touched.
    EXPECT_EQ(recorded_zeroed(), c.recorded_zeroed);
    EXPECT_EQ(pid_zeroed(), c.pid_zeroed);
    EXPECT_EQ(desync_zeroed(), c.desync_zeroed);
    // When the second deletion is refused the first has already taken effect, leaving 3 - 1 = 2. A
    // failed start does not put back what it removed.
    EXPECT_EQ(world.kernel.entry_count(world.uid_cpu_cycle_map), c.uid_entries_left);
    expect_stopped();
    EXPECT_EQ(world.kernel.live_link_count(world.program), 0);
}

// The case's name becomes part of the test's name, so it must be unique in the list and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Tracking, StartFails, ::testing::ValuesIn(start_failures()),
                         [](const auto& test) { return std::string(test.param.name); });

// Between opening the program and creating the link, the program's own list
// of maps is read (64 bytes of bpf_prog_info, up to map_ids) and must hold
// all five of the tracker's maps. A failure to read it fails the start like
// any other kernel error, without marking the tracker stale.
TEST_F(Tracking, TheProgramsMapsAreCheckedBeforeTheLink) {
    build();
    ASSERT_TRUE(tracker->start_tracking());
    std::vector<std::string> attach;
    for (const auto& call : world.kernel.calls()) {
        if (call.kind == CallKind::BpfObjGetOpts || call.kind == CallKind::BpfObjGetInfoByFd ||
            call.kind == CallKind::BpfLinkCreate)
            attach.push_back(call.text.substr(0, call.text.find(" prog_fd")));
        // After the link the prime program is opened and its maps are checked in the same way.
        // Stopping here keeps those calls out of the list.
        if (call.kind == CallKind::BpfLinkCreate) break;
    }
    const auto closes = world.kernel.closes();
    // By now the program's descriptor is closed, so its number comes from the record of closes;
    // fd_of() looks only at open ones.
    const auto closed = std::find_if(closes.begin(), closes.end(),
                                     [](const FdInfo& info) { return info.what == PROG; });
    ASSERT_NE(closed, closes.end());
    const int prog = closed->fd;
    EXPECT_THAT(attach, ElementsAre(::testing::StartsWith("bpf_obj_get_opts"),
                                    "bpf_obj_get_info_by_fd fd=" + std::to_string(prog) + " len=64",
                                    "bpf_link_create"));
    EXPECT_FALSE(tracker->maps_stale());

    // The stop is needed: a start on a tracker that is already tracking returns before making any
    // kernel call, and the fault set below would never be met.
    tracker->stop_tracking();
    world.kernel.clear_calls();
    logs.clear();
    world.kernel.fail_nth(CallKind::BpfObjGetInfoByFd, 1, EPERM);
    const auto started = tracker->start_tracking();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "Operation not permitted (os error 1)");
    // Not being able to read the list says nothing about which maps the program uses, so it is
    // kept apart from finding that the maps differ.
    EXPECT_FALSE(tracker->maps_stale());
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfLinkCreate), 0u);
    expect_stopped();
}

// A refused link: its messages, the close of the program descriptor and the
// attach failure come in the order of the attach steps.
TEST_F(Tracking, ARefusedLinkLogsAndClosesInStepOrder) {
    build();
    world.kernel.set_link_create_errno(EBUSY);
    // Puts kernel calls and log lines into one sequence. The call record and the log capture each
    // have their own order, and neither alone can show that the close falls between two messages.
    Timeline timeline(world.kernel, logs);
    ASSERT_FALSE(tracker->start_tracking());
    std::vector<std::string> attach;
    bool from_link = false;
    for (const std::string& entry : timeline.entries()) {
        // Once the link call has been seen the flag stays set, so everything after it is kept,
        // whatever kind of entry it is.
        from_link = from_link || entry.starts_with("bpf_link_create");
        if (from_link) attach.push_back(entry);
    }
    // The last close is the program's own: after a refused link the start gives up before it opens
    // the prime program.
    const std::string prog = std::to_string(world.kernel.closes().back().fd);
    // The close stands between the inner error and the outer attach failure. That is why the outer
    // line can show an errno left by the close and not the one from the link.
    EXPECT_THAT(attach,
                ElementsAre(::testing::StartsWith("bpf_link_create"),
                            "log: cputolvane_kiln: Tracepoint sched/sched_switch is busy (EBUSY).",
                            "log: cputolvane_kiln: Failed to attach tp_btf sched_switch: -16 "
                            "(errno: 16)",
                            "close fd=" + prog,
                            "log: cputolvane_kiln: Failed to attach tracepoint: Failed to attach "
                            "tp_btf sched_switch: -16 (errno: 16) (errno: 16)"));
}

TEST_F(Tracking, AWriteToAPlainMapIsNeverMade) {
    world.replace_map(paths::LAST_RECORDED_CYCLE_MAP,
                      {.type = map_type::ARRAY, .key_size = 4, .value_size = 8, .max_entries = 1});
    build();
    ASSERT_FALSE(tracker->start_tracking());
    // The map's type is checked before the kernel is asked to write, and this is the first map to
    // be reset. The start therefore ends with no update made, not even to the two maps that are
    // still per-CPU.
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapUpdateElem), 0u);
}

TEST_F(Tracking, AFailedStartRunsWholeOnTheNextStart) {
    build();
    world.kernel.set_link_create_errno(EBUSY);
    ASSERT_FALSE(tracker->start_tracking());
    // Zero lifts the refusal, so the next link request is answered normally.
    world.kernel.set_link_create_errno(0);
    // The failed start had already emptied the maps before it reached the link. They need new
    // leftovers to show that the next start resets them again and does not carry on from the link.
    seed();
    logs.clear();

    ASSERT_TRUE(tracker->start_tracking());
    EXPECT_TRUE(recorded_zeroed());
    EXPECT_EQ(world.kernel.entry_count(world.uid_cpu_cycle_map), 0u);
    EXPECT_THAT(logs.lines(), ElementsAre(STARTING, MAPS_READY, attached(tracker->link_fd())));
    expect_tracking_with_link();
}

TEST_F(Tracking, StopWhenNotTrackingDoesNothing) {
    build();
    tracker->stop_tracking();
    // A stop without tracking is silent as well as idle: STOPPED is logged only when there was
    // something to stop.
    EXPECT_THAT(logs.lines(), IsEmpty());
    EXPECT_THAT(world.kernel.calls(), IsEmpty());

    // Also after a failed start.
    world.kernel.unpin(paths::PROGRAM);
    // With the pin gone, the start fails after the maps were reset but before a link exists, so
    // nothing is left for a stop to undo.
    ASSERT_FALSE(tracker->start_tracking());
    world.kernel.clear_calls();
    logs.clear();
    tracker->stop_tracking();
    EXPECT_THAT(logs.lines(), IsEmpty());
    EXPECT_THAT(world.kernel.calls(), IsEmpty());
}

// One answer of the kernel to the detach. Whatever it is, the stop has to finish: the answer
// decides only whether an error line comes before STOPPED.
struct DetachCase {
    const char* name;
    int errnum;          // what bpf_link_detach answers, 0 for success
    bool logs_an_error;  // EOPNOTSUPP is how tp_btf links answer: expected, not an error
};

void PrintTo(const DetachCase& c, std::ostream* os) {
    *os << c.name;
}

class StopDetaches : public Tracking, public ::testing::WithParamInterface<DetachCase> {};

TEST_P(StopDetaches, ThenClosesTheLink) {
    const DetachCase& c = GetParam();
    build();
    // Set before the start but without effect on it, since only stopping detaches.
    world.kernel.set_link_detach_errno(c.errnum);
    ASSERT_TRUE(tracker->start_tracking());
    // Saved while tracking, because the checks after the stop need the number and link_fd() is -1
    // by then.
    const int link = tracker->link_fd();
    world.kernel.clear_calls();
    logs.clear();

    tracker->stop_tracking();
    std::vector<LoggedLine> expected;
    // With link 20 and EPERM the line ends in "OwnedFd { fd: 20 }: -1 (errno: 1)". A result of 0
    // or EOPNOTSUPP adds nothing, so STOPPED stands alone.
    if (c.logs_an_error) {
        expected.push_back(error_line(
            "cputolvane_kiln: Failed to detach link FD OwnedFd { fd: " + std::to_string(link) +
            " }: -" + std::to_string(c.errnum) + " (errno: " + std::to_string(c.errnum) + ")"));
    }
    expected.push_back(STOPPED);
    EXPECT_THAT(logs.lines(), ElementsAreArray(expected));

    // Detach first, then close that same descriptor, whatever the detach said.
    std::vector<std::string> calls;
    for (const auto& call : world.kernel.calls()) calls.push_back(call.text);
    EXPECT_THAT(calls, ElementsAre("bpf_link_detach fd=" + std::to_string(link),
                                   "close fd=" + std::to_string(link)));
    EXPECT_EQ(world.kernel.close_order().back(), LINK);
    // Holds even where the detach was refused: closing the last descriptor of a link that is not
    // pinned releases the link, and the attachment goes with it.
    expect_stopped();

    // A second stop has nothing left to do.
    logs.clear();
    world.kernel.clear_calls();
    tracker->stop_tracking();
    EXPECT_THAT(logs.lines(), IsEmpty());
    EXPECT_THAT(world.kernel.calls(), IsEmpty());
}

// Success and EOPNOTSUPP have to look the same in the log, while the other two codes must be
// reported. All four share the same calls and the same end state.
INSTANTIATE_TEST_SUITE_P(
    Tracking, StopDetaches,
    ::testing::Values(DetachCase{"Detached", 0, false},
                      DetachCase{"NotSupportedByTpBtfLinks", EOPNOTSUPP, false},
                      DetachCase{"Refused", EPERM, true}, DetachCase{"Invalid", EINVAL, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Tracking, DestroyingATrackingTrackerStopsFirst) {
    build();
    world.kernel.set_link_detach_errno(0);
    ASSERT_TRUE(tracker->start_tracking());
    const int link = tracker->link_fd();
    // The close order also holds the closes of construction and of the start. Their number is
    // noted here so that they can be cut off below, leaving only what destruction closes.
    const auto closed_before = world.kernel.close_order().size();
    world.kernel.clear_calls();
    logs.clear();

    tracker.reset();
    // The detach comes before anything else is released, just as in an explicit stop.
    EXPECT_EQ(world.kernel.calls().at(0).text, "bpf_link_detach fd=" + std::to_string(link));
    EXPECT_THAT(logs.lines(), ElementsAre(STOPPED));
    auto closed = world.kernel.close_order();
    closed.erase(closed.begin(), closed.begin() + static_cast<std::ptrdiff_t>(closed_before));
    // The sequence is compared whole: the link first, then the five maps, the energy file, one
    // perf event for each CPU and the pin directory. Changing the order in which the tracker
    // releases what it owns will show up here.
    EXPECT_THAT(closed, ElementsAre(LINK, std::string("map ") + paths::LAST_RECORDED_CYCLE_MAP,
                                    std::string("map ") + paths::LAST_RUNNING_PID_MAP,
                                    std::string("map ") + paths::UID_CPU_CYCLE_MAP,
                                    std::string("map ") + paths::TSC_EVENTS,
                                    std::string("map ") + paths::DESYNC_COUNTER,
                                    std::string("file ") + paths::ENERGY, "perf_event cpu=0",
                                    "perf_event cpu=1", "perf_event cpu=2", "perf_event cpu=3",
                                    std::string("dir ") + paths::PIN_DIRECTORY));
    EXPECT_THAT(world.kernel.open_fd_descriptions(), IsEmpty());
    EXPECT_FALSE(world.kernel.is_attached(world.program));
}

TEST_F(Tracking, StartAndStopLeaveConstructionsDescriptorsAlone) {
    build();
    const auto before = world.kernel.open_fd_descriptions();
    ASSERT_TRUE(tracker->start_tracking());
    // While tracking, the list has to differ by the link. Without this check the comparison after
    // the stop could pass even if the list never reflected what a start opens.
    EXPECT_THAT(world.kernel.open_fd_descriptions(), Not(ElementsAreArray(before)));
    tracker->stop_tracking();
    EXPECT_THAT(world.kernel.open_fd_descriptions(), ElementsAreArray(before));
    EXPECT_EQ(world.kernel.entry_count(world.tsc_events), 4u);
}

// Right after the link, the prime program runs once on each possible CPU,
// in CPU order, so that every CPU has its baseline from the start; its
// descriptor is closed again, and a start that primes logs nothing more.
TEST_F(Tracking, StartPrimesEveryCpuAfterTheLink) {
    build();
    ASSERT_TRUE(tracker->start_tracking());
    EXPECT_THAT(logs.lines(), ElementsAre(STARTING, MAPS_READY, attached(tracker->link_fd())));
    std::vector<std::string> order;
    // Shortens each call's text by what varies. The part from " prog_fd" on is dropped, and for a
    // test run the part from " flags" is put back, which gives for example "bpf_prog_test_run_opts
    // flags=1 cpu=0" without the descriptor number.
    for (const auto& call : world.kernel.calls()) {
        if (call.kind == CallKind::BpfLinkCreate || call.kind == CallKind::BpfProgTestRunOpts)
            order.push_back(call.text.substr(0, call.text.find(" prog_fd")) +
                            (call.kind == CallKind::BpfProgTestRunOpts
                                 ? call.text.substr(call.text.find(" flags"))
                                 : ""));
    }
    EXPECT_THAT(order, ElementsAre("bpf_link_create", "bpf_prog_test_run_opts flags=1 cpu=0",
                                   "bpf_prog_test_run_opts flags=1 cpu=1",
                                   "bpf_prog_test_run_opts flags=1 cpu=2",
                                   "bpf_prog_test_run_opts flags=1 cpu=3"));
    const auto gets = world.kernel.obj_get_calls();
    ASSERT_EQ(gets.size(), 2u);
    for (const auto& run : world.kernel.test_run_calls()) {
        // The second open of a start is the prime program's, so each test run has to use that
        // descriptor and not the one the link was made from.
        EXPECT_EQ(run.prog_fd, gets[1].result);
        EXPECT_EQ(run.opts.retval, TOLVANE_PRIME_TAKEN);
    }
    EXPECT_FALSE(any_open(world.kernel, PRIME_PROG));
}

// A CPU that is possible but not online is left to its first switch, and
// says nothing; every other CPU is primed.
TEST_F(Tracking, PrimingSkipsCpusThatAreNotOnline) {
    world.kernel.set_offline_cpus({1, 3});
    build();
    ASSERT_TRUE(tracker->start_tracking());
    EXPECT_THAT(logs.lines(), ElementsAre(STARTING, MAPS_READY, attached(tracker->link_fd())));
    std::vector<std::pair<std::uint32_t, int>> runs;
    for (const auto& run : world.kernel.test_run_calls())
        runs.emplace_back(run.opts.cpu, run.errnum);
    // All four CPUs are tried, and the offline ones are recognised by ENXIO in the answer. This is
    // the one failed run that does not end the priming: CPU 2 is still reached after CPU 1 was
    // refused.
    EXPECT_THAT(runs, ElementsAre(std::pair(0u, 0), std::pair(1u, ENXIO), std::pair(2u, 0),
                                  std::pair(3u, ENXIO)));
}

// One way for priming to fall short. Unlike the cases of StartFailure, these leave the start
// successful, so there is a warning to compare and no error.
struct PrimingFailure {
    const char* name;
    std::function<void(StandardWorld&)> arrange;
    // Zero when the prime program cannot be opened or uses other maps, 1 when CPU 0 already fails,
    // 3 when the third run does, and 4 when every CPU ran but none could read its counter.
    std::size_t runs;  // test runs made before giving up
    std::string warning;
};

std::vector<PrimingFailure> priming_failures() {
    // Says what giving up means for the counts; the cause follows it. The last case has a message
    // of its own, because there the priming ran through to the end.
    const std::string prefix =
        "cputolvane_kiln: Each CPU is counted from its first context switch after the start: ";
    const std::string prime = paths::PRIME_PROGRAM;
    return {
        {"NoPrimeProgramPinned", [](StandardWorld& w) { w.kernel.unpin(paths::PRIME_PROGRAM); }, 0,
         prefix + "cannot open " + prime + ": No such file or directory (os error 2)"},
        {"PrimeProgramOfOtherMaps",
         [](StandardWorld& w) { w.kernel.set_program_maps(w.prime_program, {w.tsc_events}); }, 0,
         prefix + "Map " + paths::LAST_RECORDED_CYCLE_MAP + " (id 1) is not a map of the program " +
             prime},
        {"KernelCannotTestRunIt",
         [](StandardWorld& w) { w.kernel.set_test_run_retval(w.prime_program, std::nullopt); }, 1,
         prefix + "running " + prime + " on CPU 0 failed: Invalid argument (os error 22)"},
        {"TestRunFailsOnALaterCpu",
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::BpfProgTestRunOpts, 3, EPERM); }, 3,
         prefix + "running " + prime + " on CPU 2 failed: Operation not permitted (os error 1)"},
        {"PrimeProgramWithoutItsState",
         [](StandardWorld& w) { w.kernel.set_test_run_retval(w.prime_program, 0); }, 1,
         prefix + prime + " returned 0 on CPU 0"},
        {"NoCounterReading",
         [](StandardWorld& w) {
             // This return value does not stop the loop. The affected CPUs are counted and
             // reported together, so four of them still make one warning. A return of 0, in the
             // case above, is not an expected answer and ends the priming at once.
             w.kernel.set_test_run_retval(w.prime_program, TOLVANE_PRIME_NO_COUNTER);
         },
         4,
         "cputolvane_kiln: 4 CPUs start at their first context switch: their cycle counter could "
         "not be read"},
    };
}

class PrimingFails : public Tracking, public ::testing::WithParamInterface<PrimingFailure> {};

// Priming that cannot be done leaves each CPU to its first switch, as
// without it: the start still tracks, through its link, and one warning
// says why; the prime program's descriptor is closed either way, and the
// tracker is not taken for stale.
TEST_P(PrimingFails, TheStartTracksAndOneWarningSaysWhy) {
    const PrimingFailure& c = GetParam();
    // One hook before build() is enough here, because these faults concern only the prime program,
    // which is not used until the start.
    c.arrange(world);
    build();
    const auto started = tracker->start_tracking();
    ASSERT_TRUE(started) << started.error().display();
    expect_tracking_with_link();
    EXPECT_FALSE(tracker->maps_stale());
    // The warning follows the attached line because priming comes after the link. By then the
    // start has succeeded, and a failure from here on can only be reported.
    EXPECT_THAT(logs.lines(), ElementsAre(STARTING, MAPS_READY, attached(tracker->link_fd()),
                                          warn_line(c.warning)));
    EXPECT_EQ(world.kernel.test_run_calls().size(), c.runs);
    EXPECT_FALSE(any_open(world.kernel, PRIME_PROG));
}

INSTANTIATE_TEST_SUITE_P(Tracking, PrimingFails, ::testing::ValuesIn(priming_failures()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tolvane::test
