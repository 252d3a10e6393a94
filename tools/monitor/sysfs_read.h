/* SPDX-License-Identifier: BSD-3-Clause */
// Opening and reading sysfs-style files without trusting what is found:
// every open is relative to a directory descriptor, attributes must be
// regular files reached without a symbolic link, no open can block on a FIFO,
// and every read is one bounded read. Attributes are opened and read by the
// energy counter rule of the library's core (energy_counter.h), in the
// monitor's words, through the process's kernel.
//
// Errors are the bare OS error (Error::os) where one exists, so that a caller
// can tell a missing file (ENOENT) from a refused one; the caller names the
// path when it reports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "tool_support.h"

namespace tolvane::monitor {

using tools::own_fd;

// Opens the directory `path` (relative) beneath `dirfd`. Symbolic links on
// the way are followed, as sysfs needs for /sys/class/... entries, but the
// whole resolution must stay beneath `dirfd`: an absolute link, a ".." above
// it or a /proc magic link fails (openat2 with RESOLVE_BENEATH).
Result<OwnedFd> open_dir_beneath(int dirfd, const std::string& path);

// Opens the entry `name` of `dirfd`, which must be a directory itself, not a
// symbolic link to one.
Result<OwnedFd> open_subdir(int dirfd, const std::string& name);

// The attribute `name` of `dirfd`, opened and read once from its start
// (open_regular_file_at and read_bounded_text): a regular file reached
// without a symbolic link ("not a regular file" otherwise), of at most
// `limit` bytes ("longer than N bytes" otherwise).
Result<std::string> read_attribute(int dirfd, const std::string& name, std::size_t limit);

// The names of the entries of `dirfd` (without "." and ".."), at most
// `limit` of them; more is an error.
Result<std::vector<std::string>> list_directory(int dirfd, std::size_t limit);

// The text of a one-line attribute: `text` without its one trailing line
// feed, if it has one.
std::string_view one_line(std::string_view text);

// A plain unsigned decimal: one or more ASCII digits and nothing else, no
// sign, no leading zero unless it is "0", at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max);

}  // namespace tolvane::monitor
