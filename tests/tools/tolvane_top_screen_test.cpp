// SPDX-License-Identifier: BSD-3-Clause
// tolvane-top's interactive screen, in process: the layout over terminal
// sizes (no number cut, whole columns left out in their order, cut names
// marked), the rows' order and filter, the bytes decoded into keys, and what
// each key does to the view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "keys.h"
#include "layout.h"
#include "sampler.h"
#include "text.h"

namespace tolvane::top {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// U+2026 as its three UTF-8 bytes. It takes one column on the screen, so code that strips it by
// bytes must drop 3 while code that counts columns must count 1.
constexpr const char* kEllipsis = "\xE2\x80\xA6";

// With SIZE_MAX as the limit nothing gets cut, so the width that comes back is that of the whole
// text in terminal columns, not bytes.
std::size_t width_of(const std::string& text) {
    return fit_to_width(text, SIZE_MAX).width;
}

// Splits at runs of whitespace, so column padding disappears and a row can be compared cell by
// cell. A cell that holds a space becomes several words ("DRAM W" gives two), and an empty cell
// would vanish and shift those after it.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Two packages, DRAM, `uids` UIDs from 1000 with the highest power first,
// cycle totals up to 20 digits, one long name and one of wide characters;
// and the full-map entry.
Sample busy_sample(std::uint32_t uids) {
    Sample s;
    s.interval_seconds = 1;
    s.package_energy_uj = 30180000;
    // The total is the sum of the two packages below, 20.0 + 10.18. The header test expects all
    // three figures, so they have to change together.
    s.package_watts = 30.18;
    s.desync_total = 0;
    s.packages = {{.package = 0, .energy_uj = 20000000, .watts = 20.0},
                  {.package = 1, .energy_uj = 10180000, .watts = 10.18}};
    s.dram = {{.package = 0, .energy_uj = 1500000, .watts = 1.5}};
    for (std::uint32_t i = 0; i < uids; ++i) {
        UidRow r;
        r.uid = 1000 + i;
        // The second name has 43 characters, more than the 32 columns USER can grow to. The third
        // has six characters of two columns each: 18 bytes but 12 columns, which tells byte counts
        // and display widths apart.
        r.user = i == 1   ? "a-rather-long-user-name-of-forty-characters"
                 : i == 2 ? "\xE5\xB1\xB1\xE5\xB1\xB1\xE5\xB1\xB1\xE5\xB1\xB1\xE5\xB1\xB1"
                            "\xE5\xB1\xB1"
                          : "user" + std::to_string(i);
        // Microjoules, falling by one joule per UID: with 33 UIDs the first has 33000000 and the
        // last 1000000. As i stays below uids, the unsigned subtraction cannot wrap. The interval
        // is 1 s, so the watts below are the same count of joules.
        r.energy_uj = 1000000ULL * (uids - i);
        r.watts = static_cast<double>(uids - i);
        // 33 UIDs add up to 561 W, so dividing by 600 keeps the sum of the shares below 1.
        r.share = r.watts / 600.0;
        // UINT64_MAX is 18446744073709551615, whose 20 digits fill the CYCLES column completely;
        // the other UIDs have shorter totals.
        r.cycles = i == 0 ? UINT64_MAX : 123456789ULL * i;
        // Each entry is package, energy, then the cycles of the interval, from which CPU% is
        // worked out. The energy is split evenly over both packages, while nearly all cycles are
        // on package 0.
        r.packages = {{0, r.energy_uj / 2, 1000ULL * (i + 1)}, {1, r.energy_uj / 2, 10}};
        r.dram = {{0, 20000ULL * i, 1}};
        s.uids.push_back(r);
    }
    // Kept outside s.uids, yet table_rows gives it a row, so a table made from this sample has
    // uids + 1 rows.
    UidRow full;
    full.uid = TOLVANE_FULL_MAP_UID;
    full.user = kFullMapEntryName;
    full.watts = 0.5;
    full.cycles = 77;
    full.packages = {{0, 500000, 500}};
    s.full_map_entry = full;
    return s;
}

// Width 0 marks a column that was left out. The result follows the enumerators' order, which has
// to be the order on the screen, because the layout test pairs these columns with a line's words
// by position.
std::vector<Column> shown_columns(const ColumnPlan& plan) {
    std::vector<Column> columns;
    for (std::size_t i = 0; i < kColumnCount; ++i) {
        if (plan.widths[i] > 0) columns.push_back(static_cast<Column>(i));
    }
    return columns;
}

// Every size from 20 to 200 columns, each height at the edges and between:
// the screen stays within the terminal, the first line is the header's,
// every cell of a shown column is whole (a name may end in the ellipsis
// instead), the columns left out are the first ones of the drop order, and
// the status line counts the rows shown.
TEST(ScreenLayout, NoNumberIsCutAtAnySizeAndColumnsGoInTheirOrder) {
    const Sample s = busy_sample(33);
    // 181 widths by 9 heights give 1629 sizes and the loop after it adds 7 by 60, or 420. Some
    // sizes occur twice, which costs time but changes no result.
    std::vector<std::pair<std::size_t, std::size_t>> sizes;
    for (std::size_t width = 20; width <= 200; ++width) {
        for (const std::size_t height : {1, 2, 3, 4, 5, 8, 24, 59, 60}) {
            sizes.emplace_back(width, height);
        }
    }
    for (const std::size_t width : {20, 21, 45, 80, 132, 199, 200}) {
        for (std::size_t height = 1; height <= 60; ++height) sizes.emplace_back(width, height);
    }
    View view;
    // Interactive mode gives the screen its status line at the bottom; the index arithmetic
    // further down counts on that line being there.
    view.interactive = true;
    // Computed once for all sizes, since the rows and their order depend on the sample and the
    // view but not on the terminal.
    const std::vector<TableRow> rows = table_rows(s, view);
    ASSERT_EQ(rows.size(), 34U);
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const Screen screen = layout_screen(s, view, {.lines = height, .columns = width});
        ASSERT_LE(screen.lines.size(), height);
        // Has to be fatal and to come before front(), which is undefined on an empty vector.
        ASSERT_FALSE(screen.lines.empty());
        EXPECT_THAT(screen.lines.front(), StartsWith("tolvane-top"));
        for (const std::string& line : screen.lines) {
            EXPECT_LE(width_of(line), width) << line;
            // A name cut in the middle of a multibyte character would leave a broken sequence, and
            // valid_utf8 would then not return the line as it was.
            EXPECT_EQ(valid_utf8(line), line);
        }
        // The same rows and width that the screen was laid out with, so this plan tells which
        // cells to look for in its lines. The second argument says whether there is a DRAM column.
        const ColumnPlan plan = plan_columns(rows, true, width);
        EXPECT_TRUE(plan.shown(Column::watts));
        // Stays true while the walk along the drop order has met missing columns alone. If CYCLES
        // is gone and DRAM W is shown, it turns false at DRAM W, and a missing SHARE after that
        // fails the test.
        bool left_out = true;
        for (const Column c : kDropOrder) {
            // Once one column is shown, every later one of the order is too.
            if (plan.shown(c)) left_out = false;
            EXPECT_TRUE(plan.shown(c) || left_out) << column_title(c);
        }
        const std::vector<Column> columns = shown_columns(plan);
        // Counts the rows really compared, so that the loop cannot pass by skipping more than the
        // one full-map row.
        std::size_t row_lines = 0;
        for (std::size_t i = 0; i < screen.shown; ++i) {
            const TableRow& row = rows[screen.first_row + i];
            if (row.full_map_entry) continue;  // its UID cell has a space
            // Counted from the bottom, because the number of header lines changes with the width.
            // With 24 lines and 18 rows shown, row 0 is at index 24 - 1 - 18 = 5 and the status
            // line at index 23.
            const std::string line = screen.lines[screen.lines.size() - 1 - screen.shown + i];
            const std::vector<std::string> words = words_of(line);
            // Catches cells that run together or go missing. It is fatal because the loop below
            // indexes words by column.
            ASSERT_EQ(words.size(), columns.size()) << line;
            ++row_lines;
            for (std::size_t k = 0; k < columns.size(); ++k) {
                // The uncut value of the cell, in the printable form the screen uses, so a number
                // that lost a digit cannot compare equal.
                const std::string full = printable(cell_text(row, columns[k]));
                if (columns[k] != Column::user || words[k] == full) {
                    EXPECT_EQ(words[k], full) << line;
                    continue;
                }
                // Reached for the USER column alone, and then just when the name on the screen
                // differs from the full one; a name shortened without the mark fails here.
                ASSERT_TRUE(words[k].ends_with(kEllipsis)) << line;
                // 3 is the ellipsis in bytes. What remains must be the beginning of the full name,
                // so a cut may not alter the characters it keeps.
                const std::string kept = words[k].substr(0, words[k].size() - 3);
                EXPECT_THAT(full, StartsWith(kept)) << line;
            }
        }
        // The bool adds 1 for the full-map row, which was skipped above and can only be the first
        // one shown: 18 rows shown means 17 compared plus 1. Testing shown > 0 first avoids
        // reading a row when none is displayed.
        EXPECT_EQ(row_lines + (screen.shown > 0 && rows[screen.first_row].full_map_entry),
                  screen.shown);
        // On a one-line terminal the only line is the header's, so there is no status line to
        // check.
        if (height >= 2) {
            const std::string& status = screen.lines.back();
            if (screen.shown > 0) {
                // The view was not scrolled, hence the range starts at 1. The total of 34 counts
                // the full-map row as well.
                EXPECT_THAT(status,
                            StartsWith("UIDs 1-" + std::to_string(screen.shown) + " of 34"));
            } else {
                // The terminal has room for the header and the status but for no row, so the
                // status tells how many are hidden instead of an empty range.
                EXPECT_THAT(status, StartsWith("34 UIDs hidden"));
            }
        }
    }
}

