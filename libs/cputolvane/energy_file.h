/* SPDX-License-Identifier: BSD-3-Clause */
// Opening and reading the powercap energy files (energy_uj and
// max_energy_range_uj). Both live where others could have put something that
// is not a sysfs attribute, so neither open nor read may block or grow
// without bound.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "error.h"
#include "kernel.h"
#include "owned_fd.h"

namespace tolvane {

// The longest text a counter file may hold; a longer one is an error.
inline constexpr std::size_t ENERGY_TEXT_LIMIT = 64;

// Room for one read of one byte more than the limit.
using EnergyTextBuffer = std::array<char, ENERGY_TEXT_LIMIT + 1>;

// Opens the file read-only, close-on-exec, non-blocking and without taking a
// controlling terminal, and refuses anything but a regular file with
// "<path> is not a regular file: found a <kind>".
Result<OwnedFd> open_energy_file(Kernel& kernel, const char* path);

// Zeroes `buffer` and makes one read into it. Gives the bytes read, or fails
// with the OS error, or with "<path> holds more than 64 bytes".
Result<std::span<const char>> read_energy_text(Kernel& kernel, int fd, const char* path,
                                               EnergyTextBuffer& buffer);

}  // namespace tolvane
