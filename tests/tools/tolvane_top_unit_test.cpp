// SPDX-License-Identifier: BSD-3-Clause
// tolvane-top's parsers and formatters, in process: the command line, the
// text helpers, the pair decoding, the table and JSON of a sample and the
// textfile's content and replacement.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "attribution.h"
#include "layout.h"
#include "options.h"
#include "render.h"
#include "sampler.h"
#include "text.h"
#include "textfile.h"
#include "tolvane.h"
#include "tool_support.h"
#include "uid_retirer.h"
#include "user_names.h"

namespace tolvane::top {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- command line ---------------------------------------------------------

TEST(ParseInterval, AcceptsPositiveSecondsUpToADayAndRefusesTheRest) {
    // The rows sit on both edges of the range: 0.000001 is taken and 0.0000001 refused, 86400
    // taken and 86400.5 refused. "nan" has a row because it compares false with any bound, so a
    // check written only as "below the minimum or above the maximum" would let it through. "1e400"
    // is beyond a double's range, and "1s" is a number followed by text that has to be noticed.
    const struct {
        const char* text;
        std::optional<double> seconds;  // none: refused
    } cases[] = {
        {"1", 1.0},
        {"0.05", 0.05},
        {".05", 0.05},
        {"5e-2", 0.05},
        {"86400", 86400.0},
        {"0.000001", 1e-6},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"0.0000001", std::nullopt},
        {"86400.5", std::nullopt},
        {"abc", std::nullopt},
        {"1s", std::nullopt},
        {"", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"1e400", std::nullopt},
        {"-0", std::nullopt},
    };
    for (const auto& c : cases) {
        // The brackets make the empty string visible in a failure message.
        SCOPED_TRACE(std::string("[") + c.text + "]");
        // The starting value lies outside the accepted range, so no parsed result can be mistaken
        // for it. value_or(-7.0) below then checks both outcomes with one line: the parsed
        // seconds, or the old value still in place.
        double out = -7.0;
        EXPECT_EQ(parse_interval(c.text, out), c.seconds.has_value());
        EXPECT_DOUBLE_EQ(out, c.seconds.value_or(-7.0));  // untouched when refused
    }
}

TEST(ParseCount, AcceptsPlainDecimalFromOneAndRefusesTheRest) {
    // These rows are stricter than strtoull, which would skip the leading space of " 2", take the
    // signs of "+3" and "-3" and read "01" as 1. The largest count is UINT64_MAX itself; one more,
    // 18446744073709551616, has to be refused and must neither wrap to 0 nor be clamped.
    const struct {
        const char* text;
        std::optional<std::uint64_t> count;
    } cases[] = {
        {"1", 1},
        {"42", 42},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"0", std::nullopt},
        {"01", std::nullopt},
        {"-3", std::nullopt},
        {"+3", std::nullopt},
        {" 2", std::nullopt},
        {"2 ", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[") + c.text + "]");
        // No row of the table has 7 as its count, so a 7 afterwards means that the parser left the
        // output alone.
        std::uint64_t out = 7;
        EXPECT_EQ(parse_count(c.text, out), c.count.has_value());
        EXPECT_EQ(out, c.count.value_or(7));
    }
}

// parse_options over a copy of `args` (argv[0] added), its error reported as
// main reports it: the exit status then, none when the options are complete.
std::optional<int> parse(std::vector<std::string> args, Options& options) {
    // The program name has to go in before any pointer is taken: inserting at the front moves the
    // strings, and pointers gathered earlier would no longer point at their text. The vector is a
    // by-value copy, so the caller's rows stay unchanged and can still be printed in a trace.
    args.insert(args.begin(), "tolvane-top");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The closing null pointer follows the convention for argv and is not counted: the count
    // passed below is args.size(), not argv.size().
    argv.push_back(nullptr);
    const auto parsed = parse_options(static_cast<int>(args.size()), argv.data());
    if (!parsed) return tools::report_usage(parsed.error());
    // The options are handed over before the done flag is looked at, so a caller sees them in that
    // case too. After a refusal the caller's object keeps what it held.
    options = parsed->options;
    if (parsed->done) return 0;
    return std::nullopt;
}

TEST(ParseOptions, FillsTheOptionsFromEverySpelling) {
    // The last two members have defaults, so a row that has nothing to say about the sysfs root or
    // the cgroup view can stop after the textfile. A count of none means that no limit was given,
    // while the --once and -o rows expect exactly 1. Short options are tried apart, with the value
    // attached (-n3) and grouped (-oq).
    const struct {
        std::vector<std::string> args;
        double interval;
        std::optional<std::uint64_t> count;
        bool json;
        bool quiet;
        const char* textfile;
        const char* sysfs_root = "/sys";
        bool cgroup_view = false;
    } cases[] = {
        {{}, 1.0, std::nullopt, false, false, ""},
        {{"--interval=0.5", "--count", "3", "--json", "--textfile", "/x.prom"},
         0.5,
         3,
         true,
         false,
         "/x.prom"},
        {{"-i", "0.5", "-n3", "-j", "-t/x.prom"}, 0.5, 3, true, false, "/x.prom"},
        {{"--once", "--quiet", "--textfile=/y.prom"}, 1.0, 1, false, true, "/y.prom"},
        {{"-oq", "-t", "/y.prom", "-i", "2"}, 2.0, 1, false, true, "/y.prom"},
        {{"--sysfs-root", "/tmp/s", "-o"}, 1.0, 1, false, false, "", "/tmp/s"},
        {{"-r/tmp/s", "--sysfs-root=/tmp/t"}, 1.0, std::nullopt, false, false, "", "/tmp/t"},
        // A name that only starts with dots is a file's.
        {{"-t", "tolvane.prom"}, 1.0, std::nullopt, false, false, "tolvane.prom"},
        {{"-t", "/d/..prom"}, 1.0, std::nullopt, false, false, "/d/..prom"},
        // A later value replaces an earlier one.
        {{"-i", "3", "--interval", "4", "-n", "5", "-n", "6"}, 4.0, 6, false, false, ""},
        {{"-g"}, 1.0, std::nullopt, false, false, "", "/sys", true},
        {{"--cgroups", "-o"}, 1.0, 1, false, false, "", "/sys", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // A fresh object for each row keeps the defaults honest: a value left by the row before,
        // such as its textfile, would otherwise pass for a default or hide an option that was not
        // set.
        Options o;
        ASSERT_EQ(parse(c.args, o), std::nullopt);
        EXPECT_DOUBLE_EQ(o.interval_seconds, c.interval);
        EXPECT_EQ(o.count, c.count);
        EXPECT_EQ(o.json, c.json);
        EXPECT_EQ(o.quiet, c.quiet);
        EXPECT_EQ(o.textfile, c.textfile);
        EXPECT_EQ(o.sysfs_root, c.sysfs_root);
        EXPECT_EQ(o.cgroup_view, c.cgroup_view);
    }
}

// Each refusal is two lines on stderr and exit 2; a refusal that stops inside
// a group of short options does not confuse the next parse.
TEST(ParseOptions, UsageErrorsAreTwoLinesAndExitTwo) {
    // The name is set here because parse goes around main, and the messages checked below have to
    // begin with it.
    tools::set_program_name("tolvane-top");  // as main does
    // The rows cover different kinds of refusal. --once with --count, and -q with -j, are options
    // that are valid alone but not together; --textfile= and --sysfs-root= have an empty value;
    // --interval, -r and the closing -i lack theirs; --bogus and the x of -qx are unknown; stray
    // is an operand.
    const std::vector<std::vector<std::string>> cases = {
        {"--once", "--count", "2"},
        {"-qj"},
        {"--textfile="},
        {"--interval"},
        {"--bogus"},
        {"-qx"},
        {"stray"},
        {"-o", "-i"},
        {"--sysfs-root="},
        {"-r"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Options o;
        ::testing::internal::CaptureStderr();
        // The error text is printed inside parse, by report_usage, so the capture has to be
        // running before this call. The 2 is the exit status that report_usage returns.
        EXPECT_EQ(parse(args, o), 2);
        // Fetching the text also ends the capture. That has to happen in each round, because
        // GoogleTest allows only one capture of standard error at a time.
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, ::testing::StartsWith("tolvane-top: "));
        EXPECT_THAT(err, ::testing::EndsWith("\nTry 'tolvane-top --help' for more information.\n"));
        // The two checks above fix the start and the end of the message; counting line feeds shows
        // that nothing else stands between its first line and the hint.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        // A second parse in the same process, right after the refusal, brings out state that a
        // parser keeps between calls, such as its place in a group like -qx. A stale place would
        // make -j fail or be skipped.
        Options next;
        EXPECT_EQ(parse({"-j"}, next), std::nullopt);
        EXPECT_TRUE(next.json);
    }
}

// ---- text helpers ---------------------------------------------------------

TEST(ValidUtf8, KeepsWellFormedSequencesAndReplacesEveryOtherByte) {
    // This is U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string fffd = "\xEF\xBF\xBD";
    // A broken sequence costs one replacement for each of its bytes, not one for the whole.
    // "\xE2\x82z" gives two and keeps the z; the surrogate ED A0 80 gives three; F4 90 80 80, just
    // past U+10FFFF, gives four, while F4 8F BF BF, the last code point, passes unchanged. The
    // input is a std::string, since a C string would end at the NUL of the last row.
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"ascii", "root", "root"},
        {"two bytes", "j\xC3\xBCrgen", "j\xC3\xBCrgen"},
        {"three bytes", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"lone continuation", "a\x80z", "a" + fffd + "z"},
        {"cut at the end", "ab\xC3", "ab" + fffd},
        {"cut before ascii", "\xE2\x82z", fffd + fffd + "z"},
        {"overlong", "\xC0\x80", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"invalid lead", "\xFF", fffd},
        {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_utf8(c.in), c.out);
    }
}

TEST(JsonString, EscapesQuotesBackslashesAndControlsAndRepairsUtf8) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"root", "\"root\""},
        {"r\"o\\ot", "\"r\\\"o\\\\ot\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\xC3\xBC", "\"\xC3\xBC\""},
        {"x\xFF", "\"x\xEF\xBF\xBD\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

// A label value is what the screen shows of a name, with backslash and
// double quote escaped: no control reaches a terminal that shows the file.
TEST(LabelValue, ShowsNamesAsTheScreenDoesWithBackslashAndQuoteEscaped) {
    // Some literals are split in two because a hex escape in C++ takes all the hex digits that
    // follow it: "\x07b" would be one character, not a bell and a b. The CSI row shows that
    // replacement works by character: C2 9B is one C1 control in two bytes and becomes a single
    // question mark.
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "root", "root"},
        {"quote and backslash", "r\"o\\ot", "r\\\"o\\\\ot"},
        {"escape sequence",
         "a\x1b[2J\x1b]0;owned\x07"
         "b",
         "a?[2J?]0;owned?b"},
        {"line feed, return, tab", "a\nb\rc\td", "a?b?c?d"},
        {"nul and DEL", std::string("a\0b\x7f", 4), "a?b?"},
        {"C1 control (CSI)",
         "a\xC2\x9B"
         "2J",
         "a?2J"},
        {"invalid UTF-8", "\xC3\xBC\xC3", "\xC3\xBC\xEF\xBF\xBD"},
        {"wide and combining kept",
         "\xE5\xB1\xB1"
         "e\xCC\x81",
         "\xE5\xB1\xB1"
         "e\xCC\x81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(label_value(c.in), c.out);
        // The screen's user column shows the same characters.
        EXPECT_EQ(fit_to_width(c.in, 100).text, printable(c.in));
    }
}

