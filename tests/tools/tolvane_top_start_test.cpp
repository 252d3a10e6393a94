// SPDX-License-Identifier: BSD-3-Clause
// What tolvane-top finds out when it cannot track, in process: the holder of
// the one-client lock (from /proc/locks text, and live from a child process
// that holds a flock), and the cause of a failed start, on a tree of files
// made like the pin directory and the RAPL files.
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
#include "start_failure.h"

namespace tolvane::top {
namespace {

using ::testing::HasSubstr;

// ---- /proc/locks ----------------------------------------------------------

TEST(FindFlockHolder, OnlyAHeldFlockOnThatFileByAnotherProcessCounts) {
    const dev_t dev = makedev(0x0, 0x2d);
    const ino_t ino = 1234;
    const struct {
        const char* name;
        std::string locks;
        std::optional<pid_t> holder;
    } cases[] = {
        {"exclusive", "1: FLOCK  ADVISORY  WRITE 4321 00:2d:1234 0 EOF\n", 4321},
        {"shared", "1: FLOCK  ADVISORY  READ 4321 00:2d:1234 0 EOF\n", 4321},
        {"after others",
         "1: POSIX  ADVISORY  WRITE 11 00:2d:1234 0 EOF\n"
         "2: FLOCK  ADVISORY  WRITE 12 00:2d:1235 0 EOF\n"
         "3: FLOCK  ADVISORY  WRITE 13 00:2e:1234 0 EOF\n"
         "4: OFDLCK ADVISORY  READ  -1 00:2d:1234 0 EOF\n"
         "5: FLOCK  ADVISORY  WRITE 4321 00:2d:1234 0 EOF\n",
         4321},
        {"a waiter is not a holder", "1: -> FLOCK  ADVISORY  WRITE 99 00:2d:1234 0 EOF\n",
         std::nullopt},
        {"this process", "1: FLOCK  ADVISORY  WRITE 777 00:2d:1234 0 EOF\n", std::nullopt},
        {"this process, then another",
         "1: FLOCK  ADVISORY  WRITE 777 00:2d:1234 0 EOF\n"
         "1: -> FLOCK  ADVISORY  WRITE 5 00:2d:1234 0 EOF\n"
         "2: FLOCK  ADVISORY  READ 6 00:2d:1234 0 EOF\n",
         6},
        {"outside the PID namespace", "1: FLOCK  ADVISORY  WRITE 0 00:2d:1234 0 EOF\n", 0},
        {"malformed file id", "1: FLOCK  ADVISORY  WRITE 8 00:2dx:1234 0 EOF\n", std::nullopt},
        {"garbage", "FLOCK\n\n1:\n1: FLOCK ADVISORY WRITE abc 00:2d:1234\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream locks(c.locks);
        EXPECT_EQ(find_flock_holder(locks, dev, ino, 777), c.holder);
    }
    // Device numbers are hexadecimal, minors may be wider than two digits.
    std::istringstream wide("1: FLOCK  ADVISORY  WRITE 42 103:10a:9 0 EOF\n");
    EXPECT_EQ(find_flock_holder(wide, makedev(0x103, 0x10a), 9, 1), 42);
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
    std::ifstream comm("/proc/self/comm");  // the child is a fork of this process
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(holder->name, name);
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

// ---- the cause of a failed start -------------------------------------------

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
}

class StartCause : public TempDir {
  protected:
    void SetUp() override {
        TempDir::SetUp();
        paths_ = {.pin_dir = dir_ + "/pins",
                  .pins = {"prog_a", "map_b"},
                  .max_range_file = dir_ + "/max_energy_range_uj",
                  .energy_file = dir_ + "/energy_uj"};
        ASSERT_EQ(::mkdir(paths_.pin_dir.c_str(), 0700), 0);
        for (const std::string& pin : paths_.pins) write_file(paths_.pin_dir + "/" + pin, "");
        write_file(paths_.max_range_file, "262143328850\n");
        write_file(paths_.energy_file, "1000\n");
    }
    StartPaths paths_;
};

struct Cause {
    const char* name;
    std::function<void(const StartPaths&)> make;
    int cycle_counter_errno;
    std::string cause;  // with DIR for the test's directory
};

TEST_F(StartCause, NamesTheFirstProblemInTheOrderTheBuildMeetsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "the causes are looked for as root";
    const auto nothing = [](const StartPaths&) {};
    const std::vector<Cause> cases = {
        {"pin directory missing",
         [](const StartPaths& p) {
             for (const std::string& pin : p.pins) ::unlink((p.pin_dir + "/" + pin).c_str());
             ::rmdir(p.pin_dir.c_str());
         },
         0, "the pin directory DIR/pins does not exist (run tolvane-load as root)"},
        {"pin directory a symbolic link",
         [&](const StartPaths& p) {
             ::rename(p.pin_dir.c_str(), (dir_ + "/real").c_str());
             ::symlink((dir_ + "/real").c_str(), p.pin_dir.c_str());
         },
         0,
         "DIR/pins is not a directory but a symbolic link (remove it and run tolvane-load as "
         "root)"},
        {"pin directory writable by others",
         [](const StartPaths& p) { ::chmod(p.pin_dir.c_str(), 0777); }, 0,
         "the pin directory DIR/pins is owned by uid 0 with mode 0777; libtolvane uses only a "
         "root-owned one that group and others cannot write (remove it and run tolvane-load as "
         "root)"},
        {"pin directory owned by a user",
         [](const StartPaths& p) { (void)!::chown(p.pin_dir.c_str(), 65534, 65534); }, 0,
         "the pin directory DIR/pins is owned by uid 65534 with mode 0700; libtolvane uses only "
         "a root-owned one that group and others cannot write (remove it and run tolvane-load "
         "as root)"},
        {"a pin missing", [](const StartPaths& p) { ::unlink((p.pin_dir + "/map_b").c_str()); }, 0,
         "DIR/pins/map_b is missing (run tolvane-load as root)"},
        {"no hardware cycle counter", nothing, ENOENT,
         "no hardware cycle counter (perf_event_open of the hardware cycle counter on CPU 0 "
         "failed: No such file or directory); a virtual machine without a virtual PMU has none"},
        {"cycle counter not permitted", nothing, EACCES,
         "perf_event_open of the hardware cycle counter on CPU 0 failed: Permission denied (run "
         "as root)"},
        {"cycle counter busy", nothing, EBUSY,
         "perf_event_open of the hardware cycle counter on CPU 0 failed: Device or resource busy"},
        {"no max-range file", [](const StartPaths& p) { ::unlink(p.max_range_file.c_str()); }, 0,
         "no max-range file at DIR/max_energy_range_uj"},
        {"max-range FIFO",
         [](const StartPaths& p) {
             ::unlink(p.max_range_file.c_str());
             ::mkfifo(p.max_range_file.c_str(), 0600);  // opening it would block
         },
         0,
         "DIR/max_energy_range_uj is not a regular file (a FIFO is in place of the max-range "
         "file)"},
        {"max-range symbolic link",
         [](const StartPaths& p) {
             ::unlink(p.max_range_file.c_str());
             ::symlink("/dev/zero", p.max_range_file.c_str());
         },
         0,
         "DIR/max_energy_range_uj is not a regular file (a symbolic link is in place of the "
         "max-range file)"},
        {"max-range empty", [](const StartPaths& p) { write_file(p.max_range_file, ""); }, 0,
         "DIR/max_energy_range_uj is empty"},
        {"max-range blank", [](const StartPaths& p) { write_file(p.max_range_file, " \n"); }, 0,
         "DIR/max_energy_range_uj is empty"},
        {"max-range not a number",
         [](const StartPaths& p) { write_file(p.max_range_file, "12a\n"); }, 0,
         "DIR/max_energy_range_uj does not hold a whole number"},
        {"max-range negative", [](const StartPaths& p) { write_file(p.max_range_file, "-5\n"); }, 0,
         "DIR/max_energy_range_uj does not hold a whole number"},
        {"max-range zero", [](const StartPaths& p) { write_file(p.max_range_file, "0\n"); }, 0,
         "DIR/max_energy_range_uj holds 0"},
        {"max-range endless",
         [](const StartPaths& p) { write_file(p.max_range_file, std::string(1 << 20, '1')); }, 0,
         "DIR/max_energy_range_uj is longer than a number (over 64 bytes)"},
        {"no energy file", [](const StartPaths& p) { ::unlink(p.energy_file.c_str()); }, 0,
         "no energy file at DIR/energy_uj"},
        {"energy not a number", [](const StartPaths& p) { write_file(p.energy_file, "x\n"); }, 0,
         "DIR/energy_uj does not hold a whole number"},
        {"the pins come before the counter",
         [](const StartPaths& p) { ::unlink((p.pin_dir + "/prog_a").c_str()); }, ENOENT,
         "DIR/pins/prog_a is missing (run tolvane-load as root)"},
        {"nothing found", nothing, 0,
         "libtolvane could not start tracking, and the pin directory, the pins, the cycle "
         "counter on CPU 0 and the RAPL files look usable (a pinned map of the wrong shape, or "
         "the attach to sched_switch failing, are causes tolvane-top cannot see)"},
    };
    for (const Cause& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.make(paths_);
        std::string expected = c.cause;
        for (std::size_t at; (at = expected.find("DIR")) != std::string::npos;) {
            expected.replace(at, 3, dir_);
        }
        EXPECT_EQ(start_failure_cause(paths_, c.cycle_counter_errno), expected);
    }
}

}  // namespace
}  // namespace tolvane::top
