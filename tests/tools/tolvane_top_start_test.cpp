// SPDX-License-Identifier: BSD-3-Clause
// What tolvane-top finds out when it cannot track, in process: the holder of
// the one-client lock (from /proc/locks text, and live from a child process
// that holds a flock), and what its own registry says when a start fails, on
// the in-memory kernel.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client_lock.h"
#include "left_lock.h"
#include "library.h"
#include "log.h"
#include "prerequisites.h"
#include "standard_world.h"
#include "tool_support.h"

namespace tolvane::top {
namespace {

using test::StandardWorld;
using test::TestRegistry;

// ---- /proc/locks ----------------------------------------------------------

TEST(FindFlockHolders, OnlyHeldFlocksOnThatFileByAnotherProcessCount) {
    const dev_t dev = makedev(0x0, 0x2d);
    const ino_t ino = 1234;
    const struct {
        const char* name;
        std::string locks;
        std::vector<pid_t> holders;
    } cases[] = {
        {"exclusive", "1: FLOCK  ADVISORY  WRITE 4321 00:2d:1234 0 EOF\n", {4321}},
        {"shared", "1: FLOCK  ADVISORY  READ 4321 00:2d:1234 0 EOF\n", {4321}},
        {"after others",
         "1: POSIX  ADVISORY  WRITE 11 00:2d:1234 0 EOF\n"
         "2: FLOCK  ADVISORY  WRITE 12 00:2d:1235 0 EOF\n"
         "3: FLOCK  ADVISORY  WRITE 13 00:2e:1234 0 EOF\n"
         "4: OFDLCK ADVISORY  READ  -1 00:2d:1234 0 EOF\n"
         "5: FLOCK  ADVISORY  WRITE 4321 00:2d:1234 0 EOF\n",
         {4321}},
        {"several shared, in order",
         "1: FLOCK  ADVISORY  READ 6 00:2d:1234 0 EOF\n"
         "2: FLOCK  ADVISORY  READ 5 00:2d:1234 0 EOF\n",
         {6, 5}},
        {"a waiter is not a holder", "1: -> FLOCK  ADVISORY  WRITE 99 00:2d:1234 0 EOF\n", {}},
        {"this process", "1: FLOCK  ADVISORY  WRITE 777 00:2d:1234 0 EOF\n", {}},
        {"this process, then another",
         "1: FLOCK  ADVISORY  WRITE 777 00:2d:1234 0 EOF\n"
         "1: -> FLOCK  ADVISORY  WRITE 5 00:2d:1234 0 EOF\n"
         "2: FLOCK  ADVISORY  READ 6 00:2d:1234 0 EOF\n",
         {6}},
        {"outside the PID namespace", "1: FLOCK  ADVISORY  WRITE 0 00:2d:1234 0 EOF\n", {0}},
        {"malformed file id", "1: FLOCK  ADVISORY  WRITE 8 00:2dx:1234 0 EOF\n", {}},
        {"garbage", "FLOCK\n\n1:\n1: FLOCK ADVISORY WRITE abc 00:2d:1234\n", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream locks(c.locks);
        EXPECT_EQ(find_flock_holders(locks, dev, ino, 777), c.holders);
    }
    // Device numbers are hexadecimal, minors may be wider than two digits.
    std::istringstream wide("1: FLOCK  ADVISORY  WRITE 42 103:10a:9 0 EOF\n");
    EXPECT_EQ(find_flock_holders(wide, makedev(0x103, 0x10a), 9, 1), std::vector<pid_t>{42});
}

// A descriptor's fdinfo lists the locks taken through its open file, with the
// pid of whoever took them: any held flock on the file counts, whatever pid.
TEST(FdinfoHoldsFlock, AHeldFlockLineOnThatFileCounts) {
    const dev_t dev = makedev(0xfe, 0x0);
    const ino_t ino = 247066;
    const std::string head = "pos:\t0\nflags:\t02300000\nmnt_id:\t32\nino:\t247066\n";
    const struct {
        const char* name;
        std::string fdinfo;
        bool holds;
    } cases[] = {
        {"exclusive", head + "lock:\t1: FLOCK  ADVISORY  WRITE 30940 fe:00:247066 0 EOF\n", true},
        {"shared, taken by a pid since gone",
         head + "lock:\t1: FLOCK  ADVISORY  READ 1 fe:00:247066 0 EOF\n", true},
        {"after a POSIX lock",
         head + "lock:\t1: POSIX  ADVISORY  WRITE 9 fe:00:247066 0 EOF\n"
                "lock:\t2: FLOCK  ADVISORY  WRITE 9 fe:00:247066 0 EOF\n",
         true},
        {"no lock", head, false},
        {"only a POSIX lock", head + "lock:\t1: POSIX  ADVISORY  WRITE 9 fe:00:247066 0 EOF\n",
         false},
        {"another file", head + "lock:\t1: FLOCK  ADVISORY  WRITE 9 fe:00:247067 0 EOF\n", false},
        {"not a lock field", head + "tfd:\t1: FLOCK  ADVISORY  WRITE 9 fe:00:247066 0 EOF\n",
         false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream fdinfo(c.fdinfo);
        EXPECT_EQ(fdinfo_holds_flock(fdinfo, dev, ino), c.holds);
    }
}

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "tolvane-top-start.XXXXXX";
        ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string dir_;
};

// A child that holds a flock on `path` until it is killed.
pid_t hold_flock(const std::string& path, int operation) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const char ok = fd >= 0 && ::flock(fd, operation | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 'n';
    const bool locked = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
    return locked ? pid : -1;
}

// A holder forked from this process has its command name.
std::string own_command_name() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST_F(TempDir, ClientLockHolderIsFoundLiveAndNotTaken) {
    EXPECT_EQ(client_lock_holder(dir_.c_str()), std::nullopt);

    const pid_t child = hold_flock(dir_, LOCK_EX);
    ASSERT_GT(child, 0);
    const std::optional<LockHolder> holder = client_lock_holder(dir_.c_str());
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, child);
    EXPECT_EQ(holder->name, own_command_name());
    // Looking did not take or break the lock.
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    end(child);
    EXPECT_EQ(client_lock_holder(dir_.c_str()), std::nullopt);

    // This process's own lock (the library's, once it has built) is not another client.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(client_lock_holder(dir_.c_str()), std::nullopt);
    ::close(fd);

    // A symbolic link is not the pin directory: the library would not lock through it.
    const std::string link = dir_ + "/link";
    ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
    const pid_t again = hold_flock(dir_, LOCK_SH);
    ASSERT_GT(again, 0);
    EXPECT_EQ(client_lock_holder(link.c_str()), std::nullopt);
    EXPECT_EQ(client_lock_holder(dir_.c_str())->pid, again);
    end(again);
}

// A flock outlives the process that took it while another has its open file:
// the pid /proc/locks gives is then dead, or lives without the file. The
// holder named is a live process that has the locked file open, or unknown.
TEST_F(TempDir, ClientLockHolderIsALiveProcessWithTheLockedFileOrUnknown) {
    enum class Named { taker, child, unknown };
    const struct {
        const char* name;
        test::LockLeft how;
        Named holder;
    } cases[] = {
        {"kept by the taker", test::LockLeft::kept, Named::taker},
        {"the taker forked and exited", test::LockLeft::to_child_on_exit, Named::child},
        {"the taker forked and closed it", test::LockLeft::to_child_on_close, Named::child},
        {"only a socket has it", test::LockLeft::in_a_socket, Named::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::LeftLock left(dir_, c.how);
        ASSERT_TRUE(left.locked());
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is held";
        ::close(fd);

        const pid_t expected = c.holder == Named::taker   ? left.taker()
                               : c.holder == Named::child ? left.child()
                                                          : 0;
        // The holder found the time before is asked first, and named only
        // while it still has the file open: a live taker that closed it is not.
        for (const pid_t last_pid : {pid_t{0}, left.taker(), ::getppid()}) {
            SCOPED_TRACE("last holder " + std::to_string(last_pid));
            const std::optional<LockHolder> holder = client_lock_holder(dir_.c_str(), last_pid);
            ASSERT_TRUE(holder.has_value());
            EXPECT_EQ(holder->pid, expected);
            EXPECT_EQ(holder->unknown, c.holder == Named::unknown);
            EXPECT_EQ(holder->name, c.holder == Named::unknown ? "" : own_command_name());
        }
    }
    EXPECT_EQ(client_lock_holder(dir_.c_str()), std::nullopt);
}

// ---- a failed start, in the library's words --------------------------------

const std::string kMaxRange = paths::MAX_ENERGY_RANGE;
const std::string kEnergy = paths::ENERGY;

struct FailedStart {
    const char* name;
    std::function<void(StandardWorld&)> make;
    std::string error;  // what start_tracking() fails with
};

// The library logs the failure where it meets it, and the registry may log
// it again with less detail (the summary of a failed build drops a path) or
// say what it did about it: the first error is the one reported.
TEST(LibraryStart, FailsWithTheFirstErrorTheLibraryLogged) {
    const std::string build = "Failed to initialize CpuCycleTracker: ";
    const std::string not_found = "No such file or directory (os error 2)";
    const std::vector<FailedStart> cases = {
        {"no RAPL energy file", [](StandardWorld& w) { w.kernel.remove_file(kEnergy); },
         "init_globals: RAPL interface not found at " + kEnergy + ", aborting BPF setup."},
        {"pin directory writable by others",
         [](StandardWorld& w) {
             w.kernel.set_directory(paths::PIN_DIRECTORY, {.mode = 0777, .uid = 0});
         },
         build +
             "Pin directory /sys/fs/bpf/cputolvane is owned by uid 0 with mode 0777; it must be a "
             "directory owned by root and not writable by group or others"},
        {"pin directory owned by a user",
         [](StandardWorld& w) {
             w.kernel.set_directory(paths::PIN_DIRECTORY, {.mode = 0700, .uid = 65534});
         },
         build +
             "Pin directory /sys/fs/bpf/cputolvane is owned by uid 65534 with mode 0700; it must "
             "be a directory owned by root and not writable by group or others"},
        {"pin directory a symbolic link",
         [](StandardWorld& w) {
             for (const char* pin : paths::PINS) w.kernel.unpin(pin);
             w.kernel.add_symlink(paths::PIN_DIRECTORY, 1000);
         },
         build +
             "Pin directory /sys/fs/bpf/cputolvane is a symbolic link owned by uid 1000 with mode "
             "0777, not a directory; remove it and load the program again"},
        {"another process holds the lock",
         [](StandardWorld& w) { w.kernel.hold_lock_elsewhere(paths::PIN_DIRECTORY, true); },
         build + "Another process holds the tracker of /sys/fs/bpf/cputolvane"},
        {"a map pin missing", [](StandardWorld& w) { w.kernel.unpin(paths::DESYNC_COUNTER); },
         build + not_found},
        {"no hardware cycle counter",
         [](StandardWorld& w) { w.kernel.fail_nth(test::CallKind::PerfEventOpen, 1, ENOENT); },
         "perf_event_open failed for cpu 0: 2"},
        {"cycle counter not permitted on a later CPU",
         [](StandardWorld& w) { w.kernel.fail_nth(test::CallKind::PerfEventOpen, 3, EACCES); },
         "perf_event_open failed for cpu 2: 13"},
        {"no max-range file", [](StandardWorld& w) { w.kernel.remove_file(kMaxRange); },
         build + not_found},
        {"max-range FIFO",
         [](StandardWorld& w) {
             w.kernel.remove_file(kMaxRange);
             w.kernel.add_file(kMaxRange, "", {.type = S_IFIFO});
         },
         build + kMaxRange + " is not a regular file: found a FIFO"},
        {"max-range endless",
         [](StandardWorld& w) { w.kernel.set_content(kMaxRange, std::string(1 << 20, '1')); },
         build + kMaxRange + " holds more than 64 bytes"},
        {"max-range empty", [](StandardWorld& w) { w.kernel.set_content(kMaxRange, ""); },
         "Empty file: " + kMaxRange},
        {"max-range not a number",
         [](StandardWorld& w) { w.kernel.set_content(kMaxRange, "12a\n"); },
         build + "invalid digit found in string"},
        {"max-range zero", [](StandardWorld& w) { w.kernel.set_content(kMaxRange, "0\n"); },
         "Failed to read max package energy from " + kMaxRange},
        {"energy file unreadable",
         [](StandardWorld& w) { w.kernel.set_open_errno(kEnergy, EACCES); },
         build + "Permission denied (os error 13)"},
        {"program pin missing", [](StandardWorld& w) { w.kernel.unpin(paths::PROGRAM); },
         "Failed to get program FD from " + std::string(paths::PROGRAM) + ": -2 (errno: 2)"},
        {"attach refused",
         [](StandardWorld& w) { w.kernel.fail_nth(test::CallKind::BpfLinkCreate, 1, EPERM); },
         "Failed to attach tp_btf sched_switch: -1 (errno: 1)"},
    };
    for (const FailedStart& c : cases) {
        SCOPED_TRACE(c.name);
        StandardWorld world;
        c.make(world);
        TestRegistry registry(world.kernel);
        Library library(registry, world.kernel);
        const Result<void> started = library.start_tracking();
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().display(), c.error);
        EXPECT_FALSE(library.tracking());
        // The sink is gone again: the library logs nothing outside a start.
        EXPECT_EQ(log::max_level(), log::Level::Off);
    }
}

// A start after a failed one reports its own failure, not the earlier one's,
// and a start that succeeds reports none.
TEST(LibraryStart, EachStartReportsItsOwnFailure) {
    StandardWorld world;
    TestRegistry registry(world.kernel);
    Library library(registry, world.kernel);
    world.kernel.hold_lock_elsewhere(paths::PIN_DIRECTORY, true);
    ASSERT_FALSE(library.start_tracking());
    world.kernel.hold_lock_elsewhere(paths::PIN_DIRECTORY, false);
    world.kernel.set_content(kMaxRange, "0\n");
    const Result<void> second = library.start_tracking();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), "Failed to read max package energy from " + kMaxRange);

