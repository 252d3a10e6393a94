// SPDX-License-Identifier: BSD-3-Clause
#include "energy_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tolvane {
namespace {

using namespace std::literals;

// Each input is copied into a heap block of exactly its own size, so that a
// read past the end of the span shows up under AddressSanitizer.
class ExactBytes {
  public:
    // The block leaves out the NUL that ends a string literal, so code that relies on a terminator
    // reads outside the allocation. An empty input still gets a block of its own, of size 0.
    explicit ExactBytes(std::string_view bytes)
        : data_(std::make_unique<char[]>(bytes.size())), size_(bytes.size()) {
        // An empty string_view may hold a null pointer, which memcpy does not accept even for a
        // length of 0.
        if (size_ != 0) std::memcpy(data_.get(), bytes.data(), size_);
    }
    // Borrowed from the block, so it must not outlive this object; the same goes for view().
    std::span<const char> span() const { return {data_.get(), size_}; }
    std::string_view view() const { return {data_.get(), size_}; }

  private:
    std::unique_ptr<char[]> data_;
    // Kept beside the pointer because a unique_ptr to an array does not know its length.
    std::size_t size_;
};

// Printable form of arbitrary bytes for failure messages.
std::string escaped(std::string_view bytes) {
    // Quotes make an empty input and blanks at the ends visible. A quote or backslash in the input
    // is written in hex, so it cannot be taken for a delimiter or the start of an escape.
    std::string out = "\"";
    for (char c : bytes) {
        // Where plain char is signed, byte 0x80 is -128 and would print as FFFFFF80. Going through
        // unsigned char keeps it at two digits.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') {
            out += c;
        } else {
            // Room for a backslash, an x, two hex digits and the terminating NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        }
    }
    return out + "\"";
}

// Turns success and failure alike into one string, so a table can hold either and a single
// EXPECT_EQ compares them. The leading word keeps a value apart from an error, and an OS error
// apart from one with the same message.
template <typename T>
std::string describe(const Result<T>& result) {
    if (!result)
        return (result.error().is_os() ? "os error: " : "error: ") + result.error().display();
    // Has to be decided at compile time: std::to_string has no overload for a string_view, so the
    // other branch must not be instantiated for it.
    if constexpr (std::is_same_v<T, std::string_view>)
        return "text " + escaped(*result);
    else
        return "value " + std::to_string(*result);
}

// Lets a table row spell an expected success; the plain integer converts to a Result on return.
Result<std::int64_t> value(std::int64_t v) {
    return v;
}
// The counterpart for an expected failure, built from the message alone.
Result<std::int64_t> error(std::string text) {
    return fail(std::move(text));
}

// Expected only when no characters are left to parse, which for parse_energy_text includes a text
// of nothing but white space.
constexpr std::string_view EMPTY = "cannot parse integer from empty string";
// Also the answer for a sign with no digits after it: "-" is not empty, but it holds no number.
constexpr std::string_view INVALID = "invalid digit found in string";
// Which of the two range messages applies depends on the sign: this one goes with a number that
// has no sign or a plus, TOO_SMALL with a minus.
constexpr std::string_view TOO_LARGE = "number too large to fit in target type";
constexpr std::string_view TOO_SMALL = "number too small to fit in target type";

// ---------------------------------------------------------------------------
// utf8_text

TEST(Utf8Text, AcceptsWellFormedTextAndReturnsTheSameBytes) {
    // The rows sit on the edges of each encoded length and on both sides of the surrogate gap. The
    // sv suffix matters for "a\0b": it keeps all three bytes, where a conversion from a plain
    // literal would stop at the NUL.
    const std::string_view cases[] = {
        ""sv,
        "12345\n"sv,
        "a\0b"sv,              // U+0000 is a character like any other
        "\x7F"sv,              // last one-byte code point
        "\xC2\x80"sv,          // U+0080, first two-byte
        "\xDF\xBF"sv,          // U+07FF, last two-byte
        "\xE0\xA0\x80"sv,      // U+0800, first three-byte
        "\xED\x9F\xBF"sv,      // U+D7FF, just below the surrogates
        "\xEE\x80\x80"sv,      // U+E000, just above the surrogates
        "\xEF\xBF\xBF"sv,      // U+FFFF
        "\xF0\x90\x80\x80"sv,  // U+10000, first four-byte
        "\xF4\x8F\xBF\xBF"sv,  // U+10FFFF, the last code point
        "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC 1\xF0\x9F\x98\x80"sv,
    };
    for (std::string_view input : cases) {
        SCOPED_TRACE(escaped(input));
        const ExactBytes bytes(input);
        const Result<std::string_view> text = utf8_text(bytes.span());
        // ASSERT and not EXPECT, because the lines below dereference the result, which holds no
        // text on failure. It ends the whole test, so later rows are not tried.
        ASSERT_TRUE(text.has_value()) << describe(text);
        // An equal address shows that the text was checked in place and not copied; the result
        // lives only as long as the bytes it points into.
        EXPECT_EQ(text->data(), bytes.span().data());
        EXPECT_EQ(text->size(), input.size());
    }
}

// what names the row in the failure trace, and error is the complete message, index and length
// included.
struct Utf8ErrorCase {
    const char* what;
    std::string_view input;
    std::string_view error;
};

TEST(Utf8Text, ReportsIllFormedSequencesWithIndexAndMaximalSubpart) {
    // The length reported covers the bytes that could still begin a character: in "9", E2 82, "5"
    // those are the two from index 1. E0 80 counts 1, as no character starts that way, and so it
    // is not "incomplete" even at the end. Some literals are split because a hex escape takes in
    // every hex digit after it: \xC3 followed directly by 5 would read as \xC35.
    const Utf8ErrorCase cases[] = {
        // Bytes that can never appear.
        {"lone continuation", "\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"lone last continuation", "\xBF"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"continuation after ascii", "12\x80"sv, "invalid utf-8 sequence of 1 bytes from index 2"},
        {"continuation after two-byte char", "\xC3\xA9\x80"sv,
         "invalid utf-8 sequence of 1 bytes from index 2"},
        {"C0 overlong lead", "\xC0\xAF"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"C1 overlong lead", "\xC1\xBF"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"C0 alone at end", "\xC0"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"F5 lead", "\xF5\x80\x80\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"F5 alone at end", "1\xF5"sv, "invalid utf-8 sequence of 1 bytes from index 1"},
        {"five-byte form", "\xF8\x88\x80\x80\x80"sv,
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"FF", "\xFF"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
        // Overlong forms rejected at the second byte.
        {"overlong three-byte", "\xE0\x80\xAF"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong three-byte top", "\xE0\x9F\xBF"sv,
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong E0 80 at end", "\xE0\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF"sv,
         "invalid utf-8 sequence of 1 bytes from index 0"},
        // Surrogates.
        {"first surrogate", "\xED\xA0\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"last surrogate", "\xED\xBF\xBF"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"surrogate prefix at end", "7\xED\xA0"sv,
         "invalid utf-8 sequence of 1 bytes from index 1"},
        // Above U+10FFFF.
        {"U+110000", "\xF4\x90\x80\x80"sv, "invalid utf-8 sequence of 1 bytes from index 0"},
        // A valid start broken by a byte that is not a continuation.
        {"two-byte then ascii",
         "\xC3"
         "5"sv,
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"three-byte, 1 of 3, then ascii",
         "\xE2"
         "5"sv,
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"three-byte, 2 of 3, then ascii",
         "9\xE2\x82"
         "5"sv,
         "invalid utf-8 sequence of 2 bytes from index 1"},
        {"four-byte, 3 of 4, then ascii",
         "\xF0\x90\x80"
         "A"sv,
         "invalid utf-8 sequence of 3 bytes from index 0"},
        {"four-byte, 2 of 4, then lead", "\xF4\x8F\xC3\xA9"sv,
         "invalid utf-8 sequence of 2 bytes from index 0"},
        {"first error wins", "\xC3\xA9\x80\xFF"sv,
         "invalid utf-8 sequence of 1 bytes from index 2"},
        // Cut off by the end of the bytes.
        {"two-byte, 1 of 2", "12\xC3"sv, "incomplete utf-8 byte sequence from index 2"},
        {"three-byte, 1 of 3", "\xE2"sv, "incomplete utf-8 byte sequence from index 0"},
        {"three-byte, 2 of 3", "42\xE2\x82"sv, "incomplete utf-8 byte sequence from index 2"},
        {"E0 with valid second byte", "\xE0\xA0"sv, "incomplete utf-8 byte sequence from index 0"},
        {"ED with valid second byte", "\xED\x9F"sv, "incomplete utf-8 byte sequence from index 0"},
        {"four-byte, 3 of 4", "\xF0\x9F\x98"sv, "incomplete utf-8 byte sequence from index 0"},
        {"F4 with valid second byte", "\xF4\x8F\xBF"sv,
         "incomplete utf-8 byte sequence from index 0"},
        {"after a complete multibyte char", "\xC3\xA9\xF0\x9F"sv,
         "incomplete utf-8 byte sequence from index 2"},
    };
    for (const Utf8ErrorCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + escaped(c.input));
        const ExactBytes bytes(c.input);
        const Result<std::string_view> text = utf8_text(bytes.span());
        // Stops here on an unexpected success, since error() below may be asked only of a failed
        // result.
        ASSERT_FALSE(text.has_value()) << describe(text);
        EXPECT_EQ(text.error(), Error::text(std::string(c.error))) << describe(text);
    }
}

// ---------------------------------------------------------------------------
// trim_white_space

struct NamedChar {
    // The code point is used as the trace, since many of these characters print as nothing or as a
    // blank.
    const char* name;
    // A string_view so that U+0000 can be an entry: with the sv suffix it has length 1, while a
    // plain literal would give an empty text.
    std::string_view utf8;
};

// The 25 characters with Unicode's White_Space property, one to three bytes long in UTF-8. A test
// for ASCII blanks would cover only the first six.
constexpr NamedChar WHITE_SPACE[] = {
    {"U+0009", "\t"},           {"U+000A", "\n"},           {"U+000B", "\v"},
    {"U+000C", "\f"},           {"U+000D", "\r"},           {"U+0020", " "},
    {"U+0085", "\xC2\x85"},     {"U+00A0", "\xC2\xA0"},     {"U+1680", "\xE1\x9A\x80"},
    {"U+2000", "\xE2\x80\x80"}, {"U+2001", "\xE2\x80\x81"}, {"U+2002", "\xE2\x80\x82"},
    {"U+2003", "\xE2\x80\x83"}, {"U+2004", "\xE2\x80\x84"}, {"U+2005", "\xE2\x80\x85"},
    {"U+2006", "\xE2\x80\x86"}, {"U+2007", "\xE2\x80\x87"}, {"U+2008", "\xE2\x80\x88"},
    {"U+2009", "\xE2\x80\x89"}, {"U+200A", "\xE2\x80\x8A"}, {"U+2028", "\xE2\x80\xA8"},
    {"U+2029", "\xE2\x80\xA9"}, {"U+202F", "\xE2\x80\xAF"}, {"U+205F", "\xE2\x81\x9F"},
    {"U+3000", "\xE3\x80\x80"},
};

// Characters that look like, or are encoded close to, white space but do not
// have the property. Several share trailing bytes with a White_Space char.
constexpr NamedChar NOT_WHITE_SPACE[] = {
    {"U+0008", "\x08"},         {"U+000E", "\x0E"},         {"U+001C", "\x1C"},
    {"U+001F", "\x1F"},         {"U+0000", "\0"sv},         {"U+0084", "\xC2\x84"},
    {"U+0086", "\xC2\x86"},     {"U+00A1", "\xC2\xA1"},     {"U+00E0", "\xC3\xA0"},
    {"U+1000", "\xE1\x80\x80"}, {"U+167F", "\xE1\x99\xBF"}, {"U+1681", "\xE1\x9A\x81"},
    {"U+180E", "\xE1\xA0\x8E"}, {"U+200B", "\xE2\x80\x8B"}, {"U+2027", "\xE2\x80\xA7"},
    {"U+202A", "\xE2\x80\xAA"}, {"U+202E", "\xE2\x80\xAE"}, {"U+2030", "\xE2\x80\xB0"},
    {"U+205E", "\xE2\x81\x9E"}, {"U+2060", "\xE2\x81\xA0"}, {"U+2FFF", "\xE2\xBF\xBF"},
    {"U+3001", "\xE3\x80\x81"}, {"U+FEFF", "\xEF\xBB\xBF"}, {"U+E2080", "\xF3\xA2\x82\x80"},
};

// Trimming has to work on whole characters from both ends. The é that must stay is C3 A9, and A9
// is also the last byte of U+2029 (E2 80 A9), so a look at the final byte alone would cut it in
// half.
TEST(TrimWhiteSpace, RemovesEachWhiteSpaceCharAtEitherEnd) {
    for (const NamedChar& ws : WHITE_SPACE) {
        SCOPED_TRACE(ws.name);
        const std::string s(ws.utf8);
        EXPECT_EQ(trim_white_space(s + "12"), "12");
        EXPECT_EQ(trim_white_space("12" + s), "12");
        // Runs of white space go completely, but the one between the digits stays: trimming stops
        // at the first other character from each side.
        EXPECT_EQ(trim_white_space(s + s + "1" + s + "2" + s + s), "1" + s + "2");
        EXPECT_EQ(trim_white_space(s), "");
        // Next to a multibyte char that must stay.
        EXPECT_EQ(trim_white_space(s + "\xC3\xA9" + s), "\xC3\xA9");
    }
}

// U+1000 (E1 80 80) ends in the same two bytes as U+2000 and U+3000, and U+00E0 (C3 A0) in the
// same byte as U+00A0, so only the full sequence tells them apart.
TEST(TrimWhiteSpace, KeepsCharsWithoutTheProperty) {
    for (const NamedChar& other : NOT_WHITE_SPACE) {
        SCOPED_TRACE(other.name);
        const std::string s(other.utf8);
        EXPECT_EQ(trim_white_space(s), s);
        // Real white space outside is removed, and trimming then stops at the character under test
        // although a digit follows it.
        EXPECT_EQ(trim_white_space(" " + s + "5\n"), s + "5");
        // The same from the back, where a three-byte U+3000 has to be taken off in one piece to
        // leave the character before it intact.
        EXPECT_EQ(trim_white_space("\t5" + s + "\xE3\x80\x80"), "5" + s);
    }
}

TEST(TrimWhiteSpace, ReturnsAViewIntoTheInput) {
    // White space of one, two and three bytes mixed. The exact block would expose a scan that runs
    // past the end.
    const ExactBytes bytes("\xE2\x80\x83\t 123 \xC2\xA0\n"sv);
    const std::string_view trimmed = trim_white_space(bytes.view());
    EXPECT_EQ(trimmed, "123");
    // U+2003 takes three bytes, the tab and the space one each: the digits start at offset 5 of
    // the same memory.
    EXPECT_EQ(trimmed.data(), bytes.view().data() + 5);

    // With nothing to keep, the scans from the two ends must not pass each other; the result is an
    // empty view.
    const ExactBytes blank(" \xE3\x80\x80\r\n"sv);
    EXPECT_TRUE(trim_white_space(blank.view()).empty());
    EXPECT_TRUE(trim_white_space(""sv).empty());
}

// ---------------------------------------------------------------------------
// parse_int64

struct IntCase {
    // A plain literal is enough here unless the text holds a NUL, since the conversion to
    // string_view stops at the first one.
    std::string_view input;
    Result<std::int64_t> expected;
};

// Shared by the parse_int64 tests. The input goes through ExactBytes, so a parser that looks for a
// terminator, or at one character too many, reads outside its block.
void check_int_cases(std::span<const IntCase> cases) {
    for (const IntCase& c : cases) {
        SCOPED_TRACE(escaped(c.input));
        const ExactBytes bytes(c.input);
        // Comparing descriptions puts the value or the message of both sides into the failure
        // output.
        EXPECT_EQ(describe(parse_int64(bytes.view())), describe(c.expected));
    }
}

TEST(ParseInt64, Values) {
    // Leading zeros do not switch to octal, and a sign on zero changes nothing. The last row does
    // not fit in 32 bits.
    const IntCase cases[] = {
        {"0", value(0)},
        {"+0", value(0)},
        {"-0", value(0)},
        {"7", value(7)},
        {"+7", value(7)},
        {"-7", value(-7)},
        {"007", value(7)},
        {"-007", value(-7)},
        {"1234567890", value(1234567890)},
        {"262143328850", value(262143328850)},
    };
    check_int_cases(cases);
}

TEST(ParseInt64, Limits) {
    // The negative side reaches one further, so building the magnitude first and negating it at
    // the end would overflow on INT64_MIN. The row of 40 digits shows that the value is limited,
    // not the length. ...5808 exceeds the limit when its last digit is added, ...5810 already when
    // 922337203685477581 is multiplied by 10. 18446744073709551616 is 2^64, which 64-bit
    // arithmetic would wrap to 0.
    const IntCase cases[] = {
        {"9223372036854775807", value(INT64_MAX)},
        {"+9223372036854775807", value(INT64_MAX)},
        {"0000000000000000000009223372036854775807", value(INT64_MAX)},
        {"9223372036854775806", value(INT64_MAX - 1)},
        {"-9223372036854775808", value(INT64_MIN)},
        {"-0009223372036854775808", value(INT64_MIN)},
        {"-9223372036854775807", value(INT64_MIN + 1)},
        {"9223372036854775808", error(std::string(TOO_LARGE))},
        {"+9223372036854775808", error(std::string(TOO_LARGE))},
        {"9223372036854775810", error(std::string(TOO_LARGE))},
        {"18446744073709551616", error(std::string(TOO_LARGE))},
        {"92233720368547758070", error(std::string(TOO_LARGE))},
        {"-9223372036854775809", error(std::string(TOO_SMALL))},
        {"-9223372036854775810", error(std::string(TOO_SMALL))},
        {"-92233720368547758080", error(std::string(TOO_SMALL))},
    };
    check_int_cases(cases);
}

TEST(ParseInt64, RejectsAnythingButSignAndDigits) {
    // White space is an error at this level, since removing it is left to parse_energy_text. One
    // sign is accepted, and only in front. The literal "12\0" is split from "3" because \03 would
    // be read as a single octal escape.
    const IntCase cases[] = {
        {"", error(std::string(EMPTY))},
        {"+", error(std::string(INVALID))},
        {"-", error(std::string(INVALID))},
        {"+-5", error(std::string(INVALID))},
        {"-+5", error(std::string(INVALID))},
        {"--5", error(std::string(INVALID))},
        {"++5", error(std::string(INVALID))},
        {"5-", error(std::string(INVALID))},
        {" 5", error(std::string(INVALID))},
        {"5 ", error(std::string(INVALID))},
        {"5\n", error(std::string(INVALID))},
        {"1 2", error(std::string(INVALID))},
        {"0x10", error(std::string(INVALID))},
        {"1_000", error(std::string(INVALID))},
        {"1,000", error(std::string(INVALID))},
        {"1.5", error(std::string(INVALID))},
        {"1e3", error(std::string(INVALID))},
        {"/", error(std::string(INVALID))},  // the byte below '0'
        {":", error(std::string(INVALID))},  // the byte above '9'
        {"12\0"
         "3"sv,
         error(std::string(INVALID))},
        {"\xC3\xA9", error(std::string(INVALID))},
    };
    check_int_cases(cases);
}

// Overflow is found at the digit that causes it, before later characters are
// looked at; a bad character before that point is reported instead.
TEST(ParseInt64, FirstFaultFromTheLeftWins) {
    // In "922337203685477580x8" the 18 digits still fit and the x comes before the 8 that would
    // overflow, so the x is reported. In "9223372036854775808 " the last digit overflows before
    // the space is reached.
    const IntCase cases[] = {
        {"99999999999999999999x", error(std::string(TOO_LARGE))},
        {"-99999999999999999999x", error(std::string(TOO_SMALL))},
        {"9223372036854775808 ", error(std::string(TOO_LARGE))},
        {"922337203685477580x8", error(std::string(INVALID))},
        {"x99999999999999999999", error(std::string(INVALID))},
        {"-x99999999999999999999", error(std::string(INVALID))},
    };
    check_int_cases(cases);
}

// ---------------------------------------------------------------------------
// parse_energy_text

struct EnergyCase {
    // Names the row in the trace, next to the escaped input.
    const char* what;
    std::string_view input;
    Result<std::int64_t> expected;
};

TEST(ParseEnergyText, WholeRule) {
    // Three steps in order: the bytes are checked as UTF-8, white space is trimmed, and the rest
    // goes through the integer parser. So 20 overflowing digits followed by 0x80 report the bad
    // byte at index 20 and not the overflow. A character that is not trimmed, such as U+200B or a
    // NUL, reaches the parser and is an invalid digit there; with NULs at the end, the newline
    // before them stays as well.
    const EnergyCase cases[] = {
        {"sysfs energy_uj", "123456789\n", value(123456789)},
        {"sysfs max_energy_range_uj", "262143328850\n", value(262143328850)},
        {"no newline", "42", value(42)},
        {"signs", " -5\n", value(-5)},
        {"plus sign", "\t+5 ", value(5)},
        {"mixed white space both ends",
         "\xE3\x80\x80\r\n\xC2\xA0"
         "17\xE2\x80\xAF\xE2\x81\x9F\v\f",
         value(17)},
        {"max with new line", "9223372036854775807\n", value(INT64_MAX)},
        {"min with new line", "-9223372036854775808\n", value(INT64_MIN)},
        {"one above max", "9223372036854775808\n", error(std::string(TOO_LARGE))},
        {"one below min", "-9223372036854775809\n", error(std::string(TOO_SMALL))},
        {"empty file", "", error(std::string(EMPTY))},
        {"only new line", "\n", error(std::string(EMPTY))},
        {"only non-ascii white space", "\xE2\x80\x80\xC2\x85\xE1\x9A\x80",
         error(std::string(EMPTY))},
        {"sign only", "-\n", error(std::string(INVALID))},
        {"white space after sign", "- 5", error(std::string(INVALID))},
        {"white space inside", "1 2\n", error(std::string(INVALID))},
        {"zero width space before",
         "\xE2\x80\x8B"
         "5",
         error(std::string(INVALID))},
        {"zero width space after", "5\xE2\x80\x8B\n", error(std::string(INVALID))},
        {"byte order mark",
         "\xEF\xBB\xBF"
         "5",
         error(std::string(INVALID))},
        {"mongolian vowel separator", "5\xE1\xA0\x8E", error(std::string(INVALID))},
        {"fullwidth digit one", "\xEF\xBC\x91", error(std::string(INVALID))},
        {"arabic-indic digit one", "\xD9\xA1", error(std::string(INVALID))},
        {"valid multibyte after digits", "12\xC3\xA9\n", error(std::string(INVALID))},
        {"NUL padding", "12\n\0\0"sv, error(std::string(INVALID))},
        // The encoding is checked before anything else.
        {"bad utf-8 after digits", "12\xFF",
         error("invalid utf-8 sequence of 1 bytes from index 2")},
        {"bad utf-8 in white space", " \xC2\n5",
         error("invalid utf-8 sequence of 1 bytes from index 1")},
        {"surrogate", "5\xED\xA0\x80", error("invalid utf-8 sequence of 1 bytes from index 1")},
        {"overflowing digits then bad utf-8", "99999999999999999999\x80",
         error("invalid utf-8 sequence of 1 bytes from index 20")},
        {"truncated white space then digit",
         "\xE3\x80"
         "5",
         error("invalid utf-8 sequence of 2 bytes from index 0")},
        {"truncated white space at end", "5\n\xE3\x80",
         error("incomplete utf-8 byte sequence from index 2")},
    };
    for (const EnergyCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + escaped(c.input));
        const ExactBytes bytes(c.input);
        // Errors from all three steps come back through the same Result, so one comparison covers
        // every row.
        EXPECT_EQ(describe(parse_energy_text(bytes.span())), describe(c.expected));
    }
}

// Callers read into a fixed buffer and pass only the bytes read; whatever the
// buffer holds beyond them must not count.
TEST(ParseEnergyText, LooksOnlyAtTheGivenPartOfABuffer) {
    char buffer[64];
    // Filled with digits on purpose: a parser that went on past the given length would find more
    // number, not a harmless zero.
    std::memset(buffer, '9', sizeof buffer);
    const std::string_view content = "1234\xE2\x80\x83\n"sv;  // "1234", U+2003, newline
    // The view's size leaves out the literal's NUL, so the eight bytes of content are followed
    // directly by 9s.
    std::memcpy(buffer, content.data(), content.size());

    EXPECT_EQ(describe(parse_energy_text(std::span<const char>(buffer, content.size()))),
              describe(value(1234)));
    // Ends right after the last digit, with no white space to trim.
    EXPECT_EQ(describe(parse_energy_text(std::span<const char>(buffer, 4))), describe(value(1234)));
    // Digits follow in the buffer, yet the answer is 12: the length alone ends the number.
    EXPECT_EQ(describe(parse_energy_text(std::span<const char>(buffer, 2))), describe(value(12)));
    // The pointer is valid and points at a digit, but a length of 0 still means empty text.
    EXPECT_EQ(describe(parse_energy_text(std::span<const char>(buffer, 0))),
              describe(error(std::string(EMPTY))));

    // Cut inside the three-byte U+2003: the bytes after the cut would complete
    // it, but they are not part of the text.
    for (std::size_t cut : {5u, 6u}) {
        SCOPED_TRACE(cut);
        // Five bytes end after E2 and six after E2 80. Both are the beginning of a character that
        // starts at index 4, so the message is the same, and the digits before it do not rescue
        // the text.
        EXPECT_EQ(describe(parse_energy_text(std::span<const char>(buffer, cut))),
                  describe(error("incomplete utf-8 byte sequence from index 4")));
    }
}

}  // namespace
}  // namespace tolvane