// The widths at which each column goes, for names of at most 8 columns:
// UID 10, USER 8, WATTS 9, CPU% 5, SHARE 6, CYCLES 20, DRAM W 9, and a
// space between two.
TEST(ScreenLayout, ColumnsAreLeftOutWholeInTheStatedOrder) {
    Sample s;
    s.interval_seconds = 1;
    s.dram = {{.package = 0}};
    // "root" needs 4 columns, yet USER is expected to be 8 wide: short names do not make the
    // column narrower than that.
    s.uids = {{.uid = 0, .user = "root", .watts = 2.5, .cycles = 1}};
    using C = Column;
    // Width 0 means no limit. The others mostly come in pairs, the narrowest width that holds a
    // set of columns and the one below it. All seven need 67 plus 6 spaces, 73; without CYCLES it
    // is 47 + 5 = 52, then 38 + 4 = 42 without DRAM W. Once USER and WATTS are left, USER shrinks
    // before it goes: 17 leaves it 17 - 9 - 1 = 7 columns, 14 leaves it 4, and at 13 it is gone.
    const struct {
        std::size_t width;
        std::vector<Column> columns;
        std::size_t user;
    } cases[] = {
        {0, {C::uid, C::user, C::watts, C::cpu, C::share, C::cycles, C::dram}, 8},
        {73, {C::uid, C::user, C::watts, C::cpu, C::share, C::cycles, C::dram}, 8},
        {72, {C::uid, C::user, C::watts, C::cpu, C::share, C::dram}, 8},
        {52, {C::uid, C::user, C::watts, C::cpu, C::share, C::dram}, 8},
        {51, {C::uid, C::user, C::watts, C::cpu, C::share}, 8},
        {42, {C::uid, C::user, C::watts, C::cpu, C::share}, 8},
        {41, {C::uid, C::user, C::watts, C::cpu}, 8},
        {35, {C::uid, C::user, C::watts, C::cpu}, 8},
        {34, {C::user, C::watts, C::cpu}, 8},
        {24, {C::user, C::watts, C::cpu}, 8},
        {23, {C::user, C::watts}, 8},
        {17, {C::user, C::watts}, 7},
        {14, {C::user, C::watts}, 4},
        {13, {C::watts}, 0},
        {9, {C::watts}, 0},
        {8, {}, 0},
    };
    View view;
    const std::vector<TableRow> rows = table_rows(s, view);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const ColumnPlan plan = plan_columns(rows, true, c.width);
        EXPECT_EQ(shown_columns(plan), c.columns);
        // The width of a column left out reads as 0, so the last cases check that USER is gone as
        // well as how wide it was.
        EXPECT_EQ(plan.width(Column::user), c.user);
    }
    // Without DRAM there is no DRAM column to leave out.
    EXPECT_FALSE(plan_columns(rows, false, 0).shown(Column::dram));
    // A longer name widens USER up to 32 columns, and the terminal narrows
    // it back to 8 before any column goes.
    s.uids[0].user = std::string(40, 'n');
    // Made again after the name changed, because the width of USER is taken from the rows passed
    // to plan_columns.
    const std::vector<TableRow> long_rows = table_rows(s, view);
    EXPECT_EQ(plan_columns(long_rows, true, 0).width(Column::user), 32U);
    EXPECT_EQ(plan_columns(long_rows, true, 200).width(Column::user), 32U);
    // The other six columns and the six spaces take 73 - 8 = 65, which leaves 80 - 65 = 15 for
    // USER.
    EXPECT_EQ(plan_columns(long_rows, true, 80).width(Column::user), 15U);
    EXPECT_EQ(shown_columns(plan_columns(long_rows, true, 73)).size(), 7U);
}

