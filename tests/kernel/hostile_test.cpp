// SPDX-License-Identifier: BSD-3-Clause
// Attacks on the library from outside its own process, on the real kernel in
// the sandbox: a second process calling an export while the first tracks,
// pin directories someone else controls, FIFOs, devices and endless files in
// place of the energy files, and the program reloaded or a pin replaced under
// a built tracker. Each case checks the library's answer and that nothing
// outside its own objects changed.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cpu_cycle_tracker.h"
#include "log_capture.h"
#include "registry.h"
#include "sandbox.h"

#ifndef TOLVANE_LOAD_PATH
#error "TOLVANE_LOAD_PATH must name the built tolvane-load"
#endif
#ifndef TOLVANE_QUIET_HOST_PATH
#error "TOLVANE_QUIET_HOST_PATH must name the built tolvane_quiet_host"
#endif

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr uid_t NOBODY = 65534;
const std::string RANGE_PATH = paths::MAX_ENERGY_RANGE;
const std::string ENERGY_PATH = paths::ENERGY;

// Runs the loader with arguments; its exit status, or -1.
int run_loader_with(std::vector<const char*> args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<const char*> argv{TOLVANE_LOAD_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(nullptr);
        ::execv(TOLVANE_LOAD_PATH, const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process and returns its exit status (-1 when it
// did not exit normally).
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool become(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

void burn(std::chrono::milliseconds how_long) {
    volatile std::uint64_t sink = 0;
    const auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 10'000; ++i) sink = sink + static_cast<std::uint64_t>(i);
        ::usleep(50);
    }
}

// The sum over CPUs of one UID's entry in a per-UID map, 0 if it has none.
std::uint64_t uid_entry_total(const char* path, std::uint32_t uid) {
    const int fd = ::bpf_obj_get(path);
    if (fd < 0) return 0;
    std::vector<std::uint64_t> values(static_cast<std::size_t>(::libbpf_num_possible_cpus()));
    std::uint64_t total = 0;
    if (::bpf_map_lookup_elem(fd, &uid, values.data()) == 0) {
        for (std::uint64_t v : values) total += v;
    }
    ::close(fd);
    return total;
}

// Puts a per-UID entry into a map that is not the library's to change.
void seed_uid_entry(const char* path, std::uint32_t uid, std::uint64_t per_cpu) {
    const int fd = ::bpf_obj_get(path);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    std::vector<std::uint64_t> values(static_cast<std::size_t>(::libbpf_num_possible_cpus()),
                                      per_cpu);
    ASSERT_EQ(::bpf_map_update_elem(fd, &uid, values.data(), BPF_ANY), 0);
    ::close(fd);
}

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SANDBOX();
        write_rapl_files("5000000\n", "262143328850\n");
        reset_pin_dir();
        ASSERT_EQ(run_loader(TOLVANE_LOAD_PATH), 0);
    }
    void TearDown() override { ::chmod("/sys/fs/bpf", 0700); }
};

// --- A second process -------------------------------------------------------

struct Sample {
    std::int32_t tracking;
    std::uint64_t cycles;  // over every UID
    std::uint64_t desync;
    std::uint64_t delta_words;
};

// Process A: tracks through its own registry and answers each 'S' on `cmd`
// with a Sample on `rep`; 'Q' stops, destroys the tracker and exits.
int tracking_process(int cmd, int rep) {
    SoftwareClockKernel kernel;
    Registry registry(kernel);
    const std::int32_t started = registry.start_tracking() ? 1 : 0;
    if (::write(rep, &started, sizeof started) != sizeof started) return 2;
    std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS);
    for (char c; ::read(cmd, &c, 1) == 1;) {
        if (c == 'Q') break;
        Sample s{};
        s.tracking = registry.is_tracking();
        const std::uint64_t words = registry.read_uid_cpu_cycles(buffer.data(), buffer.size());
        for (std::uint64_t i = 1; i < words; i += 2) s.cycles += buffer[i];
        s.desync = registry.read_desync_count();
        s.delta_words = registry.read_uid_power_delta(buffer.data(), buffer.size());
        if (::write(rep, &s, sizeof s) != sizeof s) return 3;
    }
    registry.stop_tracking();
    registry.take_tracker_for_testing().reset();
    return 0;
}

// Process B calls one export while A tracks, then exits. Before the pin
// directory was locked, B's build wrote its own counters into tsc_events and
// its exit cleared them: A's cycles froze, its desync count climbed, its
// power deltas came back empty while it still said it was tracking.
TEST_F(Hostile, ASecondProcessLeavesTheFirstOnesAttributionAlone) {
    int cmd[2];
    int rep[2];
    ASSERT_EQ(::pipe2(cmd, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(rep, O_CLOEXEC), 0);
    const pid_t a = ::fork();
    if (a == 0) {
        ::close(cmd[1]);
        ::close(rep[0]);
        ::_exit(tracking_process(cmd[0], rep[1]));
    }
    ::close(cmd[0]);
    ::close(rep[1]);
    std::int32_t started = 0;
    ASSERT_EQ(::read(rep[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
    ASSERT_EQ(started, 1);

    std::uint64_t energy = 5'000'000;
    auto sample = [&] {
        energy += 1'000'000;
        write_energy_uj(energy);
        Sample s{};
        EXPECT_EQ(::write(cmd[1], "S", 1), 1);
        EXPECT_EQ(::read(rep[0], &s, sizeof s), static_cast<ssize_t>(sizeof s));
        return s;
    };
    sample();  // A's power-delta baseline
    burn(150ms);
    const Sample before = sample();
    EXPECT_GT(before.delta_words, 0u);

    // B, forked before this process used the library at all.
    const int b = in_child([] {
        LogCapture logs;
        SoftwareClockKernel kernel;
        Registry registry(kernel);
        const bool refused = registry.read_package_power() == -1;
        const auto errors = logs.texts(log::Level::Error);
        const bool said_why =
            errors.size() == 1 &&
            errors[0] == tagged(
                             "Failed to initialize CpuCycleTracker: Another process holds the "
                             "tracker of /sys/fs/bpf/cputolvane");
        return refused && said_why && registry.tracker_for_testing() == nullptr ? 0 : 1;
    });
    EXPECT_EQ(b, 0) << "B's export did not fail with the lock message";

    // A goes on as before: cycles grow, out-of-step intervals stay rare, and
    // every interval's energy is divided.
    std::vector<Sample> after;
    for (int i = 0; i < 3; ++i) {
        burn(150ms);
        after.push_back(sample());
    }
    std::uint64_t last = before.cycles;
    for (const Sample& s : after) {
        EXPECT_EQ(s.tracking, 1);
        EXPECT_GT(s.cycles, last);
        EXPECT_GT(s.delta_words, 0u);
        last = s.cycles;
    }
    const std::uint64_t desync_climb = after.back().desync - before.desync;
    std::printf("[ figures  ] A after B: cycles %llu -> %llu, desync +%llu in ~450 ms\n",
                static_cast<unsigned long long>(before.cycles),
                static_cast<unsigned long long>(after.back().cycles),
                static_cast<unsigned long long>(desync_climb));
    EXPECT_LT(desync_climb, 50u);

    ASSERT_EQ(::write(cmd[1], "Q", 1), 1);
    ::close(cmd[1]);
    ::close(rep[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(a, &status, 0), a);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A is gone; the next construction elsewhere needs no clean-up.
    SoftwareClockKernel kernel;
    Registry next(kernel);
    EXPECT_TRUE(next.start_tracking());
    next.take_tracker_for_testing().reset();
}

// A child forked while its parent tracks inherits the tracker's memory and
// descriptors, the lock's among them. Its stop and start once went ahead:
// the start emptied the parent's per-UID totals and made a second link. Now
// every call of the child's is refused as in any other second process.
TEST_F(Hostile, AForkedChildLeavesItsParentsTrackingAlone) {
    SoftwareClockKernel kernel;
    Registry registry(kernel);
    ASSERT_TRUE(registry.start_tracking());
    const std::uint32_t prog = pinned_program_id();
    std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS);
    const auto total_cycles = [&] {
        const std::uint64_t words = registry.read_uid_cpu_cycles(buffer.data(), buffer.size());
        std::uint64_t total = 0;
        for (std::uint64_t i = 1; i < words; i += 2) total += buffer[i];
        return total;
    };
    burn(150ms);
    const std::uint64_t before = total_cycles();
    ASSERT_GT(before, 0u);
    // A UID total that a start would empty.
    seed_uid_entry(paths::UID_CPU_CYCLE_MAP, 4242, 7);
    const std::uint64_t seeded = uid_entry_total(paths::UID_CPU_CYCLE_MAP, 4242);

    const int child = in_child([&] {
        std::vector<std::uint64_t> words(PAIR_BUFFER_WORDS);
        int refused = 0;
        refused += !registry.is_tracking();
        registry.stop_tracking();
        refused += !registry.start_tracking();
        refused += registry.read_uid_cpu_cycles(words.data(), words.size()) == 0;
        refused += registry.read_uid_power_delta(words.data(), words.size()) == 0;
        refused += registry.read_desync_count() == UINT64_MAX;
        refused += registry.read_last_recorded_cycle() == UINT64_MAX;
        refused += registry.read_package_power() == -1;
        if (refused != 7) return 1;
        // Still the parent's one link, and none of the child's.
        return links_running(prog) == 1 ? 0 : 2;
    });
    EXPECT_EQ(child, 0) << "1: a call was not refused; 2: a second link";
    EXPECT_EQ(uid_entry_total(paths::UID_CPU_CYCLE_MAP, 4242), seeded);

    burn(150ms);
    EXPECT_TRUE(registry.is_tracking());
    const std::uint64_t after = total_cycles();
    std::printf("[ figures  ] parent's total across the child: %llu -> %llu\n",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
    EXPECT_GT(after, before);
    EXPECT_EQ(links_running(prog), 1);
    registry.take_tracker_for_testing().reset();
}

// A daemon's way: a process builds the tracker and starts tracking, forks
// and exits. Its child's copies of the descriptors are then the only holds on
// the lock and the link; its first call drops them, so the lock is free and
// the child tracks on its own, with one link. When it exits too, nothing is
// left attached and the next process can track.
TEST_F(Hostile, AChildWhoseParentExitedTracksOnItsOwn) {
    const std::uint32_t prog = pinned_program_id();
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    // The orphaned child is reparented here, so that its exit can be waited
    // for: an exiting process drops its descriptors one after another, so
    // its link may be gone while its lock is still held.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
    const int parent = in_child([&] {
        ::close(result[0]);
        SoftwareClockKernel kernel;
        Registry registry(kernel);
        if (!registry.start_tracking()) return 1;
        const pid_t self = ::getpid();
        const pid_t daemon = ::fork();
        if (daemon < 0) return 2;
        if (daemon > 0) return 0;  // the parent exits; its descriptors close
        while (::getppid() == self) ::usleep(1000);
        // 'a': the inherited link was still the only one; 'b': the child
        // tracks; 'c': with one link, its own.
        std::string seen = std::to_string(::getpid()) + ' ';
        if (links_running(prog) == 1) seen += 'a';
        if (registry.start_tracking() && registry.is_tracking()) seen += 'b';
        if (links_running(prog) == 1) seen += 'c';
        seen += '\n';
        if (::write(result[1], seen.data(), seen.size()) < 0) ::_exit(4);
        ::_exit(0);
    });
    ::close(result[1]);
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
    ASSERT_EQ(parent, 0) << "1: the parent could not start; 2: fork failed";
    std::string seen;
    char c = 0;
    while (::read(result[0], &c, 1) == 1 && c != '\n') seen += c;
    ::close(result[0]);
    const std::size_t space = seen.find(' ');
    ASSERT_NE(space, std::string::npos) << "the child wrote nothing";
    const pid_t daemon = static_cast<pid_t>(std::stoi(seen.substr(0, space)));
    EXPECT_EQ(seen.substr(space + 1), "abc");

    // Once the child is a zombie, its descriptors are all closed: nothing of
    // it remains.
    int status = 0;
    ASSERT_EQ(::waitpid(daemon, &status, 0), daemon) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A kernel may still free the link after its last descriptor is closed.
    for (int i = 0; i < 200 && links_running(prog) != 0; ++i) ::usleep(10'000);
    EXPECT_EQ(links_running(prog), 0);
    SoftwareClockKernel kernel;
    Registry registry(kernel);
    EXPECT_TRUE(registry.start_tracking());
    registry.take_tracker_for_testing().reset();
}

// libbpf prints some of its failures through a callback that writes to
// stderr unless the host process set another; the library must not depend
// on what its host set. A host that runs out of descriptors (and one that
// closed its standard input and output) gets failure values, and nothing on
// its stderr.
TEST_F(Hostile, NothingReachesTheHostsStderrWhenDescriptorsRunOut) {
    FILE* captured = std::tmpfile();
    ASSERT_NE(captured, nullptr);
    const pid_t host = ::fork();
    if (host == 0) {
        if (::dup2(::fileno(captured), STDERR_FILENO) < 0) ::_exit(126);
        ::execl(TOLVANE_QUIET_HOST_PATH, TOLVANE_QUIET_HOST_PATH, nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string text;
    std::rewind(captured);
    for (int c; (c = std::fgetc(captured)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(captured);
    EXPECT_EQ(text, "");
}

// A process that dies while tracking takes its lock with it.
TEST_F(Hostile, AKilledTrackerLeavesNothingToCleanUp) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t a = ::fork();
    if (a == 0) {
        SoftwareClockKernel kernel;
        Registry registry(kernel);
        const char ok = registry.start_tracking() ? '1' : '0';
        [[maybe_unused]] const auto n = ::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, '1');
    {
        SoftwareClockKernel kernel;
        Registry other(kernel);
        EXPECT_FALSE(other.start_tracking());
    }
    ::kill(a, SIGKILL);
    ::waitpid(a, nullptr, 0);
    SoftwareClockKernel kernel;
    Registry next(kernel);
    EXPECT_TRUE(next.start_tracking());
    next.take_tracker_for_testing().reset();
}

// --- The pin directory ------------------------------------------------------

struct PinDirAttack {
    const char* name;
    std::function<void()> arrange;
    std::string error;
};

// Moves every pin of the pin directory into a directory of the same name
// that a user made (as a careless loader would have), on a bpffs anyone can
// write to.
void user_made_pin_dir() {
    ASSERT_EQ(::chmod("/sys/fs/bpf", 01777), 0);
    ASSERT_EQ(::rename(paths::PIN_DIRECTORY, "/sys/fs/bpf/cputolvane-root"), 0);
    ASSERT_EQ(in_child([] {
                  if (!become(NOBODY)) return 2;
                  return ::mkdir(paths::PIN_DIRECTORY, 0755) == 0 ? 0 : 3;
              }),
              0);
    for (const char* pin : paths::PINS) {
        const std::string from =
            std::string("/sys/fs/bpf/cputolvane-root/") + (std::strrchr(pin, '/') + 1);
        ASSERT_EQ(::rename(from.c_str(), pin), 0) << pin << ": " << std::strerror(errno);
    }
    ::rmdir("/sys/fs/bpf/cputolvane-root");
}

// The pins are where they were, reached through a symbolic link.
void symlinked_pin_dir() {
    ASSERT_EQ(::rename(paths::PIN_DIRECTORY, "/sys/fs/bpf/elsewhere"), 0);
    ASSERT_EQ(::symlink("/sys/fs/bpf/elsewhere", paths::PIN_DIRECTORY), 0) << std::strerror(errno);
}

TEST_F(Hostile, APinDirectoryNotRootsAloneIsRefusedBeforeAnyMap) {
    const std::vector<PinDirAttack> attacks = {
        {"made by an unprivileged user", user_made_pin_dir,
         "Pin directory /sys/fs/bpf/cputolvane is owned by uid 65534 with mode 0755; it must be "
         "a directory owned by root and not writable by group or others"},
        {"owned by a user", [] { ASSERT_EQ(::chown(paths::PIN_DIRECTORY, 1000, 1000), 0); },
         "Pin directory /sys/fs/bpf/cputolvane is owned by uid 1000 with mode 0700; it must be "
         "a directory owned by root and not writable by group or others"},
        {"group-writable", [] { ASSERT_EQ(::chmod(paths::PIN_DIRECTORY, 0775), 0); },
         "Pin directory /sys/fs/bpf/cputolvane is owned by uid 0 with mode 0775; it must be a "
         "directory owned by root and not writable by group or others"},
        {"open to others, as earlier loaders made it",
         [] { ASSERT_EQ(::chmod(paths::PIN_DIRECTORY, 0755), 0); },
         "Pin directory /sys/fs/bpf/cputolvane is owned by uid 0 with mode 0755; it must be a "
         "directory owned by root that group and others cannot open"},
        {"a symbolic link", symlinked_pin_dir,
         "Pin directory /sys/fs/bpf/cputolvane is a symbolic link owned by uid 0 with mode 0777, "
         "not a directory; remove it and load the program again"},
        {"a symbolic link an unprivileged user planted",
         [] {
             ASSERT_EQ(::chmod("/sys/fs/bpf", 01777), 0);
             ASSERT_EQ(::rename(paths::PIN_DIRECTORY, "/sys/fs/bpf/elsewhere"), 0);
             ASSERT_EQ(in_child([] {
                           if (!become(NOBODY)) return 2;
                           return ::symlink("/sys/fs/bpf/elsewhere", paths::PIN_DIRECTORY) == 0 ? 0
                                                                                                : 3;
                       }),
                       0);
         },
         "Pin directory /sys/fs/bpf/cputolvane is a symbolic link owned by uid 65534 with mode "
         "0777, not a directory; remove it and load the program again"},
    };
    for (const PinDirAttack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        ::unlink(paths::PIN_DIRECTORY);
        std::filesystem::remove_all("/sys/fs/bpf/elsewhere");
        reset_pin_dir();
        ASSERT_EQ(run_loader(TOLVANE_LOAD_PATH), 0);
        // A UID total the start would empty, if it got that far.
        seed_uid_entry(paths::UID_CPU_CYCLE_MAP, 4242, 7);
        attack.arrange();
        if (::testing::Test::HasFatalFailure()) return;

        const auto before = open_fds();
        LogCapture logs;
        SoftwareClockKernel kernel;
        Registry registry(kernel);
        EXPECT_FALSE(registry.start_tracking());
        EXPECT_EQ(registry.read_package_power(), -1);
        const auto errors = logs.texts(log::Level::Error);
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], tagged("Failed to initialize CpuCycleTracker: " + attack.error));
        EXPECT_EQ(registry.tracker_for_testing(), nullptr);
        EXPECT_EQ(open_fds(), before);
        EXPECT_EQ(uid_entry_total(paths::UID_CPU_CYCLE_MAP, 4242),
                  7u * static_cast<std::uint64_t>(::libbpf_num_possible_cpus()));
        ::chmod("/sys/fs/bpf", 0700);
    }
    ::unlink(paths::PIN_DIRECTORY);
    std::filesystem::remove_all("/sys/fs/bpf/elsewhere");
}

// --- The energy files -------------------------------------------------------

struct EnergyFileAttack {
    const char* name;
    const std::string* path;
    // Puts something else at the path.
    void (*arrange)(const char* path);
    std::string error_suffix;  // after the path
};

void make_fifo(const char* path) {
    ::unlink(path);
    ASSERT_EQ(::mkfifo(path, 0444), 0) << std::strerror(errno);
}
void make_zero_device(const char* path) {
    ::unlink(path);
    ASSERT_EQ(::mknod(path, S_IFCHR | 0444, ::makedev(1, 5)), 0) << std::strerror(errno);
}
// A link to a counter file beside it, which stat (the presence test) follows.
void make_symlink(const char* path) {
    const std::string target = std::string(path) + ".real";
    ::unlink(target.c_str());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "5000000\n", 8), 8);
    ::close(fd);
    ::unlink(path);
    ASSERT_EQ(::symlink(target.c_str(), path), 0) << std::strerror(errno);
}
void make_directory(const char* path) {
    ::unlink(path);
    ASSERT_EQ(::mkdir(path, 0555), 0) << std::strerror(errno);
}
void make_gigabyte_file(const char* path) {
    ::unlink(path);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);  // sparse: a gigabyte of zero bytes
    ::close(fd);
}

// A FIFO (which a blocking open would wait on forever, with the registry
// lock held), a device of endless zeros, a link, a directory and a gigabyte
// file: every export returns its failure value at once.
TEST_F(Hostile, EnergyFilesThatAreNoCounterFailFast) {
    const std::vector<EnergyFileAttack> attacks = {
        {"max range as FIFO", &RANGE_PATH, make_fifo, " is not a regular file: found a FIFO"},
        {"max range as /dev/zero", &RANGE_PATH, make_zero_device,
         " is not a regular file: found a character device"},
        {"max range of 1 GiB", &RANGE_PATH, make_gigabyte_file, " holds more than 64 bytes"},
        {"max range as a link", &RANGE_PATH, make_symlink,
         " is not a regular file: found a symbolic link"},
        {"energy as FIFO", &ENERGY_PATH, make_fifo, " is not a regular file: found a FIFO"},
        {"energy as /dev/zero", &ENERGY_PATH, make_zero_device,
         " is not a regular file: found a character device"},
        {"energy as a link", &ENERGY_PATH, make_symlink,
         " is not a regular file: found a symbolic link"},
        {"energy as a directory", &ENERGY_PATH, make_directory,
         " is not a regular file: found a directory"},
    };
    for (const EnergyFileAttack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        write_rapl_files("5000000\n", "262143328850\n");
        attack.arrange(attack.path->c_str());
        if (::testing::Test::HasFatalFailure()) return;

        const auto before = open_fds();
        LogCapture logs;
        SoftwareClockKernel kernel;
        Registry registry(kernel);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(registry.read_package_power(), -1);
        std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS);
        EXPECT_EQ(registry.read_uid_power_delta(buffer.data(), buffer.size()), 0u);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, 1s);
        const auto errors = logs.texts(log::Level::Error);
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], tagged("Failed to initialize CpuCycleTracker: " + *attack.path +
                                    attack.error_suffix));
        EXPECT_EQ(open_fds(), before);
        std::error_code ec;
        std::filesystem::remove(*attack.path, ec);
        std::filesystem::remove(*attack.path + ".real", ec);
    }
    write_rapl_files("5000000\n", "262143328850\n");
}

// Readings outside 0 and the range are refused by the real file too.
TEST_F(Hostile, ImpossibleReadingsAreNoEnergy) {
    SoftwareClockKernel kernel;
    Registry registry(kernel);
    std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS);
    ASSERT_TRUE(registry.start_tracking());
    write_energy_uj(1000);
    ASSERT_EQ(registry.read_uid_power_delta(buffer.data(), buffer.size()), 0u);  // baseline
    for (const char* text : {"-5\n", "262143328851\n"}) {
        SCOPED_TRACE(text);
        write_rapl_files(text, "262143328850\n");
        EXPECT_EQ(registry.read_package_power(), -1);
        EXPECT_EQ(registry.read_uid_power_delta(buffer.data(), buffer.size()), 0u);
        EXPECT_EQ(registry.tracker_for_testing()->last_package_energy(), 1000u);
    }
    registry.take_tracker_for_testing().reset();
}

