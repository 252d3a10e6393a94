// SPDX-License-Identifier: BSD-3-Clause
#include "layout.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "options.h"
#include "pinned_timer_mode.h"
#include "text.h"

namespace tolvane::top {
namespace {

// Lays out the table screen as lines of text. layout_screen takes a sample and the view, picks the
// UID or the cgroup table, and passes it through table_rows for filter and order, plan_columns for
// the columns and their widths, and the line builders; then it shares the available lines between
// header, rows and status line. The Screen it returns records the first row and how many were
// drawn, which apply_key needs for scrolling. Table rows point into the sample, so the sample must
// outlive them. A width or a line count of 0 means no limit.
constexpr std::size_t index_of(Column c) {
    return static_cast<std::size_t>(c);
}

// The order on the screen from left to right; row_line and titles_line both follow it. columns_of
// in keys.cpp repeats it for the < and > keys.
constexpr Column kColumns[kColumnCount] = {Column::uid, Column::user,  Column::watts,
                                           Column::cpu, Column::share, Column::cycles,
                                           Column::dram};

// The width a numeric column takes at least, so that it does not jump with
// every sample; a wider value widens it.
constexpr std::size_t kNominalWidth[kColumnCount] = {10, 0, 9, 5, 6, 20, 9};

std::size_t display_width(std::string_view text) {
    return fit_to_width(text, SIZE_MAX).width;
}

// Interval cycles on the measured packages: what the row's energy was
// divided by.
std::uint64_t interval_cycles(const UidRow& r) {
    std::uint64_t total = 0;
    for (const UidDomainEnergy& part : r.packages) total += part.interval_cycles;
    return total;
}

// UID and USER read best from the lowest; the measures from the highest.
bool ascending_first(Column c) {
    return c == Column::uid || c == Column::user;
}

// Whether a comes before b by `column` in its own order.
bool before(const TableRow& a, const TableRow& b, Column column) {
    const UidRow& x = *a.row;
    const UidRow& y = *b.row;
    switch (column) {
        case Column::uid:
            return x.uid < y.uid;
        case Column::user:
            // Names are compared in their printable form, the one plan_columns measures and
            // matches_filter searches.
            return printable(x.user) < printable(y.user);
        case Column::watts:
            // WATTS is ordered by the interval's energy and not by the rounded text of the cell,
            // so rows that show the same three decimals can still differ in order.
            return x.energy_uj > y.energy_uj;
        case Column::cpu:
            return a.cpu_percent > b.cpu_percent;
        case Column::share:
            return x.share > y.share;
        case Column::cycles:
            return x.cycles > y.cycles;
        case Column::dram:
            return a.dram_watts > b.dram_watts;
    }
    return false;
}

std::string format(const char* pattern, double value) {
    // snprintf cuts a longer result to 63 characters. `pattern` must take exactly one double.
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, value);
    return buf;
}

// `text` padded to `width` columns, on the right or on the left.
std::string aligned(std::string_view text, std::size_t width, bool left) {
    const Fitted fitted = ellipsized(text, width);
    // The subtraction is unsigned: it relies on the fitted text being no wider than `width`.
    const std::string pad(width - fitted.width, ' ');
    return left ? fitted.text + pad : pad + fitted.text;
}

// The items joined by two spaces, on as many lines of `width` as they need.
// An item goes whole onto a line; one wider than a line starts a line of
// its own and breaks between its words, and only a word wider than a line
// is cut (ending in U+2026).
std::vector<std::string> wrapped(const std::vector<std::string>& items, std::size_t width) {
    std::vector<std::string> lines;
    std::size_t used = 0;
    // Adds `text` to the last line if it fits there with its separator, otherwise starts a new
    // line. `used` is the width of the last line. With a width of 20 and three items of 8 columns,
    // the second gives 8 + 2 + 8 = 18 and stays; the third would give 28 and starts a line.
    const auto place = [&](const std::string& text, const char* separator) {
        const std::size_t w = display_width(text);
        const std::size_t gap = std::string_view(separator).size();
        if (!lines.empty() && (width == 0 || used + gap + w <= width)) {
            lines.back() += separator + text;
            used += gap + w;
            return;
        }
        lines.push_back(width == 0 ? text : ellipsized(text, width).text);
        used = width == 0 ? w : std::min(w, width);
    };
    for (const std::string& item : items) {
        if (width == 0 || display_width(item) <= width) {
            place(item, "  ");
            continue;
        }
        // Calling the last line full forces the first word onto a new one; the words after it join
        // with single spaces. A later item may still share the last line of this one.
        used = width;  // a line of its own
        for (std::size_t at = 0; at < item.size();) {
            // Without a further space find() gives npos, and min() turns that into the end of the
            // item, so the last word is placed too.
            const std::size_t space = std::min(item.find(' ', at), item.size());
            if (space > at) place(item.substr(at, space - at), " ");
            at = space + 1;
        }
    }
    return lines;
}

// The items that fit on one line of `width`, in order, the first always
// (ending in U+2026 when even it does not fit).
std::string first_fitting(const std::vector<std::string>& items, std::size_t width) {
    std::string line;
    std::size_t used = 0;
    for (const std::string& item : items) {
        const std::size_t w = display_width(item);
        if (line.empty()) {
            line = width == 0 ? item : ellipsized(item, width).text;
            // The uncut width is kept on purpose of the test below: when the first item had to be
            // cut, `used` already exceeds `width` and nothing is added after it.
            used = w;
        } else if (width == 0 || used + 2 + w <= width) {
            line += "  " + item;
            used += 2 + w;
        } else {
            // Stops at the first item that does not fit, even if a shorter one follows. The
            // callers' order is therefore an order of importance.
            break;
        }
    }
    return line;
}

// Powers on the screen have the table's three decimals.
std::string screen_watts(const std::optional<double>& watts) {
    // A power without a value reads "unknown", which keeps it apart from a measured 0.000 W.
    return watts ? format("%.3f W", *watts) : std::string("unknown");
}

// "package 0 1.500 W", "package 0 die 1 unknown", "dram 0 0.250 W", then
// the timer mode: on this line, the first keeps to 80 columns.
std::vector<std::string> domain_items(const Sample& s) {
    std::vector<std::string> items;
    for (const DomainPower& power : domain_powers(s)) {
        items.push_back(power.name + ' ' + screen_watts(power.watts));
    }
    items.push_back(std::string("timers ") + tools::timer_mode_name(s.interval_timers));
    return items;
}

// layout_screen keeps the first header line even on a one-line terminal, so the items that change
// how the table is to be read, FROZEN and the filter, come right after the name. The list is never
// empty, which layout_screen relies on when it takes the front line.
std::vector<std::string> header_items(const Sample& s, const View& view) {
    std::vector<std::string> items{"tolvane-top"};
    if (view.frozen) items.emplace_back("FROZEN");
    if (!view.filter.empty()) items.push_back("filter: " + printable(view.filter));
    items.push_back(mode_text(s));
    items.push_back(format("interval %.3f s", s.interval_seconds));
    items.push_back("total " + screen_watts(s.package_watts));
    items.push_back("desync " +
                    (s.desync_total ? std::to_string(*s.desync_total) : std::string("unknown")));
    return items;
}

std::string sort_text(const View& view) {
    // `reversed` flips the column's own direction: WATTS reversed gives false != true, so lowest
    // first; UID reversed gives true != true, so highest first.
    const bool ascending = ascending_first(view.sort) != view.reversed;
    return std::string("by ") + column_title(view.sort) +
           (ascending ? ", lowest first" : ", highest first");
}

// Shows the prompt while one is open. Otherwise it joins the row range with either the pending
// message or the sort order and key hints, as far as they fit.
std::string status_line(const View& view, std::size_t rows, std::size_t shown, std::size_t first,
                        std::size_t width) {
    if (view.prompt != Prompt::none) {
        const std::string label = view.prompt != Prompt::filter
                                      ? "interval (" + interval_bounds() + "; Esc cancels): "
                                      : std::string("filter (") +
                                            (view.cgroups ? "cgroup name" : "user or UID") +
                                            "; Enter applies, empty clears, Esc cancels): ";
        // The end of what is typed stays in sight.
        std::string line = label + printable(view.input);
        // Drops whole characters from the front, the label's first, until the line fits. With
        // nothing typed the label is left alone and cut at its end instead, so its beginning can
        // be read.
        while (width != 0 && display_width(line) > width && !view.input.empty()) {
            line.erase(0, 1);
            // Takes the continuation bytes along with their lead byte, so the line does not start
            // in the middle of a UTF-8 character.
            while (!line.empty() && (static_cast<unsigned char>(line[0]) & 0xC0) == 0x80) {
                line.erase(0, 1);
            }
        }
        return width == 0 ? line : ellipsized(line, width).text;
    }
    std::vector<std::string> items;
    const std::string noun = view.cgroups ? "cgroups" : "UIDs";
    if (rows == 0) {
        items.push_back("no " + noun);
    } else if (shown == 0) {
        items.push_back(std::to_string(rows) + " " + noun + " hidden: terminal too short");
    } else {
        // `first` counts from 0, the text from 1: first 20 with 20 shown of 50 reads "21-40 of
        // 50".
        items.push_back(noun + " " + std::to_string(first + 1) + "-" +
                        std::to_string(first + shown) + " of " + std::to_string(rows));
    }
    if (!view.message.empty()) {
        // A message takes the place of the sort order and the hints, so that they do not compete
        // with it for the width.
        items.push_back(view.message);
    } else {
        items.push_back(sort_text(view));
        // first_fitting drops hints from the end, so help and quit come first and survive longest
        // on a narrow terminal.
        for (const char* hint : {"h help", "q quit", "arrows PgUp PgDn Home End scroll",
                                 "W P S C N U D sort", "< > sort column", "R reverse", "/ filter",
                                 "d interval", "z freeze", "g cgroups/UIDs"}) {
            items.emplace_back(hint);
        }
    }
    return first_fitting(items, width);
}

std::string row_line(const TableRow& row, const ColumnPlan& plan) {
    std::string line;
    for (const Column c : kColumns) {
        if (!plan.shown(c)) continue;
        // One space between columns; plan_columns counts this same column in its room for USER.
        if (!line.empty()) line += ' ';
        std::string text = cell_text(row, c);
        // The full-map entry names itself where the UID column is left out.
        if (c == Column::user && row.full_map_entry && !plan.shown(Column::uid)) {
            text = kFullMapEntryName;
        }
        // USER is aligned left and the numbers right, as in titles_line, so that titles stand over
        // their cells.
        line += aligned(text, plan.width(c), c == Column::user);
    }
    return line;
}

// Uses the same plan and separators as row_line, so both come out in step. In the cgroup view the
// USER column holds cgroup names and is titled accordingly.
std::string titles_line(const ColumnPlan& plan, bool cgroups) {
    std::string line;
    for (const Column c : kColumns) {
        if (!plan.shown(c)) continue;
        if (!line.empty()) line += ' ';
        const char* title = cgroups && c == Column::user ? "CGROUP" : column_title(c);
        line += aligned(title, plan.width(c), c == Column::user);
    }
    return line;
}

}  // namespace

