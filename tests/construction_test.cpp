// SPDX-License-Identifier: BSD-3-Clause
// Building a CpuCycleTracker on the in-memory kernel: what a successful build
// opens and writes, what every failing step reports and logs, and that a
// failed build or a destroyed tracker leaves nothing open, closed in order.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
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
using ::testing::IsEmpty;

// Runs CpuCycleTracker::create on the fake kernel of a StandardWorld, then compares the recorded
// calls, the log lines and the order of closes with what is expected. The strings below are the
// names under which the fake kernel lists descriptors, so open and closed ones can be compared as
// text. Failures are arranged in the world before create runs. The helpers that follow build the
// expected close lists step by step, each adding what one more stage of the build has opened, and
// the table in build_failures picks the one that fits where its case stops.
const std::string RECORDED = std::string("map ") + paths::LAST_RECORDED_CYCLE_MAP;
const std::string PID = std::string("map ") + paths::LAST_RUNNING_PID_MAP;
const std::string UID = std::string("map ") + paths::UID_CPU_CYCLE_MAP;
const std::string DESYNC = std::string("map ") + paths::DESYNC_COUNTER;
const std::string TSC = std::string("map ") + paths::TSC_EVENTS;
const std::string ENERGY_FILE = std::string("file ") + paths::ENERGY;
const std::string RANGE_FILE = std::string("file ") + paths::MAX_ENERGY_RANGE;
const std::string PIN_DIR = std::string("dir ") + paths::PIN_DIRECTORY;

// Logged once the writes into tsc_events are done. Cases that fail at the range file or later
// expect it; cases that fail earlier must not show it.
const LoggedLine TSC_READY =
    info_line("cputolvane_kiln: Successfully set up TSC perf events and populated BPF map.");
// Logged after the range was read and found not to be 0, and before the energy file is checked, so
// failures at the energy file expect it too.
const LoggedLine MAX_ENERGY = info_line("cputolvane_kiln: Max package energy: 262143328850");

std::string perf(int cpu) {
    return "perf_event cpu=" + std::to_string(cpu);
}

// What a failed build closes once the events of CPUs below `events` are open.
std::vector<std::string> after_events(int events) {
    // Events close in ascending CPU order, the maps in the reverse of the order they were opened
    // in. after_events(2) gives perf 0, perf 1, DESYNC, UID, PID, RECORDED, and after_events(0)
    // the four maps alone.
    std::vector<std::string> closed;
    for (int cpu = 0; cpu < events; ++cpu) closed.push_back(perf(cpu));
    for (const auto& map : {DESYNC, UID, PID, RECORDED}) closed.push_back(map);
    return closed;
}

// ... and once tsc_events is open as well.
std::vector<std::string> after_tsc_events() {
    // tsc_events is opened after the events, so it closes before them. The 4 is the CPU count of
    // the default world; a case with another count has to list its closes itself.
    std::vector<std::string> closed{TSC};
    for (auto& s : after_events(4)) closed.push_back(s);
    return closed;
}

// ... and once the max-range file has been read and closed.
std::vector<std::string> after_range_file() {
    // The range file leads the list because it is closed as soon as it has been read, while the
    // rest closes only when the build gives up.
    std::vector<std::string> closed{RANGE_FILE};
    for (auto& s : after_tsc_events()) closed.push_back(s);
    return closed;
}

// ... and the energy file opened after it.
std::vector<std::string> with_energy_file(std::vector<std::string> closed) {
    // Goes in second place: the range file is already closed by then, and the energy file, opened
    // last, is the first of the remaining descriptors to go. The list passed in must therefore not
    // be empty. It is a copy, so the caller's list is unchanged.
    closed.insert(closed.begin() + 1, ENERGY_FILE);
    return closed;
}

// Puts the ready message before the lines of a case that fails at the range file, since it was
// logged one step earlier.
std::vector<LoggedLine> with_tsc_ready(std::vector<LoggedLine> more) {
    more.insert(more.begin(), TSC_READY);
    return more;
}

// The capture is created before the build so that both of the build's messages land in it.
TEST(Construction, BuildsACompleteStoppedTracker) {
    StandardWorld world;
    LogCapture logs;
    auto built = CpuCycleTracker::create(world.kernel);
    ASSERT_TRUE(built) << built.error().display();
    // The first star takes the owning pointer out of the result, the second the tracker out of the
    // pointer. This is valid only after the ASSERT above has passed.
    const CpuCycleTracker& tracker = **built;

    EXPECT_THAT(logs.lines(), ElementsAre(TSC_READY, MAX_ENERGY));
    EXPECT_EQ(tracker.event_count(), 4u);
    EXPECT_EQ(tracker.max_energy_range(), 262143328850u);
    // The build opens the energy file but does not read it: the single read listed in
    // StepsRunInOrder is the range file's. There is no first reading yet, hence 0.
    EXPECT_EQ(tracker.last_package_energy(), 0u);
    EXPECT_THAT(tracker.last_uid_cycles(), IsEmpty());
    EXPECT_FALSE(tracker.tracking());
    EXPECT_EQ(tracker.link_fd(), -1);

    // The locked pin directory, five maps, one event per CPU and the energy
    // file stay open; the range file was closed after reading.
    EXPECT_THAT(world.kernel.open_fd_descriptions(),
                ElementsAre(PIN_DIR, RECORDED, PID, UID, DESYNC, perf(0), perf(1), perf(2), perf(3),
                            TSC, ENERGY_FILE));
    // The directory is the first descriptor in the list above, so front() is its descriptor. The
    // lock must belong to that one, since a flock lasts as long as the open file it was taken on.
    EXPECT_EQ(world.kernel.lock_holder(paths::PIN_DIRECTORY), world.kernel.open_fds().front().fd);
    EXPECT_THAT(world.kernel.close_order(), ElementsAre(RANGE_FILE));

    // Nothing is attached and no state map is touched.
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfLinkCreate), 0u);
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfObjGetOpts), 0u);
    // One write per CPU, which together are the entries of tsc_events. A fifth write would mean
    // that the build had touched one of the state maps.
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapUpdateElem), 4u);
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapDeleteElem), 0u);
}

