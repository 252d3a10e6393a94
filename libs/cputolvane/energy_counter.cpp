// SPDX-License-Identifier: BSD-3-Clause
#include "energy_counter.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "energy_text.h"
#include "file_type.h"
#include "log.h"

namespace tolvane {

// Non-blocking, so that a FIFO put in the file's place cannot stall the open
// (and with it every export waiting for the registry lock).
Result<OwnedFd> open_energy_file(Kernel& kernel, const char* path) {
    const int fd = kernel.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail_os(errno);
    OwnedFd file(kernel, fd);
    struct ::stat st;
    if (kernel.fstat(file.get(), &st) != 0) return fail_os(errno);
    if (!S_ISREG(st.st_mode)) {
        return fail(
            fmt::format("{} is not a regular file: found a {}", path, file_type_name(st.st_mode)));
    }
    return file;
}

// A short read is the whole text; a text that reaches the extra byte is too
// long to be a counter, whatever follows it.
Result<std::span<const char>> read_energy_text(Kernel& kernel, int fd, const char* path,
                                               EnergyTextBuffer& buffer) {
    buffer.fill(0);
    const ssize_t got = kernel.read(fd, buffer.data(), buffer.size());
    if (got < 0) return fail_os(errno);
    const auto length = static_cast<std::size_t>(got);
    if (length > ENERGY_TEXT_LIMIT) {
        return fail(fmt::format("{} holds more than {} bytes", path, ENERGY_TEXT_LIMIT));
    }
    return std::span<const char>(buffer.data(), length);
}

std::optional<std::uint64_t> energy_range(std::int64_t parsed, NegativeRange negative) {
    if (parsed == 0) return std::nullopt;
    if (parsed < 0 && negative == NegativeRange::refused) return std::nullopt;
    // A negative value keeps its two's-complement bits as the unsigned range.
    return static_cast<std::uint64_t>(parsed);
}

bool within_energy_range(std::int64_t reading, std::uint64_t range) {
    return reading >= 0 && static_cast<std::uint64_t>(reading) <= range;
}

Result<std::uint64_t> read_max_energy_range(Kernel& kernel, const char* path) {
    auto file = open_energy_file(kernel, path);
    if (!file) return std::unexpected(file.error());
    EnergyTextBuffer buffer;
    const auto bytes = read_energy_text(kernel, file->get(), path, buffer);
    if (!bytes) return std::unexpected(bytes.error());
    const auto text = utf8_text(*bytes);
    if (!text) return fail("stream did not contain valid UTF-8");
    if (text->empty()) {
        log::error("{}: Empty file: {}", LOG_TAG, path);
        return fail(fmt::format("Empty file: {}", path));
    }
    file->reset();
    const auto parsed = parse_int64(trim_white_space(*text));
    if (!parsed) return std::unexpected(parsed.error());
    const auto range = energy_range(*parsed, NegativeRange::as_unsigned);
    if (!range) {
        log::error("{}: Failed to read max package energy from {}", LOG_TAG, path);
        return fail("Failed to read max package energy");
    }
    log::info("{}: Max package energy: {}", LOG_TAG, *range);
    return *range;
}

}  // namespace tolvane