TEST(Joules, MicrojoulesAreWrittenExactlyWithSixDecimals) {
    // The last row rules out dividing as a double: 18446744073709551615 has 20 digits, and a
    // double cannot tell neighbouring integers apart at that size. The expected text is those same
    // digits with a point before the last six.
    const struct {
        std::uint64_t uj;
        const char* text;
    } cases[] = {
        {0, "0.000000"},       {1, "0.000001"},
        {999999, "0.999999"},  {1000000, "1.000000"},
        {1234567, "1.234567"}, {UINT64_MAX, "18446744073709.551615"},  // beyond a double's 53 bits
    };
    for (const auto& c : cases) EXPECT_EQ(joules(c.uj), c.text);
}

// ---- the table and JSON ---------------------------------------------------

Sample two_uid_sample() {
    // The figures agree with one another, and tests that change them should keep it so. Package 0
    // is 900000 + 300000 = 1200000 uJ, package 1 is 100000 + 200000 = 300000, together 1500000 uJ;
    // over 0.5 s that is 3 W, split 2 W and 1 W, or two thirds and one third. Fields that are not
    // set here stay unknown, and the outputs have to show them so.
    Sample s;
    s.time_unix_seconds = 1700000000.25;
    s.host = "node-a";
    s.interval_seconds = 0.5;
    s.package_energy_uj = 1500000;
    s.package_watts = 3.0;
    s.desync_total = 3;
    s.interval_timers = TOLVANE_TIMERS_CPU_PINNED;
    s.packages = {{.package = 0, .energy_uj = 1200000, .watts = 2.4},
                  {.package = 1, .energy_uj = 300000, .watts = 0.6}};
    // A row's cycles are a running total, while the third number in each package entry counts the
    // cycles of this interval alone. UID 0 has 123456789 in all but 90 + 10 in the interval, so a
    // formatter that mixed the two up would show it.
    s.uids = {
        {.uid = 0,
         .user = "root",
         .energy_uj = 1000000,
         .watts = 2.0,
         .share = 2.0 / 3,
         .cycles = 123456789,
         .packages = {{0, 900000, 90}, {1, 100000, 10}}},
        {.uid = 1000,
         .user = "alice",
         .energy_uj = 500000,
         .watts = 1.0,
         .share = 1.0 / 3,
         .cycles = 5000000000,
         .packages = {{0, 300000, 30}, {1, 200000, 20}}},
    };
    return s;
}

TEST(FormatJson, OneObjectPerLineWithExactJoulesAndNullsForUnknowns) {
    // Comparing the whole line fixes the members' names, their order, the number of decimals and
    // the closing line feed. Values that the sample does not have are null, while lists without
    // elements stay empty arrays, so a reader can tell "not known" from "none".
    EXPECT_EQ(
        format_json(two_uid_sample()),
        "{\"schema_version\":1,\"host\":\"node-a\","
        "\"time_unix_seconds\":1700000000.250000,\"interval_seconds\":0.500000,"
        "\"mode\":\"tracking\",\"tracking_client\":null,\"interval_timers\":\"cpu-pinned\","
        "\"package_energy_joules\":1.500000,\"package_watts\":3.000000,"
        "\"desync_total\":3,\"switches_total\":null,\"covered\":null,\"cpus_without_baseline\":[],"
        "\"unattributed_energy_joules\":null,"
        "\"packages\":[{\"package\":0,\"energy_joules\":1.200000,\"watts\":2.400000,"
        "\"unattributed_joules\":null,\"uncharged_cycles\":null},"
        "{\"package\":1,\"energy_joules\":0.300000,\"watts\":0.600000,"
        "\"unattributed_joules\":null,\"uncharged_cycles\":null}],\"dram\":[],"
        "\"uids\":["
        "{\"uid\":0,\"user\":\"root\",\"energy_joules\":1.000000,\"watts\":2.000000,"
        "\"share\":0.666667,\"cycles\":123456789,"
        "\"packages\":[{\"package\":0,\"energy_joules\":0.900000,\"interval_cycles\":90},"
        "{\"package\":1,\"energy_joules\":0.100000,\"interval_cycles\":10}],\"dram\":[]},"
        "{\"uid\":1000,\"user\":\"alice\",\"energy_joules\":0.500000,\"watts\":1.000000,"
        "\"share\":0.333333,\"cycles\":5000000000,"
        "\"packages\":[{\"package\":0,\"energy_joules\":0.300000,\"interval_cycles\":30},"
        "{\"package\":1,\"energy_joules\":0.200000,\"interval_cycles\":20}],"
        "\"dram\":[]}],\"full_map_entry\":null,\"uid_map\":null,"
        "\"cgroups\":[],\"cgroup_full_map_entry\":null,\"cgroup_map\":null,"
        "\"cgroups_absent\":\"\"}\n");

    // Observing, a package without a reading, DRAM, a holder without a name,
    // a host name that needs escapes, a UID without a name.
    Sample other;
    other.host = "h\"q\\";
    other.interval_seconds = 1;
    other.mode = Mode::observing;
    // The holder's process is known but its name is not: the JSON keeps the object with its pid
    // and sets only comm to null. Without any holder, as in the sample above, tracking_client
    // itself is null.
    other.tracking_client = LockHolder{.pid = 42, .name = ""};
    // The package is listed although it has no reading, with null energy and watts, and the total
    // over the packages is then null too, not 0.
    other.packages = {{.package = 0}};
    other.dram = {{.package = 0, .energy_uj = 7, .watts = 0.000007}};
    // It is the named flag that makes the user null; the decimal text in user is for people and
    // must not pass for a name. The UID has DRAM energy only: its 7 uJ show as 0.000007 in its
    // dram list, while its own energy_joules, which is package energy, stays 0.
    other.uids = {{.uid = 9, .user = "9", .named = false, .dram = {{0, 7, 1}}}};
    EXPECT_EQ(format_json(other),
              "{\"schema_version\":1,\"host\":\"h\\\"q\\\\\","
              "\"time_unix_seconds\":0.000000,\"interval_seconds\":1.000000,"
              "\"mode\":\"observing\",\"tracking_client\":{\"pid\":42,\"comm\":null},"
              "\"interval_timers\":\"unknown\","
              "\"package_energy_joules\":null,\"package_watts\":null,"
              "\"desync_total\":null,\"switches_total\":null,\"covered\":null,\"cpus_without_"
              "baseline\":[],"
              "\"unattributed_energy_joules\":null,"
              "\"packages\":[{\"package\":0,\"energy_joules\":null,\"watts\":null,"
              "\"unattributed_joules\":null,\"uncharged_cycles\":null}],"
              "\"dram\":[{\"package\":0,\"energy_joules\":0.000007,\"watts\":0.000007,"
              "\"unattributed_joules\":null,\"uncharged_cycles\":null}],"
              "\"uids\":[{\"uid\":9,\"user\":null,\"energy_joules\":0.000000,"
              "\"watts\":0.000000,\"share\":0.000000,\"cycles\":0,\"packages\":[],"
              "\"dram\":[{\"package\":0,\"energy_joules\":0.000007,\"interval_cycles\":1}]}],"
              "\"full_map_entry\":null,\"uid_map\":null,"
              "\"cgroups\":[],\"cgroup_full_map_entry\":null,\"cgroup_map\":null,"
              "\"cgroups_absent\":\"\"}\n");

    // Tracking, not covered: the held-back energy per package and in all,
    // and the CPUs that had no baseline.
    Sample uncovered = two_uid_sample();
    // Unlike the counters, covered has three states in the JSON: null when not known, as in the
    // first sample, then false here and true further down.
    uncovered.covered = false;
    uncovered.switches_total = 218;
    uncovered.unknown_cpus = {2, 5};
    // The total matches the two packages set below, 250000 + 50000 uJ, and is printed as 0.300000
    // J. It is a field of its own and has to be kept in step by hand.
    uncovered.unattributed_energy_uj = 300000;
    uncovered.packages[0].unattributed_uj = 250000;
    uncovered.packages[1].unattributed_uj = 50000;
    uncovered.packages[0].uncharged_cycles = 7;
    // A zero that was measured has to be printed as 0. The null of the first sample is kept for a
    // value that was not read.
    uncovered.packages[1].uncharged_cycles = 0;
    const std::string json = format_json(uncovered);
    EXPECT_THAT(json, HasSubstr("\"desync_total\":3,\"switches_total\":218,\"covered\":false,"
                                "\"cpus_without_baseline\":[2,5],"
                                "\"unattributed_energy_joules\":0.300000,"));
    EXPECT_THAT(
        json,
        HasSubstr("\"watts\":2.400000,\"unattributed_joules\":0.250000,\"uncharged_cycles\":7}"));
    EXPECT_THAT(
        json,
        HasSubstr("\"watts\":0.600000,\"unattributed_joules\":0.050000,\"uncharged_cycles\":0}"));
    uncovered.covered = true;
    // The list is emptied along with the flag, since a covered sample with CPUs lacking a baseline
    // would contradict itself.
    uncovered.unknown_cpus.clear();
    EXPECT_THAT(format_json(uncovered),
                HasSubstr("\"covered\":true,\"cpus_without_baseline\":[],"));
}

// The cgroups' members: each cgroup as a UID is, with its path (repaired to
// UTF-8, null where not known) and short name; cgroup 0 apart; the map's
// state; and, where the program charges none, an empty array and the reason.
TEST(FormatJson, CgroupsBesideTheUids) {
    Sample s = two_uid_sample();
    // Whether this optional holds a value is what separates "no cgroups ran" from "there is no
    // cgroup view". The reference refers to the value inside s, so it lasts only until the
    // optional is reset.
    CgroupSample& c = s.cgroups.emplace();
    CgroupRow named{.id = 4294967303,  // 2^32 + 7
                    .path = "/system.slice/odd\xff\x01.service",
                    .name = "odd\xff\x01.service",
                    .energy_uj = 1000000,
                    .watts = 2.0,
                    .share = 2.0 / 3,
                    .cycles = 12,
                    .packages = {{0, 1000000, 12}}};
    // No path is set, so the JSON has null there and keeps the decimal id as the name. Its DRAM
    // belongs to package 1 although it has no package energy: 5 uJ print as 0.000005.
    CgroupRow unnamed{.id = 99, .name = "99", .cycles = 3, .dram = {{1, 5, 3}}};
    c.cgroups = {named, unnamed};
    // In the JSON this row has its id and figures but neither path nor name, because it stands for
    // no single cgroup.
    c.full_map_entry = CgroupRow{.id = 0, .name = kFullMapEntryName, .energy_uj = 2, .cycles = 1};
    c.map = {.known = true, .entries = 3, .max_entries = 65, .removed_cgroups = 4, .full = false};
    const std::string json = format_json(s);
    EXPECT_THAT(
        json,
        HasSubstr("\"uid_map\":null,\"cgroups\":["
                  "{\"id\":4294967303,\"path\":\"/system.slice/odd\xef\xbf\xbd\\u0001.service\","
                  "\"name\":\"odd\xef\xbf\xbd\\u0001.service\",\"energy_joules\":1.000000,"
                  "\"watts\":2.000000,\"share\":0.666667,\"cycles\":12,"
                  "\"packages\":[{\"package\":0,\"energy_joules\":1.000000,\"interval_cycles\":"
                  "12}],\"dram\":[]},"
                  "{\"id\":99,\"path\":null,\"name\":\"99\",\"energy_joules\":0.000000,"
                  "\"watts\":0.000000,\"share\":0.000000,\"cycles\":3,\"packages\":[],"
                  "\"dram\":[{\"package\":1,\"energy_joules\":0.000005,\"interval_cycles\":3}]}],"
                  "\"cgroup_full_map_entry\":{\"id\":0,\"energy_joules\":0.000002,"
                  "\"watts\":0.000000,\"share\":0.000000,\"cycles\":1,\"packages\":[],"
                  "\"dram\":[]},"
                  "\"cgroup_map\":{\"entries\":3,\"max_entries\":65,\"full\":false,"
                  "\"removed_cgroups\":4},\"cgroups_absent\":null}\n"));

    Sample absent = two_uid_sample();
    // The optional stays empty here, so the arrays and the map come out empty or null and the
    // reason is given as text. Where there is a view, as above, cgroups_absent is null instead.
    absent.cgroups_absent = "no cgroup view: cgroups are not charged";
    EXPECT_THAT(format_json(absent),
                HasSubstr("\"cgroups\":[],\"cgroup_full_map_entry\":null,\"cgroup_map\":null,"
                          "\"cgroups_absent\":\"no cgroup view: cgroups are not charged\"}\n"));
}

