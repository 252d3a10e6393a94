// SPDX-License-Identifier: BSD-3-Clause
// The package energy reading and kiln_is_rapl_available over the in-memory
// kernel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "log_capture.h"
#include "registry.h"
#include "standard_world.h"

namespace tolvane {
namespace {

using test::CallKind;
using test::FileOptions;
using test::LogCapture;
using test::StandardWorld;
using test::TestRegistry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how the text of the energy file becomes a number or an error, which kernel calls one
// reading costs, and what the registry's export makes of a failure. The fixture puts a registry
// over a fake kernel; build() has a first reading construct the tracker and then drops the
// recorded calls and log lines, so that the counts in a test belong to its own readings. The table
// of texts runs twice, against the tracker for the exact error and against the export for -1. The
// availability tests use their own worlds, as that check needs no tracker.
class PackageEnergy : public ::testing::Test {
  protected:
    // Builds the tracker and forgets the calls and messages of building.
    void build() {
        // The value is ignored; the call is made because the first reading constructs the tracker.
        reg.read_package_power();
        ASSERT_NE(reg.tracker_for_testing(), nullptr);
        world.kernel.clear_calls();
        log.clear();
    }

    // Finds the descriptor by the label the fake kernel gives an open file; -1 means that the
    // energy file is not open.
    int energy_fd() const {
        for (const auto& fd : world.kernel.open_fds())
            if (fd.what == std::string("file ") + paths::ENERGY) return fd.fd;
        return -1;
    }

    std::vector<std::string> texts(CallKind kind) const {
        std::vector<std::string> out;
        for (const auto& call : world.kernel.calls(kind)) out.push_back(call.text);
        return out;
    }