// The titles also set widths: plan_columns makes no numeric column narrower than its title, and
// USER is dropped once there is less room than its title takes.
const char* column_title(Column column) {
    switch (column) {
        case Column::uid:
            return "UID";
        case Column::user:
            return "USER";
        case Column::watts:
            return "WATTS";
        case Column::cpu:
            return "CPU%";
        case Column::share:
            return "SHARE";
        case Column::cycles:
            return "CYCLES";
        case Column::dram:
            return "DRAM W";
    }
    return "";
}

// A cgroup view's rows carry no UID of their own: they match by name alone.
bool matches_filter(const TableRow& row, const std::string& filter, bool cgroups) {
    if (filter.empty()) return true;
    // A UID must match in full, a name only in part: "100" finds UID 100 but not UID 1000, unless
    // that user's name contains "100". Names are matched with regard to case.
    if (!cgroups && filter == std::to_string(row.row->uid)) return true;
    return printable(row.full_map_entry ? kFullMapEntryName : row.row->user).find(filter) !=
           std::string::npos;
}

// Builds the rows in display order: the full-map entry first if there is one, then the sorted
// UIDs. The rows hold pointers into `s`, so `s` must stay alive and unchanged while they are used.
std::vector<TableRow> table_rows(const Sample& s, const View& view) {
    // The total is taken over all entries before the filter is applied, so a row's CPU% does not
    // change when others are hidden. A row with 300 of 1200 cycles shows 25.0.
    std::uint64_t all_cycles = 0;
    if (s.full_map_entry) all_cycles += interval_cycles(*s.full_map_entry);
    for (const UidRow& r : s.uids) all_cycles += interval_cycles(r);
    const auto make = [&](const UidRow& r, bool full) {
        return TableRow{.row = &r,
                        .full_map_entry = full,
                        .cpu_percent = all_cycles > 0
                                           ? 100.0 * static_cast<double>(interval_cycles(r)) /
                                                 static_cast<double>(all_cycles)
                                           : 0.0,
                        .dram_watts = dram_watts(r, s.interval_seconds)};
    };
    std::vector<TableRow> uids;
    for (const UidRow& r : s.uids) {
        TableRow row = make(r, false);
        if (matches_filter(row, view.filter, view.cgroups)) uids.push_back(row);
    }
    const Column column = view.sort;
    const bool reversed = view.reversed;
    std::stable_sort(uids.begin(), uids.end(), [&](const TableRow& a, const TableRow& b) {
        const bool ab = before(a, b, column);
        const bool ba = before(b, a, column);
        // Reversing swaps the two comparisons instead of negating one: equal rows would otherwise
        // each come before the other, which std::stable_sort does not allow. Ties fall to the
        // lower UID in both directions.
        if (ab != ba) return reversed ? ba : ab;
        return a.row->uid < b.row->uid;
    });
    std::vector<TableRow> rows;
    // The full-map entry is filtered like the rest but not sorted, so it stays on top whatever the
    // sort column.
    if (s.full_map_entry) {
        TableRow full = make(*s.full_map_entry, true);
        if (matches_filter(full, view.filter, view.cgroups)) rows.push_back(full);
    }
    rows.insert(rows.end(), uids.begin(), uids.end());
    return rows;
}

