// SPDX-License-Identifier: BSD-3-Clause
// tolvane-top's command line, and what it says on this machine as it is
// (no sandbox): the real binary, run as a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_tool.h"
#include "tolvane.h"

namespace tolvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kTop = TOLVANE_TOP_PATH;
const std::string kLoad = TOLVANE_LOAD_PATH;

ToolRun top(std::vector<std::string> args) {
    args.insert(args.begin(), kTop);
    return run_tool(args, {.timeout_seconds = 10});
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(text.substr(start, end - start));
    }
    return out;
}

bool exists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

struct BadArguments {
    std::vector<std::string> args;
    std::string complaint;  // the first line on stderr, after "tolvane-top: "
};

// Runs `tool` (either one) with the case's arguments: a usage error, on
// stderr its complaint and the pointer to --help, and exit 2.
void expect_usage_error(const std::string& tool, const BadArguments& c) {
    const std::string name = tool.substr(tool.rfind('/') + 1);
    SCOPED_TRACE(name + " " + ::testing::PrintToString(c.args));
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), tool);
    const ToolRun run = run_tool(argv, {.timeout_seconds = 10});
    EXPECT_EQ(run.exit_code, 2) << describe(run);
    EXPECT_EQ(run.err,
              name + ": " + c.complaint + "\nTry '" + name + " --help' for more information.\n");
    EXPECT_EQ(run.out, "");
}

// What the interval refusal says: the value, and the bounds it must be in.
std::string bad_interval(const std::string& value) {
    return "invalid value '" + value + "' for --interval (seconds, from 0.000001 to 86400)";
}

std::string bad_forget_after(const std::string& value) {
    return "invalid value '" + value + "' for --forget-after (seconds, from 0.000001 to 31536000)";
}

// A usage error is one line that says what is wrong, one that points at
// --help, and exit 2.
TEST(TolvaneTopArguments, BadArgumentsAreOneLineAndExitTwo) {
    const std::vector<BadArguments> cases = {
        {{"--interval", "0"}, bad_interval("0")},
        {{"-i", "-1"}, bad_interval("-1")},
        {{"--interval", "0.0000001"}, bad_interval("0.0000001")},
        {{"-i", "100000"}, bad_interval("100000")},
        {{"--interval", "86400.5"}, bad_interval("86400.5")},
        {{"--interval", "abc"}, bad_interval("abc")},
        {{"--interval", "1s"}, bad_interval("1s")},
        {{"--interval", ""}, bad_interval("")},
        {{"--interval", " 1"}, bad_interval(" 1")},
        {{"--interval", "nan"}, bad_interval("nan")},
        {{"--interval", "inf"}, bad_interval("inf")},
        {{"--interval", "1e400"}, bad_interval("1e400")},
        {{"--interval=0"}, bad_interval("0")},
        {{"-i0"}, bad_interval("0")},
        {{"--interval"}, "--interval needs a value"},
        {{"-i"}, "-i needs a value"},
        {{"-oi"}, "-i needs a value"},
        {{"--count", "0"}, "invalid value '0' for --count (a whole number >= 1)"},
        {{"-n", "-3"}, "invalid value '-3' for --count (a whole number >= 1)"},
        {{"--count", "1.5"}, "invalid value '1.5' for --count (a whole number >= 1)"},
        {{"--count", " 2"}, "invalid value ' 2' for --count (a whole number >= 1)"},
        {{"--count", "99999999999999999999999"},
         "invalid value '99999999999999999999999' for --count (a whole number >= 1)"},
        {{"--count"}, "--count needs a value"},
        {{"--retire-idle", "-1"},
         "invalid value '-1' for --retire-idle (whole seconds, 0 to 4294967295; 0: never "
         "retire)"},
        {{"--retire-idle"}, "--retire-idle needs a value"},
        // The interval's rules, up to a year; both options are the textfile's.
        {{"--forget-after", "0", "-t", "/tmp/x.prom"}, bad_forget_after("0")},
        {{"--forget-after", "1h", "-t", "/tmp/x.prom"}, bad_forget_after("1h")},
        {{"--forget-after", " 5", "-t", "/tmp/x.prom"}, bad_forget_after(" 5")},
        {{"--forget-after=31536000.5", "-t", "/tmp/x.prom"}, bad_forget_after("31536000.5")},
        {{"--forget-after", "nan", "-t", "/tmp/x.prom"}, bad_forget_after("nan")},
        {{"--forget-after"}, "--forget-after needs a value"},
        {{"--forget-after", "60"}, "--forget-after needs --textfile"},
        {{"--fsync"}, "--fsync needs --textfile"},
        {{"--fsync=1", "-t", "/tmp/x.prom"}, "--fsync takes no value"},
        {{"--once", "--count", "2"}, "--once and --count exclude each other"},
        {{"-o", "-n2"}, "--once and --count exclude each other"},
        {{"--textfile"}, "--textfile needs a value"},
        {{"--textfile", ""}, "--textfile needs a path"},
        {{"-t", ""}, "--textfile needs a path"},
        // The textfile is a file; the temporary beside it would be in the wrong place.
        {{"--textfile", "/tmp/"},
         "--textfile '/tmp/' names a directory: give the path of the file"},
        {{"-t", "/var/lib//"},
         "--textfile '/var/lib//' names a directory: give the path of the file"},
        {{"--textfile=/tmp/."}, "--textfile '/tmp/.' names a directory: give the path of the file"},
        {{"-t", ".."}, "--textfile '..' names a directory: give the path of the file"},
        {{"-t", "/"}, "--textfile '/' names a directory: give the path of the file"},
        {{"--quiet", "--json"}, "--quiet and --json exclude each other"},
        {{"-qj"}, "--quiet and --json exclude each other"},
        // Quiet and without a textfile, a run would show nothing at all.
        {{"-q"}, "--quiet needs --textfile"},
        {{"--quiet", "--once", "-i", "0.05"}, "--quiet needs --textfile"},
        {{"--once=3"}, "--once takes no value"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--bogus=4"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-qx"}, "unknown option '-x'"},
        {{"-xq"}, "unknown option '-x'"},
        {{"--force"}, "unknown option '--force'"},
        {{"--sysfs-root"}, "--sysfs-root needs a value"},
        {{"--sysfs-root="}, "--sysfs-root needs a directory"},
        {{"-r", ""}, "--sysfs-root needs a directory"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--json", "--intervals", "1"}, "unknown option '--intervals'"},
    };
    for (const BadArguments& c : cases) expect_usage_error(kTop, c);
}

