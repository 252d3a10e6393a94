// SPDX-License-Identifier: BSD-3-Clause
#include "staging.h"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "bpffs.h"
#include "layout_check.h"
#include "tolvane_layout.h"

namespace tolvane::load {

using tools::warn;

namespace {

constexpr std::string_view kStagingPrefix = "cputolvane-staging-";

bool all_of(std::string_view text, int (*is_class)(int)) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (is_class(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

// "cputolvane-staging-<pid>" (older loaders) or "...-<pid>-<hex>".
bool is_staging_name(std::string_view name) {
    if (!name.starts_with(kStagingPrefix)) return false;
    name.remove_prefix(kStagingPrefix.size());
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return all_of(name, ::isdigit);
    return all_of(name.substr(0, dash), ::isdigit) && all_of(name.substr(dash + 1), ::isxdigit);
}

std::string staging_path(const std::string& name) {
    return std::string(TOLVANE_BPFFS_ROOT "/") + name;
}

std::string random_suffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != sizeof value) value = 0;
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

// Unlinks the pins a loader could have left in an open staging directory;
// the directory's other entries (none a loader makes) stay.
void remove_pins(int dir_fd) {
    for (const char* name : pin_names()) {
        struct stat st {};
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            ::unlinkat(dir_fd, name, 0);
        }
    }
}

// Removes the entry `name` of the root if it is still the directory `st`
// describes. In a root closed to others (or sticky) no one else can put
// another entry under a name of root's.
int remove_directory_entry(int root_fd, const std::string& name, const struct stat& expected) {
    struct stat st {};
    if (::fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) return ESTALE;
    return ::unlinkat(root_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

Result<StagingDir> StagingDir::create(int root_fd) {
    // bpffs refuses names with a dot. A random part keeps the name from being
    // guessed and taken first; a name that is taken anyway is never reused.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name =
            std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" + random_suffix();
        if (::mkdirat(root_fd, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(os_failure(errno, "cannot create", staging_path(name).c_str()));
        }
        struct stat st {};
        if (::fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(os_failure(errno, "cannot inspect", staging_path(name).c_str()));
        }
        auto fd = open_directory_at(root_fd, name.c_str(), st);
        if (!fd) {
            return std::unexpected(
                os_failure(fd.error().os_error(), "cannot open", staging_path(name).c_str()));
        }
        StagingDir staging(root_fd, std::move(name), std::move(*fd), st);
        if (::flock(staging.fd_.get(), LOCK_EX) != 0) {
            return std::unexpected(
                os_failure(errno, "cannot lock", staging_path(staging.name_).c_str()));
        }
        return staging;
    }
    return fail(std::string("cannot create a staging directory in " TOLVANE_BPFFS_ROOT ": ") +
                std::strerror(EEXIST));
}

StagingDir::~StagingDir() {
    if (!fd_.valid()) return;
    remove_pins(fd_.get());
    if (const int err = remove_directory_entry(root_fd_, name_, st_); err != 0 && err != ENOENT) {
        warn("cannot remove the staging directory %s: %s", staging_path(name_).c_str(),
             std::strerror(err));
    }
}

Result<void> StagingDir::pin(const char* name, int object_fd) {
    if (::bpf_obj_pin(object_fd, path_in(fd_.get(), name).c_str()) != 0) {
        const std::string path = std::string(TOLVANE_PIN_DIR) + name;
        return std::unexpected(os_failure(errno, "cannot pin", path.c_str()));
    }
    pinned_.push_back(name);
    return {};
}

Result<bool> StagingDir::publish() {
    // Closed to group and others whatever the umask: whoever can open the
    // pin directory can take the tracking client's lock.
    if (::fchmod(fd_.get(), 0700) != 0) {
        return std::unexpected(
            os_failure(errno, "cannot set the mode of", staging_path(name_).c_str()));
    }
    if (::renameat2(root_fd_, name_.c_str(), root_fd_, kPinDirName, RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(os_failure(errno, "cannot move the pins into", TOLVANE_PIN_DIR));
    }
    fd_.reset();  // it is the pin directory now; the lock goes with the descriptor
    return true;
}

Result<bool> StagingDir::move_pins_into(int pin_dir_fd) {
    std::vector<const char*> moved;
    for (const char* name : pinned_) {
        if (::renameat2(fd_.get(), name, pin_dir_fd, name, RENAME_NOREPLACE) != 0) {
            const int err = errno;
            for (const char* done : moved) ::unlinkat(pin_dir_fd, done, 0);
            if (err == EEXIST) return false;
            const std::string path = std::string(TOLVANE_PIN_DIR) + name;
            return std::unexpected(
                os_failure(err, "cannot move the pin into place:", path.c_str()));
        }
        moved.push_back(name);
    }
    return true;
}

int remove_stale_staging(int root_fd) {
    std::vector<std::string> found;
    {
        const int listing = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        tools::UniqueDir dir(listing >= 0 ? ::fdopendir(listing) : nullptr);
        if (dir == nullptr) {
            if (listing >= 0) ::close(listing);
            return 0;
        }
        while (const dirent* entry = ::readdir(dir.get())) {
            if (is_staging_name(entry->d_name)) found.emplace_back(entry->d_name);
        }
    }
    int removed = 0;
    for (const std::string& name : found) {
        const std::string path = staging_path(name);
        struct stat st {};
        if (::fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (auto safe = check_roots_directory(st); !safe) {
            warn("left %s alone: %s, not a staging directory of a loader", path.c_str(),
                 safe.error().display().c_str());
            continue;
        }
        auto dir = open_directory_at(root_fd, name.c_str(), st);
        if (!dir) continue;                                         // gone or replaced meanwhile
        if (::flock(dir->get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live loader's
        remove_pins(dir->get());
        if (const int err = remove_directory_entry(root_fd, name, st); err == 0) {
            ++removed;
        } else if (err != ENOENT) {
            warn("cannot remove the staging directory %s: %s", path.c_str(), std::strerror(err));
        }
    }
    return removed;
}

}  // namespace tolvane::load