// The ellipsis counts towards the limit, so a cut name keeps at most columns - 1 of its own: 9
// letters and the mark in 10. The tab cases show that control characters become a one-column "?"
// before measuring, and with 0 columns even the mark is left out.
TEST(ScreenLayout, CutNamesEndInAnEllipsisByDisplayWidth) {
    const std::string wide = "\xE5\xB1\xB1";  // two columns
    const struct {
        std::string name;
        std::size_t columns;
        std::string shown;
    } cases[] = {
        {"abcdefghij", 10, "abcdefghij"},
        {"abcdefghijk", 10, std::string("abcdefghi") + kEllipsis},
        {wide + wide + wide, 6, wide + wide + wide},
        {wide + wide + wide, 5, wide + wide + kEllipsis},
        {wide + wide + wide, 4, wide + kEllipsis},  // a wide one does not fit in 3-2
        {"a\tb", 3, "a?b"},
        {"a\tbc", 3, std::string("a?") + kEllipsis},
        {"x", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " in " + std::to_string(c.columns));
        const Fitted fitted = ellipsized(c.name, c.columns);
        EXPECT_EQ(fitted.text, c.shown);
        // The width is that of the text itself, not of the space offered: three wide characters in
        // 4 columns give one of them and the mark, 3 columns in all.
        EXPECT_EQ(fitted.width, width_of(c.shown));
        EXPECT_LE(fitted.width, c.columns);
    }
}

TEST(ScreenLayout, HeaderNamesTheTotalAndEachPackageAndTheViewsMarks) {
    const Sample s = busy_sample(2);
    View view;
    // An empty terminal size sets no limit on lines or columns, so the strings below are the
    // layout at its natural widths.
    Screen screen = layout_screen(s, view, {});
    // Fatal, since the three lines that follow are read by index.
    ASSERT_GE(screen.lines.size(), 3U);
    EXPECT_EQ(screen.lines[0], "tolvane-top  tracking  interval 1.000 s  total 30.180 W  desync 0");
    EXPECT_EQ(screen.lines[1],
              "package 0 20.000 W  package 1 10.180 W  dram 0 1.500 W  timers unknown");
    // UID and the numbers are aligned right and USER left. USER is at its maximum of 32 columns
    // here, because the second user's name is longer than that.
    EXPECT_EQ(screen.lines[2],
              "       UID USER                                 WATTS  CPU%  SHARE  "
              "             CYCLES    DRAM W");
    // Three header lines and three rows, the two UIDs and the full-map entry.
    EXPECT_EQ(screen.lines.size(), 6U);  // and no status line without keys

    // On an 80-column terminal the first line stays one line with a measured
    // interval, a kilowatt host, a large desync count and the longest timer
    // mode, and no line is wider than the terminal.
    Sample big = s;
    // The values need rounding to three decimals: 1.000792 prints as 1.001 and 1234.5678 as
    // 1234.568. With them the first line comes to 73 columns, within the 80 given.
    big.interval_seconds = 1.000792;
    big.package_watts = 1234.5678;
    big.desync_total = 1234567;
    big.interval_timers = TOLVANE_TIMERS_CPU_PINNED;
    screen = layout_screen(big, view, {.lines = 24, .columns = 80});
    EXPECT_EQ(screen.lines[0],
              "tolvane-top  tracking  interval 1.001 s  total 1234.568 W  desync 1234567");
    EXPECT_EQ(screen.lines[1],
              "package 0 20.000 W  package 1 10.180 W  dram 0 1.500 W  timers cpu-pinned");
    for (const std::string& line : screen.lines) EXPECT_LE(width_of(line), 80U) << line;

    // Both marks stand directly after the program's name and before the mode, so they are the
    // first things read on the line.
    view.frozen = true;
    view.filter = "us";
    screen = layout_screen(s, view, {.lines = 24, .columns = 80});
    EXPECT_THAT(screen.lines[0], StartsWith("tolvane-top  FROZEN  filter: us  tracking"));
    // A header item too wide for a line breaks between its words.
    Sample observed = s;
    observed.mode = Mode::observing;
    observed.tracking_client = LockHolder{.pid = 4242, .name = "tolvane-top"};
    // "observing (tracking" takes 19 of the 20 columns, so "client:" has to start a new line.
    // IsSupersetOf ignores the order and the other lines, and checks just that these pieces are
    // whole lines.
    screen = layout_screen(observed, {}, {.lines = 24, .columns = 20});
    EXPECT_THAT(screen.lines, testing::IsSupersetOf({"tolvane-top", "observing (tracking",
                                                     "client: pid 4242", "tolvane-top)"}));
}