std::string cell_text(const TableRow& row, Column column) {
    const UidRow& r = *row.row;
    switch (column) {
        case Column::uid:
            return row.full_map_entry ? kFullMapEntryName : std::to_string(r.uid);
        case Column::user:
            // The entry is named in the UID cell; row_line puts the name here instead when that
            // column is left out.
            return row.full_map_entry ? "" : r.user;
        case Column::watts:
            return format("%.3f", r.watts);
        case Column::cpu:
            return format("%.1f", row.cpu_percent);
        case Column::share:
            // `share` is a fraction: 0.256 becomes "25.6%".
            return format("%.1f%%", r.share * 100.0);
        case Column::cycles: {
            // A 64-bit count has at most 20 digits, so 32 bytes hold it with its terminator.
            char buf[32];
            std::snprintf(buf, sizeof buf, "%" PRIu64, r.cycles);
            return buf;
        }
        case Column::dram:
            return format("%.3f", row.dram_watts);
    }
    return "";
}

ColumnPlan plan_columns(const std::vector<TableRow>& rows, bool dram, std::size_t width,
                        bool with_uid) {
    // First the widths the contents ask for, then the narrowing to the terminal. A column that is
    // skipped here keeps its initial width and takes no part in the plan.
    ColumnPlan natural;
    std::size_t names = 0;
    for (const Column c : kColumns) {
        if (c == Column::dram && !dram) continue;
        if (c == Column::uid && !with_uid) continue;
        std::size_t w = std::max(kNominalWidth[index_of(c)], display_width(column_title(c)));
        for (const TableRow& row : rows) {
            if (c == Column::user) {
                if (!row.full_map_entry)
                    names = std::max(names, display_width(printable(row.row->user)));
            } else {
                // Measured over all rows, not just those on the screen, so the columns keep their
                // widths while scrolling.
                w = std::max(w, display_width(cell_text(row, c)));
            }
        }
        natural.widths[index_of(c)] = w;
    }
    // USER gets the widest name, but within fixed limits, so one long name cannot push the other
    // columns out.
    natural.widths[index_of(Column::user)] = std::clamp(names, kUserMinColumns, kUserMaxColumns);
    if (width == 0) return natural;

    ColumnPlan plan = natural;
    // The columns but USER with their separators, and the room left for USER.
    const auto room_for_user = [&]() -> std::ptrdiff_t {
        std::ptrdiff_t used = 0;
        for (const Column c : kColumns) {
            if (c == Column::user || !plan.shown(c)) continue;
            used += static_cast<std::ptrdiff_t>(plan.width(c)) + 1;
        }
        return static_cast<std::ptrdiff_t>(width) - used;
    };
    const std::size_t user_natural = natural.width(Column::user);
    // The room is tested before each drop, so a column goes only if USER still lacks its minimum
    // without the ones dropped earlier.
    for (const Column drop : kDropOrder) {
        const std::ptrdiff_t room = room_for_user();
        if (room >= static_cast<std::ptrdiff_t>(kUserMinColumns)) {
            plan.widths[index_of(Column::user)] =
                std::min(user_natural, static_cast<std::size_t>(room));
            return plan;
        }
        if (drop == Column::user) {
            // Only USER and WATTS are left: USER narrows to its title first.
            if (room >= static_cast<std::ptrdiff_t>(display_width(column_title(Column::user)))) {
                plan.widths[index_of(Column::user)] = static_cast<std::size_t>(room);
                return plan;
            }
        }
        // A width of 0 takes the column out of the plan; the next pass then finds its width and
        // its separator free.
        plan.widths[index_of(drop)] = 0;
    }
    // WATTS alone, if even it fits.
    if (plan.width(Column::watts) > width) plan.widths[index_of(Column::watts)] = 0;
    return plan;
}

