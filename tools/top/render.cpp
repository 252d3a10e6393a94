// SPDX-License-Identifier: BSD-3-Clause
#include "render.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "pinned_timer_mode.h"
#include "text.h"

namespace tolvane::top {

namespace {

// An absent value becomes a bare JSON null, so that a reader can tell "not known" from a measured
// 0.
std::string optional_number(const std::optional<double>& value) {
    return value ? number(*value) : "null";
}

std::string optional_joules(const std::optional<std::uint64_t>& value) {
    return value ? joules(*value) : "null";
}

// "package":N, and "die":D where the package's zones are per die.
std::string json_place(std::uint32_t package, const std::optional<std::uint32_t>& die) {
    std::string out = "\"package\":" + std::to_string(package);
    if (die) out += ",\"die\":" + std::to_string(*die);
    return out;
}

// One object per row in the vector's order; no rows give "[]". Each reading is optional by itself,
// so a row whose energy is unknown is still listed, with null in that member alone.
std::string json_domains(const std::vector<DomainRow>& rows) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += ',';
        // Appended apart: GCC 12 at -O3 takes "{" + string for an overlapping
        // memcpy (-Wrestrict) and the build treats warnings as errors.
        out += '{';
        out += json_place(rows[i].package, rows[i].die);
        out += ",\"energy_joules\":" + optional_joules(rows[i].energy_uj);
        out += ",\"watts\":" + optional_number(rows[i].watts);
        out += ",\"unattributed_joules\":" + optional_joules(rows[i].unattributed_uj);
        out += ",\"uncharged_cycles\":";
        out += rows[i].uncharged_cycles ? std::to_string(*rows[i].uncharged_cycles) : "null";
        out += '}';
    }
    return out + "]";
}

// Unlike json_domains, these parts hold plain values, so no member here can be null.
std::string json_uid_domains(const std::vector<UidDomainEnergy>& parts) {
    std::string out = "[";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ',';
        out += '{';
        out += json_place(parts[i].package, parts[i].die);
        out += ",\"energy_joules\":" + joules(parts[i].energy_uj);
        out += ",\"interval_cycles\":" + std::to_string(parts[i].interval_cycles) + "}";
    }
    return out + "]";
}

// Null while this process tracks, even if the sample names a client, and null when observing
// without one. Otherwise pid 0 and an empty name each stand for "not known" and turn to null
// separately: pid 0 with the name "x" gives {"pid":null,"comm":"x"}.
std::string json_tracking_client(const Sample& s) {
    if (s.mode == Mode::tracking || !s.tracking_client) return "null";
    const LockHolder& h = *s.tracking_client;
    return "{\"pid\":" + (h.pid != 0 ? std::to_string(h.pid) : std::string("null")) +
           ",\"comm\":" + (h.name.empty() ? std::string("null") : json_string(h.name)) + "}";
}

// The member pointer selects the counter, so that one test for absent counters serves every member
// built from them.
std::string json_optional_count(const std::optional<FullMapCounters>& c,
                                std::uint64_t FullMapCounters::*field) {
    return c ? std::to_string((*c).*field) : "null";
}

// The members a UID's object and a cgroup's share, and the closing brace.
template <typename Row>
std::string json_energy_members(const Row& r) {
    // Starts with a comma because the caller has already opened the object with its uid or id. The
    // last piece closes the object, so a caller adds its own members before this call, not after
    // it.
    std::string out = ",\"energy_joules\":" + joules(r.energy_uj);
    out += ",\"watts\":" + number(r.watts);
    out += ",\"share\":" + number(r.share);
    out += ",\"cycles\":" + std::to_string(r.cycles);
    out += ",\"packages\":" + json_uid_domains(r.packages);
    out += ",\"dram\":" + json_uid_domains(r.dram) + "}";
    return out;
}

// A UID's object; the full-map entry's has no user.
std::string json_uid(const UidRow& r, bool with_user) {
    std::string out = "{\"uid\":" + std::to_string(r.uid);
    // `named` decides, not whether the text is empty: an unnamed UID gets null here, whatever
    // `user` holds for the table.
    if (with_user) out += ",\"user\":" + (r.named ? json_string(r.user) : std::string("null"));
    return out + json_energy_members(r);
}

// A cgroup's object, as a UID's; the full-map entry's has no path or name.
std::string json_cgroup(const CgroupRow& r, bool with_names) {
    std::string out = "{\"id\":" + std::to_string(r.id);
    if (with_names) {
        // The path may be unknown and is then null; the name is written as a string in either
        // case.
        out += ",\"path\":" + (r.path ? json_string(*r.path) : std::string("null"));
        out += ",\"name\":" + json_string(r.name);
    }
    return out + json_energy_members(r);
}

