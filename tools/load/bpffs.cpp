// SPDX-License-Identifier: BSD-3-Clause
#include "bpffs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tolvane_layout.h"

namespace tolvane::load {

namespace {

bool is_bpffs(int fd) {
    // Asks about the open descriptor, so the answer holds for the object in hand whatever happens
    // to its path. A failed fstatfs counts as not bpffs.
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == BPF_FS_MAGIC;
}

std::string mode_text(mode_t mode) {
    char text[16];
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 040755
    // becomes "0755" and 041777 becomes "1777".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

Result<void> ensure_bpffs() {
    // Where nothing is mounted, statfs describes the file system that holds the directory, so a
    // type other than bpffs does not yet tell an empty mount point from a foreign mount. The
    // device comparison below does.
    struct statfs fs {};
    if (::statfs(TOLVANE_BPFFS_ROOT, &fs) != 0) {
        return std::unexpected(os_failure(errno, "cannot inspect", TOLVANE_BPFFS_ROOT));
    }
    if (static_cast<unsigned long>(fs.f_type) == BPF_FS_MAGIC) return {};
    // Mount only where nothing is mounted yet, never hiding another file system.
    struct stat mount_point {};
    struct stat parent {};
    if (::stat(TOLVANE_BPFFS_ROOT, &mount_point) != 0) {
        return std::unexpected(os_failure(errno, "cannot inspect", TOLVANE_BPFFS_ROOT));
    }
    if (::stat(TOLVANE_BPFFS_ROOT "/..", &parent) != 0) {
        return std::unexpected(os_failure(errno, "cannot inspect", TOLVANE_BPFFS_ROOT "/.."));
    }
    // A mounted file system has a device number of its own, while a plain directory shares its
    // parent's. Different numbers therefore mean that something else is mounted here, and it is
    // left alone.
    if (mount_point.st_dev != parent.st_dev) {
        return fail(fmt::format("{} is mounted, but not as the BPF file system (type {:#x})",
                                TOLVANE_BPFFS_ROOT, static_cast<unsigned long>(fs.f_type)));
    }
    // As an init system mounts it: only root may create entries in it.
    if (::mount("bpf", TOLVANE_BPFFS_ROOT, "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") !=
        0) {
        return std::unexpected(
            os_failure(errno, "cannot mount the BPF file system at", TOLVANE_BPFFS_ROOT));
    }
    // Printed only when this call did the mounting; a bpffs already in place returned earlier
    // without output.
    std::printf("mounted the BPF file system at %s (mode 0700)\n", TOLVANE_BPFFS_ROOT);
    return {};
}

// Has three outcomes that callers must tell apart: an error, a valid descriptor, and success with
// an invalid descriptor when there is no bpffs to look in. The checks after the open use the
// descriptor, so they describe the directory that is returned.
Result<OwnedFd> open_bpffs_root() {
    OwnedFd root = own_fd(::open(TOLVANE_BPFFS_ROOT, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        // A missing directory means the same to the caller as one without bpffs mounted on it:
        // there can be no pins.
        if (errno == ENOENT) return OwnedFd();
        return std::unexpected(os_failure(errno, "cannot open", TOLVANE_BPFFS_ROOT));
    }
    if (!is_bpffs(root.get())) return OwnedFd();
    // Nothing can be pinned, removed or even opened for writing there (a
    // pinned map's read-write open fails with EROFS), so no rerun or unload
    // could help until it is writable again.
    struct statvfs vfs {};
    // If fstatvfs itself fails, the root is not refused here. The error carries EROFS, so
    // exit_status treats it as a system error and not as a plain text one.
    if (::fstatvfs(root.get(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) {
        return std::unexpected(Error::text_about_os(
            fmt::format("{} is mounted read-only; remount it read-write (mount -o remount,rw {}) "
                        "and run {} again",
                        TOLVANE_BPFFS_ROOT, TOLVANE_BPFFS_ROOT, tools::program_name()),
            EROFS));
    }
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) {
        return std::unexpected(os_failure(errno, "cannot inspect", TOLVANE_BPFFS_ROOT));
    }
    // The sticky bit lets only an entry's owner, the directory's owner or a privileged process
    // rename or remove it. So mode 1777 passes, 0777 and 0775 are refused, and 0700 never gets as
    // far as the sticky test.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return fail(fmt::format(
            "{} may be written by others without the sticky bit (mode {}); mount it again with "
            "mode=0700",
            TOLVANE_BPFFS_ROOT, mode_text(st.st_mode)));
    }
    return root;
}

std::string path_in(int dir_fd, const char* name) {
    // For descriptor 7 this gives "/proc/self/fd/7/" and the name. It works only in this process,
    // while `dir_fd` stays open and /proc is mounted.
    return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
}

Result<void> check_roots_directory(const struct stat& st) {
    // The failure texts are fragments that open_pin_dir puts after "<path> is". A link is tested
    // first, or it would be reported as merely not a directory.
    if (S_ISLNK(st.st_mode)) return fail("a symlink");
    if (!S_ISDIR(st.st_mode)) return fail("not a directory");
    if (st.st_uid != 0) {
        return fail(
            fmt::format("a directory owned by uid {} (mode {})", st.st_uid, mode_text(st.st_mode)));
    }
    // Stricter than the test of the bpffs root: the sticky bit does not excuse write permission
    // here. Mode 0755 passes, 1777 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(fmt::format("a directory that group or others may write (mode {})",
                                mode_text(st.st_mode)));
    }
    return {};
}