// The cycles in the packages add up to 300 + 100 + 500 + 100 = 1000, so the full-map entry's 100
// are 10%. The rows' own cycles field stays unset, which shows that the share comes from the
// per-package figures. UID 3 has no packages and counts as 0.
TEST(ScreenLayout, CpuShareIsOfTheIntervalsCyclesOnTheMeasuredPackages) {
    Sample s;
    s.interval_seconds = 1;
    s.uids = {{.uid = 1, .user = "a", .packages = {{0, 1, 300}, {1, 1, 100}}},
              {.uid = 2, .user = "b", .packages = {{1, 1, 500}}},
              {.uid = 3, .user = "c"}};
    UidRow full{.uid = TOLVANE_FULL_MAP_UID, .packages = {{0, 1, 100}}};
    s.full_map_entry = full;
    const std::vector<TableRow> rows = table_rows(s, {});
    ASSERT_EQ(rows.size(), 4U);
    // The full-map entry comes first although no energy or watts are set for it, so its place does
    // not come from the sort.
    EXPECT_TRUE(rows[0].full_map_entry);
    double sum = 0;
    for (const TableRow& r : rows) sum += r.cpu_percent;
    EXPECT_DOUBLE_EQ(sum, 100.0);
    EXPECT_DOUBLE_EQ(rows[0].cpu_percent, 10.0);
    EXPECT_EQ(cell_text(rows[0], Column::cpu), "10.0");
    // The UID cell shows the entry's name in place of its reserved number.
    EXPECT_EQ(cell_text(rows[0], Column::uid), kFullMapEntryName);
    // Without cycles in the interval every share is 0, not a division by 0.
    s.full_map_entry.reset();
    // With every package list empty the sum of cycles is 0. A 0 / 0 would give NaN, which is not
    // equal to 0.0, so the comparison below would catch it.
    for (UidRow& r : s.uids) r.packages.clear();
    for (const TableRow& r : table_rows(s, {})) EXPECT_EQ(r.cpu_percent, 0.0);
}

// Reduces rows to their UIDs in table order, so that one comparison checks both which rows are
// there and how they are sorted.
std::vector<std::uint32_t> uids_of(const std::vector<TableRow>& rows) {
    std::vector<std::uint32_t> uids;
    for (const TableRow& r : rows) uids.push_back(r.row->uid);
    return uids;
}

// UIDs 5 and 7 are equal in every numeric column and differ in UID and name, to show how ties are
// settled. The watts are left unset, so the order under WATTS here comes from energy_uj.
TEST(ScreenRows, EachSortKeyOrdersTheRowsAndTheFilterPicksThem) {
    Sample s;
    s.interval_seconds = 1;
    s.uids = {
        {.uid = 10,
         .user = "carol",
         .energy_uj = 3,
         .share = 0.1,
         .cycles = 50,
         .packages = {{0, 3, 10}},
         .dram = {{0, 9, 1}}},
        {.uid = 20,
         .user = "alice",
         .energy_uj = 1,
         .share = 0.3,
         .cycles = 70,
         .packages = {{0, 1, 30}},
         .dram = {{0, 1, 1}}},
        {.uid = 5,
         .user = "bob",
         .energy_uj = 2,
         .share = 0.2,
         .cycles = 60,
         .packages = {{0, 2, 20}},
         .dram = {{0, 5, 1}}},
        {.uid = 7,
         .user = "bobby",
         .energy_uj = 2,
         .share = 0.2,
         .cycles = 60,
         .packages = {{0, 2, 20}},
         .dram = {{0, 5, 1}}},
    };
    // Numbers sort with the highest first, UID and USER ascending. Reversing turns the key around
    // but not the tie-break: WATTS reversed still has 5 before 7. USER reversed does swap them,
    // because "bob" and "bobby" are different keys.
    const struct {
        Column sort;
        bool reversed;
        std::vector<std::uint32_t> order;
    } sorts[] = {
        {Column::watts, false, {10, 5, 7, 20}},  // ties by UID
        {Column::watts, true, {20, 5, 7, 10}},  {Column::cpu, false, {20, 5, 7, 10}},
        {Column::share, false, {20, 5, 7, 10}}, {Column::cycles, false, {20, 5, 7, 10}},
        {Column::dram, false, {10, 5, 7, 20}},  {Column::uid, false, {5, 7, 10, 20}},
        {Column::uid, true, {20, 10, 7, 5}},    {Column::user, false, {20, 5, 7, 10}},
        {Column::user, true, {10, 7, 5, 20}},
    };
    for (const auto& c : sorts) {
        SCOPED_TRACE(std::string(column_title(c.sort)) + (c.reversed ? " reversed" : ""));
        View view{.sort = c.sort, .reversed = c.reversed};
        EXPECT_EQ(uids_of(table_rows(s, view)), c.order);
    }
    // An empty filter keeps all rows. A name matches on a part of it and with its case, so "bob"
    // finds bobby too and "Bob" finds nothing. The rows that stay keep the order by power.
    const struct {
        const char* filter;
        std::vector<std::uint32_t> uids;
    } filters[] = {
        {"", {10, 5, 7, 20}}, {"bob", {5, 7}}, {"bobby", {7}},
        {"20", {20}},         {"2", {}},  // a UID matches whole, not in part
        {"Bob", {}},          {"nobody", {}},
    };
    for (const auto& f : filters) {
        SCOPED_TRACE(f.filter);
        View view{.filter = f.filter};
        EXPECT_EQ(uids_of(table_rows(s, view)), f.uids);
    }
    View none{.filter = "nobody", .interactive = true};
    // When the filter leaves no rows, a line in the table's place says so, and the status line
    // does not print an empty range.
    const Screen screen = layout_screen(s, none, {.lines = 24, .columns = 80});
    EXPECT_THAT(screen.lines, testing::Contains("(no UID matches the filter)"));
    EXPECT_THAT(screen.lines.back(), StartsWith("no UIDs"));
}