// The same mistake gets the same words from tolvane-top and tolvane-load:
// the options both have (-t takes a value in each, --help none), an option
// neither has, and a stray argument. Only parsing runs, so no root is needed.
TEST(ToolArguments, BothToolsWordTheSameUsageErrorAlike) {
    const std::vector<BadArguments> cases = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--bogus=1"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-xh"}, "unknown option '-x'"},
        {{"-t"}, "-t needs a value"},
        {{"--help=1"}, "--help takes no value"},
        {{"--version=", "-h"}, "--version takes no value"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--", "-h"}, "unexpected argument '-h'"},
    };
    for (const BadArguments& c : cases) {
        for (const std::string& tool : {kTop, kLoad}) expect_usage_error(tool, c);
    }
}

// Accepted arguments get past parsing: whatever the machine offers, the
// answer is never the usage error.
TEST(TolvaneTopArguments, GoodArgumentsAreAccepted) {
    const std::vector<std::vector<std::string>> cases = {
        {"--once", "--interval", "0.05"},
        {"--count", "1", "--interval=0.05", "--json"},
        {"--interval", ".05", "--count=1", "--quiet", "-t", "/nonexistent/tolvane.prom"},
        {"--interval", "5e-2", "--once", "--textfile", "/nonexistent/tolvane.prom"},
        {"-o", "-i", "0.05", "-j"},
        {"-qn1", "-i0.05", "-t", "/nonexistent/tolvane.prom"},
        {"--jso", "--once"},  // a unique prefix of a long option, as getopt_long allows
    };
    for (const auto& args : cases) {
        const ToolRun run = top(args);
        EXPECT_NE(run.exit_code, 2) << describe(run);
        EXPECT_THAT(run.err, Not(HasSubstr("--help"))) << describe(run);
    }
}

TEST(TolvaneTopArguments, HelpFitsOneScreenAndDocumentsOptionsAndExitCodes) {
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        const ToolRun run = top({help, "--bogus"});  // help comes first
        EXPECT_EQ(run.exit_code, 0) << describe(run);
        EXPECT_EQ(run.err, "");
        EXPECT_LT(std::count(run.out.begin(), run.out.end(), '\n'), 24) << run.out;
        for (const char* text : {"Usage: tolvane-top",
                                 "-i, --interval=SECONDS",
                                 "-n, --count=N",
                                 "-o, --once",
                                 "-j, --json",
                                 "-t, --textfile=PATH",
                                 "-q, --quiet",
                                 "-r, --sysfs-root=DIR",
                                 "-g, --cgroups",
                                 "--forget-after=SECONDS",
                                 "--fsync",
                                 "-h, --help",
                                 "-V, --version",
                                 "2 usage error",
                                 "3 no RAPL",
                                 "4 accounting program not pinned",
                                 "5 tracking could not start",
                                 "6 textfile",
                                 "7 another process tracks",
                                 "cannot observe",
                                 "observes",
                                 "tolvane-top(1)"}) {
            EXPECT_THAT(run.out, HasSubstr(text));
        }
        for (const std::string& line : lines(run.out)) EXPECT_LE(line.size(), 80U) << line;
    }
}

TEST(TolvaneTopArguments, VersionIsTheLibrarysVersion) {
    for (const char* version : {"--version", "-V"}) {
        const ToolRun run = top({version});
        EXPECT_EQ(run.exit_code, 0) << describe(run);
        EXPECT_EQ(run.out, std::string("tolvane-top ") + TOLVANE_VERSION_STRING + "\n");
        EXPECT_EQ(run.err, "");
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
}  // namespace tolvane::test