Result<OwnedFd> open_directory_at(int dir_fd, const char* name, const struct stat& expected) {
    // With O_NOFOLLOW a link put at `name` makes the open fail instead of leading to its target.
    OwnedFd fd = own_fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail_os(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_os(errno);
    // Replaced between the look and the open.
    if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) return fail_os(ESTALE);
    return fd;
}

Result<OwnedFd> open_pin_dir(int root_fd) {
    struct stat st {};
    // The entry is examined before it is opened, and open_directory_at then confirms that the
    // opened object is the one examined. Without that, the owner and mode checks could describe a
    // different directory.
    if (::fstatat(root_fd, kPinDirName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return OwnedFd();
        return std::unexpected(os_failure(errno, "cannot inspect", TOLVANE_PIN_DIR));
    }
    if (auto safe = check_roots_directory(st); !safe) {
        return fail(fmt::format(
            "{} is {}, not a directory of root's closed to others; remove it (rm -r {}) and run "
            "{} again",
            TOLVANE_PIN_DIR_PATH, safe.error().display(), TOLVANE_PIN_DIR_PATH,
            tools::program_name()));
    }
    auto dir = open_directory_at(root_fd, kPinDirName, st);
    if (!dir) {
        // open_directory_at reports only the error number; the action and the path are added here.
        return std::unexpected(os_failure(dir.error().os_error(), "cannot open", TOLVANE_PIN_DIR));
    }
    return std::move(*dir);
}

// Refused, not repaired: a chmod would not close the descriptors that others
// opened while they could, and one of them holds the tracking client's lock
// for as long as its owner likes. Only a new directory shuts them out.
Result<OwnedFd> open_pin_dir_to_load(int root_fd) {
    auto dir = open_pin_dir(root_fd);
    // An error and "no such directory" both go back unchanged, so a caller that wants to pin must
    // still test for an invalid descriptor.
    if (!dir || !dir->valid()) return dir;
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0) {
        return std::unexpected(os_failure(errno, "cannot inspect", TOLVANE_PIN_DIR));
    }
    // Any single bit for group or others is enough to refuse: 0755 leaves 055 under this mask,
    // 0700 leaves nothing. open_pin_dir alone accepts 0755, which keeps such a directory reachable
    // for removing its pins.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return fail(fmt::format(
            "{} is a directory that group or others may open (mode {}), and so take the "
            "tracking client's lock; run {} --unload, then {} again, to make it anew closed to "
            "them",
            TOLVANE_PIN_DIR_PATH, mode_text(st.st_mode), tools::program_name(),
            tools::program_name()));
    }
    return dir;
}

Error os_failure(int err, const char* what, const char* path) {
    // The hint appears only for the two permission errors, the same two that exit_status maps to
    // kExitNotPermitted.
    const char* hint = err == EPERM || err == EACCES ? " (run as root)" : "";
    return Error::text_about_os(fmt::format("{} {}: {}{}", what, path, std::strerror(err), hint),
                                err);
}

int exit_status(const Error& error, int text_status) {
    const int err = error.os_error();
    // Permission errors must be picked out before the general test, which would otherwise claim
    // them too. An error without a system error number gets the caller's own status.
    if (err == EPERM || err == EACCES) return kExitNotPermitted;
    if (err != 0) return kExitSystemError;
    return text_status;
}

int report(const Error& error, int text_status) {
    tools::report(error);
    return exit_status(error, text_status);
}

}  // namespace tolvane::load