// Compares the recorded calls with the exact sequence of a successful build on four CPUs, then
// looks at the paths and flags of the single steps.
TEST(Construction, StepsRunInOrder) {
    StandardWorld world;
    ASSERT_TRUE(CpuCycleTracker::create(world.kernel));

    // The order of the steps that open something; tsc_events only after every event.
    std::vector<std::string> steps;
    // Calls of the kinds not listed, such as closes, map updates and map info queries, are
    // dropped, so the sequence below says nothing about where they fall.
    for (const auto& call : world.kernel.calls()) {
        switch (call.kind) {
            case CallKind::Stat:
            case CallKind::Fstat:
            case CallKind::Fstatat:
            case CallKind::Flock:
            case CallKind::BpfObjGet:
            case CallKind::PerfEventOpen:
            case CallKind::Open:
            case CallKind::Openat:
            case CallKind::Read:
            case CallKind::LibbpfNumPossibleCpus:
                // Keeps the call's name, the part before the first space: "stat /some/path"
                // becomes "stat". A text without a space is kept whole, because find then returns
                // npos and substr takes everything.
                steps.push_back(call.text.substr(0, call.text.find(' ')));
                break;
            default:
                break;
        }
    }
    // The pin directory is checked and locked before the first map is
    // opened; each energy file is checked before it is opened, and again
    // before it is read.
    EXPECT_THAT(steps, ElementsAre("stat", "open", "fstat", "flock", "bpf_obj_get", "bpf_obj_get",
                                   "bpf_obj_get", "bpf_obj_get", "libbpf_num_possible_cpus",
                                   "perf_event_open", "perf_event_open", "perf_event_open",
                                   "perf_event_open", "bpf_obj_get", "fstatat", "openat", "fstat",
                                   "read", "fstatat", "openat", "fstat"));
    // The energy file's presence is tested before anything is opened, which is why a machine
    // without RAPL ends after this one call.
    EXPECT_EQ(world.kernel.calls(CallKind::Stat).at(0).text, std::string("stat ") + paths::ENERGY);

    // Maps are opened read-write (no options), in the order of the path table.
    std::vector<std::string> opened;
    for (const auto& call : world.kernel.obj_get_calls()) {
        EXPECT_FALSE(call.with_opts) << call.path;
        opened.push_back(call.path);
    }
    EXPECT_THAT(opened,
                ElementsAre(paths::LAST_RECORDED_CYCLE_MAP, paths::LAST_RUNNING_PID_MAP,
                            paths::UID_CPU_CYCLE_MAP, paths::DESYNC_COUNTER, paths::TSC_EVENTS));

    // The pin directory without following a link; both RAPL files read-only,
    // close-on-exec, non-blocking and without following a link, the range
    // file first, each checked where it stands before it is opened.
    const auto opens = world.kernel.open_calls();
    // An ASSERT because the indexes below rely on three entries: the directory, the range file and
    // the energy file.
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[0].path, paths::PIN_DIRECTORY);
    EXPECT_EQ(opens[0].flags, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    EXPECT_EQ(opens[1].path, paths::MAX_ENERGY_RANGE);
    EXPECT_EQ(opens[2].path, paths::ENERGY);
    // Starts at 1 because entry 0 is the directory, whose flags were compared above and differ: it
    // has O_DIRECTORY and lacks O_NONBLOCK and O_NOCTTY.
    for (std::size_t i = 1; i < opens.size(); ++i) {
        EXPECT_EQ(opens[i].dirfd, AT_FDCWD) << opens[i].path;
        EXPECT_EQ(opens[i].flags, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW)
            << opens[i].path;
    }
    const auto checks = world.kernel.calls(CallKind::Fstatat);
    ASSERT_EQ(checks.size(), 2u);
    // Ties the hexadecimal text on the next line to the constant, since the fake kernel records
    // the flags as text.
    static_assert(AT_SYMLINK_NOFOLLOW == 0x100);
    const std::string no_follow = " flags=0x100";
    EXPECT_EQ(checks[0].text,
              std::string("fstatat dirfd=AT_FDCWD ") + paths::MAX_ENERGY_RANGE + no_follow);
    EXPECT_EQ(checks[1].text, std::string("fstatat dirfd=AT_FDCWD ") + paths::ENERGY + no_follow);
    // LOCK_EX | LOCK_NB is 2 | 4 = 6. to_string writes decimal, which has the same digit as
    // hexadecimal below 10, so the expected text ends in 0x6. Without LOCK_NB the build would wait
    // for another holder instead of reporting it.
    EXPECT_EQ(world.kernel.calls(CallKind::Flock).at(0).text,
              "flock fd=" + std::to_string(opens[0].result) +
                  " operation=" + (std::string("0x") + std::to_string(LOCK_EX | LOCK_NB)));
}

TEST(Construction, OpensOneSystemWideCycleCounterPerCpu) {
    // Three CPUs instead of the default four, so that the number of events is seen to follow the
    // machine.
    StandardWorld world(3);
    ASSERT_TRUE(CpuCycleTracker::create(world.kernel));

    const auto calls = world.kernel.perf_event_calls();
    ASSERT_EQ(calls.size(), 3u);
    for (int cpu = 0; cpu < 3; ++cpu) {
        SCOPED_TRACE("cpu " + std::to_string(cpu));
        // Indexing by CPU works because the events are opened in ascending order; the next check
        // would fail otherwise.
        const PerfEventCall& call = calls[cpu];
        EXPECT_EQ(call.cpu, cpu);
        // A pid of -1 with a CPU number counts whatever runs on that CPU, not one process. The
        // group_fd of -1 below makes each event its own leader.
        EXPECT_EQ(call.pid, -1);
        EXPECT_EQ(call.group_fd, -1);
        // Close-on-exec is the only flag: a child the host execs gets no counters.
        EXPECT_EQ(call.flags, PERF_FLAG_FD_CLOEXEC);
        EXPECT_TRUE(call.cloexec());
        EXPECT_EQ(call.attr.type, PERF_TYPE_HARDWARE);
        // Tells the kernel which layout of the structure it is given. Written as a number, so the
        // check does not follow the sizeof of the headers in use.
        EXPECT_EQ(call.attr.size, 136u);
        EXPECT_EQ(call.attr.config, PERF_COUNT_HW_CPU_CYCLES);
        // disabled, exclude_*, inherit, pinned, sample_period, read_format: all 0.
        const auto* bytes = reinterpret_cast<const std::byte*>(&call.attr);
        // type and size take 4 bytes each and config 8, so the scan starts at byte 16 and runs to
        // the end of the structure. Going by bytes also covers the bit-fields, which have no
        // address of their own, and any field not named here.
        for (std::size_t i = offsetof(perf_event_attr, config) + sizeof call.attr.config;
             i < sizeof call.attr; ++i) {
            EXPECT_EQ(bytes[i], std::byte{0}) << "byte " << i;
        }
    }
}

