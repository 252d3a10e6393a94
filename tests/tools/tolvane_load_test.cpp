// SPDX-License-Identifier: BSD-3-Clause
// tolvane-load on the real kernel, inside the private mount namespace of
// sandbox.h: what it pins, what a rerun, a partly pinned directory, an unload
// and two loaders at once do, and its exit codes.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpu_cycle_tracker.h"
#include "run_tool.h"
#include "sandbox.h"
#include "tolvane.h"
#include "tolvane.skel.h"

namespace tolvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kLoad = TOLVANE_LOAD_PATH;

constexpr const char* kIntervalTimers = TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_INTERVAL_TIMERS);
constexpr const char* kTimerMode = TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_TIMER_MODE);
constexpr const char* kCgroupMap = TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_CGROUP_CPU_CYCLE);

const std::array<const char*, 9> kPins = {
    paths::PROGRAM,
    paths::TSC_EVENTS,
    paths::LAST_RECORDED_CYCLE_MAP,
    paths::LAST_RUNNING_PID_MAP,
    paths::DESYNC_COUNTER,
    paths::UID_CPU_CYCLE_MAP,
    kIntervalTimers,
    kTimerMode,
    kCgroupMap,
};

bool exists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

class TolvaneLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SANDBOX();
        run_tool({kLoad, "--unload"});
    }
    void TearDown() override {
        if (sandbox_unavailable_reason().empty()) run_tool({kLoad, "--unload"});
    }
};

TEST_F(TolvaneLoad, PinsEverythingOnceAndUnloadsAgain) {
    const ToolRun first = run_tool({kLoad});
    ASSERT_EQ(first.exit_code, 0) << describe(first);
    EXPECT_THAT(
        first.out,
        HasSubstr(
            "loaded and pinned prog_tolvane_tp_sched_switch, prog_tolvane_prime_cpu and 8 maps"));
    for (const char* pin : kPins) EXPECT_TRUE(exists(pin)) << pin;

    const ToolRun again = run_tool({kLoad});
    EXPECT_EQ(again.exit_code, 0) << describe(again);
    EXPECT_THAT(again.out, StartsWith("already loaded"));

    const ToolRun unload = run_tool({kLoad, "--unload"});
    EXPECT_EQ(unload.exit_code, 0) << describe(unload);
    for (const char* pin : kPins) EXPECT_FALSE(exists(pin)) << pin;
    EXPECT_FALSE(exists(TOLVANE_PIN_DIR));
}

// The per-cgroup map has the full-map entry alone unless cgroups are asked
// for, and then the capacity asked for besides; a rerun that asks otherwise
// keeps the pins and says so.
TEST_F(TolvaneLoad, ChargesCgroupsOnlyWhenAsked) {
    const auto capacity = [] {
        const int fd = ::bpf_obj_get(kCgroupMap);
        bpf_map_info info{};
        __u32 length = sizeof info;
        const bool read = fd >= 0 && ::bpf_obj_get_info_by_fd(fd, &info, &length) == 0;
        if (fd >= 0) ::close(fd);
        return read ? static_cast<long>(info.max_entries) : -1L;
    };
    const ToolRun plain = run_tool({kLoad});
    ASSERT_EQ(plain.exit_code, 0) << describe(plain);
    EXPECT_THAT(plain.out, HasSubstr("cgroups: not charged (tolvane-load --cgroups charges them)"));
    EXPECT_EQ(capacity(), 1);
    const ToolRun asked_otherwise = run_tool({kLoad, "--cgroups"});
    EXPECT_EQ(asked_otherwise.exit_code, 0) << describe(asked_otherwise);
    EXPECT_THAT(asked_otherwise.out, StartsWith("already loaded"));
    EXPECT_THAT(asked_otherwise.err,
                HasSubstr("the pinned program was loaded otherwise: cgroups: not charged"));

    ASSERT_EQ(run_tool({kLoad, "--unload"}).exit_code, 0);
    const ToolRun with = run_tool({kLoad, "--cgroups", "--max-cgroups", "32"});
    ASSERT_EQ(with.exit_code, 0) << describe(with);
    EXPECT_THAT(with.out, HasSubstr("cgroups: each charge also goes to the task's cgroup, for up "
                                    "to 32 cgroups (then to cgroup 0)"));
    EXPECT_EQ(capacity(), 33);
    const ToolRun same = run_tool({kLoad, "-c", "-C", "32"});
    EXPECT_EQ(same.exit_code, 0) << describe(same);
    EXPECT_EQ(same.err, "") << describe(same);
}

