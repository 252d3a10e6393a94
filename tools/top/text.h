/* SPDX-License-Identifier: BSD-3-Clause */
// Text helpers for tolvane-top's output: UTF-8 repair, JSON strings,
// Prometheus label values and numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::top {

// The bytes of `text` as valid UTF-8: every byte that does not start a
// well-formed sequence becomes U+FFFD. User names come from the password
// database and are not promised to be UTF-8; JSON and the Prometheus text
// format both need it.
std::string valid_utf8(std::string_view text);

// `text` as a terminal shows it safely: repaired to valid UTF-8, and every
// character without a display width (the C0 controls and DEL, the C1
// controls, and any non-ASCII one when the C.UTF-8 locale is missing) as
// '?'. User names on the screen and in the textfile, which `cat` puts on a
// terminal, both go through this rule.
std::string printable(std::string_view text);

// `text` shown in at most `columns` terminal columns: printable(text), cut
// after the last whole character that fits, by its display width (wcwidth:
// 2 for the wide CJK forms, 0 for combining marks). `width` is the columns
// the result takes.
struct Fitted {
    std::string text;
    std::size_t width = 0;
};
Fitted fit_to_width(std::string_view text, std::size_t columns);

// `text` in at most `columns` display columns, as fit_to_width shows it, but
// a text that does not fit whole ends in U+2026 (…) after the characters
// that fit beside it, so that a cut never passes for the whole.
Fitted ellipsized(std::string_view text, std::size_t columns);

// `text` as a quoted JSON string (repaired to valid UTF-8 first).
std::string json_string(std::string_view text);

// A label value of the Prometheus text format: printable(text), with
// backslash and double quote escaped (a line feed is a control, so '?').
std::string label_value(std::string_view text);

// Microjoules as joules, exactly (no binary rounding).
std::string joules(std::uint64_t microjoules);

// Six decimals, as every rate and time of the output is printed.
std::string number(double value);

}  // namespace tolvane::top