// --- The program reloaded, or a pin replaced ------------------------------

void replace_pin(const char* path, bpf_map_type type, std::uint32_t value_size) {
    ASSERT_EQ(::unlink(path), 0);
    const int fd = ::bpf_map_create(type, nullptr, 4, value_size, 10240, nullptr);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::bpf_obj_pin(fd, path), 0);
    ::close(fd);
}

struct StaleCase {
    const char* name;
    std::function<void()> before_build;
    std::function<void()> after_build;
    const char* stale_map;
    bool recovers;  // whether the next start, after the rebuild, tracks
};

TEST_F(Hostile, AStartUnderAReloadedProgramOrAReplacedPinFailsAndRebuilds) {
    const std::vector<StaleCase> cases = {
        {"unload and load again", [] {},
         [] {
             // Under this process's own tracker, so only when forced.
             ASSERT_EQ(run_loader_with({"--unload", "--force"}), 0);
             ASSERT_EQ(run_loader(TOLVANE_LOAD_PATH), 0);
         },
         paths::LAST_RECORDED_CYCLE_MAP, true},
        {"pin replaced by a map of the same shape",
         [] { replace_pin(paths::UID_CPU_CYCLE_MAP, BPF_MAP_TYPE_PERCPU_HASH, 8); }, [] {},
         paths::UID_CPU_CYCLE_MAP, false},
        {"pin replaced by a map of another shape",
         [] { replace_pin(paths::UID_CPU_CYCLE_MAP, BPF_MAP_TYPE_PERCPU_HASH, 16); }, [] {},
         paths::UID_CPU_CYCLE_MAP, false},
    };
    for (const StaleCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_pin_dir();
        ASSERT_EQ(run_loader(TOLVANE_LOAD_PATH), 0);
        c.before_build();
        const auto fds_before = open_fds();
        SoftwareClockKernel kernel;
        Registry registry(kernel);
        ASSERT_NE(registry.read_package_power(), -1);  // builds
        c.after_build();
        if (::testing::Test::HasFatalFailure()) return;
        const std::uint32_t prog = pinned_program_id();

        LogCapture logs;
        EXPECT_FALSE(registry.start_tracking());
        EXPECT_THAT(logs.texts(log::Level::Error),
                    ::testing::Contains(
                        HasSubstr(std::string("Failed to start tracking: Map ") + c.stale_map)));
        EXPECT_EQ(registry.tracker_for_testing(), nullptr);
        EXPECT_EQ(open_fds(), fds_before);
        EXPECT_EQ(links_running(prog), 0);

        // The next start builds against the pins as they are now.
        EXPECT_EQ(registry.start_tracking(), c.recovers);
        EXPECT_EQ(links_running(prog), c.recovers ? 1 : 0);
        if (registry.tracker_for_testing() != nullptr) {
            registry.take_tracker_for_testing().reset();
        }
        EXPECT_EQ(open_fds(), fds_before);
    }
}

}  // namespace
}  // namespace tolvane::test