// "cgroups", "cgroup_full_map_entry", "cgroup_map" and "cgroups_absent":
// an empty array, nulls and the reason where the program charges none.
std::string json_cgroup_members(const Sample& s) {
    // The text begins with a comma, as it continues format_json's object. All four members are
    // written whether or not there is a cgroup sample, so the object keeps the same shape.
    std::string out = ",\"cgroups\":[";
    const CgroupSample* c = s.cgroups ? &*s.cgroups : nullptr;
    if (c) {
        // One flag spans both lists: when there are no present cgroups, the first departed one
        // must not get a comma before it.
        bool first = true;
        for (const auto* rows : {&c->cgroups, &c->departed}) {
            for (const CgroupRow& r : *rows) {
                if (!first) out += ',';
                first = false;
                out += json_cgroup(r, true);
            }
        }
    }
    out += "],\"cgroup_full_map_entry\":";
    out += c && c->full_map_entry ? json_cgroup(*c->full_map_entry, false) : "null";
    out += ",\"cgroup_map\":";
    // Two cases end in null: no cgroup sample at all, and a sample whose map state could not be
    // learned.
    if (c && c->map.known) {
        out += "{\"entries\":" + std::to_string(c->map.entries);
        out += ",\"max_entries\":" + std::to_string(c->map.max_entries);
        out += std::string(",\"full\":") + (c->map.full ? "true" : "false");
        out += ",\"removed_cgroups\":" + std::to_string(c->map.removed_cgroups) + "}";
    } else {
        out += "null";
    }
    out += ",\"cgroups_absent\":";
    // The reverse of the members above: null when there is a cgroup sample, the reason when there
    // is none.
    out += s.cgroups ? std::string("null") : json_string(s.cgroups_absent);
    return out;
}

std::string json_uid_map(const UidMapState& m) {
    // An unknown map is null as a whole. A known one can still have null counters, since those are
    // optional on their own.
    if (!m.known) return "null";
    std::string out = "{\"entries\":" + std::to_string(m.entries);
    out += ",\"max_entries\":" + std::to_string(m.max_entries);
    out += std::string(",\"full\":") + (m.full ? "true" : "false");
    out += ",\"full_charges\":" + json_optional_count(m.counters, &FullMapCounters::full_charges);
    out += ",\"lost_charges\":" + json_optional_count(m.counters, &FullMapCounters::lost_charges);
    out += ",\"lost_cycles\":" + json_optional_count(m.counters, &FullMapCounters::lost_cycles);
    out += ",\"retired_uids\":" + std::to_string(m.retired_uids) + "}";
    return out;
}

std::string json_cpus(const std::vector<std::uint32_t>& cpus) {
    std::string out = "[";
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(cpus[i]);
    }
    return out + "]";
}

}  // namespace

// Builds the object by appending, so each piece after the first brings its own leading comma. Free
// text such as the host goes through json_string, which must stay so for any text member added
// later; numbers and the fixed mode names are written directly.
std::string format_json(const Sample& s) {
    std::string out = "{\"schema_version\":" + std::to_string(kJsonSchemaVersion);
    out += ",\"host\":" + json_string(s.host);
    out += ",\"time_unix_seconds\":" + number(s.time_unix_seconds);
    out += ",\"interval_seconds\":" + number(s.interval_seconds);
    out +=
        std::string(",\"mode\":") + (s.mode == Mode::tracking ? "\"tracking\"" : "\"observing\"");
    out += ",\"tracking_client\":" + json_tracking_client(s);
    out += std::string(",\"interval_timers\":\"") + tools::timer_mode_name(s.interval_timers) + '"';
    out += ",\"package_energy_joules\":" + optional_joules(s.package_energy_uj);
    out += ",\"package_watts\":" + optional_number(s.package_watts);
    out += ",\"desync_total\":";
    out += s.desync_total ? std::to_string(*s.desync_total) : "null";
    out += ",\"switches_total\":";
    out += s.switches_total ? std::to_string(*s.switches_total) : "null";
    out += ",\"covered\":";
    // Three states: the outer test asks whether coverage is known, the inner one what it is.
    // Testing only `s.covered` would report an uncovered sample as true.
    out += s.covered ? (*s.covered ? "true" : "false") : "null";
    out += ",\"cpus_without_baseline\":" + json_cpus(s.unknown_cpus);
    out += ",\"unattributed_energy_joules\":" + optional_joules(s.unattributed_energy_uj);
    out += ",\"packages\":" + json_domains(s.packages);
    out += ",\"dram\":" + json_domains(s.dram);
    out += ",\"uids\":[";
    // Shared by the present and the departed UIDs, so that the comma is right when either list is
    // empty.
    bool first = true;
    for (const auto* rows : {&s.uids, &s.departed}) {
        for (const UidRow& r : *rows) {
            if (!first) out += ',';
            first = false;
            out += json_uid(r, true);
        }
    }
    out += "],\"full_map_entry\":";
    out += s.full_map_entry ? json_uid(*s.full_map_entry, false) : "null";
    out += ",\"uid_map\":" + json_uid_map(s.uid_map);
    out += json_cgroup_members(s);
    // The only line feed in the object's own text: it ends the record, which keeps one sample to
    // one line.
    out += "}\n";
    return out;
}