// Without keys (a count on a terminal) the screen keeps the table's old
// promise for a short terminal: the rows that do not fit are counted.
TEST(ScreenLayout, WithoutKeysHiddenRowsAreCounted) {
    const Sample s = busy_sample(33);
    // The header line, the packages and the timers, the titles, six rows and
    // the count.
    const Screen screen = layout_screen(s, {}, {.lines = 10, .columns = 80});
    // 1 + 1 + 1 header lines, 6 rows and the count make 10; the count then has to be 34 - 6 = 28.
    ASSERT_EQ(screen.lines.size(), 10U);
    EXPECT_THAT(screen.lines[1], StartsWith("package 0 "));
    EXPECT_EQ(screen.shown, 6U);
    EXPECT_EQ(screen.lines.back(), "(28 of 34 UID rows hidden: terminal too short)");
    // A single line goes to the header, and the count of hidden rows gives way to it.
    EXPECT_EQ(layout_screen(s, {}, {.lines = 1, .columns = 80}).lines.size(), 1U);
    // What fits whole needs no count.
    const Screen roomy = layout_screen(busy_sample(3), {}, {.lines = 60, .columns = 200});
    // The UID with the least power is the last row, right-aligned in its 10 columns, and nothing
    // follows it.
    EXPECT_THAT(roomy.lines.back(), StartsWith("      1002 "));
}

// ---- keys -------------------------------------------------------------------

Key ch(const char* text) {
    // The text is one whole character in UTF-8, which may be several bytes, as with the two of
    // "\xC3\xBC".
    return {KeyKind::character, text};
}
Key k(KeyKind kind) {
    // Keys other than characters carry an empty text, so comparing them with decoded keys compares
    // the kind in effect.
    return {kind, {}};
}

// The cgroup view at 80 columns: a CGROUP column of short names where USER
// stands and no UID column, cgroup 0 as (map full) first; where the program
// charges no cgroups, or the hierarchy is not mounted, one line says so and
// the UID view is as it was.
TEST(ScreenLayout, CgroupViewNamesEachCgroupAndSaysWhyThereIsNone) {
    Sample s = busy_sample(2);
    // A reference into the optional, which the test edits later on. It must not be used once
    // s.cgroups is reset further down.
    CgroupSample& c = s.cgroups.emplace();
    // The id lies above 32 bits. Its 300 cycles are the only ones in any cgroup's packages, which
    // is why its CPU% is expected to be 100.0.
    CgroupRow unit{.id = 1ull << 40,
                   .path = "/system.slice/foo.service",
                   .name = "foo.service",
                   .energy_uj = 2000000,
                   .watts = 2.0,
                   .share = 0.1,
                   .cycles = 99,
                   .packages = {{0, 2000000, 300}}};
    // A cgroup without a path, whose name is its id in decimal, as for one that could not be
    // named.
    CgroupRow unnamed{.id = 12345, .name = "12345", .watts = 1.0, .cycles = 5};
    c.cgroups = {unit, unnamed};
    c.full_map_entry = CgroupRow{.id = 0, .name = kFullMapEntryName, .watts = 0.25, .cycles = 4};
    View view;
    view.cgroups = true;
    const Screen screen = layout_screen(s, view, {.lines = 24, .columns = 80});
    std::string text;
    for (const std::string& line : screen.lines) {
        EXPECT_LE(width_of(line), 80U) << line;
        text += line + "\n";
    }
    EXPECT_EQ(screen.rows, 3U);
    // Looks for the line of titles instead of assuming its index, since the number of header lines
    // depends on the width and on messages.
    std::size_t titles = 0;
    while (titles < screen.lines.size() && !screen.lines[titles].starts_with("CGROUP")) ++titles;
    // The three rows below the titles are read by index, so they have to exist before the checks
    // go on.
    ASSERT_LT(titles + 3, screen.lines.size()) << text;
    // Seven words for six columns, as the title "DRAM W" splits in two. There is no UID among
    // them.
    EXPECT_THAT(words_of(screen.lines[titles]),
                ElementsAre("CGROUP", "WATTS", "CPU%", "SHARE", "CYCLES", "DRAM", "W"));
    EXPECT_THAT(screen.lines[titles + 1], StartsWith(kFullMapEntryName));
    // 2.0 W puts this cgroup above the unnamed one with 1.0 W; the full-map entry stands above
    // both with just 0.25 W.
    EXPECT_THAT(words_of(screen.lines[titles + 2]),
                ElementsAre("foo.service", "2.000", "100.0", "10.0%", "99", "0.000"));
    EXPECT_EQ(words_of(screen.lines[titles + 3])[0], "12345");
    EXPECT_THAT(text, Not(HasSubstr("user0")));

    // The filter matches a cgroup's name; its rows' UID is no cgroup's.
    const auto names_shown = [&](const std::string& filter) {
        View filtered = view;
        filtered.filter = filter;
        // cgroup_table turns the cgroups into a Sample whose rows hold the cgroup's name as the
        // user, so table_rows sorts and filters them as it does UIDs.
        const Sample table = cgroup_table(s);
        std::vector<std::string> names;
        for (const TableRow& row : table_rows(table, filtered)) {
            names.push_back(row.full_map_entry ? kFullMapEntryName : row.row->user);
        }
        return names;
    };
    EXPECT_THAT(names_shown("service"), ElementsAre("foo.service"));
    EXPECT_THAT(names_shown("123"), ElementsAre("12345"));
    // The digits of the reserved UID must find nothing: the UID in these rows is not something the
    // user sees, and a match on it would be a surprise.
    EXPECT_THAT(names_shown(std::to_string(TOLVANE_FULL_MAP_UID)), ElementsAre());
    View typing = view;
    typing.interactive = true;
    typing.prompt = Prompt::filter;
    EXPECT_THAT(layout_screen(s, typing, {.lines = 24, .columns = 80}).lines.back(),
                StartsWith("filter (cgroup name;"));

    // Not mounted: one line, the rows by id.
    c.naming_problem = "no cgroup v2 hierarchy is mounted: cgroups are shown by id";
    std::vector<std::string> lines = layout_screen(s, view, {.lines = 24, .columns = 80}).lines;
    // Compares whole lines, so the message has to appear once and unbroken; it is short enough for
    // the 80 columns.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.naming_problem), 1);

    // Not charged: the reason alone, and the UID view unchanged.
    s.cgroups.reset();
    s.cgroups_absent =
        "no cgroup view: cgroups are not charged (tolvane-load --cgroups charges them)";
    lines = layout_screen(s, view, {.lines = 24, .columns = 80}).lines;
    // This message is 77 columns long and fits on one line of 80. A longer text or a narrower
    // terminal would break it over lines, and this count would be 0.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), s.cgroups_absent), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "(no cgroup view)"), 1);
    view.cgroups = false;
    const Screen uids = layout_screen(s, view, {.lines = 24, .columns = 80});
    // The two UIDs and the full-map entry, as before the cgroups were removed.
    EXPECT_EQ(uids.rows, 3U);
    std::string uid_text;
    for (const std::string& line : uids.lines) uid_text += line + "\n";
    EXPECT_THAT(uid_text, HasSubstr("user0"));
    // The reason for the missing cgroup view is still set in the sample, yet it must not show up
    // in the UID view.
    EXPECT_THAT(uid_text, Not(HasSubstr("cgroup")));
}