Screen layout_screen(const Sample& shown_sample, const View& view, TableSpace space) {
    // Holds the converted sample for the whole function, because `s` and the rows built from it
    // refer into it.
    const std::optional<Sample> cgroups =
        view.cgroups ? std::optional(cgroup_table(shown_sample)) : std::nullopt;
    const Sample& s = cgroups ? *cgroups : shown_sample;
    Screen screen;
    const std::vector<TableRow> rows = table_rows(s, view);
    screen.rows = rows.size();
    const std::size_t width = space.columns;
    // In the cgroup view the UID column is left out, as those rows have no UID of their own.
    const ColumnPlan plan = plan_columns(rows, !s.dram.empty(), width, !view.cgroups);

    std::vector<std::string> header = wrapped(header_items(s, view), width);
    const std::string first = header.front();
    std::vector<std::string> rest(header.begin() + 1, header.end());
    for (std::string& line : wrapped(domain_items(s), width)) rest.push_back(std::move(line));
    std::vector<std::string> notes = uid_map_lines(s.uid_map);
    // Coverage goes ahead of the UID map notes: when lines are short, `rest` is cut from its end.
    if (auto coverage = coverage_line(s)) notes.insert(notes.begin(), std::move(*coverage));
    if (view.cgroups) {
        // The notes are drawn from the original sample, not from the cgroup table made out of it.
        for (std::string& note : cgroup_notes(shown_sample)) notes.push_back(std::move(note));
    }
    for (const std::string& note : notes) {
        rest.push_back(width == 0 ? note : ellipsized(note, width).text);
    }
    rest.push_back(titles_line(plan, view.cgroups));

    // How many lines the rows get: all of them, or what is left beside the
    // first line, the status line and the rest of the header.
    const std::size_t lines = space.lines;
    bool status = view.interactive;
    std::size_t room_for_rest = rest.size();
    std::size_t row_room = rows.size();
    if (lines != 0) {
        // Without interaction a status line is added only when rows must be hidden. With 24 lines
        // and 6 in `rest`, 17 rows fit exactly (1 + 6 + 17); with 18, the status line takes a line
        // and 16 rows are shown.
        if (!status && !rows.empty() && 1 + rest.size() + rows.size() > lines) status = true;
        // The test on `lines` keeps the unsigned subtraction from wrapping when there is only one
        // line. Two lines with a status line leave 0.
        const std::size_t below_first = lines > 1 ? lines - 1 - (status ? 1 : 0) : 0;
        room_for_rest = std::min(rest.size(), below_first);
        // The header is served before the rows, so a very short terminal may show no row at all.
        row_room = below_first - room_for_rest;
    }
    if (!view.interactive) {
        screen.first_row = 0;
    } else {
        const std::size_t last_first = rows.size() > row_room ? rows.size() - row_room : 0;
        // The view may point past the end after a filter or a new sample with fewer rows. The
        // clamped value goes into the screen, and scroll() continues from there.
        screen.first_row = std::min(view.first_row, last_first);
    }
    screen.shown = std::min(row_room, rows.size() - screen.first_row);

    screen.lines.push_back(first);
    // A single line has room for the first header line only, so even the status line is left out.
    if (lines == 1) return screen;
    for (std::size_t i = 0; i < room_for_rest; ++i) screen.lines.push_back(rest[i]);
    for (std::size_t i = 0; i < screen.shown; ++i) {
        screen.lines.push_back(row_line(rows[screen.first_row + i], plan));
    }
    // The explanation for an empty table appears only if a line is free for it beside the status
    // line.
    if (rows.empty() && (lines == 0 || screen.lines.size() + (status ? 1 : 0) < lines)) {
        const char* none = nullptr;
        if (!view.cgroups) {
            none = view.filter.empty() ? "(no UID consumed energy in this interval)"
                                       : "(no UID matches the filter)";
        } else if (!shown_sample.cgroups) {
            none = "(no cgroup view)";
        } else {
            none = view.filter.empty() ? "(no cgroup consumed energy in this interval)"
                                       : "(no cgroup matches the filter)";
        }
        screen.lines.push_back(width == 0 ? none : ellipsized(none, width).text);
    }
    if (status) {
        if (view.interactive) {
            screen.lines.push_back(
                status_line(view, rows.size(), screen.shown, screen.first_row, width));
        } else {
            // The fixed text has 42 characters and each number at most 20 digits, so 96 bytes are
            // enough.
            char line[96];
            std::snprintf(line, sizeof line, "(%zu of %zu UID rows hidden: terminal too short)",
                          rows.size() - screen.shown, rows.size());
            screen.lines.push_back(width == 0 ? line : ellipsized(line, width).text);
        }
    }
    return screen;
}