std::vector<std::string> lines_of(const std::string& text) {
    // getline drops the line feeds and treats a last line the same with or without one, so tests
    // built on this helper say nothing about the closing line feed. Empty text gives an empty
    // list, on which back() must not be called.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(FormatTable, HeaderColumnsAndOneLinePerUid) {
    // The sample's two packages get a line of their own under the header, and the watts have six
    // decimals there but three in the rows. The share is a percentage with one decimal: 2.0 / 3
    // becomes 66.7%.
    EXPECT_EQ(lines_of(format_table(two_uid_sample())),
              (std::vector<std::string>{
                  "tolvane-top  tracking  interval 0.500 s  package 3.000000 W  desync 3  "
                  "timers cpu-pinned",
                  "package 0 2.400000 W  package 1 0.600000 W",
                  "       UID USER                    WATTS   SHARE               CYCLES",
                  "         0 root                    2.000   66.7%            123456789",
                  "      1000 alice                   1.000   33.3%           5000000000",
              }));
}

// Plain output in the cgroup view (-g): the short names in the UID and USER
// columns' place, cut to fit, cgroup 0 first; the cgroup notes in the per-UID
// map's place; and one line where there is no row or no view.
TEST(FormatTable, TheCgroupViewHasARowPerCgroup) {
    Sample s = two_uid_sample();
    // The per-UID map is full on purpose. The expected lines hold no warning about it, which shows
    // that the cgroup view leaves the UID map's notes out and does not merely have nothing to say.
    s.uid_map = {.known = true, .entries = 9, .max_entries = 9, .full = true};
    CgroupSample& c = s.cgroups.emplace();
    // The first name has 31 characters and is cut to 27, the width of the UID column (10), the
    // space and the USER column (16) together, so the figures line up with those of the UID view.
    // The second has no path and shows its id.
    c.cgroups = {{.id = 7,
                  .path = "/system.slice/a-rather-long-unit-name.service",
                  .name = "a-rather-long-unit-name.service",
                  .watts = 2.0,
                  .share = 0.5,
                  .cycles = 40},
                 {.id = 8, .name = "8", .watts = 1.0, .share = 0.25, .cycles = 3}};
    // It is printed before the other rows although its 0.5 W is the smallest figure: its place is
    // fixed and does not follow the sort. Its share was not set and prints as 0.0%.
    c.full_map_entry = CgroupRow{.id = 0, .name = kFullMapEntryName, .watts = 0.5, .cycles = 2};
    c.naming_problem = "no cgroup v2 hierarchy is mounted: cgroups are shown by id";
    EXPECT_EQ(lines_of(format_table(s, true)),
              (std::vector<std::string>{
                  "tolvane-top  tracking  interval 0.500 s  package 3.000000 W  desync 3  "
                  "timers cpu-pinned",
                  "package 0 2.400000 W  package 1 0.600000 W",
                  "no cgroup v2 hierarchy is mounted: cgroups are shown by id",
                  "CGROUP                             WATTS   SHARE               CYCLES",
                  "(map full)                         0.500    0.0%                    2",
                  "a-rather-long-unit-name.ser        2.000   50.0%                   40",
                  "8                                  1.000   25.0%                    3",
              }));

    // The view still exists but has nothing to list, which gives a different closing line from the
    // view being absent further down. All three fields have to be emptied, or a row or a note
    // would remain.
    c.cgroups.clear();
    c.full_map_entry.reset();
    c.naming_problem.clear();
    EXPECT_EQ(lines_of(format_table(s, true)).back(),
              "(no cgroup consumed energy in this interval)");
    s.cgroups.reset();
    s.cgroups_absent = "no cgroup view: cgroups are not charged";
    const std::vector<std::string> absent = lines_of(format_table(s, true));
    // Index 2 is the line after the header and the packages' line, the place where the naming note
    // stood before.
    EXPECT_EQ(absent[2], s.cgroups_absent);
    EXPECT_EQ(absent.back(), "(no cgroup view)");
}

TEST(FormatTable, UnknownsEmptyIntervalsAndControlCharacters) {
    Sample s;
    s.interval_seconds = 1;
    // With neither packages nor DRAM there is no domains' line at all: the column titles follow
    // the header directly. The whole text is compared here, so this case also covers the closing
    // line feed.
    EXPECT_EQ(format_table(s),
              "tolvane-top  tracking  interval 1.000 s  package unknown  desync unknown  timers "
              "unknown\n"
              "       UID USER                    WATTS   SHARE               CYCLES\n"
              "(no UID consumed energy in this interval)\n");

    // Only the tab and the escape byte are replaced. What follows the escape, "[2J", stays as
    // plain text, which a terminal no longer takes for a command to clear the screen.
    s.uids = {{.uid = 5, .user = "a\tb\x1b[2J"}};
    const std::vector<std::string> lines = lines_of(format_table(s));
    ASSERT_EQ(lines.size(), 3U);
    // 28 is the UID column (10), a space, the user column (16) and the space after it, so the
    // comparison covers the padding as well as the name.
    EXPECT_EQ(lines[2].substr(0, 28), "         5 a?b?[2J          ");
}

// The user column is 16 display columns wide whatever the name: cut after the
// last whole character that fits, padded to the column.
std::string times(int n, const std::string& text) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

