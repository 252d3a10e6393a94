// SPDX-License-Identifier: BSD-3-Clause
// A 64-bit number printed in decimal, with an optional plus sign and any run
// of Unicode White_Space before and after it, reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "energy_text.h"

namespace {

// Every White_Space character, UTF-8 encoded.
constexpr std::string_view WHITE_SPACE[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};
constexpr std::size_t WHITE_SPACE_COUNT = sizeof WHITE_SPACE / sizeof WHITE_SPACE[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    std::int64_t number;
    std::memcpy(&number, data, sizeof number);
    const std::uint8_t shape = data[8];
    data += 9;
    size -= 9;

    // The remaining bytes pick white space: before the number while the top
    // bit is clear, after it from the first byte with the top bit set.
    std::string text;
    std::size_t i = 0;
    for (; i < size && (data[i] & 0x80) == 0; ++i) text += WHITE_SPACE[data[i] % WHITE_SPACE_COUNT];
    if ((shape & 1) && number >= 0) text += '+';
    text += std::to_string(number);
    for (; i < size; ++i) text += WHITE_SPACE[data[i] % WHITE_SPACE_COUNT];

    std::unique_ptr<char[]> bytes(new char[text.size()]);
    std::memcpy(bytes.get(), text.data(), text.size());
    const auto got = tolvane::parse_energy_text(std::span<const char>(bytes.get(), text.size()));
    if (!got || *got != number) {
        std::fprintf(stderr, "\"%s\" read back as %s\n", text.c_str(),
                     got ? std::to_string(*got).c_str() : got.error().display().c_str());
        std::abort();
    }
    return 0;
}