// Returns the help cut to the given space. Lines that do not fit are lost from the end, and the
// first line, which says how to leave, stays.
std::vector<std::string> help_lines(TableSpace space) {
    static const char* const kHelp[] = {
        "tolvane-top keys (any key leaves this help)",
        "",
        "  q            quit",
        "  W            sort by WATTS (the default)",
        "  P            sort by CPU% (share of the interval's cycles)",
        "  S            sort by SHARE (of the energy)",
        "  C            sort by CYCLES (since tracking started)",
        "  N            sort by UID",
        "  U            sort by USER",
        "  D            sort by DRAM W",
        "  < >          sort by the column to the left / right",
        "  R or I       reverse the order",
        "  Up Down      scroll one row",
        "  PgUp PgDn    scroll one page (Space: a page down)",
        "  Home End     the first / the last rows",
        "  / or f       filter by user or cgroup name (part of it) or UID; empty clears",
        "  d or s       change the interval (as -i takes it)",
        "  z or F       freeze the display (sampling goes on); again to resume",
        "  g            the cgroup view (a row per cgroup); again for the UIDs'",
        "  h or ?       this help",
    };
    std::vector<std::string> lines;
    for (const char* line : kHelp) {
        if (space.lines != 0 && lines.size() == space.lines) break;
        lines.push_back(space.columns == 0 ? line : ellipsized(line, space.columns).text);
    }
    return lines;
}

// Joins the lines, each with its newline, the last one included, and passes the whole through
// redraw_in_place, so a screen becomes one string to write.
std::string screen_text(const std::vector<std::string>& lines) {
    std::string table;
    for (const std::string& line : lines) table += line + '\n';
    return redraw_in_place(table);
}

}  // namespace tolvane::top
