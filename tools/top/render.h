/* SPDX-License-Identifier: BSD-3-Clause */
// Rendering a sample: one JSON object per line, or the table.
#pragma once

#include <cstddef>
#include <string>

#include "sampler.h"

namespace tolvane::top {

std::string format_json(const Sample& s);

// "tracking", or "observing (tracking client: pid N comm)": the table's
// header says which mode tolvane-top is in.
std::string mode_text(const Sample& s);

// The lines and columns the table may take; 0: no limit.
struct TableSpace {
    std::size_t lines = 0;
    std::size_t columns = 0;
};

// The table: a header line, the column names and one line per UID. When the
// UIDs do not fit in `space.lines`, the lines that fit and one that says how
// many UID rows are hidden; every line cut to `space.columns` display columns.
std::string format_table(const Sample& s, TableSpace space);

// The space of the terminal on stdout; no limits when it is not one.
TableSpace terminal_space();

}  // namespace tolvane::top
