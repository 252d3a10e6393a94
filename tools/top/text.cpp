// SPDX-License-Identifier: BSD-3-Clause
#include "text.h"

#include <locale.h>
#include <wchar.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace tolvane::top {

// Decodes one sequence at a time and copies its bytes unchanged if it is well-formed. The lead
// byte gives the length and the smallest code point that length may encode, which is how overlong
// forms are caught.
std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        // Stays 0 for a byte that cannot start a sequence: a continuation byte (0x80 to 0xBF) or
        // 0xF8 and above.
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            min = 0x10000;
        }
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        bool ok = len != 0 && i + len <= n;
        // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        std::uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (s[i + k] & 0x3F);
            }
        }
        // Refuses overlong forms, values past U+10FFFF and surrogates. C0 80 decodes to 0, below
        // the minimum 0x80, and so becomes two replacement characters, one per byte.
        if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
            ok = false;
        }
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so that a good character after a broken lead survives: E2
            // 41 gives U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

namespace {

// The code point of the well-formed sequence at the start of `s` (as
// valid_utf8 leaves them) and its length in bytes.
std::uint32_t decode(std::string_view s, std::size_t& length) {
    // Needs a non-empty view and does no validation; the lengths are right only for text that has
    // been through valid_utf8.
    const auto c = static_cast<unsigned char>(s[0]);
    length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = length == 1 ? c : (c & (0x7F >> length));
    for (std::size_t k = 1; k < length && k < s.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    }
    return cp;
}

// Display columns of one code point, -1 when it has none. wcwidth answers
// by the thread's locale; this asks C.UTF-8's, whatever the user's is.
int display_width(std::uint32_t cp) {
    // Printable ASCII is answered without the locale, so it still shows when C.UTF-8 cannot be
    // loaded.
    if (cp >= 0x20 && cp < 0x7F) return 1;
    // Created on the first call that gets here and kept for the life of the process; a failed
    // attempt is not repeated.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 == locale_t{} || cp < 0x20 || cp == 0x7F) return -1;
    // uselocale changes the calling thread only, and the previous locale goes back right after the
    // query.
    const locale_t previous = ::uselocale(utf8);
    const int width = ::wcwidth(static_cast<wchar_t>(cp));
    ::uselocale(previous);
    return width;
}

// Calls `each(bytes, width)` for every character of `text` as printable()
// shows it: valid UTF-8, a character without a display width as '?'.
template <typename Each>
void for_each_shown(std::string_view text, Each each) {
    // The views given to the callback point into this local string, or at a literal, so the
    // callback must copy what it wants to keep.
    const std::string valid = valid_utf8(text);
    for (std::size_t i = 0; i < valid.size();) {
        std::size_t length = 0;
        const int width = display_width(decode(std::string_view(valid).substr(i), length));
        if (width < 0) {
            each(std::string_view("?"), std::size_t{1});
        } else {
            each(std::string_view(valid).substr(i, length), static_cast<std::size_t>(width));
        }
        i += length;
    }
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_shown(text, [&](std::string_view shown, std::size_t) { out += shown; });
    return out;
}

Fitted fit_to_width(std::string_view text, std::size_t columns) {
    Fitted out;
    bool full = false;
    for_each_shown(text, [&](std::string_view shown, std::size_t width) {
        // Once a character does not fit, nothing after it is added, even if it is narrower. In 4
        // columns, widths 1, 2, 2, 1 stop after the second character with width 3.
        full = full || out.width + width > columns;
        if (full) return;
        out.text += shown;
        out.width += width;
    });
    return out;
}

Fitted ellipsized(std::string_view text, std::size_t columns) {
    // With no real limit this measures the whole text, which is returned as it is if it fits.
    Fitted whole = fit_to_width(text, SIZE_MAX);
    if (whole.width <= columns) return whole;
    if (columns == 0) return {};
    // One column is kept for the ellipsis: "abcdef" in 4 columns becomes "abc…". Before a wide
    // character the result may be a column narrower than allowed.
    Fitted cut = fit_to_width(text, columns - 1);
    cut.text += "\xE2\x80\xA6";  // U+2026
    cut.width += 1;
    return cut;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    // Going byte by byte is sound because the bytes of a multi-byte UTF-8 character are 0x80 or
    // above and cannot match a case below.
    for (const char ch : valid_utf8(text)) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string label_value(std::string_view text) {
    std::string out;
    for (const char ch : printable(text)) {
        // Escaping comes after printable(), so the backslashes added here are not themselves
        // counted or replaced.
        if (ch == '\\' || ch == '"') out += '\\';
        out += ch;
    }
    return out;
}

std::string joules(std::uint64_t microjoules) {
    char buf[32];
    // Works in integers, with the remainder padded to six digits: 1234567 gives 1.234567 and 42
    // gives 0.000042.
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64, microjoules / 1000000,
                  microjoules % 1000000);
    return buf;
}

std::string number(double value) {
    char buf[40];
    // Fixed notation, never an exponent: 1.5 gives 1.500000 and 1e-7 gives 0.000000.
    std::snprintf(buf, sizeof buf, "%.6f", value);
    return buf;
}

}  // namespace tolvane::top
