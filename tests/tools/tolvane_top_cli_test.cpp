// tolvane-top's command line, and what it says on this machine as it is
// (no sandbox): the real binary, run as a child process.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_tool.h"

namespace tolvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kTop = TOLVANE_TOP_PATH;

ToolRun top(std::vector<std::string> args) {
    args.insert(args.begin(), kTop);
    return run_tool(args, {.timeout_seconds = 10});
}

bool exists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

struct BadArguments {
    std::vector<std::string> args;
    const char* complaint;  // part of the first line on stderr
};

TEST(TolvaneTopArguments, BadArgumentsAreRefusedWithUsageAndExitTwo) {
    const std::vector<BadArguments> cases = {
        {{"--interval", "0"}, "invalid interval '0'"},
        {{"--interval", "-1"}, "invalid interval '-1'"},
        {{"--interval", "0.0000001"}, "invalid interval"},
        {{"--interval", "abc"}, "invalid interval 'abc'"},
        {{"--interval", "1s"}, "invalid interval '1s'"},
        {{"--interval", ""}, "invalid interval ''"},
        {{"--interval", "nan"}, "invalid interval 'nan'"},
        {{"--interval", "inf"}, "invalid interval 'inf'"},
        {{"--interval", "1e400"}, "invalid interval"},
        {{"--interval=0"}, "invalid interval '0'"},
        {{"--interval"}, "--interval needs a value"},
        {{"--count", "0"}, "invalid count '0'"},
        {{"--count", "-3"}, "invalid count '-3'"},
        {{"--count", "1.5"}, "invalid count '1.5'"},
        {{"--count", " 2"}, "invalid count ' 2'"},
        {{"--count", "99999999999999999999999"}, "invalid count"},
        {{"--count"}, "--count needs a value"},
        {{"--once", "--count", "2"}, "--once and --count exclude each other"},
        {{"--textfile"}, "--textfile needs a value"},
        {{"--textfile", ""}, "--textfile needs a path"},
        {{"--quiet", "--json"}, "--quiet and --json exclude each other"},
        {{"--bogus"}, "unknown argument '--bogus'"},
        {{"extra"}, "unknown argument 'extra'"},
        {{"--json", "--intervals", "1"}, "unknown argument '--intervals'"},
    };
    for (const BadArguments& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        const ToolRun run = top(c.args);
        EXPECT_EQ(run.exit_code, 2) << describe(run);
        EXPECT_THAT(run.err, StartsWith(std::string("tolvane-top: ")));
        EXPECT_THAT(run.err.substr(0, run.err.find('\n')), HasSubstr(c.complaint));
        EXPECT_THAT(run.err, HasSubstr("Usage: tolvane-top"));
        EXPECT_EQ(run.out, "");
    }
}

// Accepted arguments get past parsing: whatever the machine offers, the
// answer is never the usage error.
TEST(TolvaneTopArguments, GoodArgumentsAreAccepted) {
    const std::vector<std::vector<std::string>> cases = {
        {"--once", "--interval", "0.05"},
        {"--count", "1", "--interval=0.05", "--json"},
        {"--interval", ".05", "--count=1", "--quiet"},
        {"--interval", "5e-2", "--once", "--textfile", "/nonexistent/tolvane.prom"},
    };
    for (const auto& args : cases) {
        const ToolRun run = top(args);
        EXPECT_NE(run.exit_code, 2) << describe(run);
        EXPECT_THAT(run.err, Not(HasSubstr("Usage:"))) << describe(run);
    }
}

TEST(TolvaneTopArguments, HelpDocumentsFieldsAndExitCodes) {
    const ToolRun run = top({"--help"});
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    for (const char* text : {"Exit status:", "  3  no RAPL", "  4  the accounting program",
                             "package_watts", "energy_joules", "tolvane_desync_total"}) {
        EXPECT_THAT(run.out, HasSubstr(text));
    }
}

// This machine has no RAPL tree; outside any sandbox tolvane-top says so in
// one line, with the fix, and exits 3 before touching the library's tracker.
TEST(TolvaneTopOnThisMachine, MissingRaplIsOneLineWithTheFixAndExitThree) {
    if (exists("/sys/class/powercap/intel-rapl:0/energy_uj")) {
        GTEST_SKIP() << "this machine has a RAPL energy counter";
    }
    const ToolRun run = top({"--once"});
    EXPECT_EQ(run.exit_code, 3) << describe(run);
    EXPECT_EQ(run.out, "");
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line:\n" << run.err;
    EXPECT_THAT(run.err, StartsWith("tolvane-top: no RAPL energy counter at "
                                    "/sys/class/powercap/intel-rapl:0/energy_uj"));
    EXPECT_THAT(run.err, HasSubstr("modprobe intel_rapl_msr"));
    if (!exists("/sys/fs/bpf/cputolvane/prog_tolvane_tp_sched_switch")) {
        EXPECT_THAT(run.err, HasSubstr("run tolvane-load as root"));
    }
}

}  // namespace
}  // namespace tolvane::testing