TEST(FormatTable, UserNamesAreCutByDisplayWidthOnACharacterBoundary) {
    const std::string wide = "\xE5\xB1\xB1";  // U+5C71, two columns
    // In "wide after odd width" the a and seven wide characters fill 15 columns; an eighth would
    // need two more, so the last column is a space. In the two-byte row 16 characters fit although
    // they take more than 16 bytes, which a cut by bytes would get wrong.
    const struct {
        const char* name;
        std::string user;
        std::string column;  // the 16 columns as printed
    } cases[] = {
        {"ascii", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop"},
        {"two-byte letters", "j\xC3\xBCrgen-m\xC3\xBCller-\xC3\xBC\xC3\xBC\xC3\xBC",
         "j\xC3\xBCrgen-m\xC3\xBCller-\xC3\xBC\xC3\xBC"},
        {"wide", times(9, wide), times(8, wide)},
        {"wide after odd width", "a" + times(8, wide), "a" + times(7, wide) + " "},
        {"combining mark", "e\xCC\x81t\xC3\xA9", "e\xCC\x81t\xC3\xA9            "},
        {"invalid bytes", "ab\xFF\xC3", "ab\xEF\xBF\xBD\xEF\xBF\xBD            "},
        {"controls", "a\tb\x1b[2J", "a?b?[2J         "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sample s;
        s.interval_seconds = 1;
        s.uids = {{.uid = 1, .user = c.user}};
        const std::vector<std::string> lines = lines_of(format_table(s));
        ASSERT_EQ(lines.size(), 3U);
        const std::string prefix = "         1 ";
        ASSERT_EQ(lines[2].substr(0, prefix.size()), prefix);
        // One more character than the column is compared: the space between this column and the
        // next. A name that ran one character too far would fail here. The length is in bytes, so
        // it is taken from the expected text and is not a fixed 16.
        EXPECT_EQ(lines[2].substr(prefix.size(), c.column.size() + 1), c.column + " ");
        // valid_utf8 leaves well-formed text as it is, so equality means that no character was cut
        // in half and no invalid byte got through.
        EXPECT_EQ(valid_utf8(lines[2]), lines[2]);
    }
}

TEST(FitToWidth, EveryCutIsValidUtf8WithinTheColumns) {
    // ASCII, two-byte, wide, combining, four-byte (emoji, wide) and an invalid byte.
    const std::string text =
        "a\xC3\xBC\xE5\xB1\xB1"
        "e\xCC\x81\xF0\x9F\x98\x80\xFF"
        "z";
    // Carrying the last width along shows that a wider space never yields a shorter cut as the
    // loop goes from 0 to 12 columns.
    std::size_t previous = 0;
    // The characters are 1, 1, 2, 1 with its combining mark, 2, 1 and 1 columns wide, 9 in all.
    // The range therefore starts with no room and ends three columns past the point where
    // everything fits.
    for (std::size_t columns = 0; columns <= 12; ++columns) {
        SCOPED_TRACE(columns);
        const Fitted f = fit_to_width(text, columns);
        EXPECT_EQ(valid_utf8(f.text), f.text);
        EXPECT_LE(f.width, columns);
        EXPECT_GE(f.width, previous);
        previous = f.width;
    }
    // At 3 columns the result is only 2 wide: the next character does not fit in the one column
    // left, and the cut must stop there rather than skip it for a narrower one further on.
    EXPECT_EQ(fit_to_width(text, 3).text, "a\xC3\xBC");  // the wide one needs two more
    EXPECT_EQ(fit_to_width(text, 4).text, "a\xC3\xBC\xE5\xB1\xB1");
    // The combining mark has no width of its own and has to stay with its e, so both arrive
    // together at 5 columns.
    EXPECT_EQ(fit_to_width(text, 5).text,
              "a\xC3\xBC\xE5\xB1\xB1"
              "e\xCC\x81");
    EXPECT_EQ(fit_to_width(text, 100).width, 9U);
}

// One row of the table below. A height of 0 means that there is no limit, as the first row shows:
// it expects the whole table.
struct Space {
    std::size_t lines;
    std::size_t uids;
    bool packages;  // with a package on the domains' line ("P"), else its timers alone
    std::vector<std::string> expected;  // "H" header, "P", "C" column names, "uid N", or a text
};

// What each height of a screen without keys (a count, or a textfile, on a
// terminal) shows: the first line before anything, then the line that counts
// hidden UID rows, then the rest of the header, then the rows; never more
// lines than the space.
TEST(ScreenWithoutKeys, WhatFitsInAShortTerminal) {
    const std::string hidden3 = "(3 of 3 UID rows hidden: terminal too short)";
    // Three UIDs need six lines: header, domains, titles and three rows. With five, the line that
    // counts hidden rows takes a place itself, so one row is shown and two are counted. With four
    // only the count is left, with three the titles give way to it, and with one there is no room
    // even for the count. Without UIDs nothing is hidden and no count appears.
    const std::vector<Space> cases = {
        {0, 3, false, {"H", "P", "C", "uid 0", "uid 1", "uid 2"}},
        {6, 3, false, {"H", "P", "C", "uid 0", "uid 1", "uid 2"}},
        {5, 3, false, {"H", "P", "C", "uid 0", "(2 of 3 UID rows hidden: terminal too short)"}},
        {4, 3, false, {"H", "P", "C", hidden3}},
        {3, 3, false, {"H", "P", hidden3}},
        {2, 3, false, {"H", hidden3}},
        {1, 3, false, {"H"}},
        {6, 3, true, {"H", "P", "C", "uid 0", "uid 1", "uid 2"}},
        {5, 3, true, {"H", "P", "C", "uid 0", "(2 of 3 UID rows hidden: terminal too short)"}},
        {4, 3, true, {"H", "P", "C", hidden3}},
        {3, 3, true, {"H", "P", hidden3}},
        {2, 3, true, {"H", hidden3}},
        {1, 3, true, {"H"}},
        {3, 0, false, {"H", "P", "C"}},
        {2, 0, false, {"H", "P"}},
        {1, 0, false, {"H"}},
        {1, 0, true, {"H"}},
    };
    for (const Space& c : cases) {
        SCOPED_TRACE(std::to_string(c.lines) + " lines, " + std::to_string(c.uids) + " UIDs" +
                     (c.packages ? ", packages" : ""));
        Sample s;
        s.interval_seconds = 1;
        if (c.packages) s.packages = {{.package = 0}};
        // The UIDs run from 0 upwards with nothing else set, so their energies are equal and the
        // rows are expected in the order in which they were added.
        for (std::uint32_t uid = 0; uid < c.uids; ++uid) s.uids.push_back({.uid = uid});
        const std::vector<std::string> lines = layout_screen(s, {}, {.lines = c.lines}).lines;
        // This has to be an assertion that stops the test, because the loop below indexes the
        // expected list with the positions of the actual one.
        ASSERT_EQ(lines.size(), c.expected.size()) << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& e = c.expected[i];
            if (e == "H") {
                EXPECT_THAT(lines[i], ::testing::StartsWith("tolvane-top  tracking  interval"));
            } else if (e == "P") {
                // The domains' line exists even without a package, since on this screen the
                // timers' state stands there. In the plain table it ends the header line instead.
                EXPECT_EQ(lines[i],
                          c.packages ? "package 0 unknown  timers unknown" : "timers unknown");
            } else if (e == "C") {
                EXPECT_THAT(lines[i], ::testing::StartsWith("       UID USER"));
            } else if (e.starts_with("uid ")) {
                EXPECT_THAT(lines[i], ::testing::StartsWith("         " + e.substr(4) + " "));
            } else {
                EXPECT_EQ(lines[i], e);
            }
        }
    }
}

// In place on a terminal, the table takes every row: the last line has no
// line feed, which would scroll the first one off a screen of that height.
TEST(RedrawInPlace, HomesClearsAndLeavesOutTheLastLineFeed) {
    // The prefix is two terminal controls: move the cursor to the top left, then clear the screen.
    // Line feeds inside the text stay; only the last one goes.
    EXPECT_EQ(redraw_in_place("a\nb\n"), "\x1b[H\x1b[2Ja\nb");
    EXPECT_EQ(redraw_in_place("a\n"), "\x1b[H\x1b[2Ja");
    Sample s;
    s.interval_seconds = 1;
    s.uids = {{.uid = 1}, {.uid = 2}};
    const std::string table = format_table(s);
    const std::string redrawn = redraw_in_place(table);
    // Exactly one line feed fewer than in the table: the ones between the rows must all survive,
    // or rows would run together.
    EXPECT_EQ(std::count(redrawn.begin(), redrawn.end(), '\n'),
              std::count(table.begin(), table.end(), '\n') - 1)
        << redrawn;
    EXPECT_THAT(redrawn, ::testing::StartsWith("\x1b[H\x1b[2Jtolvane-top  tracking"));
}

// On a terminal narrower than any table, the header breaks between its
// words, every column but WATTS and USER goes, and a name is cut on a
// character boundary: every line within the 14 columns.
TEST(ScreenWithoutKeys, LinesKeepToANarrowTerminal) {
    Sample s = two_uid_sample();
    // Five wide characters, ten columns in fifteen bytes, so a limit counted in bytes or in
    // characters would give another cut than one counted in columns.
    s.uids[0].user = "\xE5\xB1\xB1\xE5\xB1\xB1\xE5\xB1\xB1\xE5\xB1\xB1\xE5\xB1\xB1";
    // Without packages the domains' line holds less, but it is still broken over several lines, so
    // the checks below find the titles and rows by counting from the end.
    s.packages.clear();
    const std::vector<std::string> lines = layout_screen(s, {}, {.columns = 14}).lines;
    // The checks below index back from the end as far as size() - 3, which would wrap round on a
    // shorter list.
    ASSERT_GE(lines.size(), 4U);
    EXPECT_EQ(lines[0], "tolvane-top");
    EXPECT_EQ(lines[lines.size() - 3], "USER     WATTS");
    // USER is down to its title's four columns: a second wide character
    // beside the ellipsis would take five.
    EXPECT_EQ(lines[lines.size() - 2], "\xE5\xB1\xB1\xE2\x80\xA6      2.000");
    // "alice" needs five columns and has four: three letters and the ellipsis, which is one column
    // wide but three bytes long.
    EXPECT_EQ(lines.back(), "ali\xE2\x80\xA6     1.000");
    for (const std::string& line : lines) {
        // SIZE_MAX asks for no cut, which turns fit_to_width into a way to measure the whole line.
        EXPECT_LE(fit_to_width(line, SIZE_MAX).width, 14U) << line;
        EXPECT_EQ(valid_utf8(line), line);
    }
}

// ---- the textfile ---------------------------------------------------------

// UIDs that no password database on a test machine names.
constexpr std::uint32_t kNamelessUid = 3999999001;

// Two samples of two packages (package 0 with DRAM) summed into counters with
// a package label; the gauges are the last sample's.
TEST(FormatTextfile, CountersPerPackageWithHelpTypeAndEscapedLabels) {
    UserNames users;
    // This guards the rest of the test: the expected text has no user label for this UID, which
    // holds only if the machine has no such user and the name falls back to the decimal.
    ASSERT_EQ(users.name(kNamelessUid), std::to_string(kNamelessUid));
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    // The expected label comes from the machine's own entry for UID 0, so the test does not depend
    // on that name. It is copied at once because getpwuid returns static storage, which a later
    // lookup may overwrite.
    const std::string r = label_value(root->pw_name);
    Sample first;
    first.time_unix_seconds = 1700000000.5;
    first.packages = {{.package = 0}, {.package = 1}};  // the baseline: no energy yet
    first.dram = {{.package = 0}};
    Sample second;
    second.time_unix_seconds = 1700000001.25;
    second.desync_total = 12;
    second.switches_total = 5000;
    second.interval_timers = TOLVANE_TIMERS_UNPINNED;
    second.covered = false;
    // The sample is added twice, so each counter shows double: package 0 has 1500000 x 2 =
    // 3.000000 J, package 1 has 9 x 2 = 0.000018 J, and the unattributed 250000 x 2 = 0.500000 J.
    // Covered is false both times, which makes two uncovered samples; the first sample's coverage
    // is unknown and does not count.
    second.packages = {{.package = 0, .energy_uj = 1500000, .unattributed_uj = 250000},
                       {.package = 1, .energy_uj = 9, .unattributed_uj = 0}};
    second.dram = {{.package = 0, .energy_uj = 20}};
    // Energy is summed per package, so UID 0 appears for package 0 only and the nameless UID for
    // package 1 only, with 7 x 2 = 14 uJ. A package on which a UID did not run gets no series of
    // zero.
    second.uids = {{.uid = 0, .cycles = 77, .packages = {{0, 1500000, 5}}, .dram = {{0, 20, 5}}},
                   {.uid = kNamelessUid, .cycles = 3, .packages = {{1, 7, 3}}}};
    Totals totals;
    totals.add(first);
    totals.add(second);
    // A UID's cycles arrive as a running total, so the counter takes the latest value. 80 is
    // expected, where summing would give 77 + 80 = 157.
    second.uids[0].cycles = 80;
    totals.add(second);
    EXPECT_EQ(format_textfile(totals, users),
              "# HELP tolvane_uid_energy_joules_total Processor package energy attributed to the "
              "UID since tolvane-top started, per package, by its cycles on the package's CPUs.\n"
              "# TYPE tolvane_uid_energy_joules_total counter\n"
              "tolvane_uid_energy_joules_total{uid=\"0\",package=\"0\"} 3.000000\n"
              "tolvane_uid_energy_joules_total{uid=\"3999999001\",package=\"1\"} 0.000014\n"
              "# HELP tolvane_package_energy_joules_total Processor package energy consumed "
              "since tolvane-top started.\n"
              "# TYPE tolvane_package_energy_joules_total counter\n"
              "tolvane_package_energy_joules_total{package=\"0\"} 3.000000\n"
              "tolvane_package_energy_joules_total{package=\"1\"} 0.000018\n"
              "# HELP tolvane_uid_dram_energy_joules_total DRAM energy attributed to the UID "
              "since tolvane-top started, per package, by its cycles on the package's CPUs.\n"
              "# TYPE tolvane_uid_dram_energy_joules_total counter\n"
              "tolvane_uid_dram_energy_joules_total{uid=\"0\",package=\"0\"} 0.000040\n"
              "# HELP tolvane_dram_energy_joules_total DRAM energy consumed since "
              "tolvane-top started.\n"
              "# TYPE tolvane_dram_energy_joules_total counter\n"
              "tolvane_dram_energy_joules_total{package=\"0\"} 0.000040\n"
              "# HELP tolvane_uid_cycles_total CPU cycles the UID used on every CPU since "
              "tracking started.\n"
              "# TYPE tolvane_uid_cycles_total counter\n"
              "tolvane_uid_cycles_total{uid=\"0\"} 80\n"
              "tolvane_uid_cycles_total{uid=\"3999999001\"} 3\n"
              // The names apart, once per UID; the nameless UID has none.
              "# HELP tolvane_uid_info The user name of each UID the tolvane_uid_* series "
              "name, for joins on uid; always 1. No user label where no user has the UID.\n"
              "# TYPE tolvane_uid_info gauge\n"
              "tolvane_uid_info{uid=\"0\",user=\"" +
                  r +
                  "\"} 1\n"
                  "tolvane_uid_info{uid=\"3999999001\"} 1\n"
                  "# HELP tolvane_uid_map_full_energy_joules_total Processor package energy "
                  "attributed since tolvane-top started to the cycles of UIDs that found the "
                  "per-UID map full, per package.\n"
                  "# TYPE tolvane_uid_map_full_energy_joules_total counter\n"
                  "tolvane_uid_map_full_energy_joules_total{package=\"0\"} 0.000000\n"
                  "tolvane_uid_map_full_energy_joules_total{package=\"1\"} 0.000000\n"
                  "# HELP tolvane_uid_map_full_dram_energy_joules_total DRAM energy attributed "
                  "since tolvane-top started to the cycles of UIDs that found the per-UID map "
                  "full, per package.\n"
                  "# TYPE tolvane_uid_map_full_dram_energy_joules_total counter\n"
                  "tolvane_uid_map_full_dram_energy_joules_total{package=\"0\"} 0.000000\n"
                  "# HELP tolvane_uid_map_full_cycles_total CPU cycles of UIDs that found the "
                  "per-UID map full, since tracking started.\n"
                  "# TYPE tolvane_uid_map_full_cycles_total counter\n"
                  "tolvane_uid_map_full_cycles_total 0\n"
                  "# HELP tolvane_uid_map_entries Entries of the per-UID map at the last sample, "
                  "the full-map entry's included.\n"
                  "# TYPE tolvane_uid_map_entries gauge\n"
                  "tolvane_uid_map_entries 0\n"
                  "# HELP tolvane_uid_map_max_entries Capacity of the per-UID map: tolvane-load "
                  "--max-uids, plus the full-map entry.\n"
                  "# TYPE tolvane_uid_map_max_entries gauge\n"
                  "tolvane_uid_map_max_entries 0\n"
                  "# HELP tolvane_uid_map_retired_uids_total UID entries tolvane-top retired "
                  "from the per-UID map after --retire-idle seconds idle, keeping their "
                  "totals.\n"
                  "# TYPE tolvane_uid_map_retired_uids_total counter\n"
                  "tolvane_uid_map_retired_uids_total 0\n"
                  "# HELP tolvane_unattributed_energy_joules_total Processor package energy of "
                  "CPU time that no UID had been charged for at the end of its sample, given to "
                  "no UID, since tolvane-top started, per package.\n"
                  "# TYPE tolvane_unattributed_energy_joules_total counter\n"
                  "tolvane_unattributed_energy_joules_total{package=\"0\"} 0.500000\n"
                  "tolvane_unattributed_energy_joules_total{package=\"1\"} 0.000000\n"
                  "# HELP tolvane_unattributed_dram_energy_joules_total DRAM energy of CPU time "
                  "that no UID had been charged for at the end of its sample, given to no UID, "
                  "since tolvane-top started, per package.\n"
                  "# TYPE tolvane_unattributed_dram_energy_joules_total counter\n"
                  "tolvane_unattributed_dram_energy_joules_total{package=\"0\"} 0.000000\n"
                  "# HELP tolvane_uncovered_samples_total Samples since tolvane-top started that "
                  "a CPU without a baseline or with more than two timer periods of uncharged time "
                  "left not fully covered.\n"
                  "# TYPE tolvane_uncovered_samples_total counter\n"
                  "tolvane_uncovered_samples_total 2\n"
                  "# HELP tolvane_sample_covered Whether the last sample saw every CPU's time "
                  "charged or as backlog (1) or not (0); absent while not known.\n"
                  "# TYPE tolvane_sample_covered gauge\n"
                  "tolvane_sample_covered 0\n"
                  "# HELP tolvane_desync_total Desynchronisations counted by the in-kernel "
                  "program since tracking started.\n"
                  "# TYPE tolvane_desync_total counter\n"
                  "tolvane_desync_total 12\n"
                  "# HELP tolvane_switches_total Context switches the in-kernel program handled "
                  "since it was loaded, the desynchronisations' denominator.\n"
                  "# TYPE tolvane_switches_total counter\n"
                  "tolvane_switches_total 5000\n"
                  "# HELP tolvane_interval_timers How the in-kernel program's interval timers "
                  "run (cpu-pinned, unpinned, off or unknown); always 1.\n"
                  "# TYPE tolvane_interval_timers gauge\n"
                  "tolvane_interval_timers{mode=\"unpinned\"} 1\n"
                  "# HELP tolvane_build_info The version of tolvane-top; always 1.\n"
                  "# TYPE tolvane_build_info gauge\n"
                  "tolvane_build_info{version=\"" TOLVANE_VERSION_STRING
                  "\"} 1\n"
                  "# HELP tolvane_last_sample_timestamp_seconds When the last sample was taken, "
                  "in seconds since the Unix epoch.\n"
                  "# TYPE tolvane_last_sample_timestamp_seconds gauge\n"
                  "tolvane_last_sample_timestamp_seconds 1700000001.250000\n");

    // Without DRAM subzones, no DRAM families; a counter that would pass
    // 2^64 - 1 uJ stays at the top.
    Totals big;
    Sample huge;
    // Adding this twice passes the end of 64 bits. A wrapped sum would end in 614 where 615 is
    // expected, and for Prometheus a counter that goes down means a restart.
    huge.packages = {{.package = 0, .energy_uj = UINT64_MAX}};
    big.add(huge);
    big.add(huge);
    const std::string text = format_textfile(big, users);
    EXPECT_THAT(text, HasSubstr("tolvane_package_energy_joules_total{package=\"0\"} "
                                "18446744073709.551615\n"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("dram")));
}

// ---- from the attribution to a sample -------------------------------------

// An interval of two packages (package 0 with DRAM) as the Attributor gives
// it, turned into the rows the outputs print.
TEST(MakeSample, PerPackageRowsAndUidsSummedOverThePackagesTheyRanOn) {
    using monitor::DomainKind;
    using monitor::IntervalStatus;
    monitor::Interval interval;
    // The order matters: the spans further down are matched to these entries by position. Package
    // 0's shares come to 750 + 249 = 999 of its 1000 uJ, and the package must still show 1000, its
    // own reading and not the sum of the shares.
    interval.domains = {
        {.id = {0, DomainKind::package},
         .status = IntervalStatus::measured,
         .energy_uj = 1000,
         .shares = {{5, 750}, {6, 249}},
         .cycle_deltas = {{5, 300}, {6, 100}}},
        {.id = {0, DomainKind::dram},
         .status = IntervalStatus::measured,
         .energy_uj = 40,
         .shares = {{5, 30}, {6, 10}},
         .cycle_deltas = {{5, 300}, {6, 100}}},
        {.id = {1, DomainKind::package},
         .status = IntervalStatus::measured,
         .energy_uj = 300,
         .shares = {{7, 300}},
         .cycle_deltas = {{7, 50}}},
    };
    // The vectors hold one total per CPU and are summed for the row. UID 5 has 1000 + 2; UID 6 is
    // one past the largest value, to show what happens on overflow; UID 8 has cycles but appears
    // in no domain above.
    const monitor::UidCpuCycles cycles = {
        {5, {1000, 2}}, {6, {UINT64_MAX, 1}}, {7, {0, 60}}, {8, {9, 9}}};
    UserNames users;
    // Package 1's energy covers 2 s (a failed reading before), the others 0.5 s.
    const std::vector<double> spans = {0.5, 0.5, 2.0};
    const Sample s = make_sample(interval, cycles, spans, 0.5, users);

    ASSERT_EQ(s.packages.size(), 2U);
    EXPECT_EQ(s.packages[0].energy_uj, 1000U);
    // Each domain's energy is divided by its own span: 1000 uJ over 0.5 s is 0.002 W, and package
    // 1's 300 uJ over 2 s is 0.00015 W.
    EXPECT_DOUBLE_EQ(*s.packages[0].watts, 0.002);
    EXPECT_EQ(s.packages[1].package, 1U);
    EXPECT_DOUBLE_EQ(*s.packages[1].watts, 0.00015);
    ASSERT_EQ(s.dram.size(), 1U);
    EXPECT_EQ(s.dram[0].energy_uj, 40U);
    EXPECT_EQ(s.package_energy_uj, 1300U);  // DRAM is not package energy
    // The total is the sum of the packages' watts, 0.002 + 0.00015. Dividing the summed 1300 uJ by
    // the 0.5 s interval would give 0.0026 and overstate package 1, whose energy was gathered over
    // four times as long.
    EXPECT_DOUBLE_EQ(*s.package_watts, 0.00215);

    // Sorted by energy; UID 8 had no delta and has no row.
    ASSERT_EQ(s.uids.size(), 3U);
    EXPECT_EQ(s.uids[0].uid, 5U);
    EXPECT_EQ(s.uids[0].energy_uj, 750U);
    EXPECT_EQ(s.uids[0].cycles, 1002U);
    EXPECT_EQ(s.uids[0].packages, (std::vector<UidDomainEnergy>{{0, 750, 300}}));
    EXPECT_EQ(s.uids[0].dram, (std::vector<UidDomainEnergy>{{0, 30, 300}}));
    // The divisor is the energy of both packages, 1300 uJ, and not only that of the package on
    // which the UID ran.
    EXPECT_DOUBLE_EQ(s.uids[0].share, 750.0 / 1300);
    EXPECT_DOUBLE_EQ(s.uids[0].watts, 0.0015);
    // UID 7 ran on package 1 only: package 1's energy only.
    EXPECT_EQ(s.uids[1].uid, 7U);
    EXPECT_EQ(s.uids[1].packages, (std::vector<UidDomainEnergy>{{1, 300, 50}}));
    EXPECT_TRUE(s.uids[1].dram.empty());
    EXPECT_EQ(s.uids[2].uid, 6U);
    EXPECT_EQ(s.uids[2].cycles, UINT64_MAX);  // the total saturates

    // A domain that is not measured has no energy and gives no UID anything.
    interval.domains[2].status = IntervalStatus::failed_reading;
    // Package 1 still carries its energy and UID 7's share, so only the changed status can keep
    // them out. UID 7 had nothing else and loses its row, which leaves two, and the total falls
    // back to package 0's 1000 uJ.
    const Sample failed = make_sample(interval, cycles, spans, 0.5, users);
    EXPECT_FALSE(failed.packages[1].energy_uj);
    EXPECT_FALSE(failed.packages[1].watts);
    EXPECT_EQ(failed.package_energy_uj, 1000U);
    EXPECT_EQ(failed.uids.size(), 2U);
    // With no domain measured the totals have to be absent and not zero: a baseline says nothing
    // yet about what was consumed.
    for (auto& d : interval.domains) d.status = IntervalStatus::baseline;
    const Sample baseline = make_sample(interval, cycles, spans, 0.5, users);
    EXPECT_FALSE(baseline.package_energy_uj);
    EXPECT_FALSE(baseline.package_watts);
    EXPECT_TRUE(baseline.uids.empty());
}

// The cgroups' rows: named by the path the namer found (a container's scope
// by its short id), an id no walk found by its decimal, cgroup 0 apart as
// the full-map entry; shares of the packages' energy as for UIDs.
TEST(MakeSample, CgroupRowsNamedByPathOrById) {
    using monitor::DomainKind;
    using monitor::IntervalStatus;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tolvane-cgroup-rows-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    const std::string scope =
        "/docker-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.scope";
    ASSERT_EQ(::mkdir((root + "/system.slice").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/system.slice/foo.service").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/system.slice" + scope).c_str(), 0755), 0);
    // The cgroup ids of this test are the inode numbers of ordinary directories, which is how the
    // namer finds them under a root that is no real cgroup hierarchy. The check inside is an
    // EXPECT because an ASSERT returns without a value and does not compile in a function that
    // returns one.
    const auto inode = [&](const std::string& relative) {
        struct stat st {};
        EXPECT_EQ(::stat((root + relative).c_str(), &st), 0);
        return static_cast<std::uint64_t>(st.st_ino);
    };
    const std::uint64_t service = inode("/system.slice/foo.service");
    const std::uint64_t container = inode("/system.slice" + scope);
    const std::uint64_t gone = (1ull << 40) + 3;  // above 32 bits, and no directory's
    monitor::CgroupNamer names = monitor::CgroupNamer::at(root);
    // The names have to be learnt while the directories exist. They are removed right afterwards,
    // so the paths expected below can only come from what the namer kept.
    names.learn({0, service, container, gone});
    std::filesystem::remove_all(root);

    // The shares add up to the package's 1000 uJ, including 50 for cgroup 0. Two ids have 50 each,
    // but cgroup 0 is taken out of the rows, so the order by energy among the three that remain is
    // clear.
    monitor::CgroupInterval interval;
    interval.domains = {
        {.id = {0, DomainKind::package},
         .status = IntervalStatus::measured,
         .energy_uj = 1000,
         .shares = {{service, 600}, {container, 300}, {gone, 50}, {0, 50}},
         .cycle_deltas = {{service, 60}, {container, 30}, {gone, 5}, {0, 5}}},
        {.id = {0, DomainKind::dram},
         .status = IntervalStatus::measured,
         .energy_uj = 10,
         .shares = {{service, 10}},
         .cycle_deltas = {{service, 60}}},
    };
    // The total counts package energy only; the 10 uJ of DRAM stay out of it. The service's share
    // is then 600 / 1000 = 0.6, and its power over the 2 s passed below is 600 uJ / 2 s = 0.0003
    // W.
    interval.packages.energy_uj = 1000;
    const monitor::CgroupCpuCycles cycles = {
        {service, {100, 1}}, {container, {30, 0}}, {gone, {5, 0}}, {0, {7, 0}}};
    const CgroupSample s = make_cgroup_sample(interval, cycles, 2.0, names);

    ASSERT_EQ(s.cgroups.size(), 3U);
    EXPECT_EQ(s.cgroups[0].id, service);
    EXPECT_EQ(s.cgroups[0].path, "/system.slice/foo.service");
    EXPECT_EQ(s.cgroups[0].name, "foo.service");
    EXPECT_EQ(s.cgroups[0].cycles, 101U);
    EXPECT_EQ(s.cgroups[0].packages, (std::vector<UidDomainEnergy>{{0, 600, 60}}));
    EXPECT_EQ(s.cgroups[0].dram, (std::vector<UidDomainEnergy>{{0, 10, 60}}));
    EXPECT_DOUBLE_EQ(s.cgroups[0].share, 0.6);
    EXPECT_DOUBLE_EQ(s.cgroups[0].watts, 0.0003);
    // The short name is the first 12 digits of the container's id, without the prefix and the
    // .scope ending. The path keeps the full text, so two containers that shared those digits
    // could still be told apart.
    EXPECT_EQ(s.cgroups[1].name, "0123456789ab");
    EXPECT_EQ(s.cgroups[1].path, "/system.slice" + scope);
    EXPECT_EQ(s.cgroups[2].id, gone);
    EXPECT_EQ(s.cgroups[2].path, std::nullopt);
    // This is 2^40 + 3 in decimal: an id without a directory keeps its full width and has no path.
    EXPECT_EQ(s.cgroups[2].name, "1099511627779");
    ASSERT_TRUE(s.full_map_entry);
    EXPECT_EQ(s.full_map_entry->name, kFullMapEntryName);
    EXPECT_EQ(s.full_map_entry->energy_uj, 50U);
    EXPECT_EQ(s.full_map_entry->cycles, 7U);
}

