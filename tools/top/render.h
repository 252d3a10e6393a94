// Rendering a sample: one JSON object per line, or the table.
#pragma once

#include <cstddef>
#include <string>

#include "sampler.h"

namespace tolvane::top {

std::string format_json(const Sample& s);

// The table; `max_rows` limits the UID lines (0: no limit).
std::string format_table(const Sample& s, std::size_t max_rows);

// The UID lines that fit on the terminal on stdout; 0 when it is not one.
std::size_t terminal_rows();

}  // namespace tolvane::top