// The key in tsc_events is the CPU number and the value the descriptor of that CPU's event. A
// mix-up would make one CPU read another's counter.
TEST(Construction, RegistersEachCpusEventInTscEventsForTheTrackersLife) {
    StandardWorld world;
    auto built = CpuCycleTracker::create(world.kernel);
    ASSERT_TRUE(built);

    const auto calls = world.kernel.perf_event_calls();
    for (std::uint32_t cpu = 0; cpu < 4; ++cpu) {
        // The slot pairs the descriptor that perf_event_open returned with the CPU it was opened
        // for, so both a wrong key and a wrong descriptor show.
        EXPECT_EQ(world.kernel.perf_slot(world.tsc_events, cpu),
                  (PerfEventSlot{calls[cpu].result, static_cast<int>(cpu)}))
            << "cpu " << cpu;
    }
    // Flags of 0 are BPF_ANY: an entry left under the same key is replaced instead of making the
    // write fail.
    for (const auto& call : world.kernel.calls(CallKind::BpfMapUpdateElem)) {
        EXPECT_THAT(call.text, ::testing::EndsWith("flags=0x0"));
    }

    // The kernel drops these entries when the descriptor that stored them is
    // closed, so tsc_events must stay open until the tracker goes.
    built->reset();
    // An empty map after the reset shows that the tracker held the storing descriptor itself and
    // has closed it.
    EXPECT_EQ(world.kernel.entry_count(world.tsc_events), 0u);
}

TEST(Construction, DestructionClosesEverythingInFieldOrder) {
    StandardWorld world;
    auto built = CpuCycleTracker::create(world.kernel);
    ASSERT_TRUE(built);
    // Empties the call log, so that the detach count below covers the destruction alone. The close
    // order is not emptied with it: RANGE_FILE, closed during the build, still heads the list
    // below.
    world.kernel.clear_calls();
    // Created after the build, so the two build messages are not in it and an empty capture means
    // that the destruction logged nothing.
    LogCapture logs;

    built->reset();
    // The order differs from that of a failed build: here the maps go in the order they were
    // opened, except that TSC comes before DESYNC, and the events follow the energy file. The
    // directory must stay last, because closing it gives up the lock, and another process could
    // then start while this tracker still had maps or events open.
    EXPECT_THAT(world.kernel.close_order(),
                ElementsAre(RANGE_FILE, RECORDED, PID, UID, TSC, DESYNC, ENERGY_FILE, perf(0),
                            perf(1), perf(2), perf(3), PIN_DIR));
    EXPECT_EQ(world.kernel.lock_holder(paths::PIN_DIRECTORY), std::nullopt);
    EXPECT_THAT(world.kernel.open_fd_descriptions(), IsEmpty());
    // A tracker that never started has nothing to stop: no detach, no message.
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfLinkDetach), 0u);
    EXPECT_THAT(logs.lines(), IsEmpty());
}

// A text for the range file that is accepted, with the value the tracker must report for it.
struct MaxRangeCase {
    const char* name;
    std::string content;
    std::uint64_t range;
};

// GoogleTest finds this through the argument's namespace and prints a parameter by its name.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const MaxRangeCase& c, std::ostream* os) {
    *os << c.name;
}

class MaxRangeAccepted : public ::testing::TestWithParam<MaxRangeCase> {};

// The text is taken as a signed 64-bit number and its bits are kept as unsigned, so "-1" becomes
// 18446744073709551615. The log line shows the unsigned value as well.
TEST_P(MaxRangeAccepted, IsKeptAsUnsigned) {
    const auto& param = GetParam();
    // The third argument is the text of the range file; the second, the energy file's, plays no
    // part here.
    StandardWorld world(4, "1000\n", param.content);
    LogCapture logs;
    auto built = CpuCycleTracker::create(world.kernel);
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ((*built)->max_energy_range(), param.range);
    EXPECT_THAT(logs.lines(),
                ElementsAre(TSC_READY, info_line("cputolvane_kiln: Max package energy: " +
                                                 std::to_string(param.range))));
}

// The Unicode literal is split after \xa0 because a hexadecimal escape takes in as many hex digits
// as follow, and the 99 would become part of it. Int64Min is -2^63, whose bits read as unsigned
// are 2^63, the value of 1ULL << 63. The lambda makes each case's name part of its test name, so
// names must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Construction, MaxRangeAccepted,
    ::testing::Values(MaxRangeCase{"DigitsAndLineFeed", "65532610987\n", 65532610987u},
                      MaxRangeCase{"NoLineFeed", "7", 7u}, MaxRangeCase{"Plus", "+5\n", 5u},
                      MaxRangeCase{"SurroundingWhiteSpace", " \t42\r\n \n", 42u},
                      // U+00A0 and U+3000 are Unicode white space too.
                      MaxRangeCase{"UnicodeWhiteSpace",
                                   "\xc2\xa0"
                                   "99\xe3\x80\x80",
                                   99u},
                      MaxRangeCase{"MinusOne", "-1\n", UINT64_MAX},
                      MaxRangeCase{"Int64Min", "-9223372036854775808\n", 1ULL << 63},
                      MaxRangeCase{"Int64Max", "9223372036854775807", INT64_MAX}),
    [](const auto& test) { return std::string(test.param.name); });