TEST(FormatTable, ModePackagesAndDram) {
    Sample s = two_uid_sample();
    s.mode = Mode::observing;
    // While observing, the count of desyncs is not known; the header has to say so and not show
    // the 3 that the shared sample sets.
    s.desync_total.reset();
    s.tracking_client = LockHolder{.pid = 321, .name = "tolvane-top"};
    s.interval_timers = TOLVANE_TIMERS_OFF;
    // The domain alone, without a reading, is enough to bring up the DRAM W column. Its own figure
    // is "unknown", while UID 0's 250000 uJ over 0.5 s still print as 0.500.
    s.dram = {{.package = 0}};
    s.uids[0].dram = {{0, 250000, 9}};
    EXPECT_EQ(lines_of(format_table(s)),
              (std::vector<std::string>{
                  "tolvane-top  observing (tracking client: pid 321 tolvane-top)  interval "
                  "0.500 s  package 3.000000 W  desync unknown  timers off",
                  "package 0 2.400000 W  package 1 0.600000 W  dram 0 unknown",
                  "coverage unknown: only the tracking client can read the CPUs' counters",
                  "       UID USER                    WATTS   SHARE               CYCLES       "
                  "DRAM W",
                  "         0 root                    2.000   66.7%            123456789        "
                  "0.500",
                  "      1000 alice                   1.000   33.3%           5000000000        "
                  "0.000",
              }));
    // Three cases that must not be confused: no holder at all, a holder whose pid reads 0, and a
    // holder with a pid but no name. Only the first says that the counts stand still.
    const struct {
        std::optional<LockHolder> holder;
        const char* text;
    } modes[] = {
        {std::nullopt, "observing (no tracking client: the counts stand still)"},
        {LockHolder{.pid = 0}, "observing (tracking client: a process in another PID namespace)"},
        {LockHolder{.pid = 7}, "observing (tracking client: pid 7)"},
    };
    for (const auto& m : modes) {
        s.tracking_client = m.holder;
        EXPECT_EQ(mode_text(s), m.text);
    }
    // With the package line, a short terminal still shows what fits.
    const std::vector<std::string> short_lines = layout_screen(s, {}, {.lines = 4}).lines;
    ASSERT_EQ(short_lines.size(), 4U);
    // The line that counts the hidden rows takes the last of the four places, and both rows give
    // way to it.
    EXPECT_EQ(short_lines[3], "(2 of 2 UID rows hidden: terminal too short)");
}

