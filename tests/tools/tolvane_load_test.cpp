// tolvane-load on the real kernel, inside the private mount namespace of
// sandbox.h: what it pins, what a rerun, a partly pinned directory, an unload
// and two loaders at once do, and its exit codes.
#include <bpf/bpf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpu_cycle_tracker.h"
#include "run_tool.h"
#include "sandbox.h"

namespace tolvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kLoad = TOLVANE_LOAD_PATH;

const std::array<const char*, 6> kPins = {
    paths::PROGRAM,        paths::TSC_EVENTS,           paths::LAST_RECORDED_CYCLE_MAP,
    paths::LAST_RUNNING_PID_MAP, paths::DESYNC_COUNTER, paths::UID_CPU_CYCLE_MAP,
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
    EXPECT_THAT(first.out, HasSubstr("loaded and pinned prog_tolvane_tp_sched_switch and 5 maps"));
    for (const char* pin : kPins) EXPECT_TRUE(exists(pin)) << pin;

    const ToolRun again = run_tool({kLoad});
    EXPECT_EQ(again.exit_code, 0) << describe(again);
    EXPECT_THAT(again.out, StartsWith("already loaded"));

    const ToolRun unload = run_tool({kLoad, "--unload"});
    EXPECT_EQ(unload.exit_code, 0) << describe(unload);
    for (const char* pin : kPins) EXPECT_FALSE(exists(pin)) << pin;
    EXPECT_FALSE(exists(paths::PIN_DIR));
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
// (with pins that keep the program alive); --unload removes it, whatever it
// holds, but leaves alone one that a running loader has locked.
TEST_F(TolvaneLoad, UnloadRemovesTheStagingDirectoriesOfDeadLoadersOnly) {
    const std::string dead = "/sys/fs/bpf/cputolvane-staging-999999991";
    ASSERT_EQ(::mkdir(dead.c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(pin_map_at(dead + "/map_tolvane_desync_counter"));
    ASSERT_NO_FATAL_FAILURE(pin_map_at(dead + "/leftover"));

    const std::string running = "/sys/fs/bpf/cputolvane-staging-999999992";
    ASSERT_EQ(::mkdir(running.c_str(), 0700), 0) << std::strerror(errno);
    const int lock = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    // A load meanwhile is not disturbed by either.
    const ToolRun load = run_tool({kLoad});
    EXPECT_EQ(load.exit_code, 0) << describe(load);
    const ToolRun unload = run_tool({kLoad, "--unload"});
    EXPECT_EQ(unload.exit_code, 0) << describe(unload);
    EXPECT_THAT(unload.out, HasSubstr("removed 1 staging directories"));
    EXPECT_FALSE(exists(dead.c_str()));
    EXPECT_TRUE(exists(running.c_str()));

    ::close(lock);
    ::rmdir(running.c_str());
}

// A pin directory that holds files of others cannot be renamed over; the
// pins are moved into it one by one, and the others' files stay.
TEST_F(TolvaneLoad, PinsIntoADirectoryThatHoldsOtherFiles) {
    ASSERT_EQ(::mkdir(paths::PIN_DIR, 0755), 0) << std::strerror(errno);
    const std::string other = std::string(paths::PIN_DIR) + "someone_elses_map";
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

TEST_F(TolvaneLoad, ArgumentsAndHelp) {
    const ToolRun help = run_tool({kLoad, "--help"});
    EXPECT_EQ(help.exit_code, 0) << describe(help);
    for (const char* code : {"0", "1", "2", "3", "4", "5", "6"}) {
        EXPECT_THAT(help.out, HasSubstr(std::string("  ") + code + " ")) << code;
    }
    const ToolRun bad = run_tool({kLoad, "--bogus"});
    EXPECT_EQ(bad.exit_code, 1) << describe(bad);
    EXPECT_THAT(bad.err, HasSubstr("Usage"));
}

}  // namespace
}  // namespace tolvane::testing