namespace {

constexpr std::size_t kUserColumns = 16;

// The user name in exactly kUserColumns display columns.
std::string user_column(const std::string& user) {
    // Padding counts display columns, not bytes: a name 5 columns wide gets 11 blanks, however
    // many bytes it takes. The subtraction is unsigned, so it relies on the fitted width being at
    // most kUserColumns.
    Fitted fitted = fit_to_width(user, kUserColumns);
    fitted.text.append(kUserColumns - fitted.width, ' ');
    return fitted.text;
}

}  // namespace

// The order of the tests matters: the client is looked at only when not tracking, and dereferenced
// only once it is known to be there. Pid 0 means the holder's pid is not known, so nameless_holder
// supplies the words instead of a "pid 0".
std::string mode_text(const Sample& s) {
    if (s.mode == Mode::tracking) return "tracking";
    if (!s.tracking_client) return "observing (no tracking client: the counts stand still)";
    const LockHolder& h = *s.tracking_client;
    if (h.pid == 0) return std::string("observing (tracking client: ") + nameless_holder(h) + ")";
    return "observing (tracking client: pid " + std::to_string(h.pid) +
           (h.name.empty() ? "" : " " + h.name) + ")";
}

namespace {

std::string watts_text(const std::optional<double>& watts) {
    return watts ? number(*watts) + " W" : std::string("unknown");
}

}  // namespace

// Packages come first, then the DRAM subzones, each in the sample's order. A row without a reading
// is kept with empty watts, so the caller decides how to show it.
std::vector<DomainPower> domain_powers(const Sample& s) {
    std::vector<DomainPower> powers;
    // The pairs hold pointers to the sample's vectors, so the rows are not copied.
    for (const auto& [name, rows] :
         {std::pair{"package", &s.packages}, std::pair{"dram", &s.dram}}) {
        for (const DomainRow& row : *rows) {
            // Appended piece by piece: GCC 12 at -O3 takes "lit" + string
            // for an overlapping memcpy (-Wrestrict).
            std::string text = name;
            text += ' ';
            text += std::to_string(row.package);
            if (row.die) {
                text += " die ";
                text += std::to_string(*row.die);
            }
            powers.push_back({std::move(text), row.watts});
        }
    }
    return powers;
}

namespace {

// "package 0 1.500000 W  package 1 unknown  dram 0 0.250000 W", and where
// the kernel gives each die a zone "package 0 die 1 1.500000 W"
std::string domains_line(const Sample& s) {
    std::string line;
    for (const DomainPower& power : domain_powers(s)) {
        // Two blanks separate zones and one separates a name from its value, which keeps names
        // that contain blanks readable.
        if (!line.empty()) line += "  ";
        line += power.name;
        line += ' ';
        line += watts_text(power.watts);
    }
    return line;
}

}  // namespace

// Sums whole microjoules first and converts once: parts of 1500000 and 500000 over 2 s are 2 J, so
// 1 W. `seconds` is the divisor and must be above zero. A UID without DRAM parts gives 0.
double dram_watts(const UidRow& r, double seconds) {
    std::uint64_t uj = 0;
    for (const UidDomainEnergy& part : r.dram) uj += part.energy_uj;
    return static_cast<double>(uj) / 1e6 / seconds;
}