// Gives each test an empty directory of its own. The clean-up unlinks plain files only, so a test
// that makes a directory inside has to remove it itself, as the failure test does; otherwise the
// closing rmdir would not succeed.
class TextfileDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "tolvane-top-unit.XXXXXX";
        // mkdtemp fills in the X's in dir_ itself, so the string holds the real path from here on.
        ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    }
    void TearDown() override {
        // entries() returns a finished list, so no file is unlinked while the directory is still
        // being read.
        for (const std::string& name : entries()) ::unlink((dir_ + "/" + name).c_str());
        ::rmdir(dir_.c_str());
    }
    // Names that begin with a dot are kept, apart from the directory's own two entries: a
    // temporary file left behind would have such a name and has to show up in the comparisons. The
    // order is whatever readdir gives, so it suits lists of one name; if the directory cannot be
    // opened, the list is empty.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir_.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            ::closedir(d);
        }
        return names;
    }
    std::string dir_;
};

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// shows that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TextfileDir, ReplacesTheFileWholeWithModeFourFourFourAndNoTemporaryLeft) {
    const std::string path = dir_ + "/tolvane.prom";
    for (const Durability durability : {Durability::rename_only, Durability::fsync}) {
        SCOPED_TRACE(durability == Durability::fsync ? "fsync" : "rename only");
        // The first write creates the file and the second replaces it. Both contents are checked
        // at once by expecting only the second, with nothing of the first before or after it.
        for (const char* content : {"first\n", "second\n"}) {
            const Result<void> written = write_file_atomically(path, content, durability);
            ASSERT_TRUE(written.has_value()) << written.error().display();
        }
        EXPECT_EQ(slurp(path), "second\n");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask keeps the set-ID and sticky bits as well as the permissions, so the file must
        // have exactly 0644, readable by a collector that runs as another user.
        EXPECT_EQ(st.st_mode & 07777, 0644U);
        EXPECT_EQ(entries(), std::vector<std::string>{"tolvane.prom"});
        // The next durability has to start without a file, or its first write would be a
        // replacement as well.
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

TEST_F(TextfileDir, FailuresNameWhatFailedAndLeaveNothingBehind) {
    // The directory is missing, so the failure comes before anything is written. The message has
    // to name the directory and the system's reason, since the path is what a user would have to
    // correct.
    const Result<void> no_dir = write_file_atomically(dir_ + "/missing/x.prom", "x");
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error().display(),
              "cannot create a temporary file in " + dir_ + "/missing: No such file or directory");

    // Renaming over a directory fails after the temporary file was written.
    ASSERT_EQ(::mkdir((dir_ + "/taken").c_str(), 0755), 0);
    const Result<void> taken = write_file_atomically(dir_ + "/taken", "x");
    ASSERT_FALSE(taken.has_value());
    // The temporary name shows where the file is made: beside the target and hidden by a dot. It
    // has to be in the same directory because rename replaces a file atomically only within one
    // file system.
    EXPECT_THAT(taken.error().display(), HasSubstr("cannot rename " + dir_ + "/.taken."));
    EXPECT_THAT(taken.error().display(), HasSubstr(" to " + dir_ + "/taken: Is a directory"));
    // Only the directory made above is left, so the temporary file was removed after the rename
    // had failed.
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
    ::rmdir((dir_ + "/taken").c_str());
}

// An idle UID is retired after the idle time and its totals continue: the
// continued reading never goes down, and a UID that runs again goes on from
// what was kept. The full-map entry is never a candidate.
TEST(UidRetirer, RetiresIdleUidsAndKeepsTheirTotalsMonotonic) {
    UidRetirer retirer(10);
    const UidCpuCycles first{{1000, {5, 5}}, {1001, {1, 0}}, {TOLVANE_FULL_MAP_UID, {0, 0}}};
    // The first sight of a UID only starts its idle time; whatever its totals are, nothing can be
    // due yet.
    EXPECT_TRUE(retirer.idle(first, 0).empty());
    // 1001 ran meanwhile: its idle time starts again.
    const UidCpuCycles second{{1000, {5, 5}}, {1001, {2, 0}}, {TOLVANE_FULL_MAP_UID, {0, 0}}};
    EXPECT_TRUE(retirer.idle(second, 9.5).empty());
    // UID 1000 has stood at {5, 5} since 0, which is exactly the 10 seconds, so the limit itself
    // counts as due. UID 1001 changed at 9.5 and has been idle for only half a second.
    const auto idle = retirer.idle(second, 10);
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].uid, 1000u);
    EXPECT_EQ(idle[0].per_cpu, (std::vector<std::uint64_t>{5, 5}));
    const std::uint32_t deleted[] = {1000};
    // Asking what is idle changes no totals. The caller reports which entries were really deleted,
    // together with the reading to keep for them, and only then does the count go up.
    retirer.retired(deleted, second);
    EXPECT_EQ(retirer.retired_count(), 1u);

    // Gone from the map: the kept totals stand in for it.
    UidCpuCycles third{{1001, {2, 0}}, {TOLVANE_FULL_MAP_UID, {0, 0}}};
    // The reading is changed in place: a retired UID that is missing from the map is put back with
    // its kept totals, and the others stay as they were read.
    retirer.continue_totals(third);
    EXPECT_EQ(third.at(1000), (std::vector<std::uint64_t>{5, 5}));
    EXPECT_EQ(third.at(1001), (std::vector<std::uint64_t>{2, 0}));
    // Back in an entry of its own, it continues from what was kept.
    UidCpuCycles fourth{{1000, {0, 3}}, {1001, {2, 0}}};
    // The copy is taken before the totals are continued because idle() judges what is in the map,
    // {0, 3}, while the outputs use the continued {5, 8}. Handing it the continued values would
    // mix the two.
    const UidCpuCycles raw_fourth = fourth;
    retirer.continue_totals(fourth);
    // The kept totals are added CPU by CPU: 5 + 0 and 5 + 3.
    EXPECT_EQ(fourth.at(1000), (std::vector<std::uint64_t>{5, 8}));
    // Its new entry has its own idle time: not retired at once, while 1001,
    // unchanged since 9.5, is due at 19.5.
    EXPECT_TRUE(retirer.idle(raw_fourth, 12).empty());
    // UID 1000's new entry was first seen at 12 and is due at 22, so at 21 only UID 1001 is
    // returned.
    const auto due = retirer.idle(raw_fourth, 21);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].uid, 1001u);
    // The full-map entry is never retired, however long it stands still.
    const auto late = retirer.idle(UidCpuCycles{{TOLVANE_FULL_MAP_UID, {4, 4}}}, 1000);
    EXPECT_TRUE(late.empty());
    // 0: never.
    UidRetirer never(0);
    EXPECT_TRUE(never.idle(first, 0).empty());
    EXPECT_TRUE(never.idle(first, 1e9).empty());
}

