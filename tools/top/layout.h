/* SPDX-License-Identifier: BSD-3-Clause */
// The screen of tolvane-top on a terminal: the header, the UID table and a
// status line, laid out for the terminal's size so that nothing it shows is
// wrong. A number is shown whole or its column is left out, a cut name ends
// in U+2026, and the rows that do not fit are counted. Pure: the view (sort,
// scroll, filter, prompt) comes from keys.h, the size from the caller.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "render.h"
#include "sampler.h"

namespace tolvane::top {

// The table's columns, in the order they stand on the screen.
enum class Column { uid, user, watts, cpu, share, cycles, dram };
inline constexpr std::size_t kColumnCount = 7;

// The column's title as the screen shows it.
const char* column_title(Column column);

// Where the terminal is too narrow for every column, whole columns are left
// out, the first of this list first; WATTS always stays.
inline constexpr Column kDropOrder[] = {Column::cycles, Column::dram, Column::share,
                                        Column::uid,    Column::cpu,  Column::user};

// The user column: as wide as the longest name shown, from kUserMinColumns
// to kUserMaxColumns; a narrower terminal narrows it down to
// kUserMinColumns before any column is left out, then, once only USER and
// WATTS are left, down to the title's width.
inline constexpr std::size_t kUserMinColumns = 8;
inline constexpr std::size_t kUserMaxColumns = 32;

enum class Prompt { none, filter, interval };

// What the user chose to see; the keys change it (keys.h).
struct View {
    Column sort = Column::watts;
    bool reversed = false;      // against the column's own order (see sort_rows)
    std::size_t first_row = 0;  // the first table row shown (scrolled)
    std::string filter;         // empty: every UID
    bool frozen = false;
    bool help = false;  // the help screen instead of the table
    Prompt prompt = Prompt::none;
    std::string input;         // what was typed at the prompt
    std::string message;       // shown in the status line until the next key
    bool interactive = false;  // keys are read: the status line gives the key hint
    // The cgroup view: a row per cgroup, its short name in the CGROUP
    // column (where USER stands), no UID column.
    bool cgroups = false;
};

// One row of the table: a UID's, or the full-map entry's.
struct TableRow {
    const UidRow* row = nullptr;
    bool full_map_entry = false;
    double cpu_percent = 0;  // of the interval's cycles on the measured packages
    double dram_watts = 0;
};

// The rows of `s` that match `view.filter`, the full-map entry's first, then
// the UIDs in the view's order. The CPU share of a row is its cycles in the
// interval on the measured packages (the cycles its energy was divided by)
// per cent of those of every row, the full-map entry's included.
std::vector<TableRow> table_rows(const Sample& s, const View& view);

// Whether a row matches the filter: the filter is empty, equals the UID in
// decimal, or is part of the user name as the screen shows it.
bool matches_filter(const TableRow& row, const std::string& filter);

// The columns shown at `width` and the width of each (0: left out).
struct ColumnPlan {
    std::size_t widths[kColumnCount] = {};
    std::size_t width(Column c) const { return widths[static_cast<std::size_t>(c)]; }
    bool shown(Column c) const { return width(c) > 0; }
};
// `with_uid` false: the UID column is left out from the start (the cgroup
// view).
ColumnPlan plan_columns(const std::vector<TableRow>& rows, bool dram, std::size_t width,
                        bool with_uid = true);

// The text of one cell, before it is aligned in its column.
std::string cell_text(const TableRow& row, Column column);

// The screen and what the keys need to know of it.
struct Screen {
    std::vector<std::string> lines;  // each at most `space.columns` display columns
    std::size_t rows = 0;            // table rows that match the filter
    std::size_t shown = 0;           // of them on the screen
    std::size_t first_row = 0;       // the view's first_row, kept within the rows
};

// The screen of `s` in `space` (0: no limit). The first header line comes
// first, then the status line at the bottom, then the rest of the header,
// then the table rows from view.first_row.
Screen layout_screen(const Sample& s, const View& view, TableSpace space);

// The help screen: the keys and what they do, in `space`.
std::vector<std::string> help_lines(TableSpace space);

// The lines as one redraw of the terminal.
std::string screen_text(const std::vector<std::string>& lines);

}  // namespace tolvane::top