    world.kernel.set_content(kMaxRange, "262143328850\n");
    EXPECT_TRUE(library.start_tracking().has_value());
    EXPECT_TRUE(library.tracking());
    EXPECT_EQ(library.desync_count(), 0U);
    library.stop_tracking();
    EXPECT_FALSE(library.tracking());
}

// The program reloaded under a built tracker: the start names the map, and
// not the registry's note that it discards the tracker; the next start
// builds anew on the new pins.
TEST(LibraryStart, AStaleTrackerIsReportedByTheMapItNoLongerShares) {
    StandardWorld world;
    TestRegistry registry(world.kernel);
    Library library(registry, world.kernel);
    ASSERT_TRUE(library.start_tracking().has_value());
    library.stop_tracking();
    const test::MapId old = world.desync_counter;
    const std::uint32_t old_id = world.kernel.map_object_id(old);
    world.replace_map(paths::DESYNC_COUNTER, world.kernel.map_spec(old));
    const Result<void> stale = library.start_tracking();
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().display(),
              "Failed to start tracking: Map " + std::string(paths::DESYNC_COUNTER) + " (id " +
                  std::to_string(old_id) + ") is not a map of the program " + paths::PROGRAM);
    EXPECT_TRUE(library.start_tracking().has_value());
    library.stop_tracking();
}

