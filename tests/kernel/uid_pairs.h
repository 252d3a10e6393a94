/* SPDX-License-Identifier: BSD-3-Clause */
// The pairs a registry's readers write, read back as a map, for the
// real-kernel suites.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu_cycle_tracker.h"
#include "registry.h"

namespace tolvane::test {

// The (UID, value) pairs in the first `words` words of `buffer`.
UidValues pairs_of(const std::vector<std::uint64_t>& buffer, std::uint64_t words);

// A fresh cycle snapshot through the registry's export.
UidValues uid_cycles(Registry& registry);

std::uint64_t value_or_zero(const UidValues& values, std::uint32_t uid);

}  // namespace tolvane::test
