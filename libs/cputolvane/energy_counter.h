/* SPDX-License-Identifier: BSD-3-Clause */
// The energy counter rule: opening and reading the powercap energy files
// (energy_uj and max_energy_range_uj), and what their numbers may be. Both
// files live where others could have put something that is not a sysfs
// attribute, so neither open nor read may block or grow without bound.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// How a negative max_energy_range_uj is taken: the library keeps its 64
// bits as the unsigned range, the monitor refuses it.
enum class NegativeRange { as_unsigned, refused };

// The counter's range from the parsed value of max_energy_range_uj; nullopt
// when it is none: 0, or negative where refused.
std::optional<std::uint64_t> energy_range(std::int64_t parsed, NegativeRange negative);

// A reading of a counter runs from 0 up to its range; anything else is not a
// reading of it and, taken as one, would turn into an absurd delta.
bool within_energy_range(std::int64_t reading, std::uint64_t range);

// The library's wrap range, read once from `path` (max_energy_range_uj): the
// file opened as open_energy_file does, one bounded read, the text rule of
// energy_text.h and energy_range with the negative value as_unsigned. Fails
// with "stream did not contain valid UTF-8", with "Empty file: <path>" or
// "Failed to read max package energy" (each logged first), or with the
// open, read or parse error.
Result<std::uint64_t> read_max_energy_range(Kernel& kernel, const char* path);

}  // namespace tolvane
