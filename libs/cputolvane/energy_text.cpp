// SPDX-License-Identifier: BSD-3-Clause
#include "energy_text.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <limits>

namespace tolvane {

namespace {

// The range a byte must fall in to continue a sequence at some position.
struct ByteRange {
    unsigned char low;
    unsigned char high;

    bool contains(unsigned char b) const { return b >= low && b <= high; }
};

constexpr ByteRange CONTINUATION{0x80, 0xBF};

// What a lead byte asks for: how many bytes the whole sequence takes, and the
// range for the byte right after the lead. The narrowed second-byte ranges
// are what exclude overlong forms (E0, F0), surrogates (ED) and code points
// above U+10FFFF (F4). Bytes after the second are always plain continuations.
struct Lead {
    std::size_t length;  // 0: the byte can never start a sequence
    ByteRange second;
};

Lead lead_of(unsigned char b) {
    if (b <= 0x7F) return {1, CONTINUATION};
    if (b >= 0xC2 && b <= 0xDF) return {2, CONTINUATION};
    if (b == 0xE0) return {3, {0xA0, 0xBF}};
    if (b == 0xED) return {3, {0x80, 0x9F}};
    if (b >= 0xE1 && b <= 0xEF) return {3, CONTINUATION};
    if (b == 0xF0) return {4, {0x90, 0xBF}};
    if (b >= 0xF1 && b <= 0xF3) return {4, CONTINUATION};
    if (b == 0xF4) return {4, {0x80, 0x8F}};
    // 80..BF (continuation with no lead), C0, C1 (only overlong forms) and
    // F5..FF (beyond U+10FFFF or not UTF-8 at all).
    return {0, CONTINUATION};
}

// Every character with the White_Space property, UTF-8 encoded.
constexpr std::array<std::string_view, 25>
    WHITE_SPACE{
        "\t",           "\n",           "\v",
        "\f",           "\r",           " ",
        "\xC2\x85",      // U+0085 NEXT LINE
        "\xC2\xA0",      // U+00A0 NO-BREAK SPACE
        "\xE1\x9A\x80",  // U+1680 OGHAM SPACE MARK
        "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
        "\xE2\x80\xA8",                  // U+2028 LINE SEPARATOR
        "\xE2\x80\xA9",                  // U+2029 PARAGRAPH SEPARATOR
        "\xE2\x80\xAF",                  // U+202F NARROW NO-BREAK SPACE
        "\xE2\x81\x9F",                  // U+205F MEDIUM MATHEMATICAL SPACE
        "\xE3\x80\x80",                  // U+3000 IDEOGRAPHIC SPACE
    };

// Matching whole encodings is enough to stay on character boundaries: in
// valid UTF-8 an encoding that starts with an ASCII or lead byte can only
// match where a character starts.
std::size_t white_space_prefix(std::string_view text) {
    for (std::string_view ws : WHITE_SPACE)
        if (text.starts_with(ws)) return ws.size();
    return 0;
}

std::size_t white_space_suffix(std::string_view text) {
    for (std::string_view ws : WHITE_SPACE)
        if (text.ends_with(ws)) return ws.size();
    return 0;
}

}  // namespace

Result<std::string_view> utf8_text(std::span<const char> bytes) {
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const Lead lead = lead_of(static_cast<unsigned char>(bytes[i]));
        if (lead.length == 0)
            return fail(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
        for (std::size_t k = 1; k < lead.length; ++k) {
            // The first k bytes are a valid start of a sequence; running out
            // here means the sequence was cut off rather than malformed.
            if (i + k == size)
                return fail(fmt::format("incomplete utf-8 byte sequence from index {}", i));
            const ByteRange range = k == 1 ? lead.second : CONTINUATION;
            if (!range.contains(static_cast<unsigned char>(bytes[i + k])))
                return fail(fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i));
        }
        i += lead.length;
    }
    return std::string_view(bytes.data(), size);
}

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
    return text;
}

Result<std::int64_t> parse_int64(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");

    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty()) return fail("invalid digit found in string");
    }

    // Characters are checked strictly left to right, and overflow is reported
    // at the digit that causes it. So "99999999999999999999x" is too large,
    // not an invalid digit: whichever fault comes first wins. A negative
    // value is built downwards so that the minimum, whose magnitude has no
    // positive counterpart, can be reached.
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const std::int64_t digit = c - '0';
        if (negative) {
            // value * 10 - digit >= min; the division rounds towards zero,
            // which for the non-positive min + digit is rounding up.
            if (value < (min + digit) / 10) return fail("number too small to fit in target type");
            value = value * 10 - digit;
        } else {
            if (value > (max - digit) / 10) return fail("number too large to fit in target type");
            value = value * 10 + digit;
        }
    }
    return value;
}

Result<std::int64_t> parse_energy_text(std::span<const char> bytes) {
    const Result<std::string_view> text = utf8_text(bytes);
    if (!text) return std::unexpected(text.error());
    return parse_int64(trim_white_space(*text));
}

}  // namespace tolvane
