// SPDX-License-Identifier: BSD-3-Clause
// The logging facade: what reaches a sink at each maximum level, what a
// record carries, and that a statement above the level formats nothing.
#include "log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tolvane::log::Level;
using tolvane::log::Record;

// Sends one statement per level through a sink that stores the records, with an argument that
// counts its own formatting, so a test sees both what arrived and what was formatted. Level, sink
// and record list are process-wide; the fixture therefore resets them after each test, and the
// test of the starting state relies on that when it runs after others.
std::vector<Record> g_records;
void keep(const Record& record) {
    g_records.push_back(record);
}

// Counts how often it is formatted.
struct Counted {
    // A pointer to the caller's counter, because the formatter gets the argument as const.
    int* formats;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        // Counts first and prints the new count, so the text shows its place in the order: "w 2"
        // was the second argument formatted.
        ++*c.formats;
        return fmt::formatter<int>::format(*c.formats, ctx);
    }
};

namespace {

class LogFacade : public ::testing::Test {
  protected:
    void SetUp() override { g_records.clear(); }
    void TearDown() override {
        tolvane::log::set_max_level(Level::Off);
        tolvane::log::set_sink(nullptr);
        g_records.clear();
    }
    // One statement at each level; the texts that reached the sink.
    std::vector<std::string> log_each_level(int* formats) {
        // The order matters to the expected texts: error is formatted first, then warn, then info.
        tolvane::log::error("e {}", Counted{formats});
        tolvane::log::warn("w {}", Counted{formats});
        tolvane::log::info("i {}", Counted{formats});
        std::vector<std::string> texts;
        for (const Record& r : g_records) texts.push_back(r.text);
        return texts;
    }
};

TEST_F(LogFacade, PassesWhatIsAtOrBelowTheMaximumLevelAndFormatsNothingElse) {
    struct Case {
        Level max;
        bool with_sink;
        std::vector<std::string> reached;
        int formats;
    };
    // At Warn, the error and warn statements format their arguments as 1 and 2; the info statement
    // is skipped, so the count stays at 2.
    const Case cases[] = {
        {Level::Off, true, {}, 0},
        {Level::Error, true, {"e 1"}, 1},
        {Level::Warn, true, {"e 1", "w 2"}, 2},
        {Level::Info, true, {"e 1", "w 2", "i 3"}, 3},
        {Level::Info, false, {}, 0},  // no sink: nothing is even formatted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.max));
        g_records.clear();
        tolvane::log::set_sink(c.with_sink ? &keep : nullptr);
        tolvane::log::set_max_level(c.max);
        // Starts at 0 for each case, since the expected texts number from 1.
        int formats = 0;
        EXPECT_EQ(log_each_level(&formats), c.reached);
        EXPECT_EQ(formats, c.formats);
    }
}

TEST_F(LogFacade, StartsOffWithNoSink) {
    EXPECT_EQ(tolvane::log::max_level(), Level::Off);
    // Error is the first level to be let through, so if it is disabled the other two are as well.
    EXPECT_FALSE(tolvane::log::enabled(Level::Error));
}

TEST_F(LogFacade, ARecordCarriesLevelTargetAndTheStatementsLocation) {
    tolvane::log::set_sink(&keep);
    tolvane::log::set_max_level(Level::Info);
    // Names the line just below, so the warn statement must stay directly under this one.
    const unsigned line = __LINE__ + 1;
    tolvane::log::warn("{}: {} and {}", tolvane::LOG_TAG, 7, "text");
    ASSERT_EQ(g_records.size(), 1u);
    const Record& r = g_records[0];
    EXPECT_EQ(r.level, Level::Warn);
    // The target is separate from the tag: LOG_TAG is an ordinary argument here and shows up only
    // in the text.
    EXPECT_EQ(r.target, "tolvane");
    EXPECT_EQ(r.text, "cputolvane_kiln: 7 and text");
    EXPECT_EQ(r.location.line(), line);
    EXPECT_THAT(r.location.file_name(), ::testing::EndsWith("log_test.cpp"));
    // gtest puts the test's name into the class it generates, so it appears inside a longer
    // function name.
    EXPECT_THAT(r.location.function_name(), ::testing::HasSubstr("ARecordCarries"));
}

}  // namespace