namespace {

// The cgroup view's name column: as wide as the UID and USER columns and
// the blank between them.
constexpr std::size_t kCgroupColumns = 10 + 1 + kUserColumns;

// One table row; the full-map entry's shows what it is in the UID column
// and no user. In the cgroup view the name takes the UID and USER columns.
std::string uid_line(const UidRow& r, const Sample& s, bool dram, bool full_map_entry,
                     bool cgroup) {
    char line[256];
    std::string label;
    // Both branches make a label of the same width, 27 columns for names that fit, so the numbers
    // after it line up in either view.
    if (cgroup) {
        Fitted fitted = fit_to_width(full_map_entry ? kFullMapEntryName : r.user, kCgroupColumns);
        label = std::move(fitted.text);
        label.append(kCgroupColumns - fitted.width, ' ');
    } else {
        char uid[16];
        // Right-aligned in 10 columns, which a ten-digit UID fills exactly. The temporary string
        // lives until the call ends, so its c_str() is valid throughout.
        std::snprintf(uid, sizeof uid, "%10s",
                      full_map_entry ? kFullMapEntryName : std::to_string(r.uid).c_str());
        label = std::string(uid) + ' ' + user_column(full_map_entry ? "" : r.user);
    }
    // The share is a fraction and is shown as a percentage: 0.25 prints as 25.0%.
    std::snprintf(line, sizeof line, "%s %12.3f %6.1f%% %20" PRIu64, label.c_str(), r.watts,
                  r.share * 100.0, r.cycles);
    std::string text = line;
    // `line` can be reused because its text has already been copied. The cell is a blank and 12
    // columns, 13 in all, as wide as format_table's "DRAM W" title.
    if (dram) {
        std::snprintf(line, sizeof line, " %12.3f", dram_watts(r, s.interval_seconds));
        text += line;
    }
    return text;
}

}  // namespace

// The two lines are independent: the first tells the map's state now, the second what was counted
// since the program was loaded. Either can appear without the other, and absent counters give no
// second line.
std::vector<std::string> uid_map_lines(const UidMapState& m) {
    std::vector<std::string> lines;
    if (m.full) {
        lines.push_back("warning: the per-UID map is full (" + std::to_string(m.entries) + " of " +
                        std::to_string(m.max_entries) + " entries): new UIDs are charged to " +
                        kFullMapEntryName + "; raise tolvane-load --max-uids");
    }
    if (m.counters && (m.counters->full_charges > 0 || m.counters->lost_charges > 0)) {
        lines.push_back("uid map since load: " + std::to_string(m.counters->full_charges) +
                        " charges to " + kFullMapEntryName + ", " +
                        std::to_string(m.counters->lost_charges) + " lost (" +
                        std::to_string(m.counters->lost_cycles) + " cycles)");
    }
    return lines;
}

// What the header says of the CPU time no UID was charged for: nothing for a
// covered sample.
std::optional<std::string> coverage_line(const Sample& s) {
    // Unknown coverage is explained only when observing; a tracking sample without it gets no
    // line.
    if (!s.covered) {
        if (s.mode == Mode::tracking) return std::nullopt;
        return "coverage unknown: only the tracking client can read the CPUs' counters";
    }
    if (*s.covered) return std::nullopt;
    // Absent energies count as 0, and a total of 0 prints 0.0% instead of dividing by zero. With
    // 250000 of 1000000 uJ held back the line says 25.0%.
    const std::uint64_t total = s.package_energy_uj.value_or(0);
    const std::uint64_t held = s.unattributed_energy_uj.value_or(0);
    char line[160];
    std::snprintf(line, sizeof line,
                  "not covered: %.1f%% of the energy unattributed (CPU time no UID was charged "
                  "for yet)",
                  total > 0 ? static_cast<double>(held) * 100.0 / static_cast<double>(total) : 0.0);
    std::string text = line;
    if (!s.unknown_cpus.empty()) {
        text += "; CPUs without a baseline:";
        for (const std::uint32_t cpu : s.unknown_cpus) text += " " + std::to_string(cpu);
    }
    return text;
}

namespace {

// Puts a cgroup into the UID row's shape so that uid_line can print it. The uid is only a filler:
// for a cgroup row uid_line prints `user`, which carries the cgroup's name, and does not read the
// number.
UidRow table_row_of(const CgroupRow& c) {
    return UidRow{.uid = TOLVANE_FULL_MAP_UID,
                  .user = c.name,
                  .energy_uj = c.energy_uj,
                  .watts = c.watts,
                  .share = c.share,
                  .cycles = c.cycles,
                  .packages = c.packages,
                  .dram = c.dram};
}

}  // namespace

Sample cgroup_table(const Sample& s) {
    Sample table = s;
    // The UID rows must go before cgroups are added, or the table would mix both kinds. Departed
    // cgroups are not carried over, and without a cgroup sample the table stays empty.
    table.uids.clear();
    table.departed.clear();
    table.full_map_entry.reset();
    if (!s.cgroups) return table;
    for (const CgroupRow& c : s.cgroups->cgroups) table.uids.push_back(table_row_of(c));
    if (s.cgroups->full_map_entry) {
        table.full_map_entry = table_row_of(*s.cgroups->full_map_entry);
    }
    return table;
}