TEST(TakeKeys, DecodesCharactersControlsAndEscapeSequences) {
    // take_keys removes what it decodes from the front of its buffer, and left is what must remain
    // for the next read. flush says that the wait for more bytes is over, so an unfinished
    // sequence becomes a single Escape instead of staying. The literals "\xBC" and "a" are kept
    // apart because a hex escape would otherwise take the "a" as another digit.
    const struct {
        const char* name;
        std::string bytes;
        bool flush;
        std::vector<Key> keys;
        std::string left;
    } cases[] = {
        {"letters", "qW<", false, {ch("q"), ch("W"), ch("<")}, ""},
        {"utf-8",
         "\xC3\xBC"
         "a",
         false,
         {ch("\xC3\xBC"), ch("a")},
         ""},
        {"utf-8 cut", "a\xC3", false, {ch("a")}, "\xC3"},
        {"arrows",
         "\x1b[A\x1b[B\x1bOA\x1bOB",
         false,
         {k(KeyKind::up), k(KeyKind::down), k(KeyKind::up), k(KeyKind::down)},
         ""},
        {"pages", "\x1b[5~\x1b[6~", false, {k(KeyKind::page_up), k(KeyKind::page_down)}, ""},
        {"home and end",
         "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1bOH\x1bOF",
         false,
         {k(KeyKind::home), k(KeyKind::end), k(KeyKind::home), k(KeyKind::end), k(KeyKind::home),
          k(KeyKind::end), k(KeyKind::home), k(KeyKind::end)},
         ""},
        {"enter and backspace",
         "\r\n\x7f\b",
         false,
         {k(KeyKind::enter), k(KeyKind::enter), k(KeyKind::backspace), k(KeyKind::backspace)},
         ""},
        {"unknown sequences",
         "\x1b[2;5C\x1b[15~x",
         false,
         {k(KeyKind::other), k(KeyKind::other), ch("x")},
         ""},
        {"control", "\x01", false, {k(KeyKind::other)}, ""},
        {"a lone Esc may be a sequence's start", "q\x1b", false, {ch("q")}, "\x1b"},
        {"so may Esc [ 5", "\x1b[5", false, {}, "\x1b[5"},
        {"Esc alone once the wait is over", "\x1b", true, {k(KeyKind::escape)}, ""},
        {"a cut sequence once the wait is over", "\x1b[5", true, {k(KeyKind::escape)}, ""},
        {"Esc then a letter",
         "\x1b"
         "q",
         false,
         {k(KeyKind::escape), ch("q")},
         ""},
        {"Esc twice", "\x1b\x1b[A", false, {k(KeyKind::escape), k(KeyKind::up)}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy that can be changed, as the call takes the decoded bytes out of it and the table
        // is const.
        std::string bytes = c.bytes;
        EXPECT_EQ(take_keys(bytes, c.flush), c.keys);
        EXPECT_EQ(bytes, c.left);
    }
}

// Space acts as Page Down. A page is the 14 rows shown: from 14 a page down would reach 28 and
// stops at 19, and a page up from 5 stops at 0, where an unsigned subtraction would wrap.
TEST(ApplyKey, ScrollKeysMoveWithinTheRows) {
    // 33 rows, 14 on the screen: the last first row is 19.
    const struct {
        Key key;
        std::size_t from;
        std::size_t to;
    } cases[] = {
        {k(KeyKind::down), 0, 1},  {k(KeyKind::down), 19, 19},     {k(KeyKind::up), 5, 4},
        {k(KeyKind::up), 0, 0},    {k(KeyKind::page_down), 0, 14}, {k(KeyKind::page_down), 14, 19},
        {ch(" "), 0, 14},          {k(KeyKind::page_up), 19, 5},   {k(KeyKind::page_up), 5, 0},
        {k(KeyKind::home), 17, 0}, {k(KeyKind::end), 0, 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.key.kind)) + c.key.text + " from " +
                     std::to_string(c.from));
        View view{.first_row = c.from};
        // The screen stands for the last one drawn. apply_key needs its number of rows and of rows
        // shown to know how far the view may scroll.
        const Screen screen{.rows = 33, .shown = 14, .first_row = c.from};
        EXPECT_FALSE(apply_key(view, c.key, screen, false).quit);
        EXPECT_EQ(view.first_row, c.to);
    }
    // All rows on the screen: nowhere to scroll.
    View view;
    // 3 rows less 3 shown puts the last first row at 0, so End has nowhere to go.
    apply_key(view, k(KeyKind::end), {.rows = 3, .shown = 3}, false);
    EXPECT_EQ(view.first_row, 0U);
}

