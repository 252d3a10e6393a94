// SPDX-License-Identifier: BSD-3-Clause
#include "energy_counter.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "energy_text.h"
#include "file_type.h"
#include "log.h"

namespace tolvane {
namespace {

// Non-blocking, so that a FIFO swapped in after the check cannot stall the
// open (and with it, in the library, every export waiting for the registry
// lock).
constexpr int REGULAR_FILE_FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;

std::unexpected<Error> not_regular(const char* name, mode_t mode, RefusalWords words) {
    if (words == RefusalWords::monitor) return fail("not a regular file");
    return fail(fmt::format("{} is not a regular file: found a {}", name, file_type_name(mode)));
}

// In the monitor's words a replaced file reads the same as one of the wrong type; only the
// library's words tell them apart.
std::unexpected<Error> replaced(const char* name, RefusalWords words) {
    if (words == RefusalWords::monitor) return fail("not a regular file");
    return fail(fmt::format("{} was replaced while it was opened", name));
}

std::unexpected<Error> too_long(const char* name, std::size_t limit, RefusalWords words) {
    if (words == RefusalWords::monitor) return fail(fmt::format("longer than {} bytes", limit));
    return fail(fmt::format("{} holds more than {} bytes", name, limit));
}

}  // namespace

Result<OwnedFd> open_regular_file_at(Kernel& kernel, int dirfd, const char* name,
                                     RefusalWords words) {
    struct ::stat named;
    // Without following links, a symbolic link reports its own type and is refused by the
    // regular-file test below. Checking the name first matters because merely opening a device or
    // FIFO can have effects.
    if (kernel.fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
    if (!S_ISREG(named.st_mode)) return not_regular(name, named.st_mode, words);
    // The name may have changed since the check. A link put there meanwhile makes this open fail
    // through O_NOFOLLOW, and that comes back as an OS error.
    const int fd = kernel.openat(dirfd, name, REGULAR_FILE_FLAGS);
    if (fd < 0) return fail_os(errno);
    // Wrapped before the next call that can fail, so no return below has to close the descriptor
    // by hand.
    OwnedFd file(kernel, fd);
    struct ::stat opened;
    if (kernel.fstat(file.get(), &opened) != 0) return fail_os(errno);
    if (!S_ISREG(opened.st_mode)) return not_regular(name, opened.st_mode, words);
    // An inode number is unique only within its filesystem, so the device must match as well. This
    // catches another regular file put in place between the check and the open.
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        return replaced(name, words);
    }
    return file;
}

Result<OwnedFd> open_energy_file(Kernel& kernel, const char* path) {
    // AT_FDCWD resolves a relative path against the working directory; an absolute path ignores
    // it.
    return open_regular_file_at(kernel, AT_FDCWD, path, RefusalWords::library);
}

// A short read is the whole text; a text that reaches the extra byte is too
// long, whatever follows it.
Result<std::span<const char>> read_bounded_text(Kernel& kernel, int fd, std::span<char> buffer,
                                                const char* name, RefusalWords words) {
    std::fill(buffer.begin(), buffer.end(), '\0');
    const ssize_t got = kernel.read(fd, buffer.data(), buffer.size());
    if (got < 0) return fail_os(errno);
    const auto length = static_cast<std::size_t>(got);
    // The buffer must not be empty, or this subtraction wraps around. With the 65-byte
    // EnergyTextBuffer the limit is 64: a read of 64 bytes is accepted and one of 65 refused.
    const std::size_t limit = buffer.size() - 1;
    if (length > limit) return too_long(name, limit, words);
    // The span points into the caller's buffer, so it is good only until that buffer is reused or
    // destroyed. A file with no bytes gives an empty span and no error; callers must test for it.
    return std::span<const char>(buffer.data(), length);
}

Result<std::span<const char>> reread_energy_text(Kernel& kernel, int fd, EnergyTextBuffer& buffer,
                                                 const char* name, RefusalWords words) {
    // One descriptor can thus serve many readings. Without the seek, the next read would start
    // where the last one ended and find no text.
    if (kernel.lseek(fd, 0, SEEK_SET) < 0) return fail_os(errno);
    return read_bounded_text(kernel, fd, buffer, name, words);
}

std::optional<std::uint64_t> energy_range(std::int64_t parsed, NegativeRange negative) {
    if (parsed == 0) return std::nullopt;
    if (parsed < 0 && negative == NegativeRange::refused) return std::nullopt;
    // A negative value keeps its two's-complement bits as the unsigned range.
    return static_cast<std::uint64_t>(parsed);
}

bool within_energy_range(std::int64_t reading, std::uint64_t range) {
    // The sign is tested first, because a cast -1 would become 2^64 - 1 and could pass a range
    // that large. Both ends count: with a range of 1000, 0 and 1000 pass while 1001 does not.
    return reading >= 0 && static_cast<std::uint64_t>(reading) <= range;
}

Result<std::uint64_t> read_max_energy_range(Kernel& kernel, const char* path) {
    auto file = open_energy_file(kernel, path);
    if (!file) return std::unexpected(file.error());
    EnergyTextBuffer buffer;
    const auto bytes = read_bounded_text(kernel, file->get(), buffer, path, RefusalWords::library);
    if (!bytes) return std::unexpected(bytes.error());
    const auto text = utf8_text(*bytes);
    if (!text) return fail("stream did not contain valid UTF-8");
    // Tested before trimming, so only a file of no bytes is reported as empty; a lone newline goes
    // on to parse_int64.
    if (text->empty()) {
        log::error("{}: Empty file: {}", LOG_TAG, path);
        return fail(fmt::format("Empty file: {}", path));
    }
    // The text is already in `buffer`, so parsing no longer needs the file.
    file->reset();
    const auto parsed = parse_int64(trim_white_space(*text));
    if (!parsed) return std::unexpected(parsed.error());
    const auto range = energy_range(*parsed, NegativeRange::as_unsigned);
    // With as_unsigned only a parsed 0 ends up here, since a negative value is kept as a large
    // range.
    if (!range) {
        log::error("{}: Failed to read max package energy from {}", LOG_TAG, path);
        return fail("Failed to read max package energy");
    }
    log::info("{}: Max package energy: {}", LOG_TAG, *range);
    return *range;
}

}  // namespace tolvane