// A UID that leaves uids[] is listed once more, after the others, with an
// interval that gave it nothing, its cycle total and its name as last
// listed; then no more. A UID no user has is null in the JSON.
TEST(Departures, AUidThatLeavesIsShownOnceWithAZeroInterval) {
    UserNames users;
    ASSERT_FALSE(users.has_name(kNamelessUid));
    // The rows get 5 uJ and 9 cycles, which differ from the totals in the map below. That shows
    // where a departed row's figures come from: no energy, and the cycles from the map.
    const auto sample_of = [&users](std::vector<std::uint32_t> uids) {
        Sample s;
        for (const std::uint32_t uid : uids) {
            s.uids.push_back({.uid = uid,
                              .user = users.name(uid),
                              .named = users.has_name(uid),
                              .energy_uj = 5,
                              .cycles = 9});
        }
        return s;
    };
    const UidCpuCycles cycles{{0, {10, 2}}, {kNamelessUid, {40}}};
    Departures departures;
    Sample first = sample_of({0, kNamelessUid});
    // Each call compares the sample with the one before and fills in departed, so the calls have
    // to follow the order of the samples. The first has nothing to compare with.
    departures.note(first, cycles);
    EXPECT_TRUE(first.departed.empty());

    Sample second = sample_of({0});
    departures.note(second, cycles);
    ASSERT_EQ(second.departed.size(), 1u);
    const UidRow& left = second.departed[0];
    EXPECT_EQ(left.uid, kNamelessUid);
    EXPECT_FALSE(left.named);
    EXPECT_EQ(left.cycles, 40u);
    EXPECT_EQ(left.energy_uj, 0u);
    EXPECT_TRUE(left.packages.empty());
    const std::string json = format_json(second);
    // The text begins with the end of root's row, so the departed UID is shown to stand in the
    // same uids array, right after the listed ones.
    EXPECT_THAT(json, HasSubstr("\"cycles\":9,\"packages\":[],\"dram\":[]},{\"uid\":3999999001,"
                                "\"user\":null,\"energy_joules\":0.000000,\"watts\":0.000000,"
                                "\"share\":0.000000,\"cycles\":40,\"packages\":[],\"dram\":[]}],"));

    // Gone now: not shown again. Root leaves in turn, and comes back.
    Sample third = sample_of({});
    departures.note(third, cycles);
    ASSERT_EQ(third.departed.size(), 1u);
    EXPECT_EQ(third.departed[0].uid, 0u);
    // The total is summed over the CPUs in the map, 10 + 2, and not taken from the 9 of the last
    // row.
    EXPECT_EQ(third.departed[0].cycles, 12u);
    EXPECT_TRUE(third.departed[0].named);
    Sample fourth = sample_of({});
    departures.note(fourth, cycles);
    // A departed row does not count as listed, or the UID would seem to leave again with each
    // sample.
    EXPECT_TRUE(fourth.departed.empty());
    EXPECT_THAT(format_json(fourth), HasSubstr("\"uids\":[],"));
    Sample fifth = sample_of({0});
    departures.note(fifth, cycles);
    EXPECT_TRUE(fifth.departed.empty());
}

// A cgroup leaves as a UID does: once more, after the others in the JSON,
// with no energy, its cycle total and the path and name it was last listed
// with (its directory may be gone, and the walk with it), which its
// textfile counter takes without counting as a run.
TEST(Departures, ACgroupThatLeavesIsShownOnceAndItsCycleTotalCounts) {
    // The same logic as for UIDs, with the key's type, the row's type and the member that holds
    // the key passed in.
    KeyDepartures<std::uint64_t, CgroupRow> departures(&CgroupRow::id);
    const auto sample_of = [](double t, std::vector<std::uint64_t> ids) {
        Sample s;
        s.monotonic_seconds = t;
        s.packages = {{.package = 0, .energy_uj = 1000000}};
        CgroupSample& c = s.cgroups.emplace();
        for (const std::uint64_t id : ids) {
            c.cgroups.push_back({.id = id,
                                 .path = "/w" + std::to_string(id),
                                 .name = "w" + std::to_string(id),
                                 .energy_uj = 5,
                                 .cycles = 9,
                                 .packages = {{0, 5, 9}}});
        }
        return s;
    };
    const auto note = [&](Sample& s, const monitor::CgroupCpuCycles& cycles) {
        // The callback gets the new row and the one last listed, and copies over what cannot be
        // looked up once the cgroup is gone. The key, the cycles and the zero energy are filled in
        // without it.
        departures.note(s.cgroups->cgroups, s.cgroups->departed, cycles,
                        [](CgroupRow& r, const CgroupRow& before) {
                            r.path = before.path;
                            r.name = before.name;
                        });
    };
    Totals totals;
    totals.forget_after_seconds = 10;
    Sample first = sample_of(0, {41, 42});
    note(first, {{41, {9}}, {42, {9}}});
    EXPECT_TRUE(first.cgroups->departed.empty());
    totals.add(first);

    // 42 ran 3 more cycles in an interval that gave it no share, then left.
    Sample second = sample_of(1, {41});
    // The total went from 9 to 10 + 2 = 12 between the samples. Without the departed row those 3
    // cycles would be missing from the counter for good.
    note(second, {{41, {9}}, {42, {10, 2}}});
    ASSERT_EQ(second.cgroups->departed.size(), 1u);
    const CgroupRow& left = second.cgroups->departed[0];
    EXPECT_EQ(left.id, 42u);
    EXPECT_EQ(left.cycles, 12u);
    EXPECT_EQ(left.energy_uj, 0u);
    EXPECT_EQ(left.path, "/w42");
    EXPECT_EQ(left.name, "w42");
    EXPECT_THAT(format_json(second),
                HasSubstr("\"interval_cycles\":9}],\"dram\":[]},{\"id\":42,\"path\":\"/w42\","
                          "\"name\":\"w42\",\"energy_joules\":0.000000,\"watts\":0.000000,"
                          "\"share\":0.000000,\"cycles\":12,\"packages\":[],\"dram\":[]}],"));
    totals.add(second);
    UserNames users;
    EXPECT_THAT(format_textfile(totals, users),
                HasSubstr("tolvane_cgroup_cycles_total{cgroup=\"/w42\"} 12\n"));
    // The last run stays at 0, the time of the first sample, although the departed row came at 1.
    // If leaving counted as running, the time until it is forgotten would start again.
    EXPECT_EQ(totals.cgroups.at("/w42").last_ran, 0);

    // Gone from the map too: its last listed total stands. Then no more.
    Sample third = sample_of(2, {});
    // The map is empty, so there is no newer total for 41 and the 9 of its last row is used
    // instead of 0.
    note(third, {});
    ASSERT_EQ(third.cgroups->departed.size(), 1u);
    EXPECT_EQ(third.cgroups->departed[0].id, 41u);
    EXPECT_EQ(third.cgroups->departed[0].cycles, 9u);
    Sample fourth = sample_of(3, {});
    note(fourth, {});
    EXPECT_TRUE(fourth.cgroups->departed.empty());
}

// --forget-after: a UID without a row for that long loses every series and
// its info line; one that runs again starts its counters afresh. 0 keeps all.
TEST(FormatTextfile, ForgetsUidsIdleForTheForgetTime) {
    UserNames users;
    const auto at = [](double t, std::vector<std::uint32_t> uids) {
        Sample s;
        s.monotonic_seconds = t;
        s.packages = {{.package = 0, .energy_uj = 1000000}};
        s.dram = {{.package = 0, .energy_uj = 10}};
        for (const std::uint32_t uid : uids) {
            s.uids.push_back(
                {.uid = uid, .cycles = 7, .packages = {{0, 1000000, 7}}, .dram = {{0, 10, 7}}});
        }
        return s;
    };
    // The closing quote belongs to the text searched for; without it, UID 0 would also match any
    // label that begins with a 0.
    const auto has_uid = [&](const Totals& totals, std::uint32_t uid) {
        return format_textfile(totals, users).find("uid=\"" + std::to_string(uid) + "\"") !=
               std::string::npos;
    };
    Totals totals;
    totals.forget_after_seconds = 10;
    totals.add(at(0, {0, kNamelessUid}));
    totals.add(at(9.5, {0}));
    EXPECT_TRUE(has_uid(totals, kNamelessUid));
    // The nameless UID last ran at 0. At 9.5 it is still kept, and at 10 the limit is reached and
    // counts, so all its series go at once.
    totals.add(at(10, {0}));
    EXPECT_FALSE(has_uid(totals, kNamelessUid));
    EXPECT_TRUE(has_uid(totals, 0));
    EXPECT_FALSE(totals.uid_last_ran.contains(kNamelessUid));
    // Back: its energy counts from this sample only, as a new series.
    totals.add(at(11, {0, kNamelessUid}));
    // Each sample gives a listed UID 1 J. UID 0 was in the four samples at 0, 9.5, 10 and 11 and
    // has 4 J; the nameless UID starts again with the last one and has 1 J, not the 2 J of both
    // its samples.
    const std::string text = format_textfile(totals, users);
    EXPECT_THAT(text, HasSubstr("tolvane_uid_energy_joules_total{uid=\"3999999001\",package=\"0\"} "
                                "1.000000\n"));
    EXPECT_THAT(text, HasSubstr("tolvane_uid_energy_joules_total{uid=\"0\",package=\"0\"} "
                                "4.000000\n"));
    EXPECT_THAT(text, HasSubstr("tolvane_uid_info{uid=\"3999999001\"} 1\n"));

    // The limit is left at its default, which has to mean that nothing is forgotten, even a
    // billion seconds later.
    Totals never;
    never.add(at(0, {kNamelessUid}));
    // Leaving does not make it run, but its cycle total is the latest.
    Sample left = at(1e9, {});
    // The departed row brings the cycles from 7 to 9 but leaves the last run at 0.
    left.departed = {{.uid = kNamelessUid, .cycles = 9}};
    never.add(left);
    EXPECT_THAT(format_textfile(never, users),
                HasSubstr("\ntolvane_uid_cycles_total{uid=\"3999999001\"} 9\n"));
    EXPECT_EQ(never.uid_last_ran.at(kNamelessUid), 0);
}