std::vector<std::string> cgroup_notes(const Sample& s) {
    // Without a cgroup sample the reason is the only note, and returning here also guards the
    // dereference below.
    if (!s.cgroups) return {s.cgroups_absent};
    std::vector<std::string> notes;
    const CgroupSample& c = *s.cgroups;
    if (!c.naming_problem.empty()) notes.push_back(c.naming_problem);
    // `full` is looked at only when the map's state is known.
    if (c.map.known && c.map.full) {
        notes.push_back("warning: the per-cgroup map is full (" + std::to_string(c.map.entries) +
                        " of " + std::to_string(c.map.max_entries) +
                        " entries): new cgroups are charged to (map full); raise tolvane-load "
                        "--max-cgroups");
    }
    return notes;
}

std::string format_table(const Sample& shown, bool cgroups) {
    // `table` owns the rebuilt sample and must outlive `s`, which refers to it in the cgroup view.
    // In the UID view nothing is copied and `s` is the caller's sample.
    const std::optional<Sample> table = cgroups ? std::optional(cgroup_table(shown)) : std::nullopt;
    const Sample& s = table ? *table : shown;
    std::vector<std::string> lines;
    char line[512];
    const std::string desync = s.desync_total ? std::to_string(*s.desync_total) : "unknown";
    // snprintf cuts the header at the buffer's size, so a long client name shortens the line and
    // cannot overrun it.
    std::snprintf(line, sizeof line,
                  "tolvane-top  %s  interval %.3f s  package %s  desync %s  timers %s",
                  mode_text(s).c_str(), s.interval_seconds, watts_text(s.package_watts).c_str(),
                  desync.c_str(), tools::timer_mode_name(s.interval_timers));
    lines.emplace_back(line);
    if (!s.packages.empty() || !s.dram.empty()) lines.push_back(domains_line(s));
    if (auto coverage = coverage_line(s)) lines.push_back(std::move(*coverage));
    // Either call returns a new vector that lives as long as the loop, so its strings can be moved
    // out.
    for (std::string& note : cgroups ? cgroup_notes(shown) : uid_map_lines(s.uid_map)) {
        lines.push_back(std::move(note));
    }
    // Decided once for the title and every row, so that the DRAM column is either in all of them
    // or in none.
    const bool dram = !s.dram.empty();
    const char* dram_title = dram ? "       DRAM W" : "";
    if (cgroups) {
        // The star takes its width as an int, hence the cast. The width is 10 + 1 + 16 = 27, the
        // same as "%10s %-16s" below, so the number columns stay in place when the view changes.
        std::snprintf(line, sizeof line, "%-*s %12s %7s %20s%s", static_cast<int>(kCgroupColumns),
                      "CGROUP", "WATTS", "SHARE", "CYCLES", dram_title);
    } else {
        std::snprintf(line, sizeof line, "%10s %-16s %12s %7s %20s%s", "UID", "USER", "WATTS",
                      "SHARE", "CYCLES", dram_title);
    }
    lines.emplace_back(line);
    // The full-map entry goes above the other rows, which keep the sample's order.
    if (s.full_map_entry) lines.push_back(uid_line(*s.full_map_entry, s, dram, true, cgroups));
    for (const UidRow& r : s.uids) lines.push_back(uid_line(r, s, dram, false, cgroups));
    // Departed rows are not printed in the table, so they do not count here either.
    if (!s.full_map_entry && s.uids.empty()) {
        if (!cgroups) {
            lines.emplace_back("(no UID consumed energy in this interval)");
        } else {
            // `shown` still tells an idle interval from a missing cgroup view; both leave the
            // table without rows.
            lines.emplace_back(shown.cgroups ? "(no cgroup consumed energy in this interval)"
                                             : "(no cgroup view)");
        }
    }
    std::string out;
    for (const std::string& l : lines) out += l + '\n';
    return out;
}

// A failed ioctl and a terminal that reports 0 rows are treated alike: both limits stay 0, which
// means no limit. The columns can also be 0 by themselves, with the same meaning for the width.
TableSpace terminal_space() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return {};
    return {.lines = ws.ws_row, .columns = ws.ws_col};
}

std::string redraw_in_place(const std::string& table) {
    // Home, clear, and the table without its last line feed: on the last row
    // a line feed would scroll the first line away.
    std::string out = "\x1b[H\x1b[2J" + table;
    // Removes one line feed at most; a table that does not end in one is left as it is.
    if (out.ends_with('\n')) out.pop_back();
    return out;
}

}  // namespace tolvane::top