// One read of 65 bytes: a short read is the whole text, and 64 bytes is
// the longest text taken.
TEST(Construction, ReadsTheRangeFileWithOneBoundedRead) {
    struct Case {
        const char* name;
        std::string text;
        // The most bytes the fake kernel returns from one read of the file; 0 leaves its reads
        // unlimited.
        std::size_t chunk;
        std::uint64_t range;
    };
    // With a chunk of 5 the read returns "26214", which is taken as the number 26214 since no
    // second read follows. The last case is one digit and 63 spaces, exactly 64 bytes, and is
    // still accepted.
    const Case cases[] = {
        {"whole text", "262143328850\n", 0, 262143328850u},
        {"short read", "262143328850\n", 5, 26214u},
        {"64 bytes", "7" + std::string(63, ' '), 0, 7u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandardWorld world(4, "1000\n", c.text);
        if (c.chunk != 0) world.kernel.set_read_chunk(paths::MAX_ENERGY_RANGE, c.chunk);
        auto built = CpuCycleTracker::create(world.kernel);
        ASSERT_TRUE(built) << built.error().display();
        EXPECT_EQ((*built)->max_energy_range(), c.range);
        const auto reads = world.kernel.calls(CallKind::Read);
        // One read for the whole build: neither a second one to look for the end of the file nor
        // one of the energy file.
        ASSERT_EQ(reads.size(), 1u);
        // One byte more than the longest text accepted, so a 65th byte shows that the text is too
        // long without reading further.
        EXPECT_THAT(reads[0].text, ::testing::EndsWith(" count=65"));
    }
}

// One way for create to fail. arrange prepares the world, and the rest is what must be seen
// afterwards: the exact error text, the exact log lines and the closes in order. A case gives cpus
// and pin_dir_opened only where the defaults do not fit, and must give cpus to reach
// pin_dir_opened, as these are set by position.
struct BuildFailure {
    const char* name;
    std::function<void(StandardWorld&)> arrange;
    std::string error;
    std::vector<LoggedLine> logs;
    // What it closes before the pin directory, which goes last once opened.
    std::vector<std::string> closed;
    // Given to the StandardWorld. after_events(4) and the lists built on it hold only for the
    // default.
    int cpus = 4;
    // False where the build ends before it has the directory open. The test then expects no close
    // of it, and no map may have been opened either.
    bool pin_dir_opened = true;
};

// Serves the same purpose as the one for MaxRangeCase; the struct also holds a function, which has
// no useful printed form.
void PrintTo(const BuildFailure& c, std::ostream* os) {
    *os << c.name;
}

// Shared by two cases: a missing energy file and one whose stat is refused are reported alike,
// with this line and the same error.
const std::string RAPL_MISSING =
    "cputolvane_kiln: init_globals: RAPL interface not found at "
    "/sys/class/powercap/intel-rapl:0/energy_uj, aborting BPF setup.";
const std::string RANGE_PATH = paths::MAX_ENERGY_RANGE;

// The returned function holds its own copy of the text, because it runs when the test starts, long
// after this call has returned.
std::function<void(StandardWorld&)> range_text(std::string text) {
    return [text](StandardWorld& w) { w.kernel.set_content(paths::MAX_ENERGY_RANGE, text); };
}

// Puts another range file in place of the one checked, before it is opened.
std::function<void(StandardWorld&)> range_replaced_before_open(FileOptions options) {
    return [options](StandardWorld& w) {
        // The first openat of a build is the range file's, the second the energy file's. The hook
        // runs just before it, when fstatat has already accepted the old file, so the swap falls
        // between the check and the open.
        w.kernel.before_nth(CallKind::Openat, 1, [&k = w.kernel, options] {
            // Removed and added anew so that the path leads to a different file. Writing new
            // content into the old one would leave it the file that was checked, and there would
            // be no replacement to detect.
            k.remove_file(paths::MAX_ENERGY_RANGE);
            k.add_file(paths::MAX_ENERGY_RANGE, "262143328850\n", options);
        });
    };
}

// The cases go roughly by the step at which the build stops, so the close lists grow along the
// table. Where the world refuses a call, the expected text is the system's message with the errno,
// for example 13 for EACCES. The perf event messages carry the bare number instead.
std::vector<BuildFailure> build_failures() {
    return {
        {"RaplFileMissing",
         [](StandardWorld& w) { w.kernel.remove_file(paths::ENERGY); },
         "RAPL interface not available",
         {error_line(RAPL_MISSING)},
         {},
         4,
         false},
        {"RaplStatRefused",
         [](StandardWorld& w) { w.kernel.set_stat_errno(paths::ENERGY, EACCES); },
         "RAPL interface not available",
         {error_line(RAPL_MISSING)},
         {},
         4,
         false},
        // The pin directory: nothing is pinned when it is missing or not one
        // root alone can change, and it is this process's only while locked.
        {"PinDirMissing",
         [](StandardWorld& w) {
             // Once the last pin is gone the directory is gone too, so opening it gives ENOENT and
             // there is no descriptor to close.
             for (const char* pin : paths::PINS) w.kernel.unpin(pin);
         },
         "No such file or directory (os error 2)",
         {},
         {},
         4,
         false},
        {"PinDirOpenRefused",
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::Open, 1, EACCES); },
         "Permission denied (os error 13)",
         {},
         {},
         4,
         false},
        {"PinDirIsASymlink",
         [](StandardWorld& w) { w.kernel.add_symlink(paths::PIN_DIRECTORY, 65534); },
         "Pin directory /sys/fs/bpf/cputolvane is a symbolic link owned by uid 65534 with mode "
         "0777, not a directory; remove it and load the program again",
         {},
         {"symlink /sys/fs/bpf/cputolvane"},
         4,
         false},
        {"PinDirIsAFile",
         [](StandardWorld& w) { w.kernel.add_file(paths::PIN_DIRECTORY, "", {.mode = 0644}); },
         "Pin directory /sys/fs/bpf/cputolvane is a regular file owned by uid 0 with mode 0644, "
         "not a directory; remove it and load the program again",
         {},
         {"file /sys/fs/bpf/cputolvane"},
         4,
         false},
        {"PinDirUnnamable",
         [](StandardWorld& w) {
             // The link makes the first open fail, as O_DIRECTORY | O_NOFOLLOW does not accept it.
             // PinDirIsASymlink shows a second open that serves to describe what stands there.
             w.kernel.add_symlink(paths::PIN_DIRECTORY, 65534);
             // Makes that second open fail. The message then leaves out the kind, the owner and
             // the mode but still says what to do, and nothing was opened that would need closing.
             w.kernel.fail_nth(CallKind::Open, 2, EACCES);
         },
         "Pin directory /sys/fs/bpf/cputolvane is not a directory; remove it and load the "
         "program again",
         {},
         {},
         4,
         false},
        {"PinDirOwnedByAUser",
         [](StandardWorld& w) {
             // Mode 0755 would also fail the later check on who can open the directory. The
             // message names the owner instead, so ownership and write access are checked first.
             w.kernel.set_directory(paths::PIN_DIRECTORY, {.mode = 0755, .uid = 1000});
         },
         "Pin directory /sys/fs/bpf/cputolvane is owned by uid 1000 with mode 0755; it must be "
         "a directory owned by root and not writable by group or others",
         {},
         {}},
        {"PinDirGroupWritable",
         [](StandardWorld& w) {
             // 0775 & 0022 is 0020, the group's write bit. Root's ownership does not make up for
             // it, because the group could put other pins in place.
             w.kernel.set_directory(paths::PIN_DIRECTORY, {.mode = 0775, .uid = 0});
         },
         "Pin directory /sys/fs/bpf/cputolvane is owned by uid 0 with mode 0775; it must be a "
         "directory owned by root and not writable by group or others",
         {},
         {}},
        {"PinDirWorldWritableSticky",
         [](StandardWorld& w) {
             // The sticky bit does not help: it limits who may remove entries, but others could
             // still add their own. The mode is printed with it, as 1777.
             w.kernel.set_directory(paths::PIN_DIRECTORY, {.mode = 01777, .uid = 0});
         },
         "Pin directory /sys/fs/bpf/cputolvane is owned by uid 0 with mode 1777; it must be a "
         "directory owned by root and not writable by group or others",
         {},
         {}},
        // Whoever can open the directory can hold its lock for ever.
        {"PinDirReadableByOthers",
         [](StandardWorld& w) {
             // 0755 & 0022 is 0, so the write check passes and the second check refuses it, with
             // its own wording.
             w.kernel.set_directory(paths::PIN_DIRECTORY, {.mode = 0755, .uid = 0});
         },
         "Pin directory /sys/fs/bpf/cputolvane is owned by uid 0 with mode 0755; it must be a "
         "directory owned by root that group and others cannot open",
         {},
         {}},
        {"PinDirOpenToItsGroup",
         [](StandardWorld& w) {
             // 0750 gives others nothing, but the group's read bit is enough to open the directory
             // and take the lock.
             w.kernel.set_directory(paths::PIN_DIRECTORY, {.mode = 0750, .uid = 0});
         },
         "Pin directory /sys/fs/bpf/cputolvane is owned by uid 0 with mode 0750; it must be a "
         "directory owned by root that group and others cannot open",
         {},
         {}},
        {"PinDirSearchableByOthers",
         [](StandardWorld& w) {
             // The search bit alone is refused as well, although it does not allow the directory
             // to be opened for reading.
             w.kernel.set_directory(paths::PIN_DIRECTORY, {.mode = 0701, .uid = 0});
         },
         "Pin directory /sys/fs/bpf/cputolvane is owned by uid 0 with mode 0701; it must be a "
         "directory owned by root that group and others cannot open",
         {},
         {}},
        {"PinDirFstatRefused",
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::Fstat, 1, EIO); },
         "Input/output error (os error 5)",
         {},
         {}},
        {"PinDirLockedByAnotherProcess",
         [](StandardWorld& w) { w.kernel.hold_lock_elsewhere(paths::PIN_DIRECTORY, true); },
         "Another process holds the tracker of /sys/fs/bpf/cputolvane",
         {},
         {}},
        {"PinDirLockRefused",
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::Flock, 1, ENOLCK); },
         "No locks available (os error 37)",
         {},
         {}},
        {"FirstMapMissing",
         [](StandardWorld& w) { w.kernel.unpin(paths::LAST_RECORDED_CYCLE_MAP); },
         "No such file or directory (os error 2)",
         {},
         {}},
        {"SecondMapMissing",
         [](StandardWorld& w) { w.kernel.unpin(paths::LAST_RUNNING_PID_MAP); },
         "No such file or directory (os error 2)",
         {},
         {RECORDED}},
        {"ThirdMapRefused",
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::BpfObjGet, 3, EPERM); },
         "Operation not permitted (os error 1)",
         {},
         {PID, RECORDED}},
        {"FourthMapMissing",
         [](StandardWorld& w) { w.kernel.unpin(paths::DESYNC_COUNTER); },
         "No such file or directory (os error 2)",
         {},
         {UID, PID, RECORDED}},
        // The map's own descriptor is closed first, then those opened before it.
        {"SecondMapInfoRefused",
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::BpfObjGetInfoByFd, 2, ENOMEM); },
         "Cannot allocate memory (os error 12)",
         {},
         {PID, RECORDED}},
        {"PossibleCpusNegative",
         [](StandardWorld& w) { w.kernel.override_num_possible_cpus(-EINVAL); },
         "Failed to get number of possible CPUs: Invalid argument (os error 22)",
         {},
         after_events(0)},
        {"PossibleCpusZero",
         [](StandardWorld& w) { w.kernel.override_num_possible_cpus(0); },
         "Failed to get number of possible CPUs",
         {},
         after_events(0)},
        {"NoPrivilegeForSystemWideCounting",
         [](StandardWorld& w) { w.kernel.fail_always(CallKind::PerfEventOpen, EACCES); },
         "Failed to open perf event for CPU 0: 13",
         {error_line("cputolvane_kiln: perf_event_open failed for cpu 0: 13")},
         after_events(0)},
        {"NoHardwareCounter",
         [](StandardWorld& w) { w.kernel.set_hardware_events_supported(false); },
         "Failed to open perf event for CPU 0: 2",
         {error_line("cputolvane_kiln: perf_event_open failed for cpu 0: 2")},
         after_events(0)},
        {"OfflineCpu2",
         [](StandardWorld& w) { w.kernel.set_cpu_online(2, false); },
         "Failed to open perf event for CPU 2: 19",
         {error_line("cputolvane_kiln: perf_event_open failed for cpu 2: 19")},
         after_events(2)},
        {"LastCpuRefused",
         [](StandardWorld& w) { w.kernel.fail_perf_event_open_on_cpu(3, EBUSY); },
         "Failed to open perf event for CPU 3: 16",
         {error_line("cputolvane_kiln: perf_event_open failed for cpu 3: 16")},
         after_events(3)},
        {"TscEventsMissing",
         [](StandardWorld& w) { w.kernel.unpin(paths::TSC_EVENTS); },
         "No such file or directory (os error 2)",
         {},
         after_events(4)},
        {"TscEventsInfoRefused",
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::BpfObjGetInfoByFd, 5, EPERM); },
         "Operation not permitted (os error 1)",
         {},
         after_tsc_events()},
        {"TscEventsPerCpu",
         [](StandardWorld& w) {
             // Key and value size are those of a fitting map, so the refusal can come only from
             // the type. A per-CPU map takes a value for each possible CPU in one update, more
             // than the 4 bytes of a descriptor.
             w.replace_map(paths::TSC_EVENTS, {.type = map_type::PERCPU_ARRAY,
                                               .key_size = 4,
                                               .value_size = 4,
                                               .max_entries = 4});
         },
         "map of type BPF_MAP_TYPE_PERCPU_ARRAY (6) is per-CPU: it must be written with the "
         "per-CPU update",
         {},
         after_tsc_events()},
        // The kind is checked before the sizes.
        {"TscEventsPerCpuHashOfWrongSizes",
         [](StandardWorld& w) {
             w.replace_map(
                 paths::TSC_EVENTS,
                 {.type = map_type::PERCPU_HASH, .key_size = 8, .value_size = 8, .max_entries = 4});
         },
         "map of type BPF_MAP_TYPE_PERCPU_HASH (5) is per-CPU: it must be written with the "
         "per-CPU update",
         {},
         after_tsc_events()},
        {"TscEventsLruPerCpu",
         [](StandardWorld& w) {
             // Right sizes again. With the two cases above, this shows the hash, the array and the
             // LRU form of per-CPU maps refused alike.
             w.replace_map(paths::TSC_EVENTS, {.type = map_type::LRU_PERCPU_HASH,
                                               .key_size = 4,
                                               .value_size = 4,
                                               .max_entries = 4});
         },
         "map of type BPF_MAP_TYPE_LRU_PERCPU_HASH (10) is per-CPU: it must be written with "
         "the per-CPU update",
         {},
         after_tsc_events()},
        {"TscEventsEightByteValues",
         [](StandardWorld& w) {
             // In the message the first number is the size the tracker writes, 4 for a descriptor,
             // and the second the map's own. The update is not tried, as the kernel would read 8
             // bytes from a 4-byte value.
             w.replace_map(
                 paths::TSC_EVENTS,
                 {.type = map_type::ARRAY, .key_size = 4, .value_size = 8, .max_entries = 4});
         },
         "value_size 4 != 8",
         {},
         after_tsc_events()},
        // The value size is checked before the key size.
        {"TscEventsBothSizesWrong",
         [](StandardWorld& w) {
             // A key of 8 would be refused too, but the message speaks of the value, which shows
             // the order of the two checks.
             w.replace_map(
                 paths::TSC_EVENTS,
                 {.type = map_type::HASH, .key_size = 8, .value_size = 2, .max_entries = 4});
         },
         "value_size 4 != 2",
         {},
         after_tsc_events()},
        {"TscEventsEightByteKeys",
         [](StandardWorld& w) {
             // A hash map, because an array map's keys are 4 bytes wide by the kernel's rules and
             // it could not stand for this case.
             w.replace_map(
                 paths::TSC_EVENTS,
                 {.type = map_type::HASH, .key_size = 8, .value_size = 4, .max_entries = 4});
         },
         "key_size 4 != 8",
         {},
         after_tsc_events()},
        {"TscEventsTooSmall",
         [](StandardWorld& w) {
             // Type and sizes fit, so the checks pass and writing begins. Keys 0 and 1 have room,
             // key 2 lies beyond max_entries and gives E2BIG, errno 7.
             w.replace_map(paths::TSC_EVENTS, {.type = map_type::PERF_EVENT_ARRAY,
                                               .key_size = 4,
                                               .value_size = 4,
                                               .max_entries = 2});
         },
         "Argument list too long (os error 7)",
         {},
         after_tsc_events()},
        {"TscEventsWriteRefused",
         [](StandardWorld& w) { w.kernel.fail_nth(CallKind::BpfMapUpdateElem, 1, EPERM); },
         "Operation not permitted (os error 1)",
         {},
         after_tsc_events()},
        {"RangeFileMissing",
         [](StandardWorld& w) { w.kernel.remove_file(paths::MAX_ENERGY_RANGE); },
         "No such file or directory (os error 2)",
         {TSC_READY},
         after_tsc_events()},
        {"RangeFileOpenRefused",
         [](StandardWorld& w) { w.kernel.set_open_errno(paths::MAX_ENERGY_RANGE, EACCES); },
         "Permission denied (os error 13)",
         {TSC_READY},
         after_tsc_events()},
        {"RangeFileReadFails",
         [](StandardWorld& w) { w.kernel.set_read_errno(paths::MAX_ENERGY_RANGE, EIO); },
         "Input/output error (os error 5)",
         {TSC_READY},
         after_range_file()},
        // Neither energy file is opened in a way that can block, nor read
        // beyond one bounded read, nor opened at all when it is not a
        // regular file.
        {"RangeFileIsAFifo",
         [](StandardWorld& w) {
             w.kernel.remove_file(paths::MAX_ENERGY_RANGE);
             // Refused by the check on the path, before any open, so the close list has no range
             // file. In RangeFileBecomesAFifoBeforeItsOpen the FIFO appears after that check;
             // there it is opened, recognised by fstat and closed.
             w.kernel.add_file(paths::MAX_ENERGY_RANGE, "", {.type = S_IFIFO});
         },
         RANGE_PATH + " is not a regular file: found a FIFO",
         {TSC_READY},
         after_tsc_events()},
        {"RangeFileIsADevice",
         [](StandardWorld& w) {
             w.kernel.remove_file(paths::MAX_ENERGY_RANGE);
             // Opening a device can already have an effect on it, so recognising one only after
             // the open would be too late.
             w.kernel.add_file(paths::MAX_ENERGY_RANGE, "", {.type = S_IFCHR});
         },
         RANGE_PATH + " is not a regular file: found a character device",
         {TSC_READY},
         after_tsc_events()},
        // A regular file put in the checked one's place before the open is
        // opened, found to be another file, and closed.
        {"RangeFileReplacedBeforeItsOpen",
         range_replaced_before_open({}),
         RANGE_PATH + " was replaced while it was opened",
         {TSC_READY},
         after_range_file()},
        {"RangeFileBecomesAFifoBeforeItsOpen",
         range_replaced_before_open({.type = S_IFIFO}),
         RANGE_PATH + " is not a regular file: found a FIFO",
         {TSC_READY},
         after_range_file()},
        {"RangeLongerThan64Bytes",
         range_text("7" + std::string(64, ' ')),
         RANGE_PATH + " holds more than 64 bytes",
         {TSC_READY},
         after_range_file()},
        {"RangeFarBeyondTheBound",
         range_text(std::string(1 << 20, '9')),
         RANGE_PATH + " holds more than 64 bytes",
         {TSC_READY},
         after_range_file()},
        {"EnergyFileIsAFifo",
         [](StandardWorld& w) {
             w.kernel.remove_file(paths::ENERGY);
             // The stat at the start of the build asks only whether the file is there, so a FIFO
             // gets past it. It is refused when the energy file's turn comes, after both messages
             // were logged and the range file was closed.
             w.kernel.add_file(paths::ENERGY, "", {.type = S_IFIFO});
         },
         std::string(paths::ENERGY) + " is not a regular file: found a FIFO",
         {TSC_READY, MAX_ENERGY},
         after_range_file()},
        {"EnergyFileIsADevice",
         [](StandardWorld& w) {
             w.kernel.remove_file(paths::ENERGY);
             // Takes the same path as the FIFO: the range has been read and logged by then, and
             // the energy file itself is not opened.
             w.kernel.add_file(paths::ENERGY, "", {.type = S_IFCHR});
         },
         std::string(paths::ENERGY) + " is not a regular file: found a character device",
         {TSC_READY, MAX_ENERGY},
         after_range_file()},
        {"EnergyFileFstatRefused",
         [](StandardWorld& w) {
             // The directory's and the range file's come first.
             w.kernel.fail_nth(CallKind::Fstat, 3, EIO);
         },
         "Input/output error (os error 5)",
         {TSC_READY, MAX_ENERGY},
         with_energy_file(after_range_file())},
        {"RangeNotUtf8",
         range_text("12\xff\n"),
         "stream did not contain valid UTF-8",
         {TSC_READY},
         after_range_file()},
        {"RangeCutUtf8",
         range_text("12\xe2\x80"),
         "stream did not contain valid UTF-8",
         {TSC_READY},
         after_range_file()},
        {"RangeEmpty", range_text(""), "Empty file: " + RANGE_PATH,
         with_tsc_ready({error_line("cputolvane_kiln: Empty file: " + RANGE_PATH)}),
         after_range_file()},
        {"RangeOnlyLineFeed",
         range_text("\n"),
         "cannot parse integer from empty string",
         {TSC_READY},
         after_range_file()},
        {"RangeNotDigits",
         range_text("12a\n"),
         "invalid digit found in string",
         {TSC_READY},
         after_range_file()},
        {"RangeTwoNumbers",
         range_text("1 2\n"),
         "invalid digit found in string",
         {TSC_READY},
         after_range_file()},
        {"RangeTooLarge",
         range_text("9223372036854775808\n"),
         "number too large to fit in target type",
         {TSC_READY},
         after_range_file()},
        {"RangeTooSmall",
         range_text("-9223372036854775809\n"),
         "number too small to fit in target type",
         {TSC_READY},
         after_range_file()},
        {"RangeZero", range_text("0"), "Failed to read max package energy",
         with_tsc_ready(
             {error_line("cputolvane_kiln: Failed to read max package energy from " + RANGE_PATH)}),
         after_range_file()},
        {"RangeMinusZero", range_text("-0\n"), "Failed to read max package energy",
         with_tsc_ready(
             {error_line("cputolvane_kiln: Failed to read max package energy from " + RANGE_PATH)}),
         after_range_file()},
        {"EnergyFileOpenRefused",
         [](StandardWorld& w) { w.kernel.set_open_errno(paths::ENERGY, EACCES); },
         "Permission denied (os error 13)",
         {TSC_READY, MAX_ENERGY},
         after_range_file()},
        {"OneCpuMachineRefusesItsCpu",
         [](StandardWorld& w) { w.kernel.fail_perf_event_open_on_cpu(0, ENODEV); },
         "Failed to open perf event for CPU 0: 19",
         {error_line("cputolvane_kiln: perf_event_open failed for cpu 0: 19")},
         {DESYNC, UID, PID, RECORDED},
         1},
    };
}