// The cgroups' series: labelled by path below the hierarchy (odd bytes made
// valid UTF-8 and escaped as user names are) or by "id:<decimal>", a short
// name per label for joins, the full-map entry and the map apart; a cgroup
// made again at the same path continues its series; --forget-after drops an
// idle cgroup's; and a program that charges no cgroups gets none of them.
TEST(FormatTextfile, CgroupSeriesByPathWithInfoAndFullMap) {
    UserNames users;
    const auto at = [](double t, std::vector<CgroupRow> rows) {
        Sample s;
        s.monotonic_seconds = t;
        s.packages = {{.package = 0, .energy_uj = 1000000}};
        s.dram = {{.package = 0, .energy_uj = 10}};
        CgroupSample& c = s.cgroups.emplace();
        c.cgroups = std::move(rows);
        c.map = {.known = true, .entries = 3, .max_entries = 9, .removed_cgroups = 2};
        return s;
    };
    // The path has a quote, a backslash, a line feed and an invalid byte. In the label the first
    // two are escaped, the line feed becomes a question mark and the byte becomes U+FFFD. A raw
    // line feed would break the format, in which each line is one series.
    const CgroupRow odd{.id = 1ull << 33,
                        .path = "/odd\"\\\n\xff.scope",
                        .name = "odd\"\\\n\xff.scope",
                        .cycles = 5,
                        .packages = {{0, 600000, 5}},
                        .dram = {{0, 6, 5}}};
    const CgroupRow unnamed{
        .id = 77, .name = "77", .cycles = 4, .packages = {{0, 400000, 4}}, .dram = {{0, 4, 4}}};
    CgroupRow service{.id = 20,
                      .path = "/system.slice/foo.service",
                      .name = "foo.service",
                      .cycles = 100,
                      .packages = {{0, 1000, 100}}};
    Totals totals;
    totals.forget_after_seconds = 10;
    Sample first = at(0, {odd, unnamed, service});
    // Its 8 uJ and 3 cycles have to appear only in the map_full families; no cgroup label stands
    // for them.
    first.cgroups->full_map_entry =
        CgroupRow{.id = 0, .name = kFullMapEntryName, .cycles = 3, .packages = {{0, 8, 3}}};
    totals.add(first);
    // foo.service restarted: a new cgroup, a new id, at the same path.
    service.id = 21;
    // The new cgroup starts its count afresh, and 30 is below the 100 before. As the id changed,
    // the whole 30 is added: 100 + 30 = 130. The energy is per interval and simply adds up, 1000 +
    // 1000 uJ = 0.002 J.
    service.cycles = 30;
    totals.add(at(1, {service}));
    std::string text = format_textfile(totals, users);
    for (const char* line : {
             "tolvane_cgroup_energy_joules_total{cgroup=\"/odd\\\"\\\\?\xEF\xBF\xBD.scope\","
             "package=\"0\"} 0.600000\n",
             "tolvane_cgroup_energy_joules_total{cgroup=\"id:77\",package=\"0\"} 0.400000\n",
             "tolvane_cgroup_energy_joules_total{cgroup=\"/system.slice/foo.service\","
             "package=\"0\"} 0.002000\n",
             "tolvane_cgroup_dram_energy_joules_total{cgroup=\"id:77\",package=\"0\"} "
             "0.000004\n",
             "tolvane_cgroup_cycles_total{cgroup=\"/odd\\\"\\\\?\xEF\xBF\xBD.scope\"} 5\n",
             "tolvane_cgroup_cycles_total{cgroup=\"/system.slice/foo.service\"} 130\n",
             "tolvane_cgroup_info{cgroup=\"/system.slice/foo.service\",name=\"foo.service\"} 1\n",
             "tolvane_cgroup_info{cgroup=\"id:77\",name=\"77\"} 1\n",
             "tolvane_cgroup_map_full_energy_joules_total{package=\"0\"} 0.000008\n",
             "tolvane_cgroup_map_full_dram_energy_joules_total{package=\"0\"} 0.000000\n",
             "tolvane_cgroup_map_full_cycles_total 3\n",
             "tolvane_cgroup_map_entries 3\n",
             "tolvane_cgroup_map_max_entries 9\n",
             "tolvane_cgroup_map_removed_cgroups_total 2\n",
         }) {
        EXPECT_THAT(text, HasSubstr(line));
    }
    // The text as a whole has to be valid UTF-8, since one bad byte could make a reader refuse all
    // of it.
    EXPECT_EQ(valid_utf8(text), text);

    // Two things at once: id 77 last ran at 0 and is dropped at the 10 second limit, and the
    // service shows the same 30 cycles under the same id, which adds nothing, so its counter stays
    // at 130.
    totals.add(at(10, {service}));
    text = format_textfile(totals, users);
    EXPECT_THAT(text, Not(HasSubstr("cgroup=\"id:77\"")));
    EXPECT_THAT(text, HasSubstr("tolvane_cgroup_cycles_total{cgroup=\"/system.slice/foo.service\"} "
                                "130\n"));
    // The same id's entry deleted and begun again at 7: the counter goes on.
    service.cycles = 7;
    // The id is the same but the reading fell from 30 to 7, which can only be a new entry. The 7
    // is added to the 130; taking the difference would make the counter go down.
    totals.add(at(11, {service}));
    EXPECT_THAT(format_textfile(totals, users),
                HasSubstr("tolvane_cgroup_cycles_total{cgroup=\"/system.slice/foo.service\"} "
                          "137\n"));

    Totals without;
    Sample plain = at(0, {});
    // The helper creates an empty cgroup view, which would still print the map's families. It has
    // to be taken away to stand for a program that charges no cgroups.
    plain.cgroups.reset();
    plain.cgroups_absent = "no cgroup view: cgroups are not charged";
    without.add(plain);
    EXPECT_THAT(format_textfile(without, users), Not(HasSubstr("tolvane_cgroup")));
}

// The full-map entry is no user: it leaves uids[], has a row of its own on
// the screen, its own JSON member and textfile families; the UIDs' series
// stay as they were.
TEST(FullMapEntry, ShownApartFromTheUidsEverywhere) {
    UserNames users;
    monitor::Interval interval;
    monitor::DomainInterval d;
    d.id = {0, monitor::DomainKind::package};
    d.status = monitor::IntervalStatus::measured;
    d.energy_uj = 3000000;
    // The shares are 2 J for a real UID and 1 J for the full-map entry, which reaches make_sample
    // under a UID like the others and has to be separated there.
    d.shares = {{1000, 2000000}, {TOLVANE_FULL_MAP_UID, 1000000}};
    d.cycle_deltas = {{1000, 20}, {TOLVANE_FULL_MAP_UID, 10}};
    interval.domains.push_back(d);
    const UidCpuCycles cycles{{1000, {20}}, {TOLVANE_FULL_MAP_UID, {10}}};
    const double spans[] = {1.0};
    Sample s = make_sample(interval, cycles, spans, 1.0, users);
    ASSERT_EQ(s.uids.size(), 1u);
    EXPECT_EQ(s.uids[0].uid, 1000u);
    ASSERT_TRUE(s.full_map_entry);
    EXPECT_EQ(s.full_map_entry->energy_uj, 1000000u);
    EXPECT_EQ(s.full_map_entry->cycles, 10u);
    // make_sample is given no state of the map, so it is set here. The three counters are, in
    // order, the charges to the full-map entry, the lost charges and the lost cycles, as the JSON
    // below prints them.
    s.uid_map = {.known = true,
                 .entries = 17,
                 .max_entries = 17,
                 .counters = FullMapCounters{4, 1, 99},
                 .retired_uids = 2,
                 .full = true};

    const std::string table = format_table(s);
    EXPECT_THAT(table, HasSubstr("warning: the per-UID map is full (17 of 17 entries): new UIDs "
                                 "are charged to (map full); raise tolvane-load --max-uids\n"));
    EXPECT_THAT(table,
                HasSubstr("uid map since load: 4 charges to (map full), 1 lost (99 cycles)"));
    EXPECT_THAT(table, HasSubstr("(map full)                         1.000   33.3%"));
    // The reserved UID must not show as a number in the table, where it would look like a user;
    // its row is named (map full) instead.
    EXPECT_THAT(table, Not(HasSubstr("4294967295")));

    const std::string json = format_json(s);
    EXPECT_THAT(json,
                HasSubstr("\"full_map_entry\":{\"uid\":4294967295,\"energy_joules\":1.000000,"));
    EXPECT_THAT(json, HasSubstr("\"uid_map\":{\"entries\":17,\"max_entries\":17,\"full\":true,"
                                "\"full_charges\":4,\"lost_charges\":1,\"lost_cycles\":99,"
                                "\"retired_uids\":2}"));
    // The first and the last place found are the same, so the number occurs once, in the entry's
    // own member.
    EXPECT_EQ(json.find("4294967295"), json.rfind("4294967295"));  // once: not in uids[]

    Totals totals;
    totals.add(s);
    // Adding the sample twice separates the two kinds of counter. Energy is per interval and
    // doubles to 2 J; the cycles and the map's counts are already running totals, so 10, 4, 1, 99
    // and 2 stay as they are.
    totals.add(s);
    const std::string text = format_textfile(totals, users);
    EXPECT_THAT(text,
                HasSubstr("\ntolvane_uid_map_full_energy_joules_total{package=\"0\"} 2.000000\n"));
    EXPECT_THAT(text, HasSubstr("\ntolvane_uid_map_full_cycles_total 10\n"));
    EXPECT_THAT(text, HasSubstr("\ntolvane_uid_map_full_charges_total 4\n"));
    EXPECT_THAT(text, HasSubstr("\ntolvane_uid_map_lost_charges_total 1\n"));
    EXPECT_THAT(text, HasSubstr("\ntolvane_uid_map_lost_cycles_total 99\n"));
    EXPECT_THAT(text, HasSubstr("\ntolvane_uid_map_entries 17\n"));
    EXPECT_THAT(text, HasSubstr("\ntolvane_uid_map_retired_uids_total 2\n"));
    EXPECT_THAT(text, HasSubstr("tolvane_uid_energy_joules_total{uid=\"1000\""));
    EXPECT_THAT(text, Not(HasSubstr("uid=\"4294967295\"")));

    // At 0 cycles and no energy the entry has no row; no warning while it fits.
    d.shares = {{1000, 3000000}};
    // The entry goes from the shares and the deltas alike, while the cycle map below still has it
    // with 0 cycles, so only its lack of use can keep it from having a row.
    d.cycle_deltas = {{1000, 20}};
    interval.domains = {d};
    const UidCpuCycles idle_full{{1000, {20}}, {TOLVANE_FULL_MAP_UID, {0}}};
    Sample fits = make_sample(interval, idle_full, spans, 1.0, users);
    EXPECT_FALSE(fits.full_map_entry);
    fits.uid_map = {.known = true, .entries = 2, .max_entries = 17};
    // The text searched for is part of both the row's name and the warning, so neither may appear.
    EXPECT_THAT(format_table(fits), Not(HasSubstr("map full")));
}

}  // namespace
}  // namespace tolvane::top