struct LoadedProgram {
    tolvane_timer_mode_t mode = TOLVANE_TIMERS_UNKNOWN;
    __u32 xlated_len = 0;  // instructions the verifier kept, in bytes
};

LoadedProgram loaded_program() {
    LoadedProgram loaded;
    const int map = ::bpf_obj_get(kTimerMode);
    const __u32 key = 0;
    EXPECT_GE(map, 0) << std::strerror(errno);
    EXPECT_EQ(::bpf_map_lookup_elem(map, &key, &loaded.mode), 0) << std::strerror(errno);
    // Frozen by the loader: what it found stays what the tools read.
    const tolvane_timer_mode_t other = TOLVANE_TIMERS_OFF;
    EXPECT_NE(::bpf_map_update_elem(map, &key, &other, BPF_ANY), 0);
    EXPECT_EQ(errno, EPERM);
    ::close(map);
    const int prog = ::bpf_obj_get(paths::PROGRAM);
    EXPECT_GE(prog, 0) << std::strerror(errno);
    bpf_prog_info info{};
    __u32 len = sizeof(info);
    EXPECT_EQ(::bpf_obj_get_info_by_fd(prog, &info, &len), 0) << std::strerror(errno);
    loaded.xlated_len = info.xlated_prog_len;
    ::close(prog);
    return loaded;
}