// Holds no state of its own; a fresh world is built for each case, so no arranged failure carries
// over to the next.
class BuildFails : public ::testing::TestWithParam<BuildFailure> {};

TEST_P(BuildFails, WithItsErrorItsMessagesAndNothingLeftOpen) {
    const BuildFailure& c = GetParam();
    StandardWorld world(c.cpus);
    // Must come before create, because the refusals, replaced files and hooks act on the calls
    // that create makes.
    c.arrange(world);
    LogCapture logs;

    auto built = CpuCycleTracker::create(world.kernel);
    // Has to stop the test here, as there is no error to display when the build succeeded.
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), c.error);
    EXPECT_THAT(logs.lines(), ElementsAreArray(c.logs));
    std::vector<std::string> closed = c.closed;
    // Last for the same reason as in a normal destruction: the lock is to be held until the other
    // descriptors are closed.
    if (c.pin_dir_opened) closed.push_back(PIN_DIR);
    // Compares order as well as content, so a change in the order of steps or of members in the
    // build shows here even if nothing stays open.
    EXPECT_THAT(world.kernel.close_order(), ElementsAreArray(closed));
    EXPECT_THAT(world.kernel.open_fd_descriptions(), IsEmpty());
    // Whatever failed, the lock goes with the directory, and nothing was
    // written into a map through a directory that was refused.
    EXPECT_EQ(
        world.kernel.lock_holder(paths::PIN_DIRECTORY),
        c.name == std::string("PinDirLockedByAnotherProcess") ? std::optional(-1) : std::nullopt);
    // True when the directory was not opened, when the build ended before asking for the lock, or
    // when the lock was refused. The count is tested before at(0), which would throw on an empty
    // list. A build that did get the lock may open maps, so nothing is asked of it here.
    if (!c.pin_dir_opened || world.kernel.call_count(CallKind::Flock) == 0 ||
        world.kernel.calls(CallKind::Flock).at(0).result != 0) {
        EXPECT_EQ(world.kernel.call_count(CallKind::BpfObjGet), 0u);
    }
}