// Before anything is built: the library's own presence checks, and no
// desync count without a tracker.
TEST(LibraryStart, PresenceChecksBuildNothing) {
    StandardWorld world;
    TestRegistry registry(world.kernel);
    Library library(registry, world.kernel);
    EXPECT_TRUE(library.rapl_available());
    EXPECT_TRUE(library.program_present());
    world.kernel.remove_file(kEnergy);
    world.kernel.unpin(paths::PROGRAM);
    EXPECT_FALSE(library.rapl_available());
    EXPECT_FALSE(library.program_present());
    EXPECT_EQ(registry.tracker_for_testing(), nullptr);
    EXPECT_EQ(library.desync_count(), std::nullopt);
}

// ---- what is missing before a start ---------------------------------------

// One line on stderr that names what is missing and what fixes it, and the
// status; nothing is built. A pin this process may not reach (bpffs and the
// pin directory are root's, mode 0700) is not a missing one: loading again
// would not help, running as root would.
TEST(Prerequisites, NameWhatIsMissingAndWhatFixesIt) {
    tools::set_program_name("tolvane-top");  // as main does
    const std::string program = paths::PROGRAM;
    const std::string no_rapl = "no RAPL energy counter at " + kEnergy +
                                " (load the powercap driver: modprobe intel_rapl_msr)";
    const std::string not_pinned =
        "the accounting program is not pinned at " + program + " (run tolvane-load as root)";
    const auto denied = [&](const char* why) {
        return "the accounting program's pin at " + program + " cannot be reached (" + why +
               "): needs root (or CAP_BPF and CAP_PERFMON)";
    };
    const auto unpin = [](StandardWorld& w) { w.kernel.unpin(paths::PROGRAM); };
    const auto no_energy = [](StandardWorld& w) { w.kernel.remove_file(kEnergy); };
    const auto forbid = [](int err) {
        return [err](StandardWorld& w) { w.kernel.set_stat_errno(paths::PROGRAM, err); };
    };
    const struct {
        const char* name;
        std::vector<std::function<void(StandardWorld&)>> make;
        bool library_rapl;        // false: observing, the library's counter not needed
        std::optional<int> exit;  // none: nothing missing
        std::string said;         // after "tolvane-top: "; empty: nothing
    } cases[] = {
        {"everything there", {}, true, std::nullopt, ""},
        {"pin not reached", {forbid(EACCES)}, true, 1, denied("Permission denied")},
        {"pin not permitted", {forbid(EPERM)}, true, 1, denied("Operation not permitted")},
        {"not pinned", {unpin}, true, 4, not_pinned},
        {"no RAPL", {no_energy}, true, 3, no_rapl},
        {"no RAPL, not pinned", {no_energy, unpin}, true, 3, no_rapl + " and " + not_pinned},
        {"no RAPL, pin not reached",
         {no_energy, forbid(EACCES)},
         true,
         3,
         no_rapl + " and " + denied("Permission denied")},
        {"observing without the library's RAPL", {no_energy}, false, std::nullopt, ""},
        {"observing, pin not reached", {forbid(EACCES)}, false, 1, denied("Permission denied")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandardWorld world;
        for (const auto& make : c.make) make(world);
        TestRegistry registry(world.kernel);
        Library library(registry, world.kernel);
        ::testing::internal::CaptureStderr();
        const std::optional<int> exit = check_prerequisites(library, world.kernel, c.library_rapl);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(exit, c.exit);
        EXPECT_EQ(err, c.said.empty() ? "" : "tolvane-top: " + c.said + "\n");
        EXPECT_EQ(registry.tracker_for_testing(), nullptr);
    }
}

}  // namespace
}  // namespace tolvane::top
