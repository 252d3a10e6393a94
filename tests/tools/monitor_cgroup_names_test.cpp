// SPDX-License-Identifier: BSD-3-Clause
// The cgroup names: where the unified hierarchy is mounted, the walk that
// maps ids to paths (on a directory tree of the test's own, which has the
// same shape: an id is a directory's inode number), and the short names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cgroup_names.h"

namespace tolvane::monitor {
namespace {

TEST(CgroupMount, IsTheFirstCgroup2Mount) {
    const std::string v1 =
        "34 25 0:29 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n";
    const struct {
        const char* name;
        std::string mountinfo;
        std::optional<std::string> expected;
    } cases[] = {
        {"a unified host",
         "25 30 0:23 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
         "26 25 0:24 / /sys/fs/cgroup rw,nosuid,nodev shared:8 - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup"},
        {"a hybrid host",
         v1 + "40 33 0:35 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup/unified"},
        {"no optional fields", "26 25 0:24 / /run/cg2 rw - cgroup2 none rw\n", "/run/cg2"},
        {"a path with an escaped space", "26 25 0:24 / /run/my\\040cgroups rw - cgroup2 none rw\n",
         "/run/my cgroups"},
        {"v1 only", v1, std::nullopt},
        {"a cgroup2 source that is no type", "26 25 0:24 / /mnt rw - ext4 cgroup2 rw\n",
         std::nullopt},
        {"nothing", "", std::nullopt},
        {"a line cut short", "26 25 0:24 / /sys/fs/cgroup", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cgroup2_mount_point(c.mountinfo), c.expected) << c.name;
    }
}

TEST(CgroupMount, EachCgroup2MountHasItsPointAndRootInOrder) {
    const std::string mountinfo =
        "34 25 0:29 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n"
        "40 33 0:35 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw\n"
        "61 40 0:35 /user.slice/my\\040slice /run/user\\011cg rw - cgroup2 none rw\n"
        "62 40 0:35 /x - cgroup2 none rw\n";
    const std::vector<Cgroup2Mount> expected{{"/sys/fs/cgroup/unified", "/"},
                                             {"/run/user\tcg", "/user.slice/my slice"}};
    EXPECT_EQ(cgroup2_mounts(mountinfo), expected);
}

TEST(CgroupShortName, NamesUnitsSessionsAndContainers) {
    const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/", "/"},
        {"", "/"},
        {"/system.slice/foo.service", "foo.service"},
        {"/user.slice/user-1000.slice/session-3.scope", "session-3.scope"},
        {"/system.slice/docker-" + id + ".scope", "0123456789ab"},
        {"/kubepods.slice/kubepods-pod1.slice/cri-containerd-" + id + ".scope", "0123456789ab"},
        {"/machine.slice/libpod-" + id + ".scope", "0123456789ab"},
        {"/docker/" + id, "0123456789ab"},
        // Not an id: too short, upper case, or no separator before it.
        {"/docker/" + id.substr(1), id.substr(1)},
        {"/x/" + std::string(64, 'A'), std::string(64, 'A')},
        {"/x/docker" + id + ".scope", "docker" + id + ".scope"},
        {"/system.slice/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(cgroup_short_name(c.path), c.expected) << c.path;
}

class CgroupWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tolvane-cgroup-walk-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::uint64_t id_of(const std::string& relative) const {
        struct stat st {};
        EXPECT_EQ(::lstat((root_ + relative).c_str(), &st), 0) << relative;
        return st.st_ino;
    }
    Result<CgroupPaths> walk(std::size_t limit = kMaxCgroups) const {
        const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        auto paths = CgroupPaths::walk(fd, limit);
        ::close(fd);
        return paths;
    }
    void make(const std::string& relative) const {
        ASSERT_EQ(::mkdir((root_ + relative).c_str(), 0755), 0) << relative;
    }

    std::string root_;
};

TEST_F(CgroupWalk, MapsEachDirectoryToItsPathAndFollowsNoLink) {
    for (const char* dir : {"/system.slice", "/system.slice/foo.service", "/user.slice",
                            "/user.slice/user-1000.slice", "/odd\x01\xff name"}) {
        make(dir);
    }
    // Files are not cgroups; a link to a directory elsewhere is not walked.
    ::close(::open((root_ + "/system.slice/cgroup.procs").c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(::symlink("/tmp", (root_ + "/user.slice/link").c_str()), 0);

    const auto paths = walk();
    ASSERT_TRUE(paths) << paths.error().display();
    EXPECT_EQ(paths->size(), 6u);
    for (const char* dir : {"/system.slice", "/system.slice/foo.service", "/user.slice",
                            "/user.slice/user-1000.slice", "/odd\x01\xff name"}) {
        const std::string* path = paths->path_of(id_of(dir));
        ASSERT_NE(path, nullptr) << dir;
        EXPECT_EQ(*path, dir);
    }
    ASSERT_NE(paths->path_of(id_of("")), nullptr);
    EXPECT_EQ(*paths->path_of(id_of("")), "/");
    EXPECT_EQ(paths->path_of(id_of("/user.slice/link")), nullptr);
    EXPECT_EQ(paths->path_of(id_of("/system.slice/cgroup.procs")), nullptr);
}

// Whoever owns a subtree can nest or multiply cgroups past the bounds: the
// walk then names what is within them and says what it left, rather than
// failing for every cgroup on the host.
TEST_F(CgroupWalk, IsBoundedInCgroupsAndDepthAndNamesWhatIsWithin) {
    for (int i = 0; i < 5; ++i) make("/c" + std::to_string(i));
    const auto capped = walk(5);
    ASSERT_TRUE(capped) << capped.error().display();
    EXPECT_EQ(capped->size(), 5u);
    EXPECT_EQ(capped->incomplete(), "the walk stops at 5 cgroups");
    const auto whole = walk(6);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 6u);
    EXPECT_EQ(whole->incomplete(), "");

    // One level past the bound below /d..., and a sibling beside the chain.
    std::string deep;
    for (std::size_t i = 0; i <= kMaxCgroupDepth; ++i) {
        deep += "/d";
        make(deep);
    }
    make("/system.slice");
    const auto too_deep = walk();
    ASSERT_TRUE(too_deep) << too_deep.error().display();
    EXPECT_EQ(too_deep->incomplete(), "those nested deeper than 64 are not walked");
    EXPECT_EQ(too_deep->path_of(id_of(deep)), nullptr);
    const std::string last_walked = deep.substr(0, deep.size() - 2);
    ASSERT_NE(too_deep->path_of(id_of(last_walked)), nullptr);
    EXPECT_EQ(*too_deep->path_of(id_of(last_walked)), last_walked);
    EXPECT_NE(too_deep->path_of(id_of("/system.slice")), nullptr);
    EXPECT_EQ(too_deep->size(), 1 + 5 + kMaxCgroupDepth + 1);
}

// The namer walks only for an id it has not met: one walk names what the
// map holds, later samples with the same ids walk nothing, a new cgroup is
// found by one more walk, and an id no walk finds is walked for once until
// it leaves and comes back.
TEST_F(CgroupWalk, NamerWalksOnlyForANewId) {
    make("/a.service");
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CgroupNamer namer(tools::own_fd(fd), 3);
    ASSERT_TRUE(namer.mounted());
    const std::uint64_t root = id_of("");
    const std::uint64_t a = id_of("/a.service");
    const std::uint64_t gone = a + 1000003;  // no directory has it

    namer.learn({0, root, a});
    EXPECT_EQ(namer.walks(), 1u);
    ASSERT_NE(namer.path_of(a), nullptr);
    EXPECT_EQ(*namer.path_of(a), "/a.service");
    EXPECT_EQ(*namer.path_of(root), "/");
    namer.learn({0, root, a});
    EXPECT_EQ(namer.walks(), 1u);

    make("/b.scope");
    const std::uint64_t b = id_of("/b.scope");
    namer.learn({root, a, b});
    EXPECT_EQ(namer.walks(), 2u);
    ASSERT_NE(namer.path_of(b), nullptr);
    EXPECT_EQ(*namer.path_of(b), "/b.scope");

    namer.learn({a, gone});
    EXPECT_EQ(namer.walks(), 3u);
    EXPECT_EQ(namer.path_of(gone), nullptr);
    namer.learn({a, gone});
    EXPECT_EQ(namer.walks(), 3u);
    namer.learn({a});
    namer.learn({a, gone});
    EXPECT_EQ(namer.walks(), 4u);

    // Gone: a removed directory, an id no walk found; not gone: the root and
    // a cgroup that is there, and cgroup 0, the full-map entry.
    EXPECT_FALSE(namer.gone(root));
    EXPECT_FALSE(namer.gone(a));
    EXPECT_FALSE(namer.gone(0));
    EXPECT_TRUE(namer.gone(gone));
    ASSERT_EQ(::rmdir((root_ + "/b.scope").c_str()), 0);
    EXPECT_TRUE(namer.gone(b));
    make("/b.scope");  // back, for the limit below

    // A walk stopped at the limit (3 of the 4 cgroups) keeps the paths of
    // the map's ids that it did not reach, and says why.
    make("/c.scope");
    const std::uint64_t c = id_of("/c.scope");
    namer.learn({a, b, c});
    EXPECT_EQ(namer.walks(), 5u);
    EXPECT_EQ(namer.problem(), "cannot name every cgroup: the walk stops at 3 cgroups");
    ASSERT_NE(namer.path_of(a), nullptr);
    EXPECT_EQ(*namer.path_of(a), "/a.service");
    ASSERT_NE(namer.path_of(b), nullptr);
    EXPECT_EQ(*namer.path_of(b), "/b.scope");
    // A whole walk again once the hierarchy is within the limit.
    // (Made first: the file system under /tmp, unlike cgroupfs, may give a
    // removed directory's inode number again.)
    make("/d.scope");
    for (const char* dir : {"/b.scope", "/c.scope"}) ASSERT_EQ(::rmdir((root_ + dir).c_str()), 0);
    namer.learn({a, id_of("/d.scope")});
    EXPECT_EQ(namer.walks(), 6u);
    EXPECT_EQ(namer.problem(), "");
    EXPECT_NE(namer.path_of(id_of("/d.scope")), nullptr);
}

// A mount of a subtree (a container's /sys/fs/cgroup bind-mounted from the
// host's /docker/<id>) shows that directory as its root: paths are given
// from the hierarchy's root all the same, and what is gone is told below
// the mount. A root outside the cgroup namespace ("/.."), which no path can
// begin with, counts as "/".
TEST_F(CgroupWalk, PathsBelowASubtreeMountBeginWithItsRoot) {
    make("/a.service");
    const std::uint64_t root = id_of("");
    const std::uint64_t a = id_of("/a.service");
    const struct {
        const char* mount_root;
        const char* root_path;
        const char* a_path;
    } cases[] = {
        {"/", "/", "/a.service"},
        {"/docker/abc", "/docker/abc", "/docker/abc/a.service"},
        {"/docker/abc/", "/docker/abc", "/docker/abc/a.service"},
        {"/../../elsewhere", "/", "/a.service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mount_root);
        CgroupNamer namer = CgroupNamer::at(root_, c.mount_root);
        namer.learn({root, a});
        ASSERT_NE(namer.path_of(a), nullptr);
        EXPECT_EQ(*namer.path_of(a), c.a_path);
        EXPECT_EQ(*namer.path_of(root), c.root_path);
        EXPECT_FALSE(namer.gone(root));
        EXPECT_FALSE(namer.gone(a));
    }
    CgroupNamer below = CgroupNamer::at(root_, "/docker/abc");
    below.learn({root, a});
    ASSERT_EQ(::rmdir((root_ + "/a.service").c_str()), 0);
    EXPECT_TRUE(below.gone(a));
    EXPECT_FALSE(below.gone(root));
}

TEST(CgroupNamer, WithoutAHierarchyNamesNothingAndWalksNothing) {
    CgroupNamer namer = CgroupNamer::at(std::nullopt);
    EXPECT_FALSE(namer.mounted());
    namer.learn({1, 2, 3});
    EXPECT_EQ(namer.walks(), 0u);
    EXPECT_EQ(namer.path_of(1), nullptr);
    EXPECT_FALSE(namer.gone(1));
    EXPECT_FALSE(CgroupNamer::at("/nonexistent/tolvane-cgroup").mounted());
}

}  // namespace
}  // namespace tolvane::monitor