// Case names become test names here too, so a new row in the table needs one that is not yet
// taken.
INSTANTIATE_TEST_SUITE_P(Construction, BuildFails, ::testing::ValuesIn(build_failures()),
                         [](const auto& test) { return std::string(test.param.name); });

// The max-range file's text failures are logged at their step: an empty
// file while it is still open, a value of 0 after it was closed.
TEST(Construction, RangeFileMessagesComeOnTheirSideOfItsClose) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
        // True if the message must come while the file is still open, false if it must come after
        // the close.
        bool before_close;
    };
    const Case cases[] = {
        {"empty", "", "cputolvane_kiln: Empty file: " + RANGE_PATH, true},
        {"zero", "0\n", "cputolvane_kiln: Failed to read max package energy from " + RANGE_PATH,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandardWorld world(4, "1000\n", c.text);
        LogCapture logs;
        // Puts kernel calls and log lines into one sequence, which the separate records of the two
        // cannot give. It has to exist before create runs to see both.
        Timeline timeline(world.kernel, logs);
        ASSERT_FALSE(CpuCycleTracker::create(world.kernel));
        const auto opens = world.kernel.open_calls();
        // The directory and the range file. A third open would mean that the build went on to the
        // energy file despite the bad text.
        ASSERT_EQ(opens.size(), 2u);
        ASSERT_EQ(opens[1].path, paths::MAX_ENERGY_RANGE);
        // The calls are looked up by descriptor number, taken from the result of the open, so the
        // close of another file is not mistaken for this one.
        const std::string fd = std::to_string(opens[1].result);
        const int read = timeline.index_of("read fd=" + fd + " count=65");
        const int logged = timeline.index_of("log: " + c.message);
        const int closed = timeline.index_of("close fd=" + fd);
        // A negative index means that the entry was not found. Without these checks a missing
        // entry would compare as earlier than the others and could pass for the right order.
        ASSERT_GE(read, 0);
        ASSERT_GE(logged, 0);
        ASSERT_GE(closed, 0);
        EXPECT_LT(read, logged);
        // Both sides are booleans, so one line checks either order; on a mismatch the whole
        // sequence is printed.
        EXPECT_EQ(logged < closed, c.before_close) << ::testing::PrintToString(timeline.entries());
    }
}

