/* SPDX-License-Identifier: BSD-3-Clause */
// Rendering a sample: one JSON object per line, or the table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sampler.h"

namespace tolvane::top {

// The JSON's version: raised when a member is removed or renamed, or changes
// its type, unit or meaning; members added leave it as it is (readers skip
// the members they do not know). tolvane-top(1) lists the versions.
inline constexpr int kJsonSchemaVersion = 1;

// One sample as one line of JSON; its departed UIDs follow the others in
// "uids", its departed cgroups the others in "cgroups".
std::string format_json(const Sample& s);

// "tracking", or "observing (tracking client: pid N comm)": the table's
// header says which mode tolvane-top is in.
std::string mode_text(const Sample& s);

// Each package's (or die's) and each DRAM subzone's power, named as the
// table's second line names them: "package 0", "package 0 die 1", "dram 0".
struct DomainPower {
    std::string name;
    std::optional<double> watts;
};
std::vector<DomainPower> domain_powers(const Sample& s);

// The UID's DRAM power over `seconds`, summed over the DRAM subzones.
double dram_watts(const UidRow& r, double seconds);

// What the header says of the per-UID map: nothing while every UID has had
// an entry of its own.
std::vector<std::string> uid_map_lines(const UidMapState& m);

// What the header says of the CPU time no UID was charged for: nothing for a
// covered sample.
std::optional<std::string> coverage_line(const Sample& s);

// The lines and columns the screen may take; 0: no limit.
struct TableSpace {
    std::size_t lines = 0;
    std::size_t columns = 0;
};

// The cgroup view's table as a sample of the UID view's shape: each
// cgroup's row with its short name as the user, cgroup 0 as the full-map
// entry, the rest of `s` (header, packages, notes) as it is.
Sample cgroup_table(const Sample& s);

// The cgroup view's lines above its table: why there is none, why the
// cgroups are not named, and whether their map is full.
std::vector<std::string> cgroup_notes(const Sample& s);

// The table of plain output (not a terminal; the screen is layout.h's): a
// header line, the packages' line (where there are packages), the per-UID
// map's warnings, the column names and one line per row, or a line that says
// there is none. `cgroups`: the cgroup view's, a row per cgroup under its
// short name, with that view's notes in place of the per-UID map's.
std::string format_table(const Sample& s, bool cgroups = false);

// The space of the terminal on stdout, every row; no limits when it is not one.
TableSpace terminal_space();

// What redraws `table` in place on a terminal of as many rows as the table
// has lines: the cursor home, the screen cleared, and the table without its
// last line feed, which would scroll its first line off the top. The cursor
// stays at the end of the last line, until a line feed after the last redraw.
std::string redraw_in_place(const std::string& table);

}  // namespace tolvane::top