    // Must be declared before the registry, which is built over its kernel: members are destroyed
    // in reverse order, so the kernel goes last.
    StandardWorld world;
    TestRegistry reg{world.kernel};
    LogCapture log;
};

// What the file holds, and what the reading makes of it.
struct TextCase {
    std::string content;
    std::optional<std::int64_t> value;  // nullopt: the reading fails with `error`
    // Empty by default, so that rows with a value can leave it out.
    std::string error = {};
};

// The range check and the parse fail separately: 9223372036854775807 still fits in 64 bits and is
// refused as out of range, while one more is refused by the parse. The length rows need care too:
// 63 blanks and "98765" make 68 bytes, of which a 65-byte read returns the blanks and "98".
// Without the length error that would pass as a reading of 98.
const TextCase TEXT_CASES[] = {
    {"123456\n", 123456},
    {"0", 0},
    {" \t42\r\n", 42},
    {"+7\n", 7},
    // Below 0 or above the counter's range is no reading of the counter.
    {"-5\n", std::nullopt, "energy reading -5 is outside the counter's range 0 to 262143328850"},
    {"-1\n", std::nullopt, "energy reading -1 is outside the counter's range 0 to 262143328850"},
    {"262143328850\n", 262143328850},
    {"262143328851\n", std::nullopt,
     "energy reading 262143328851 is outside the counter's range 0 to 262143328850"},
    {"9223372036854775807\n", std::nullopt,
     "energy reading 9223372036854775807 is outside the counter's range 0 to 262143328850"},
    {"-9223372036854775808", std::nullopt,
     "energy reading -9223372036854775808 is outside the counter's range 0 to 262143328850"},
    {"\xC2\xA0"
     "77\xE3\x80\x80",
     77},  // non-ASCII white space is trimmed too
    {"9223372036854775808\n", std::nullopt, "number too large to fit in target type"},
    {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
    {"12 34\n", std::nullopt, "invalid digit found in string"},
    {"0x10\n", std::nullopt, "invalid digit found in string"},
    {"1,000\n", std::nullopt, "invalid digit found in string"},
    {"1_000", std::nullopt, "invalid digit found in string"},
    {"+\n", std::nullopt, "invalid digit found in string"},
    {"-", std::nullopt, "invalid digit found in string"},
    {"++1", std::nullopt, "invalid digit found in string"},
    {"", std::nullopt, "cannot parse integer from empty string"},
    {" \n\t ", std::nullopt, "cannot parse integer from empty string"},
    {"12\xFF", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 2"},
    {"12\xE2\x80", std::nullopt, "incomplete utf-8 byte sequence from index 2"},
    // 64 bytes is the longest text; one byte more is an error, whatever it is.
    {std::string(63, ' ') + "9", 9},
    {"1" + std::string(63, ' ') + "x", std::nullopt,
     "/sys/class/powercap/intel-rapl:0/energy_uj holds more than 64 bytes"},
    {std::string(63, ' ') + "98765", std::nullopt,
     "/sys/class/powercap/intel-rapl:0/energy_uj holds more than 64 bytes"},
};

// Asks the tracker itself, because the export would reduce each error to -1. The tracker is built
// once and the content changes under its open descriptor, so the rows also show that no earlier
// value is kept.
TEST_F(PackageEnergy, ParsesTheCounterText) {
    build();
    for (const TextCase& c : TEXT_CASES) {
        // Prints the content quoted and escaped, so that blanks and control bytes can be told
        // apart in a failure.
        SCOPED_TRACE(::testing::PrintToString(c.content));
        world.kernel.set_content(paths::ENERGY, c.content);
        const auto reading = reg.tracker_for_testing()->read_package_power();
        if (c.value) {
            ASSERT_TRUE(reading.has_value()) << reading.error().display();
            EXPECT_EQ(*reading, *c.value);
        } else {
            ASSERT_FALSE(reading.has_value()) << *reading;
            EXPECT_EQ(reading.error().display(), c.error);
            // The reading was served but its text was refused, so the error must not look like one
            // from a system call.
            EXPECT_FALSE(reading.error().is_os());
        }
    }
}

// The export hands the reading over and answers every failure -1 without
// logging.
TEST_F(PackageEnergy, ExportReturnsTheReadingOrMinusOneSilently) {
    // Also empties the log, so the check at the end covers just the readings in the loop.
    build();
    for (const TextCase& c : TEXT_CASES) {
        SCOPED_TRACE(::testing::PrintToString(c.content));
        world.kernel.set_content(paths::ENERGY, c.content);
        // No row has -1 as its value, since negative text is an error; a -1 from the export
        // therefore can't be mistaken for a reading.
        EXPECT_EQ(reg.read_package_power(), c.value.value_or(-1));
    }
    EXPECT_THAT(log.lines(), IsEmpty());
}

// Each reading rewinds the one descriptor opened at construction and reads it
// once, at most 65 bytes (a 65th byte is an error); a short read is taken as
// the whole text.
TEST_F(PackageEnergy, OneSeekToZeroAndOneBoundedReadPerReading) {
    build();
    // Taken after the build, so that the expected call texts name the descriptor the tracker
    // really holds.
    const std::string fd = std::to_string(energy_fd());
    ASSERT_NE(fd, "-1");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reg.read_package_power(), 1000);
    const std::string seek = "lseek fd=" + fd + " offset=0 SEEK_SET";
    const std::string read = "read fd=" + fd + " count=65";
    EXPECT_THAT(texts(CallKind::Lseek), ElementsAre(seek, seek, seek));
    EXPECT_THAT(texts(CallKind::Read), ElementsAre(read, read, read));
    // The open made by the construction was cleared in build(), so an open counted here would come
    // from a reading.
    EXPECT_EQ(world.kernel.call_count(CallKind::Open), 0u);
    EXPECT_EQ(world.kernel.call_count(CallKind::Close), 0u);

    world.kernel.clear_calls();
    world.kernel.set_content(paths::ENERGY, "123456\n");
    // The fake now hands out 3 bytes per read: the reading gets "123" of "123456", takes it as
    // complete and doesn't ask for the rest.
    world.kernel.set_read_chunk(paths::ENERGY, 3);
    EXPECT_EQ(reg.read_package_power(), 123);
    EXPECT_EQ(world.kernel.call_count(CallKind::Read), 1u);
}

// A sysfs attribute serves its first capture until the next seek: without
// the rewind the second reading would see end of file.
TEST_F(PackageEnergy, EveryReadingSeesTheCurrentCounterOfASysfsAttribute) {
    StandardWorld w;
    // The file is replaced before the first reading, because the tracker opens it then and keeps
    // that descriptor.
    w.kernel.remove_file(paths::ENERGY);
    w.kernel.add_file(paths::ENERGY, "500\n", FileOptions{.sysfs_attribute = true});
    TestRegistry r(w.kernel);
    EXPECT_EQ(r.read_package_power(), 500);
    // Equal to the first, which shows the rewind; the 600 below shows that a rewind also fetches
    // new content.
    EXPECT_EQ(r.read_package_power(), 500);
    w.kernel.set_content(paths::ENERGY, "600\n");
    EXPECT_EQ(r.read_package_power(), 600);
}

TEST_F(PackageEnergy, SeekOrReadRefusedIsAnOsErrorAndTheTrackerStays) {
    struct Case {
        const char* name;
        // A pointer to the setter, so that one loop body can make either the seek or the read
        // fail.
        void (test::FakeKernel::*set_errno)(const std::string&, int);
        int errnum;
        std::string error;
        // Read calls made by one reading: a refused seek ends it before the read, so 0; a refused
        // read still counts as 1.
        std::size_t reads;
    };
    const Case cases[] = {
        {"seek", &test::FakeKernel::set_lseek_errno, EIO, "Input/output error (os error 5)", 0},
        {"read", &test::FakeKernel::set_read_errno, ENODEV, "No such device (os error 19)", 1},
        // An interrupted read is not repeated.
        {"interrupted read", &test::FakeKernel::set_read_errno, EINTR,
         "Interrupted system call (os error 4)", 1},
    };
    build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.kernel.clear_calls();
        (world.kernel.*c.set_errno)(paths::ENERGY, c.errnum);
        // The errno stays set until it is put back to 0, so this reading and the export's reading
        // below both meet it.
        const auto reading = reg.tracker_for_testing()->read_package_power();
        ASSERT_FALSE(reading.has_value());
        EXPECT_EQ(reading.error(), Error::os(c.errnum));
        EXPECT_EQ(reading.error().display(), c.error);
        // Checked before the export reads again, which would add its own read to the count.
        EXPECT_EQ(world.kernel.call_count(CallKind::Read), c.reads);
        EXPECT_EQ(reg.read_package_power(), -1);
        EXPECT_THAT(log.lines(), IsEmpty());
        // The descriptor stays open and a later reading works again.
        (world.kernel.*c.set_errno)(paths::ENERGY, 0);
        // Gives the standard world's 1000 again with the same tracker, so one failure doesn't
        // spoil later readings.
        EXPECT_EQ(reg.read_package_power(), 1000);
        EXPECT_NE(energy_fd(), -1);
    }
}

TEST_F(PackageEnergy, FailedConstructionGivesMinusOne) {
    // Nothing has been built yet, as this test doesn't call build(); the reading below starts the
    // construction and finds the file missing.
    world.kernel.remove_file(paths::ENERGY);
    EXPECT_EQ(reg.read_package_power(), -1);
    EXPECT_THAT(log.texts(log::Level::Error),
                ::testing::Contains("cputolvane_kiln: Failed to initialize CpuCycleTracker: "
                                    "RAPL interface not available"));
    // A failed construction is not stored, so the registry holds no tracker.
    EXPECT_EQ(reg.tracker_for_testing(), nullptr);
}

// ---------------------------------------------------------------------------
// kiln_is_rapl_available

TEST(RaplAvailable, OnlyAskForTheFilesStatus) {
    struct Case {
        const char* name;
        bool present;
        int stat_errno;
        int open_errno;
        bool available;
    };
    // The two refusals differ on purpose: when stat is refused the file counts as absent although
    // it exists, while a file that can't be opened still counts as available, because no open is
    // tried.
    const Case cases[] = {
        {"present", true, 0, 0, true},
        {"absent", false, 0, 0, false},
        {"stat refused", true, EACCES, 0, false},
        {"present but unreadable", true, 0, EACCES, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case, so that no errno carries over and the call list holds only
        // what this check did.
        StandardWorld w;
        if (!c.present) w.kernel.remove_file(paths::ENERGY);
        if (c.stat_errno) w.kernel.set_stat_errno(paths::ENERGY, c.stat_errno);
        if (c.open_errno) w.kernel.set_open_errno(paths::ENERGY, c.open_errno);
        LogCapture log;
        EXPECT_EQ(is_rapl_available(w.kernel), c.available);
        std::vector<std::string> calls;
        for (const auto& call : w.kernel.calls()) calls.push_back(call.text);
        // Exactly one call, the stat. Fatal on a mismatch, since the lines below index the first
        // entry.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_THAT(calls[0], ::testing::StartsWith("stat "));
        EXPECT_THAT(calls[0], ::testing::HasSubstr(paths::ENERGY));
        EXPECT_THAT(log.lines(), IsEmpty());
    }
}

TEST(RaplAvailable, CalledFirstItLeavesTheRegistryEmpty) {
    StandardWorld w;
    TestRegistry reg(w.kernel);
    EXPECT_TRUE(is_rapl_available(w.kernel));
    // The check went to the kernel directly, so the registry has built nothing; the reading that
    // follows constructs the tracker.
    EXPECT_EQ(reg.tracker_for_testing(), nullptr);
    EXPECT_EQ(reg.read_package_power(), 1000);
    EXPECT_NE(reg.tracker_for_testing(), nullptr);
}

}  // namespace
}  // namespace tolvane