// Each case starts from the default view, sorted by WATTS. "<" and ">" step through the columns in
// screen order and stop at the ends: UID on the left, and on the right DRAM W, or CYCLES without
// DRAM. So W > > < goes from WATTS to CPU%, to SHARE and back to CPU%.
TEST(ApplyKey, SortKeysReverseAndMoveTheSortColumn) {
    const struct {
        std::vector<Key> keys;
        bool dram;
        Column sort;
        bool reversed;
    } cases[] = {
        {{ch("P")}, false, Column::cpu, false},
        {{ch("S")}, false, Column::share, false},
        {{ch("C")}, false, Column::cycles, false},
        {{ch("N")}, false, Column::uid, false},
        {{ch("U")}, false, Column::user, false},
        {{ch("D")}, true, Column::dram, false},
        {{ch("D")}, false, Column::watts, false},  // no DRAM: nothing to sort by
        {{ch("R")}, false, Column::watts, true},
        {{ch("I"), ch("I")}, false, Column::watts, false},
        {{ch("R"), ch("C")}, false, Column::cycles, false},  // a new column, its own order
        {{ch("<")}, false, Column::user, false},
        {{ch(">")}, false, Column::cpu, false},
        {{ch("N"), ch("<")}, false, Column::uid, false},
        {{ch("C"), ch(">")}, false, Column::cycles, false},
        {{ch("C"), ch(">")}, true, Column::dram, false},
        {{ch("W"), ch(">"), ch(">"), ch("<")}, false, Column::cpu, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        View view;
        // The last argument tells apply_key whether there is a DRAM column to sort by or to move
        // to.
        for (const Key& key : cases[i].keys) apply_key(view, key, {}, cases[i].dram);
        EXPECT_EQ(view.sort, cases[i].sort);
        EXPECT_EQ(view.reversed, cases[i].reversed);
    }
}

// One view goes through all the steps, so each of them starts from the state the one before left;
// a step moved or added can change what later ones see.
TEST(ApplyKey, QuitHelpFreezeAndUnknownKeys) {
    View view;
    EXPECT_TRUE(apply_key(view, ch("q"), {}, false).quit);
    apply_key(view, ch("h"), {}, false);
    EXPECT_TRUE(view.help);
    // Any key leaves the help, and does nothing else: not even q.
    EXPECT_FALSE(apply_key(view, ch("q"), {}, false).quit);
    EXPECT_FALSE(view.help);
    apply_key(view, ch("?"), {}, false);
    // With 9 rows and 2 shown this key would scroll to row 1, so first_row staying 0 proves that
    // the help took the key.
    apply_key(view, k(KeyKind::down), {.rows = 9, .shown = 2}, false);
    EXPECT_FALSE(view.help);
    EXPECT_EQ(view.first_row, 0U);
    // Pressing the key twice has to bring the view back to running, which also lets the second key
    // start from the same state.
    for (const char* freeze : {"z", "F"}) {
        apply_key(view, ch(freeze), {}, false);
        EXPECT_TRUE(view.frozen);
        apply_key(view, ch(freeze), {}, false);
        EXPECT_FALSE(view.frozen);
    }
    // g toggles the cgroup view, from the top; it has no UID column to sort by.
    view.first_row = 3;
    // UID is set on purpose, so that the change to WATTS when entering the cgroup view can be
    // seen.
    view.sort = Column::uid;
    apply_key(view, ch("g"), {}, false);
    EXPECT_TRUE(view.cgroups);
    EXPECT_EQ(view.first_row, 0U);
    EXPECT_EQ(view.sort, Column::watts);
    apply_key(view, ch("N"), {}, false);
    // The key is refused with a message and the sort column stays; falling back to another column
    // would hide why nothing was sorted by UID.
    EXPECT_EQ(view.message, "no UID column in the cgroup view");
    EXPECT_EQ(view.sort, Column::watts);
    apply_key(view, ch("g"), {}, false);
    EXPECT_FALSE(view.cgroups);
    apply_key(view, ch("x"), {}, false);
    EXPECT_EQ(view.message, "unknown key 'x': h for help");
    apply_key(view, ch("W"), {}, false);
    // A message lasts until the next key that has nothing to report.
    EXPECT_EQ(view.message, "");
}

// The prompt starts with the filter in force, so "ali" plus "c" and "e" gives "alice". The case
// that empties it sends six backspaces for five letters: the sixth meets an empty text and must do
// no harm. Backspace removes a character and not a byte, or half of "\xC3\xBC" would stay behind.
TEST(ApplyKey, FilterPromptAppliesCancelsAndClears) {
    const struct {
        const char* name;
        std::string before;
        std::vector<Key> keys;
        std::string after;
    } cases[] = {
        {"typed and applied",
         "",
         {ch("/"), ch("b"), ch("o"), ch("x"), k(KeyKind::backspace), ch("b"), k(KeyKind::enter)},
         "bob"},
        {"f as well", "", {ch("f"), ch("7"), k(KeyKind::enter)}, "7"},
        {"Esc cancels",
         "alice",
         {ch("/"), k(KeyKind::backspace), ch("x"), k(KeyKind::escape)},
         "alice"},
        {"the old filter is edited",
         "ali",
         {ch("/"), ch("c"), ch("e"), k(KeyKind::enter)},
         "alice"},
        {"emptied clears",
         "alice",
         {ch("/"), k(KeyKind::backspace), k(KeyKind::backspace), k(KeyKind::backspace),
          k(KeyKind::backspace), k(KeyKind::backspace), k(KeyKind::backspace), k(KeyKind::enter)},
         ""},
        {"a multibyte character goes whole",
         "",
         {ch("/"), ch("\xC3\xBC"), ch("\xC3\xBC"), k(KeyKind::backspace), k(KeyKind::enter)},
         "\xC3\xBC"},
        {"keys are text at the prompt", "", {ch("/"), ch("q"), ch("h"), k(KeyKind::enter)}, "qh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        View view{.first_row = 4, .filter = c.before};
        bool quit = false;
        // Gathers the outcome of all keys, since "q" and "h" typed at the prompt must neither quit
        // nor open the help. After a quit the || would leave out the remaining keys.
        for (const Key& key : c.keys) quit = quit || apply_key(view, key, {}, false).quit;
        EXPECT_FALSE(quit);
        EXPECT_EQ(view.filter, c.after);
        EXPECT_EQ(view.prompt, Prompt::none);
        // Applying a filter goes back to the first row, as the old position may lie past the fewer
        // rows; cancelling keeps it at 4. The name is made a std::string so that the contents are
        // compared and not two pointers.
        EXPECT_EQ(view.first_row, c.name == std::string("Esc cancels") ? 4U : 0U);
    }
    // While typing, the status line is the prompt with what was typed.
    View view{.interactive = true};
    for (const char* key : {"/", "b", "o"}) apply_key(view, ch(key), {}, false);
    // 200 columns leave room for the prompt's whole text, so the typed part can be checked at the
    // end of the line.
    const Screen screen = layout_screen(busy_sample(3), view, {.lines = 24, .columns = 200});
    EXPECT_THAT(screen.lines.back(), StartsWith("filter (user or UID"));
    EXPECT_THAT(screen.lines.back(), testing::EndsWith(": bo"));
}

// Both bounds are included: 0.000001 and 86400 are taken, 0.0000009 and 86401 are not. An empty
// entry changes nothing and reports nothing, unlike a wrong one, whose message quotes the text as
// it was typed.
TEST(ApplyKey, IntervalPromptTakesTheBoundsOfTheOption) {
    const struct {
        const char* key;
        std::string typed;
        bool cancel;
        std::optional<double> interval;
        std::string message;
    } cases[] = {
        {"d", "2.5", false, 2.5, ""},
        {"s", "0.000001", false, 0.000001, ""},
        {"d", "86400", false, 86400.0, ""},
        {"d", "86401", false, std::nullopt,
         "invalid interval '86401' (seconds, from 0.000001 to 86400)"},
        {"d", "0.0000009", false, std::nullopt,
         "invalid interval '0.0000009' (seconds, from 0.000001 to 86400)"},
        {"d", "0", false, std::nullopt, "invalid interval '0' (seconds, from 0.000001 to 86400)"},
        {"d", "-1", false, std::nullopt, "invalid interval '-1' (seconds, from 0.000001 to 86400)"},
        {"d", " 1", false, std::nullopt, "invalid interval ' 1' (seconds, from 0.000001 to 86400)"},
        {"d", "abc", false, std::nullopt,
         "invalid interval 'abc' (seconds, from 0.000001 to 86400)"},
        {"d", "", false, std::nullopt, ""},
        {"d", "3", true, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        View view;
        apply_key(view, ch(c.key), {}, false);
        // Checked before typing, because without the prompt the digits would be handled as
        // commands.
        EXPECT_EQ(view.prompt, Prompt::interval);
        // Sent one key at a time, as a terminal would. The space in " 1" has to arrive as text
        // here, though outside a prompt it scrolls a page.
        for (const char byte : c.typed)
            apply_key(view, ch(std::string(1, byte).c_str()), {}, false);
        const KeyOutcome outcome =
            apply_key(view, k(c.cancel ? KeyKind::escape : KeyKind::enter), {}, false);
        // The new interval is handed back in the outcome for the caller to use. It is empty after
        // a cancel, an empty entry or a value out of range.
        EXPECT_EQ(outcome.interval, c.interval);
        EXPECT_EQ(view.message, c.message);
        // The prompt closes after a rejected value too, so the message can be read and the next
        // key is a command again.
        EXPECT_EQ(view.prompt, Prompt::none);
    }
}

TEST(HelpLines, NameEveryKeyAndFitTheTerminal) {
    // Without a terminal size no line is left out, so the search below covers the whole help.
    const std::vector<std::string> all = help_lines({});
    std::string text;
    for (const std::string& line : all) text += line + "\n";
    // The spaces around single letters keep " q " from matching inside a word, so the help has to
    // set each such key apart with blanks.
    for (const char* key : {" q ", " W ", " P ", " S ", " C ", " N ", " U ", " D ", "< >", "R or I",
                            "PgUp PgDn", "Home End", "/ or f", "d or s", "z or F", " g "}) {
        EXPECT_THAT(text, HasSubstr(key));
    }
    const std::vector<std::string> small = help_lines({.lines = 5, .columns = 20});
    // Exactly 5, not merely at most: the help is longer than this terminal and has to fill it.
    EXPECT_EQ(small.size(), 5U);
    for (const std::string& line : small) EXPECT_LE(width_of(line), 20U);
}

}  // namespace
}  // namespace tolvane::top
