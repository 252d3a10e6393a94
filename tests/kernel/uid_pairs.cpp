// SPDX-License-Identifier: BSD-3-Clause
#include "uid_pairs.h"

namespace tolvane::test {

// Turns the flat run of UID, value, UID, value words that a registry reader writes into a map, so
// that a suite can look a UID up and take 0 for one that was not reported.
UidValues pairs_of(const std::vector<std::uint64_t>& buffer, std::uint64_t words) {
    UidValues values;
    // An unpaired last word is dropped: with 5 words, pairs start at 0 and 2 only.
    for (std::uint64_t i = 0; i + 1 < words; i += 2) {
        values[static_cast<std::uint32_t>(buffer[i])] = buffer[i + 1];
    }
    return values;
}

UidValues uid_cycles(Registry& registry) {
    std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS, 0);
    const std::uint64_t words = registry.read_uid_cpu_cycles(buffer.data(), buffer.size());
    return pairs_of(buffer, words);
}

std::uint64_t value_or_zero(const UidValues& values, std::uint32_t uid) {
    const auto it = values.find(uid);
    return it == values.end() ? 0 : it->second;
}

}  // namespace tolvane::test