// The loader runs the best timers the kernel offers, or fewer when asked,
// says which in one line and on a rerun, and records the mode in its pin.
// Without timers the verifier drops the timer code, so that a kernel that
// refuses BPF timers still takes the program.
TEST_F(TolvaneLoad, TimerModeIsTheKernelsBestOrWhatWasAsked) {
    ASSERT_EQ(run_tool({kLoad, "--interval-timers", "off"}).exit_code, 0);
    const LoadedProgram off = loaded_program();
    EXPECT_EQ(off.mode, TOLVANE_TIMERS_OFF);
    ASSERT_EQ(run_tool({kLoad, "--unload"}).exit_code, 0);

    const ToolRun best_run = run_tool({kLoad});
    ASSERT_EQ(best_run.exit_code, 0) << describe(best_run);
    const LoadedProgram best = loaded_program();
    ASSERT_NO_FATAL_FAILURE();
    ASSERT_NE(best.mode, TOLVANE_TIMERS_UNKNOWN);
    ASSERT_EQ(run_tool({kLoad, "--unload"}).exit_code, 0);

    struct Case {
        std::vector<std::string> options;
        tolvane_timer_mode_t mode;
        const char* line;  // the loader's line about the timers begins so
        const char* name;  // and a rerun names the mode so
    };
    const bool timers = best.mode != TOLVANE_TIMERS_OFF;
    const std::vector<Case> cases = {
        {{"--interval-timers", "auto"},
         best.mode,
         best.mode == TOLVANE_TIMERS_CPU_PINNED ? "interval timers: on, pinned to each CPU"
         : best.mode == TOLVANE_TIMERS_UNPINNED ? "interval timers: on, not pinned to their CPUs"
                                                : "interval timers: off: ",
         best.mode == TOLVANE_TIMERS_CPU_PINNED ? "(interval timers: cpu-pinned)"
         : best.mode == TOLVANE_TIMERS_UNPINNED ? "(interval timers: unpinned)"
                                                : "(interval timers: off)"},
        {{"--interval-timers", "unpinned"},
         timers ? TOLVANE_TIMERS_UNPINNED : TOLVANE_TIMERS_OFF,
         timers ? "interval timers: on, not pinned to their CPUs" : "interval timers: off: ",
         timers ? "(interval timers: unpinned)" : "(interval timers: off)"},
        {{"-t", "off"},
         TOLVANE_TIMERS_OFF,
         "interval timers: off: --interval-timers off; a task is charged only when it is "
         "switched out",
         "(interval timers: off)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back());
        std::vector<std::string> argv{kLoad};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const ToolRun run = run_tool(argv);
        ASSERT_EQ(run.exit_code, 0) << describe(run);
        EXPECT_THAT(run.out, HasSubstr(std::string("\n") + c.line)) << describe(run);
        const LoadedProgram loaded = loaded_program();
        EXPECT_EQ(loaded.mode, c.mode);
        if (c.mode == TOLVANE_TIMERS_OFF) {
            EXPECT_EQ(loaded.xlated_len, off.xlated_len);
        } else {
            EXPECT_GT(loaded.xlated_len, off.xlated_len) << "the timer code is gone";
        }
        const ToolRun again = run_tool({kLoad});
        EXPECT_THAT(again.out, HasSubstr(c.name)) << describe(again);
        ASSERT_EQ(run_tool({kLoad, "--unload"}).exit_code, 0);
    }
}

TEST_F(TolvaneLoad, RefusesAPartlyPinnedDirectory) {
    ASSERT_EQ(run_tool({kLoad}).exit_code, 0);
    ASSERT_EQ(::unlink(paths::DESYNC_COUNTER), 0);
    const ToolRun run = run_tool({kLoad});
    EXPECT_EQ(run.exit_code, 5) << describe(run);
    EXPECT_THAT(run.err, HasSubstr("partly pinned (missing: desync_counter)"));
    EXPECT_THAT(run.err, HasSubstr("--unload first"));
    // Nothing it refused to touch was changed.
    EXPECT_FALSE(exists(paths::DESYNC_COUNTER));
    EXPECT_TRUE(exists(paths::PROGRAM));
}

// Two loaders at once (say, a boot unit and an administrator): both succeed
// and the directory ends up whole, with no staging directory left behind.
TEST_F(TolvaneLoad, TwoLoadersAtOnceBothSucceed) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        run_tool({kLoad, "--unload"});
        ToolRun a, b;
        std::thread other([&] { b = run_tool({kLoad}); });
        a = run_tool({kLoad});
        other.join();
        EXPECT_EQ(a.exit_code, 0) << describe(a);
        EXPECT_EQ(b.exit_code, 0) << describe(b);
        for (const char* pin : kPins) EXPECT_TRUE(exists(pin)) << pin;
    }
    const auto entries = run_tool({"/bin/ls", "-a", "/sys/fs/bpf"});
    EXPECT_THAT(entries.out, Not(HasSubstr("staging")));
}

// Pins a fresh per-CPU array at `path`.
void pin_map_at(const std::string& path) {
    const int map = ::bpf_map_create(BPF_MAP_TYPE_PERCPU_ARRAY, nullptr, 4, 8, 1, nullptr);
    ASSERT_GE(map, 0) << std::strerror(errno);
    ASSERT_EQ(::bpf_obj_pin(map, path.c_str()), 0) << path << ": " << std::strerror(errno);
    ::close(map);
}

