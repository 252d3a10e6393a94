/* SPDX-License-Identifier: BSD-3-Clause */
// Reading a counter out of the text of a powercap sysfs file such as
// /sys/class/powercap/intel-rapl:0/energy_uj or max_energy_range_uj: the bytes
// must be UTF-8, surrounding white space is dropped and what is left must be
// a signed 64-bit decimal number.
//
// None of these functions reads past the end of the span or view it is given;
// the bytes need not be NUL-terminated.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error.h"

namespace tolvane {

// Returns the bytes as text when they are well-formed UTF-8 (1 to 4 byte
// sequences, no overlong forms, no surrogates, nothing above U+10FFFF).
// Otherwise fails with one of
//   "invalid utf-8 sequence of N bytes from index I"
//   "incomplete utf-8 byte sequence from index I"
// where I is the length of the longest valid prefix and N the length of the
// maximal ill-formed subpart at I. The "incomplete" form is used when that
// subpart is cut short by the end of the bytes.
Result<std::string_view> utf8_text(std::span<const char> bytes);

// Drops leading and trailing characters that have the Unicode White_Space
// property. The text must be valid UTF-8. The result is a view into text.
std::string_view trim_white_space(std::string_view text);

// An optional single '+' or '-' followed by one or more ASCII digits and
// nothing else, in the range of std::int64_t. Fails with one of
//   "cannot parse integer from empty string"
//   "invalid digit found in string"
//   "number too large to fit in target type"
//   "number too small to fit in target type"
Result<std::int64_t> parse_int64(std::string_view text);

// utf8_text, then trim_white_space, then parse_int64; the first failure is
// the result.
Result<std::int64_t> parse_energy_text(std::span<const char> bytes);

}  // namespace tolvane
