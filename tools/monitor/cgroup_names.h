/* SPDX-License-Identifier: BSD-3-Clause */
// Names for the cgroups the program charges: a cgroup's id (what
// bpf_get_current_cgroup_id gives, and the per-cgroup map's key) is the
// inode number of its directory in the unified (v2) hierarchy, so a walk of
// that hierarchy maps ids to paths. The hierarchy is the kernel's, but its
// directories may be made, and named, by any process that was given a
// subtree: the walk follows no link, opens every directory relative to its
// parent, and is bounded in depth and in the cgroups it records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "tool_support.h"

namespace tolvane::monitor {

// A mount of the unified (v2) hierarchy: where it is mounted, and which of
// the hierarchy's directories it shows there ("/" for the whole hierarchy).
struct Cgroup2Mount {
    std::string point;
    std::string root;
    bool operator==(const Cgroup2Mount&) const = default;
};

// Every mount of type cgroup2 in a mountinfo text, in the text's order, with
// mountinfo's octal escapes undone. A line too short to hold both paths is
// left out.
std::vector<Cgroup2Mount> cgroup2_mounts(std::string_view mountinfo);

// The mount point of the unified hierarchy in a mountinfo text (the first
// mount of type cgroup2; on a hybrid host that is /sys/fs/cgroup/unified),
// with mountinfo's octal escapes undone; nullopt when nothing of that type is
// mounted.
std::optional<std::string> cgroup2_mount_point(std::string_view mountinfo);

// The deepest nesting the walk follows, and the most cgroups it records.
inline constexpr std::size_t kMaxCgroupDepth = 64;
inline constexpr std::size_t kMaxCgroups = 1 << 20;

// Each cgroup's path from the hierarchy's root ("/" for the root itself,
// "/system.slice/foo.service" below it), by id.
class CgroupPaths {
  public:
    // Walks the hierarchy whose root directory is `root_fd`. A directory that
    // goes while it is walked is left out. Whoever was given a subtree can
    // nest and multiply cgroups in it, so neither bound fails the walk: the
    // cgroups nested deeper than kMaxCgroupDepth are not walked, the walk
    // stops at `limit` cgroups, and `incomplete` says which happened.
    // `base` is the path of `root_fd` itself: "/" for the hierarchy's root,
    // or the directory a mount of a subtree shows.
    static Result<CgroupPaths> walk(int root_fd, std::size_t limit = kMaxCgroups,
                                    const std::string& base = "/");

    // nullptr for an id the walk did not see (a cgroup made since, or
    // removed before it, or beyond a bound).
    const std::string* path_of(std::uint64_t id) const;
    std::size_t size() const { return paths_.size(); }
    // Why some cgroups may have been left out; empty when none was.
    const std::string& incomplete() const { return incomplete_; }
    // Keeps `path` for `id` where the walk found none.
    void keep(std::uint64_t id, const std::string& path) { paths_.try_emplace(id, path); }

  private:
    Result<void> walk_below(OwnedFd dir, const std::string& path, std::size_t depth,
                            std::size_t limit);

    std::unordered_map<std::uint64_t, std::string> paths_;
    bool too_deep_ = false;
    bool at_limit_ = false;
    std::string incomplete_;
};

// A cgroup's name as a person reads it: its last path component
// ("foo.service", "session-3.scope", "user-1000.slice"), or a container's
// short id, the first 12 hex digits of a 64-digit id, for a component that
// is that id alone or a scope named after one ("docker-<id>.scope",
// "cri-containerd-<id>.scope", "libpod-<id>.scope"); "/" for the root.
std::string cgroup_short_name(std::string_view path);

// The unified hierarchy's first mount as this process sees it, from
// /proc/self/mountinfo; nullopt when none is mounted or mountinfo cannot be
// read.
std::optional<Cgroup2Mount> mounted_cgroup2();

// Paths for the ids a cycle map holds, kept from one walk to the next: the
// hierarchy is walked again only when an id appears that the last walk did
// not see and that has not been met unnamed since, so that samples with no
// new cgroup walk nothing. An id the walk does not find (a cgroup removed
// before it was named) stays unnamed until it leaves the map.
class CgroupNamer {
  public:
    // Over the hierarchy whose directory `base` is `root` (taken), or over
    // none: then no id has a path and nothing is walked. Paths are given
    // from the hierarchy's root, `base` included.
    explicit CgroupNamer(OwnedFd root, std::size_t limit = kMaxCgroups, std::string base = "/")
        : root_(std::move(root)), limit_(limit), base_(std::move(base)) {}
    // Over the hierarchy mounted at `mount_point`, whose directory `root` it
    // shows (mountinfo's; a root it cannot place, outside this process's
    // cgroup namespace, counts as "/"); none when the point is nullopt or
    // cannot be opened.
    static CgroupNamer at(const std::optional<std::string>& mount_point,
                          const std::string& root = "/");

    bool mounted() const { return root_.valid(); }

    // Walks again when one of `ids` (0, the full-map entry, aside) is new as
    // said above. The ids met unnamed are those of the last call only, so
    // what is kept is bounded by the hierarchy and the map. A failed walk
    // keeps the paths of the last good one; an incomplete one (past a bound)
    // keeps those of `ids` that it did not reach. `problem` says why until a
    // walk is whole.
    void learn(const std::vector<std::uint64_t>& ids);

    // nullptr where the id has no known path.
    const std::string* path_of(std::uint64_t id) const { return paths_.path_of(id); }
    // Whether the cgroup `id` is gone: its path no longer holds a directory
    // of that inode, or no walk since it appeared found it. Without a
    // hierarchy nothing can be told and no id is gone.
    bool gone(std::uint64_t id) const;

    // How many walks were taken.
    std::size_t walks() const { return walks_; }
    const std::string& problem() const { return problem_; }

  private:
    OwnedFd root_;
    std::size_t limit_;
    std::string base_;
    CgroupPaths paths_;
    std::unordered_set<std::uint64_t> unnamed_;
    std::size_t walks_ = 0;
    std::string problem_;
};

}  // namespace tolvane::monitor