// A loader killed between pinning and renaming leaves its staging directory
// (with pins that keep the program alive); --unload removes it and its pins,
// but keeps one that holds anything else, and one that a running loader has
// locked.
TEST_F(TolvaneLoad, UnloadRemovesTheStagingDirectoriesOfDeadLoadersOnly) {
    const std::string dead = "/sys/fs/bpf/cputolvane-staging-999999991";
    ASSERT_EQ(::mkdir(dead.c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(pin_map_at(dead + "/map_tolvane_desync_counter"));
    ASSERT_NO_FATAL_FAILURE(pin_map_at(dead + "/prog_tolvane_tp_sched_switch"));

    const std::string dead_new_style = "/sys/fs/bpf/cputolvane-staging-999999993-00c0ffee00c0ffee";
    ASSERT_EQ(::mkdir(dead_new_style.c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(pin_map_at(dead_new_style + "/map_tolvane_uid_cpu_cycle_map"));

    const std::string holds_more = "/sys/fs/bpf/cputolvane-staging-999999994";
    ASSERT_EQ(::mkdir(holds_more.c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(pin_map_at(holds_more + "/map_tolvane_desync_counter"));
    ASSERT_NO_FATAL_FAILURE(pin_map_at(holds_more + "/leftover"));

    const std::string running = "/sys/fs/bpf/cputolvane-staging-999999992";
    ASSERT_EQ(::mkdir(running.c_str(), 0700), 0) << std::strerror(errno);
    const int lock = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    // A load meanwhile is not disturbed by any of them.
    const ToolRun load = run_tool({kLoad});
    EXPECT_EQ(load.exit_code, 0) << describe(load);
    const ToolRun unload = run_tool({kLoad, "--unload"});
    EXPECT_EQ(unload.exit_code, 0) << describe(unload);
    EXPECT_THAT(unload.out, HasSubstr("removed 2 staging directories"));
    EXPECT_THAT(unload.err, HasSubstr("cannot remove the staging directory " + holds_more));
    EXPECT_FALSE(exists(dead.c_str()));
    EXPECT_FALSE(exists(dead_new_style.c_str()));
    EXPECT_TRUE(exists(running.c_str()));
    EXPECT_TRUE(exists((holds_more + "/leftover").c_str()));
    EXPECT_FALSE(exists((holds_more + "/map_tolvane_desync_counter").c_str()));

    ::close(lock);
    ::rmdir(running.c_str());
    ::unlink((holds_more + "/leftover").c_str());
    ::rmdir(holds_more.c_str());
}

// A pin directory that holds files of others cannot be renamed over; the
// pins are moved into it one by one, and the others' files stay.
TEST_F(TolvaneLoad, PinsIntoADirectoryThatHoldsOtherFiles) {
    ASSERT_EQ(::mkdir(TOLVANE_PIN_DIR, 0700), 0) << std::strerror(errno);
    const std::string other = std::string(TOLVANE_PIN_DIR) + "someone_elses_map";
    ASSERT_NO_FATAL_FAILURE(pin_map_at(other));
    const ToolRun load = run_tool({kLoad});
    EXPECT_EQ(load.exit_code, 0) << describe(load);
    for (const char* pin : kPins) EXPECT_TRUE(exists(pin)) << pin;
    EXPECT_TRUE(exists(other.c_str()));
    const ToolRun again = run_tool({kLoad});
    EXPECT_EQ(again.exit_code, 0) << describe(again);
    EXPECT_THAT(again.out, StartsWith("already loaded"));
    // --unload keeps the directory for the other file.
    const ToolRun unload = run_tool({kLoad, "--unload"});
    EXPECT_EQ(unload.exit_code, 0) << describe(unload);
    EXPECT_TRUE(exists(other.c_str()));
    ::unlink(other.c_str());
}

// Pins a whole set from the loader's own BPF object, changed by `tweak`
// before it is loaded, as a loader of another build might.
void pin_set(const std::function<void(tolvane_bpf*)>& tweak) {
    const std::unique_ptr<tolvane_bpf, decltype(&tolvane_bpf__destroy)> skel(tolvane_bpf__open(),
                                                                             tolvane_bpf__destroy);
    ASSERT_NE(skel, nullptr);
    ASSERT_EQ(::bpf_map__set_max_entries(skel->maps.tsc_events,
                                         static_cast<__u32>(::libbpf_num_possible_cpus())),
              0);
    // Without its timer code, which a kernel that refuses BPF timers would
    // refuse; the shapes are the same either way.
    skel->rodata->interval_timers_enabled = false;
    ASSERT_EQ(::bpf_program__set_autoload(skel->progs.prime_cpu, false), 0);
    if (tweak) tweak(skel.get());
    ASSERT_EQ(tolvane_bpf__load(skel.get()), 0);
    ASSERT_EQ(::mkdir(TOLVANE_PIN_DIR, 0700), 0) << std::strerror(errno);
    ASSERT_EQ(::bpf_obj_pin(::bpf_program__fd(skel->progs.tp_sched_switch), paths::PROGRAM), 0);
    ASSERT_EQ(::bpf_obj_pin(::bpf_program__fd(skel->progs.prime_no_timer), paths::PRIME_PROGRAM),
              0);
    const std::array<std::pair<bpf_map*, const char*>, 8> maps = {{
        {skel->maps.tsc_events, paths::TSC_EVENTS},
        {skel->maps.last_recorded_cycle_map, paths::LAST_RECORDED_CYCLE_MAP},
        {skel->maps.last_running_pid_map, paths::LAST_RUNNING_PID_MAP},
        {skel->maps.desync_counter, paths::DESYNC_COUNTER},
        {skel->maps.uid_cpu_cycle_map, paths::UID_CPU_CYCLE_MAP},
        {skel->maps.interval_timers, kIntervalTimers},
        {skel->maps.timer_mode, kTimerMode},
        {skel->maps.cgroup_cpu_cycle_map, kCgroupMap},
    }};
    for (const auto& [map, path] : maps) {
        ASSERT_EQ(::bpf_obj_pin(::bpf_map__fd(map), path), 0)
            << path << ": " << std::strerror(errno);
    }
}

// Puts a new map of this shape at `path` in place of what is pinned there.
void replace_with_map(const char* path, bpf_map_type type, const char* name, __u32 value_size,
                      __u32 entries) {
    ::unlink(path);
    const int map = ::bpf_map_create(type, name, 4, value_size, entries, nullptr);
    ASSERT_GE(map, 0) << std::strerror(errno);
    ASSERT_EQ(::bpf_obj_pin(map, path), 0) << path << ": " << std::strerror(errno);
    ::close(map);
}

// A socket filter that returns 0, named as the accounting program.
void replace_with_socket_filter(const char* path) {
    ::unlink(path);
    const bpf_insn code[] = {
        {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_0},
        {.code = BPF_JMP | BPF_EXIT},
    };
    const int prog =
        ::bpf_prog_load(BPF_PROG_TYPE_SOCKET_FILTER, "tp_sched_switch", "GPL", code, 2, nullptr);
    ASSERT_GE(prog, 0) << std::strerror(errno);
    ASSERT_EQ(::bpf_obj_pin(prog, path), 0) << std::strerror(errno);
    ::close(prog);
}

// Inode of each pin: what a refusing loader must leave as it found it.
std::vector<ino_t> pin_inodes() {
    std::vector<ino_t> inodes;
    for (const char* pin : kPins) {
        struct stat st {};
        inodes.push_back(::lstat(pin, &st) == 0 ? st.st_ino : 0);
    }
    return inodes;
}

struct PinnedSetCase {
    const char* name;
    std::function<void(tolvane_bpf*)> tweak;  // before the set is loaded
    std::function<void()> change;             // after it is pinned
    int exit_code;
    std::string message;  // in stdout on success, in stderr else
};

std::vector<PinnedSetCase> pinned_set_cases() {
    const auto cpus = static_cast<__u32>(::libbpf_num_possible_cpus());
    std::vector<PinnedSetCase> cases = {
        {"a per-UID map of another capacity is usable",
         [](tolvane_bpf* s) { ::bpf_map__set_max_entries(s->maps.uid_cpu_cycle_map, 1); },
         {},
         0,
         "already loaded"},
        {"a state map with wider values",
         [](tolvane_bpf* s) { ::bpf_map__set_value_size(s->maps.desync_counter, 16); },
         {},
         5,
         "/sys/fs/bpf/cputolvane/map_tolvane_desync_counter is a map of another shape (type 6, "
         "key 4 bytes, value 16 bytes, 1 entries; needs type 6, key 4 bytes, value 8 bytes, 1 "
         "entries); run tolvane-load --unload first"},
        {"the per-UID map replaced by a plain hash map",
         {},
         [] {
             replace_with_map(paths::UID_CPU_CYCLE_MAP, BPF_MAP_TYPE_HASH, "uid_cpu_cycle_map", 8,
                              10240);
         },
         5,
         "map_tolvane_uid_cpu_cycle_map is a map of another shape (type 1,"},
        {"a map replaced by another of the same shape",
         {},
         [] {
             replace_with_map(paths::DESYNC_COUNTER, BPF_MAP_TYPE_PERCPU_ARRAY, "desync_counter", 8,
                              1);
         },
         5,
         "prog_tolvane_tp_sched_switch is a program that does not use the pinned maps"},
        {"the program replaced by a map",
         {},
         [] { replace_with_map(paths::PROGRAM, BPF_MAP_TYPE_ARRAY, "tp_sched_switch", 8, 1); },
         5,
         "prog_tolvane_tp_sched_switch is not a program (bpf-map)"},
        {"the program replaced by a socket filter",
         {},
         [] { replace_with_socket_filter(paths::PROGRAM); },
         5,
         "prog_tolvane_tp_sched_switch is a program of type 1, not a tracing program (26)"},
        {"the prime program replaced by a socket filter",
         {},
         [] { replace_with_socket_filter(paths::PRIME_PROGRAM); },
         5,
         "prog_tolvane_prime_cpu is a program of type 1, not a raw tracepoint program (17)"},
        {"the prime program missing",
         {},
         [] { ::unlink(paths::PRIME_PROGRAM); },
         5,
         "/sys/fs/bpf/cputolvane/ is partly pinned (missing: prime_cpu)"},
        {"a pin replaced by a link to a map of the right shape",
         {},
         [] {
             ::unlink(paths::LAST_RUNNING_PID_MAP);
             ASSERT_EQ(::symlink(paths::LAST_RECORDED_CYCLE_MAP, paths::LAST_RUNNING_PID_MAP), 0);
         },
         5,
         "map_tolvane_last_running_pid_map is a symlink, not a pin"},
        {"partly pinned, and a pin found is of another shape",
         [](tolvane_bpf* s) { ::bpf_map__set_value_size(s->maps.desync_counter, 16); },
         [] { ::unlink(paths::UID_CPU_CYCLE_MAP); }, 5,
         "/sys/fs/bpf/cputolvane/ is partly pinned (missing: uid_cpu_cycle_map); "
         "/sys/fs/bpf/cputolvane/map_tolvane_desync_counter is a map of another shape"},
    };
    // With one possible CPU there is no smaller perf event array.
    if (cpus > 1) {
        cases.push_back(
            {"tsc_events with fewer entries than possible CPUs",
             [cpus](tolvane_bpf* s) { ::bpf_map__set_max_entries(s->maps.tsc_events, cpus - 1); },
             {},
             5,
             "map_tolvane_tsc_events is a map of another shape (type 4, key 4 bytes, value 4 "
             "bytes, " +
                 std::to_string(cpus - 1) +
                 " entries; needs type 4, key 4 bytes, value "
                 "4 bytes, at least " +
                 std::to_string(cpus) + " entries)"});
    }
    return cases;
}

// Every pin found, on the path of a rerun and on the partly pinned path, is
// checked against the layout's table; a refused set is left as it was.
TEST_F(TolvaneLoad, ChecksEveryPinItFindsAgainstTheLayout) {
    for (const PinnedSetCase& c : pinned_set_cases()) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(TOLVANE_PIN_DIR);  // --unload keeps what is not a pin
        ASSERT_NO_FATAL_FAILURE(pin_set(c.tweak));
        if (c.change) {
            ASSERT_NO_FATAL_FAILURE(c.change());
        }
        const std::vector<ino_t> before = pin_inodes();
        const ToolRun run = run_tool({kLoad});
        EXPECT_EQ(run.exit_code, c.exit_code) << describe(run);
        EXPECT_THAT(c.exit_code == 0 ? run.out : run.err, HasSubstr(c.message)) << describe(run);
        EXPECT_EQ(pin_inodes(), before);
    }
}

// The command line as the GNU conventions have it: --help on one screen with
// every short option and exit status, --version, and a usage error in one line
// plus where to look, with status 2.
TEST_F(TolvaneLoad, CommandLineConventions) {
    const std::string try_help = "Try 'tolvane-load --help' for more information.\n";
    struct Case {
        std::vector<std::string> argv;
        int exit_code;
        std::string err;  // exactly; stdout is empty when this is not
    };
    const std::vector<Case> usage_errors = {
        {{kLoad, "--bogus"}, 2, "tolvane-load: unknown option '--bogus'\n" + try_help},
        {{kLoad, "-x"}, 2, "tolvane-load: unknown option '-x'\n" + try_help},
        {{kLoad, "-ux"}, 2, "tolvane-load: unknown option '-x'\n" + try_help},
        {{kLoad, "--unload=yes"}, 2, "tolvane-load: --unload takes no value\n" + try_help},
        {{kLoad, "--unload", "now"}, 2, "tolvane-load: unexpected argument 'now'\n" + try_help},
        {{kLoad, "--force"}, 2, "tolvane-load: --force needs --unload\n" + try_help},
        {{kLoad, "-m"}, 2, "tolvane-load: -m needs a value\n" + try_help},
        {{kLoad, "-um"}, 2, "tolvane-load: -m needs a value\n" + try_help},
        {{kLoad, "--interval-timers"},
         2,
         "tolvane-load: --interval-timers needs a value\n" + try_help},
        {{kLoad, "--max-uids", "15"},
         2,
         "tolvane-load: invalid value '15' for --max-uids (a whole number from 16 to 1048576)\n" +
             try_help},
        {{kLoad, "-m1048577"},
         2,
         "tolvane-load: invalid value '1048577' for --max-uids (a whole number from 16 to "
         "1048576)\n" +
             try_help},
        {{kLoad, "--max-uids=-16"},
         2,
         "tolvane-load: invalid value '-16' for --max-uids (a whole number from 16 to 1048576)\n" +
             try_help},
        {{kLoad, "--max-cgroups", "64"},
         2,
         "tolvane-load: --max-cgroups needs --cgroups\n" + try_help},
        {{kLoad, "-c", "-C", "15"},
         2,
         "tolvane-load: invalid value '15' for --max-cgroups (a whole number from 16 to "
         "1048576)\n" +
             try_help},
        {{kLoad, "-t", "sometimes"},
         2,
         "tolvane-load: invalid value 'sometimes' for --interval-timers (auto, unpinned or off)\n" +
             try_help},
    };
    for (const Case& c : usage_errors) {
        SCOPED_TRACE(c.argv.back());
        const ToolRun run = run_tool(c.argv);
        EXPECT_EQ(run.exit_code, c.exit_code) << describe(run);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
    // A usage error does nothing: the pins of a load before it stay.
    ASSERT_EQ(run_tool({kLoad}).exit_code, 0);
    EXPECT_EQ(run_tool({kLoad, "--unload", "now"}).exit_code, 2);
    EXPECT_TRUE(exists(paths::PROGRAM));

    for (const char* flag : {"--version", "-V"}) {
        const ToolRun version = run_tool({kLoad, flag});
        EXPECT_EQ(version.exit_code, 0) << describe(version);
        EXPECT_EQ(version.out, "tolvane-load " TOLVANE_VERSION_STRING "\n");
    }
    for (const char* flag : {"--help", "-h"}) {
        const ToolRun help = run_tool({kLoad, flag});
        EXPECT_EQ(help.exit_code, 0) << describe(help);
        EXPECT_LT(std::count(help.out.begin(), help.out.end(), '\n'), 24) << help.out;
        for (const char* option :
             {"-u, --unload", "-f, --force", "-v, --verbose", "-h, --help", "-V, --version"}) {
            EXPECT_THAT(help.out, HasSubstr(option));
        }
        for (const char* code : {"0", "1", "2", "3", "4", "5", "6", "7", "8"}) {
            EXPECT_THAT(help.out, HasSubstr(std::string("\n  ") + code + "  ")) << code;
        }
        EXPECT_THAT(help.out, HasSubstr("  2  usage error"));
    }
}

// Without root's privileges: status 6, and said so.
TEST_F(TolvaneLoad, NotPermittedWithoutPrivileges) {
    for (const char* mode : {"", "--unload"}) {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", kLoad};
        if (*mode != '\0') argv.emplace_back(mode);
        const ToolRun run = run_tool(argv);
        EXPECT_EQ(run.exit_code, 6) << describe(run);
        EXPECT_THAT(run.err, HasSubstr("(run as root)"));
    }
}

}  // namespace
}  // namespace tolvane::test