TEST(Construction, WithoutRaplNothingElseIsTried) {
    StandardWorld world;
    world.kernel.remove_file(paths::ENERGY);
    ASSERT_FALSE(CpuCycleTracker::create(world.kernel));
    // A single call means that not even the pin directory was opened or locked, so on a machine
    // without RAPL the build leaves no trace in the kernel.
    EXPECT_EQ(world.kernel.calls().size(), 1u);
    EXPECT_EQ(world.kernel.calls().at(0).kind, CallKind::Stat);
}

TEST(Construction, APerfEventFailureEndsTheLoopAndWritesNothing) {
    StandardWorld world;
    // CPU 1 rather than 0, so that one event is already open when the refusal comes and two CPUs
    // are still to follow.
    world.kernel.set_cpu_online(1, false);
    ASSERT_FALSE(CpuCycleTracker::create(world.kernel));
    // CPUs after the refused one are not tried, tsc_events is never opened.
    EXPECT_EQ(world.kernel.perf_event_calls().size(), 2u);
    // The four maps opened ahead of the events; tsc_events would be the fifth.
    EXPECT_EQ(world.kernel.obj_get_calls().size(), 4u);
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapUpdateElem), 0u);
}

TEST(Construction, AWrongTscEventsMapIsNotWritten) {
    StandardWorld world;
    // An update reads value_size bytes from the caller's memory, here 8 where a descriptor has 4,
    // so the sizes must be compared before the first write. The zero count below shows that they
    // are.
    world.replace_map(paths::TSC_EVENTS,
                      {.type = map_type::ARRAY, .key_size = 4, .value_size = 8, .max_entries = 4});
    ASSERT_FALSE(CpuCycleTracker::create(world.kernel));
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapUpdateElem), 0u);
}

