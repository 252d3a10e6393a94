// SPDX-License-Identifier: BSD-3-Clause
#include "energy_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "file_type.h"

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

}  // namespace tolvane
