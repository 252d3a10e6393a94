// SPDX-License-Identifier: BSD-3-Clause
#include "cgroup_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "sysfs_read.h"

namespace tolvane::monitor {
namespace {

// The `index`th space-separated field of a mountinfo line.
std::string_view field(std::string_view line, std::size_t index) {
    for (std::size_t i = 0; i < index; ++i) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return {};
        line.remove_prefix(space + 1);
    }
    return line.substr(0, line.find(' '));
}

// mountinfo writes space, tab, line feed and backslash in a path as \ooo.
std::string unescape(std::string_view text) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && text.size() - i > 3 && octal(text[i + 1]) && octal(text[i + 2]) &&
            octal(text[i + 3])) {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                            (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool is_hex_id(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) ||
            std::isupper(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<Cgroup2Mount> cgroup2_mounts(std::string_view mountinfo) {
    std::vector<Cgroup2Mount> mounts;
    while (!mountinfo.empty()) {
        const std::size_t end = mountinfo.find('\n');
        const std::string_view line = mountinfo.substr(0, end);
        mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
        // The optional fields end with a lone "-"; the file system type
        // follows it. The root (field 3) and the mount point (field 4) come
        // before the optional fields.
        const std::size_t separator = line.find(" - ");
        if (separator == std::string_view::npos) continue;
        if (field(line.substr(separator + 3), 0) != "cgroup2") continue;
        const std::string_view before = line.substr(0, separator);
        const std::string_view root = field(before, 3), point = field(before, 4);
        if (root.empty() || point.empty()) continue;
        mounts.push_back({unescape(point), unescape(root)});
    }
    return mounts;
}

std::optional<std::string> cgroup2_mount_point(std::string_view mountinfo) {
    const std::vector<Cgroup2Mount> mounts = cgroup2_mounts(mountinfo);
    if (mounts.empty()) return std::nullopt;
    return mounts.front().point;
}

// Records the cgroup `dir` (taken) at `path` and, depth first, those below
// it: at most one open directory per level, whatever the width.
Result<void> CgroupPaths::walk_below(OwnedFd dir, const std::string& path, std::size_t depth,
                                     std::size_t limit) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return fail_os(errno);
    if (paths_.size() == limit) {
        at_limit_ = true;
        return {};
    }
    paths_.emplace(static_cast<std::uint64_t>(st.st_ino), path);
    // The stream takes the descriptor; the next level is opened relative to
    // it, never through a link.
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(dir.get()), ::closedir);
    if (!stream) return fail_os(errno);
    (void)dir.release();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            // A cgroup removed while it is read ends its listing early.
            if (errno != 0 && errno != ENOENT) return fail_os(errno);
            return {};
        }
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        OwnedFd child = own_fd(::openat(::dirfd(stream.get()), entry->d_name,
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) {
            // Gone since it was listed, or not a directory after all.
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
            return fail_os(errno);
        }
        if (depth + 1 > kMaxCgroupDepth) {
            too_deep_ = true;
            continue;
        }
        const std::string below =
            path == "/" ? "/" + std::string(entry->d_name) : path + "/" + entry->d_name;
        if (auto walked = walk_below(std::move(child), below, depth + 1, limit); !walked) {
            return walked;
        }
        if (at_limit_) return {};
    }
}

Result<CgroupPaths> CgroupPaths::walk(int root_fd, std::size_t limit, const std::string& base) {
    OwnedFd root = own_fd(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return fail_os(errno);
    CgroupPaths paths;
    if (auto walked = paths.walk_below(std::move(root), base, 0, limit); !walked) {
        return std::unexpected(walked.error());
    }
    if (paths.too_deep_) {
        paths.incomplete_ =
            fmt::format("those nested deeper than {} are not walked", kMaxCgroupDepth);
    }
    if (paths.at_limit_) {
        if (!paths.incomplete_.empty()) paths.incomplete_ += "; ";
        paths.incomplete_ += fmt::format("the walk stops at {} cgroups", limit);
    }
    return paths;
}

const std::string* CgroupPaths::path_of(std::uint64_t id) const {
    const auto it = paths_.find(id);
    return it == paths_.end() ? nullptr : &it->second;
}

std::string cgroup_short_name(std::string_view path) {
    if (path.empty() || path == "/") return "/";
    std::string_view last = path.substr(path.rfind('/') + 1);
    if (last.empty()) return "/";
    if (is_hex_id(last)) return std::string(last.substr(0, 12));
    constexpr std::string_view scope = ".scope";
    if (last.size() > scope.size() + 65 && last.ends_with(scope)) {
        const std::string_view id = last.substr(last.size() - scope.size() - 64, 64);
        if (last[last.size() - scope.size() - 65] == '-' && is_hex_id(id)) {
            return std::string(id.substr(0, 12));
        }
    }
    return std::string(last);
}

std::optional<Cgroup2Mount> mounted_cgroup2() {
    // mountinfo is a few hundred bytes a mount; a host with thousands of
    // mounts still fits.
    constexpr std::size_t kMountinfoLimit = 16 << 20;
    const OwnedFd fd = own_fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMountinfoLimit) return std::nullopt;
    }
    const std::vector<Cgroup2Mount> mounts = cgroup2_mounts(text);
    if (mounts.empty()) return std::nullopt;
    return mounts.front();
}

CgroupNamer CgroupNamer::at(const std::optional<std::string>& mount_point,
                            const std::string& root) {
    if (!mount_point) return CgroupNamer(OwnedFd());
    // A mount of a directory outside this process's cgroup namespace shows
    // a root of "/.." components, which no path here can begin with.
    const bool placed = root.starts_with('/') && root.find("/..") == std::string::npos;
    std::string base = placed ? root : "/";
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
    return CgroupNamer(
        own_fd(::open(mount_point->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
        kMaxCgroups, std::move(base));
}

void CgroupNamer::learn(const std::vector<std::uint64_t>& ids) {
    if (!mounted()) return;
    std::unordered_set<std::uint64_t> unnamed;
    bool walk = false;
    for (const std::uint64_t id : ids) {
        if (id == 0 || paths_.path_of(id) != nullptr) continue;
        if (!unnamed_.contains(id)) walk = true;
        unnamed.insert(id);
    }
    if (walk) {
        ++walks_;
        if (auto walked = CgroupPaths::walk(root_.get(), limit_, base_); walked) {
            if (walked->incomplete().empty()) {
                problem_.clear();
            } else {
                // What the walk did not reach may still be there: the map's
                // ids keep the paths they had.
                for (const std::uint64_t id : ids) {
                    if (const std::string* path = paths_.path_of(id)) walked->keep(id, *path);
                }
                problem_ = "cannot name every cgroup: " + walked->incomplete();
            }
            paths_ = std::move(*walked);
        } else {
            problem_ = "cannot name the cgroups: " + walked.error().display();
        }
        std::erase_if(unnamed, [this](std::uint64_t id) { return paths_.path_of(id) != nullptr; });
    }
    unnamed_ = std::move(unnamed);
}

bool CgroupNamer::gone(std::uint64_t id) const {
    if (!mounted() || id == 0) return false;
    const std::string* path = paths_.path_of(id);
    if (path == nullptr) return unnamed_.contains(id);
    // Relative to the walk's root, never through a link: `base_` is that
    // root itself, and every path the walk made begins with it.
    const std::size_t skip = base_ == "/" ? 1 : base_.size() + 1;
    const std::string relative = *path == base_ ? "." : path->substr(std::min(skip, path->size()));
    struct stat st {};
    if (::fstatat(root_.get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    return !S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != id;
}

}  // namespace tolvane::monitor