TEST(Construction, AWriteRefusedAtOneCpuLeavesLaterCpusUnwritten) {
    StandardWorld world;
    // The second update is CPU 1's, so CPU 0 has been written by the time the build fails.
    world.kernel.fail_nth(CallKind::BpfMapUpdateElem, 2, EPERM);
    auto built = CpuCycleTracker::create(world.kernel);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), "Operation not permitted (os error 1)");
    // A refused call is counted as well: one write that worked and one that failed, with CPUs 2
    // and 3 left out.
    EXPECT_EQ(world.kernel.call_count(CallKind::BpfMapUpdateElem), 2u);
}

// The type need not be PERF_EVENT_ARRAY: a map that is not per-CPU and has 4-byte keys and values
// passes the checks. An ordinary array also keeps the bytes as written, so they can be read back.
TEST(Construction, AnyPlainMapOfTheRightSizesIsWritten) {
    StandardWorld world;
    const MapId plain = world.replace_map(
        paths::TSC_EVENTS,
        {.type = map_type::ARRAY, .key_size = 4, .value_size = 4, .max_entries = 4});
    auto built = CpuCycleTracker::create(world.kernel);
    ASSERT_TRUE(built) << built.error().display();
    const auto calls = world.kernel.perf_event_calls();
    for (std::uint32_t cpu = 0; cpu < 4; ++cpu) {
        const auto value = world.kernel.value(plain, key32(cpu));
        // Stops before value is dereferenced below if nothing is stored under this CPU's key.
        ASSERT_TRUE(value);
        std::int32_t fd;
        // The map holds plain bytes with no promise of alignment for an int, so the descriptor is
        // copied out rather than read through a cast pointer.
        std::memcpy(&fd, value->data(), 4);
        EXPECT_EQ(fd, calls[cpu].result) << "cpu " << cpu;
    }
}

}  // namespace
}  // namespace tolvane::test
