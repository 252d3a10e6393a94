// SPDX-License-Identifier: BSD-3-Clause
// The accuracy benchmark finds its cgroup v2 directory and each cgroup's CPU
// time from the kernel's texts: mountinfo, /proc/self/cgroup, cpu.stat.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bench_cgroups.h"

namespace tolvane::bench {
namespace {

// Feeds literal texts to find_cgroup2_mount, own_cgroup2_path, cgroup_directory and usage_usec and
// compares what they return. The inputs are written out here rather than taken from the host. An
// empty optional is the expected answer for a text that lacks the wanted entry or holds it
// malformed. The point and root of a mount, as the first test checks them, are what
// cgroup_directory combines with a cgroup's path in the third.
struct MountCase {
    const char* name;
    const char* mountinfo;
    // Set both or neither: the loop tests only point before it dereferences root.
    std::optional<std::string> point, root;
};

TEST(Cgroup2Mount, IsFoundByItsFilesystemType) {
    // In the escaped-space case the literal's double backslash puts the four characters \040 into
    // the text, mountinfo's octal form of a space.
    const MountCase cases[] = {
        {"hybrid host: v1 controllers, v2 under unified",
         "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
         "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
         "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup/unified", "/"},
        {"optional fields before the separator",
         "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:9 master:2 - cgroup2 cgroup2 "
         "rw,nsdelegate\n",
         "/sys/fs/cgroup", "/"},
        {"an escaped space in the mount point, a root below the top",
         "50 23 0:26 /user.slice /run/my\\040cgroups rw - cgroup2 none rw\n", "/run/my cgroups",
         "/user.slice"},
        {"the later of two mounts at one point",
         "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
         "60 30 0:26 /a /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup", "/a"},
        {"a source named cgroup2 on another filesystem",
         "36 27 0:32 / /mnt rw - tmpfs cgroup2 rw\n", std::nullopt, std::nullopt},
        {"v1 only", "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", std::nullopt,
         std::nullopt},
        {"a line cut short", "46 36 0:42 / - cgroup2", std::nullopt, std::nullopt},
    };
    for (const MountCase& c : cases) {
        const std::optional<Cgroup2Mount> found = find_cgroup2_mount(c.mountinfo);
        // Has to end the test on a mismatch, because *c.point and *c.root are dereferenced below
        // once something was found.
        ASSERT_EQ(found.has_value(), c.point.has_value()) << c.name;
        if (!found) continue;
        EXPECT_EQ(found->point, *c.point) << c.name;
        EXPECT_EQ(found->root, *c.root) << c.name;
    }
}

// The hierarchy number must be the whole first field: "10:0::/z" contains "0::" but gives no path.
TEST(OwnCgroup2Path, IsTheUnifiedLine) {
    const struct {
        const char* text;
        std::optional<std::string> path;
    } cases[] = {
        {"9:name=systemd:/\n4:memory:/a/b\n0::/\n", "/"},
        {"0::/user.slice/session-1.scope\n", "/user.slice/session-1.scope"},
        {"1:name=systemd:/x\n2:cpu,cpuacct:/y\n", std::nullopt},
        {"10:0::/z\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(own_cgroup2_path(c.text), c.path) << c.text;
}

// With root /a, the path /a/b loses /a and becomes /m/b. /ab shares the characters but not the
// path component, so it gives nothing.
TEST(CgroupDirectory, IsThePathBelowTheMountsRoot) {
    const struct {
        Cgroup2Mount mount;
        const char* cgroup;
        std::optional<std::string> dir;
    } cases[] = {
        {{"/sys/fs/cgroup", "/"}, "/", "/sys/fs/cgroup"},
        {{"/sys/fs/cgroup", "/"}, "/a/b", "/sys/fs/cgroup/a/b"},
        {{"/m", "/a"}, "/a", "/m"},
        {{"/m", "/a"}, "/a/b", "/m/b"},
        {{"/m", "/a"}, "/ab", std::nullopt},
        {{"/m", "/a"}, "/x/a", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cgroup_directory(c.mount, c.cgroup), c.dir)
            << c.mount.point << " " << c.mount.root << " " << c.cgroup;
    }
}

// The number may end at a line feed or at the end of the text, but 12x is refused rather than read
// as 12.
TEST(UsageUsec, IsReadWhereverItStands) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> usec;
    } cases[] = {
        {"usage_usec 123456789012\nuser_usec 5\nsystem_usec 7\n", 123456789012},
        {"nr_periods 0\nusage_usec 42\n", 42},
        {"usage_usec 42", 42},
        {"user_usec 5\nsystem_usec 7\n", std::nullopt},
        {"usage_usec 12x\n", std::nullopt},
        {"usage_usec\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(usage_usec(c.text), c.usec) << c.text;
}

}  // namespace
}  // namespace tolvane::bench
