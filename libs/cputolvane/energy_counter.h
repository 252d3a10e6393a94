/* SPDX-License-Identifier: BSD-3-Clause */
// The energy counter rule: opening and reading the powercap energy files
// (energy_uj and max_energy_range_uj), and what their numbers may be. Both
// files live where others could have put something that is not a sysfs
// attribute, so neither open nor read may block, follow a link or grow
// without bound.
//
// The library names its files by path; the monitor finds them beneath the
// zone directories it walks, and gives the same open and read a directory
// descriptor. Each words the refusals in its own way (RefusalWords).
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

// Whose words a refusal is in. The library's name the file, as in "<path>
// holds more than 64 bytes"; the monitor's are bare, as in "longer than 64
// bytes", and the monitor puts "<path>: " in front of them itself.
enum class RefusalWords { library, monitor };

// Opens `name` beneath the directory open at `dirfd` (or, with AT_FDCWD and
// an absolute path, the file at that path) read-only, close-on-exec,
// non-blocking, without taking a controlling terminal and without following
// a symbolic link. It must be a regular file: fstatat checks before the
// open, so that no FIFO, device, directory or link is ever opened, and fstat
// again on the descriptor, which must be the file checked. Refused in the
// library's words with "<name> is not a regular file: found a <kind>" (or
// "<name> was replaced while it was opened"), in the monitor's with "not a
// regular file"; an OS error comes as it is.
Result<OwnedFd> open_regular_file_at(Kernel& kernel, int dirfd, const char* name,
                                     RefusalWords words);

// The library's form: the file at `path`, refusals in the library's words.
Result<OwnedFd> open_energy_file(Kernel& kernel, const char* path);

// Zeroes `buffer` and makes one read of buffer.size() bytes into it at the
// descriptor's position. Gives the bytes read, or fails with the OS error,
// or, when the read fills the buffer (more than buffer.size() - 1 bytes,
// whatever follows), with "<name> holds more than N bytes" in the library's
// words and "longer than N bytes" in the monitor's.
Result<std::span<const char>> read_bounded_text(Kernel& kernel, int fd, std::span<char> buffer,
                                                const char* name, RefusalWords words);

// The counter's text anew: the descriptor sought back to 0 (an OS error if
// that fails), then read_bounded_text into `buffer`.
Result<std::span<const char>> reread_energy_text(Kernel& kernel, int fd, EnergyTextBuffer& buffer,
                                                 const char* name, RefusalWords words);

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
// file opened with open_energy_file, one bounded read, the text rule of
// energy_text.h and energy_range with the negative value as_unsigned. Fails
// with "stream did not contain valid UTF-8", with "Empty file: <path>" or
// "Failed to read max package energy" (each logged first), or with the
// open, read or parse error.
Result<std::uint64_t> read_max_energy_range(Kernel& kernel, const char* path);

}  // namespace tolvane
