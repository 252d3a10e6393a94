// SPDX-License-Identifier: BSD-3-Clause
#include "sysfs_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "energy_counter.h"

namespace tolvane::monitor {
namespace {

// Opens directories and attributes relative to a descriptor, lists entries and parses short texts.
// Paths that may cross links go through this raw system call, which returns a descriptor, or -1
// with errno set; single directory names use plain openat. Callers own the descriptors they get
// back, while read_attribute and list_directory close theirs before returning.
long openat2_call(int dirfd, const char* path, open_how* how) {
    return ::syscall(SYS_openat2, dirfd, path, how, sizeof *how);
}

}  // namespace

Result<OwnedFd> open_dir_beneath(int dirfd, const std::string& path) {
    // Zeroed because the kernel checks the fields of open_how and refuses values it does not
    // expect.
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = openat2_call(dirfd, path.c_str(), &how);
    // There is no fallback to openat: a kernel without openat2 gives ENOSYS, which callers report
    // as a failure and not as a missing directory.
    if (fd < 0) return fail_os(errno);
    return own_fd(static_cast<int>(fd));
}

Result<OwnedFd> open_subdir(int dirfd, const std::string& name) {
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    // A symbolic link fails with an error other than ENOENT, so callers don't mistake it for a
    // missing entry.
    if (fd < 0) return fail_os(errno);
    return own_fd(fd);
}

Result<std::string> read_attribute(int dirfd, const std::string& name, std::size_t limit) {
    Kernel& kernel = tools::system_kernel();
    auto fd = open_regular_file_at(kernel, dirfd, name.c_str(), RefusalWords::monitor);
    if (!fd) return std::unexpected(fd.error());
    // One byte more than allowed tells an overlong file from a full one.
    std::string buffer(limit + 1, '\0');
    auto text = read_bounded_text(kernel, fd->get(), buffer, name.c_str(), RefusalWords::monitor);
    if (!text) return std::unexpected(text.error());
    // Cuts off the unused zero bytes, so the string's size is the length read.
    buffer.resize(text->size());
    return buffer;
}

Result<std::vector<std::string>> list_directory(int dirfd, std::size_t limit) {
    // The directory stream owns a descriptor of its own, so `dirfd` stays.
    OwnedFd own = own_fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own.valid()) return fail_os(errno);
    // closedir also closes the descriptor, so `own` gives it up only after fdopendir has
    // succeeded. If that fails, `own` still closes it.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own.get()), ::closedir);
    if (!dir) return fail_os(errno);
    (void)own.release();
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error; only errno tells them apart, so it is
        // cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return fail_os(errno);
            return names;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        // Tested before adding, so exactly `limit` entries pass and the next one fails.
        if (names.size() == limit) return fail(fmt::format("more than {} entries", limit));
        names.emplace_back(entry->d_name);
    }
}

std::string_view one_line(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps `value` small enough that the 64-bit product can't
        // overflow, however long the text is.
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace tolvane::monitor
