// SPDX-License-Identifier: BSD-3-Clause
// Any bytes given to the energy text reader either parse or fail with one of
// the reader's own error texts, and the answer agrees with a plain reference
// reading of the same bytes: a code-point UTF-8 decoder, White_Space trimming
// by code point and a digit-by-digit parse in 128-bit arithmetic. The bytes
// are a heap copy of exactly the input's size, so AddressSanitizer catches any
// read past them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "energy_text.h"

namespace {

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "energy text fault: %s\n", what.c_str());
    std::abort();
}

// The Unicode White_Space code points.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

struct Decoded {
    std::vector<char32_t> code_points;
    std::vector<std::size_t> offsets;  // byte offset of each code point, plus the end
    std::string error;                 // empty when valid
};

// Decodes by value: a sequence is valid when its code point needs exactly its
// length, is no surrogate and is at most U+10FFFF. The error names the longest
// valid prefix and the length of the maximal ill-formed subpart there.
Decoded decode(const unsigned char* p, std::size_t n) {
    Decoded d;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        std::size_t len = b < 0x80         ? 1
                          : (b >> 5) == 6  ? 2
                          : (b >> 4) == 14 ? 3
                          : (b >> 3) == 30 ? 4
                                           : 0;
        // C0 and C1 only begin overlong forms, F5 to F7 only values past
        // U+10FFFF: such a lead is ill-formed by itself.
        if ((len == 2 && b < 0xC2) || (len == 4 && b > 0xF4)) len = 0;
        if (len == 0) {
            d.error = "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
            return d;
        }
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // The maximal subpart: how many bytes could still start a valid
        // sequence. The first continuation decides overlong, surrogate and
        // range faults, so check the partial value after it.
        std::size_t k = 1;
        for (; k < len; ++k) {
            if (i + k == n) {
                d.error = "incomplete utf-8 byte sequence from index " + std::to_string(i);
                return d;
            }
            const unsigned char cb = p[i + k];
            if ((cb & 0xC0) != 0x80) break;
            const char32_t next = (c << 6) | (cb & 0x3F);
            if (k == 1) {
                // Smallest and largest value reachable from this prefix.
                const unsigned shift = static_cast<unsigned>(6 * (len - 2));
                const char32_t low = next << shift;
                const char32_t high = ((next + 1) << shift) - 1;
                const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
                const bool overlong = high < min;
                const bool surrogate = len == 3 && low >= 0xD800 && high <= 0xDFFF;
                const bool too_big = low > 0x10FFFF;
                if (overlong || surrogate || too_big) break;
            }
            c = next;
        }
        if (k < len) {
            d.error = "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
                      std::to_string(i);
            return d;
        }
        d.code_points.push_back(c);
        d.offsets.push_back(i);
        i += len;
    }
    d.offsets.push_back(n);
    return d;
}

std::string reference(const unsigned char* p, std::size_t n, std::int64_t& value) {
    const Decoded d = decode(p, n);
    if (!d.error.empty()) return d.error;
    std::size_t first = 0, last = d.code_points.size();
    while (first < last && white_space(d.code_points[first])) ++first;
    while (last > first && white_space(d.code_points[last - 1])) --last;
    const std::string_view text(reinterpret_cast<const char*>(p) + d.offsets[first],
                                d.offsets[last] - d.offsets[first]);
    if (text.empty()) return "cannot parse integer from empty string";
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
        if (text.size() == 1) return "invalid digit found in string";
    }
    __int128 v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return "invalid digit found in string";
        v = v * 10 + (negative ? -(text[i] - '0') : (text[i] - '0'));
        if (v > INT64_MAX) return "number too large to fit in target type";
        if (v < INT64_MIN) return "number too small to fit in target type";
    }
    value = static_cast<std::int64_t>(v);
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly `size` bytes on the heap, no terminator behind them.
    std::unique_ptr<char[]> bytes(new char[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(bytes.get(), data, size);
    const std::span<const char> input(bytes.get(), size);

    const auto got = tolvane::parse_energy_text(input);
    std::int64_t want_value = 0;
    const std::string want = reference(data, size, want_value);
    if (got) {
        if (!want.empty())
            fault("parsed " + std::to_string(*got) + " where the reference says: " + want);
        if (*got != want_value)
            fault("parsed " + std::to_string(*got) + ", reference " + std::to_string(want_value));
    } else {
        const std::string text = got.error().display();
        if (got.error().is_os()) fault("an operating-system error from a text parse: " + text);
        if (text != want)
            fault("error \"" + text + "\", reference \"" + (want.empty() ? "success" : want) +
                  "\"");
    }

    // The pieces agree with the whole.
    const auto utf8 = tolvane::utf8_text(input);
    if (utf8.has_value() != (decode(data, size).error.empty())) fault("utf8_text disagrees");
    if (utf8) {
        const std::string_view trimmed = tolvane::trim_white_space(*utf8);
        if (trimmed.data() < utf8->data() ||
            trimmed.data() + trimmed.size() > utf8->data() + utf8->size())
            fault("trim left its text");
    }
    return 0;
}
