// SPDX-License-Identifier: BSD-3-Clause
#include "bpffs.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tolvane_layout.h"

namespace tolvane::load {

using tools::fail;

namespace {

bool is_bpffs(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == BPF_FS_MAGIC;
}

std::string mode_text(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

Outcome<void> ensure_bpffs() {
    struct statfs fs {};
    if (::statfs(TOLVANE_BPFFS_ROOT, &fs) != 0) {
        return std::unexpected(fail_errno(errno, "cannot inspect", TOLVANE_BPFFS_ROOT));
    }
    if (static_cast<unsigned long>(fs.f_type) == BPF_FS_MAGIC) return {};
    // Mount only where nothing is mounted yet, never hiding another file system.
    struct stat mount_point {};
    struct stat parent {};
    if (::stat(TOLVANE_BPFFS_ROOT, &mount_point) != 0) {
        return std::unexpected(fail_errno(errno, "cannot inspect", TOLVANE_BPFFS_ROOT));
    }
    if (::stat(TOLVANE_BPFFS_ROOT "/..", &parent) != 0) {
        return std::unexpected(fail_errno(errno, "cannot inspect", TOLVANE_BPFFS_ROOT "/.."));
    }
    if (mount_point.st_dev != parent.st_dev) {
        return std::unexpected(fail(kExitSystemError,
                                    "%s is mounted, but not as the BPF file system (type 0x%lx)",
                                    TOLVANE_BPFFS_ROOT, static_cast<unsigned long>(fs.f_type)));
    }
    // As an init system mounts it: only root may create entries in it.
    if (::mount("bpf", TOLVANE_BPFFS_ROOT, "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") !=
        0) {
        return std::unexpected(
            fail_errno(errno, "cannot mount the BPF file system at", TOLVANE_BPFFS_ROOT));
    }
    std::printf("mounted the BPF file system at %s (mode 0700)\n", TOLVANE_BPFFS_ROOT);
    return {};
}

Outcome<UniqueFd> open_bpffs_root() {
    UniqueFd root(::open(TOLVANE_BPFFS_ROOT, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        if (errno == ENOENT) return UniqueFd();
        return std::unexpected(fail_errno(errno, "cannot open", TOLVANE_BPFFS_ROOT));
    }
    if (!is_bpffs(root.get())) return UniqueFd();
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) {
        return std::unexpected(fail_errno(errno, "cannot inspect", TOLVANE_BPFFS_ROOT));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return std::unexpected(fail(kExitUnsafeDirectory,
                                    "%s may be written by others without the sticky bit (mode "
                                    "%s); mount it again with mode=0700",
                                    TOLVANE_BPFFS_ROOT, mode_text(st.st_mode).c_str()));
    }
    return root;
}

std::string path_in(int dir_fd, const char* name) {
    return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
}

std::string why_not_roots_directory(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symlink";
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != 0) {
        return "a directory owned by uid " + std::to_string(st.st_uid) + " (mode " +
               mode_text(st.st_mode) + ")";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "a directory that group or others may write (mode " + mode_text(st.st_mode) + ")";
    }
    return {};
}

std::expected<UniqueFd, int> open_directory_at(int dir_fd, const char* name,
                                               const struct stat& expected) {
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    // Replaced between the look and the open.
    if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
        return std::unexpected(ESTALE);
    }
    return fd;
}

Outcome<UniqueFd> open_pin_dir(int root_fd) {
    struct stat st {};
    if (::fstatat(root_fd, kPinDirName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return UniqueFd();
        return std::unexpected(fail_errno(errno, "cannot inspect", TOLVANE_PIN_DIR));
    }
    if (const std::string why = why_not_roots_directory(st); !why.empty()) {
        return std::unexpected(
            fail(kExitUnsafeDirectory,
                 "%s%s is %s, not a directory of root's closed to others; remove it (rm -r "
                 "%s%s) and run %s again",
                 TOLVANE_BPFFS_ROOT "/", kPinDirName, why.c_str(), TOLVANE_BPFFS_ROOT "/",
                 kPinDirName, tools::program_name()));
    }
    auto dir = open_directory_at(root_fd, kPinDirName, st);
    if (!dir) return std::unexpected(fail_errno(dir.error(), "cannot open", TOLVANE_PIN_DIR));
    return std::move(*dir);
}

Failure fail_errno(int err, const char* what, const char* path) {
    if (err == EPERM || err == EACCES) {
        return fail(kExitNotPermitted, "%s %s: %s (run as root)", what, path, std::strerror(err));
    }
    return fail(kExitSystemError, "%s %s: %s", what, path, std::strerror(err));
}

}  // namespace tolvane::load
