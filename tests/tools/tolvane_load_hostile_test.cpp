// SPDX-License-Identifier: BSD-3-Clause
// tolvane-load against entries that an unprivileged user planted on a bpffs
// that others may write to, and against pins it cannot use. Runs on the real
// kernel in the private mount namespace of sandbox.h, where each case gets a
// fresh bpffs at /sys/fs/bpf. Every case checks the loader's answer and that
// nothing but its own objects changed: the planted entries, a tmpfs directory
// of root's files and a bpffs directory of root's pins stay as they were.
#include <bpf/bpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lock_holder_process.h"
#include "run_tool.h"
#include "sandbox.h"
#include "tolvane_layout.h"

namespace tolvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kLoad = TOLVANE_LOAD_PATH;
const std::string kRoot = "/sys/fs/bpf";
const std::string kPinDir = kRoot + "/cputolvane";
constexpr uid_t kNobody = 65534;

const std::vector<std::string> kPinNames = {
    TOLVANE_PROG_PIN_NAME,
    TOLVANE_MAP_PIN_PREFIX TOLVANE_MAP_TSC_EVENTS,
    TOLVANE_MAP_PIN_PREFIX TOLVANE_MAP_LAST_RECORDED_CYCLE,
    TOLVANE_MAP_PIN_PREFIX TOLVANE_MAP_LAST_RUNNING_PID,
    TOLVANE_MAP_PIN_PREFIX TOLVANE_MAP_DESYNC_COUNTER,
    TOLVANE_MAP_PIN_PREFIX TOLVANE_MAP_UID_CPU_CYCLE,
};

bool is_bpffs(const std::string& path) {
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 &&
           static_cast<unsigned long>(fs.f_type) == BPF_FS_MAGIC;
}

// Drops every bpffs mounted at /sys/fs/bpf in this namespace.
void unmount_bpffs() {
    for (int i = 0; i < 8 && is_bpffs(kRoot); ++i) ::umount2(kRoot.c_str(), MNT_DETACH);
}

// A fresh, empty bpffs at /sys/fs/bpf with these mount options.
::testing::AssertionResult fresh_bpffs(const char* options) {
    unmount_bpffs();
    if (::mount("bpf", kRoot.c_str(), "bpf", 0, options) != 0) {
        return ::testing::AssertionFailure()
               << "mount bpffs " << options << ": " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

// What can be seen of every entry below `dir` (not following links): type,
// owner, mode, inode, size, link target, and a regular file's text where it
// can be read (pins cannot).
void snapshot(const std::string& dir, const std::string& skip,
              std::map<std::string, std::string>& out) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != skip) names.push_back(name);
        }
        ::closedir(d);
    }
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        std::string seen = "mode " + std::to_string(st.st_mode) + " uid " +
                           std::to_string(st.st_uid) + " ino " + std::to_string(st.st_ino) +
                           " size " + std::to_string(st.st_size);
        if (S_ISLNK(st.st_mode)) {
            char target[4096] = {};
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            seen += " -> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                char text[256] = {};
                const ssize_t n = ::read(fd, text, sizeof text - 1);
                seen += " text " + std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
                ::close(fd);
            }
        }
        out[path] = seen;
        if (S_ISDIR(st.st_mode)) snapshot(path, "", out);
    }
}

// Runs `plant` in a child that is uid and gid 65534 with no groups; true
// when it exited 0.
bool as_nobody(const std::function<bool()>& plant) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(2);
        }
        ::_exit(plant() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The PIDs the next processes will most likely get.
std::vector<long> next_pids(int count) {
    long last = 0;
    std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
    std::vector<long> pids;
    for (int i = 1; i <= count; ++i) pids.push_back(last + i);
    return pids;
}

// The entries a loader would take for a staging directory of these PIDs, in
// the old form and in the new form with a guessed random part.
std::vector<std::string> staging_names(const std::vector<long>& pids) {
    std::vector<std::string> names;
    for (const long pid : pids) {
        names.push_back(kRoot + "/cputolvane-staging-" + std::to_string(pid));
        names.push_back(kRoot + "/cputolvane-staging-" + std::to_string(pid) + "-0000000000000000");
    }
    return names;
}

// Where the victims live: a tmpfs directory of root's files named as the
// pins, and a bpffs directory of another service's pins (one named and shaped
// as one of the loader's).
struct World {
    std::string victim_dir;     // tmpfs, root's files
    std::string other_service;  // bpffs, root's pins
    std::vector<long> pids;
};

void pin_map(const std::string& path, bpf_map_type type, const char* name) {
    const int map = ::bpf_map_create(type, name, 4, 8, 1, nullptr);
    ASSERT_GE(map, 0) << std::strerror(errno);
    ASSERT_EQ(::bpf_obj_pin(map, path.c_str()), 0) << path << ": " << std::strerror(errno);
    ::close(map);
}

struct HostileCase {
    const char* name;
    const char* bpffs_options;
    // Run first as root (may be empty), then as uid 65534.
    std::function<void(const World&)> as_root;
    std::function<bool(const World&)> as_user;
    int unload_exit;
    int load_exit;
    const char* refusal;  // in stderr of a refused run; nullptr when both succeed
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

bool plant_symlinks_to(const std::string& target, const World& world) {
    for (const std::string& name : staging_names(world.pids)) {
        if (::symlink(target.c_str(), name.c_str()) != 0) return false;
    }
    return true;
}

bool plant_own_directories(const World& world) {
    for (const std::string& name : staging_names(world.pids)) {
        if (::mkdir(name.c_str(), 0755) != 0) return false;
        const std::string link = name + "/" TOLVANE_MAP_PIN_PREFIX TOLVANE_MAP_DESYNC_COUNTER;
        if (::symlink((world.victim_dir + "/precious").c_str(), link.c_str()) != 0) return false;
        if (::mkdir((name + "/keep").c_str(), 0755) != 0) return false;
    }
    return true;
}

bool plant_links_named_as_pins(const std::string& dir, const World& world) {
    for (const std::string& pin : kPinNames) {
        const std::string target = world.victim_dir + "/" + pin;
        if (::symlink(target.c_str(), (dir + "/" + pin).c_str()) != 0) return false;
    }
    return true;
}

class TolvaneLoadHostile : public ::testing::TestWithParam<HostileCase> {
  protected:
    void SetUp() override { TOLVANE_REQUIRE_SANDBOX(); }
    void TearDown() override {
        if (!sandbox_unavailable_reason().empty()) return;
        if (!victim_dir_.empty()) {
            ::umount2(victim_dir_.c_str(), MNT_DETACH);
            ::rmdir(victim_dir_.c_str());
        }
        EXPECT_TRUE(fresh_bpffs("mode=0700"));
    }

    World make_world() {
        World world;
        char dir[] = "/tmp/tolvane-victim-XXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr) << std::strerror(errno);
        victim_dir_ = world.victim_dir = dir;
        EXPECT_EQ(::mount("victim", dir, "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        for (const std::string& name : kPinNames) {
            std::ofstream(world.victim_dir + "/" + name) << "root's " << name << "\n";
        }
        std::ofstream(world.victim_dir + "/precious") << "root's precious file\n";

        world.other_service = kRoot + "/other-service";
        EXPECT_EQ(::mkdir(world.other_service.c_str(), 0700), 0) << std::strerror(errno);
        pin_map(world.other_service + "/" TOLVANE_MAP_PIN_PREFIX TOLVANE_MAP_DESYNC_COUNTER,
                BPF_MAP_TYPE_PERCPU_ARRAY, TOLVANE_MAP_DESYNC_COUNTER);
        pin_map(world.other_service + "/precious_map", BPF_MAP_TYPE_ARRAY, "precious_map");
        // Room for the PIDs of a few test processes and the loaders after them.
        world.pids = next_pids(48);
        return world;
    }

    std::string victim_dir_;
};

TEST_P(TolvaneLoadHostile, TouchesNothingButItsOwnObjects) {
    const HostileCase& c = GetParam();
    ASSERT_TRUE(fresh_bpffs(c.bpffs_options));
    const World world = make_world();
    if (c.as_root) c.as_root(world);
    ASSERT_TRUE(as_nobody([&] { return c.as_user(world); })) << "planting failed";

    // The pin directory is the loader's own only when the loader made it.
    const std::string own = c.load_exit == 0 ? "cputolvane" : "";
    std::map<std::string, std::string> before;
    snapshot(kRoot, own, before);
    snapshot(world.victim_dir, "", before);

    const ToolRun unload = run_tool({kLoad, "--unload"});
    EXPECT_EQ(unload.exit_code, c.unload_exit) << describe(unload);
    const ToolRun load = run_tool({kLoad});
    EXPECT_EQ(load.exit_code, c.load_exit) << describe(load);
    const ToolRun again = run_tool({kLoad, "--unload"});
    EXPECT_EQ(again.exit_code, c.unload_exit) << describe(again);
    if (c.refusal != nullptr) {
        for (const ToolRun* run : {&unload, &load, &again}) {
            EXPECT_THAT(run->err, HasSubstr(c.refusal)) << describe(*run);
            // One line says it all.
            EXPECT_EQ(std::count(run->err.begin(), run->err.end(), '\n'), 1) << run->err;
        }
    } else {
        EXPECT_THAT(load.out, HasSubstr("loaded and pinned"));
        EXPECT_THAT(again.out, HasSubstr("removed 10 pins and"));
    }

    std::map<std::string, std::string> after;
    snapshot(kRoot, own, after);
    snapshot(world.victim_dir, "", after);
    EXPECT_EQ(after, before);
}

const char* const kNotRoots =
    "not a directory of root's closed to others; remove it (rm -r "
    "/sys/fs/bpf/cputolvane) and run tolvane-load again";

INSTANTIATE_TEST_SUITE_P(
    Attacks, TolvaneLoadHostile,
    ::testing::Values(
        HostileCase{"StagingNamesAreLinksToRootsFiles",
                    "mode=1777",
                    {},
                    [](const World& w) { return plant_symlinks_to(w.victim_dir, w); },
                    0,
                    0,
                    nullptr},
        HostileCase{"StagingNamesAreLinksToAnotherServicesPins",
                    "mode=1777",
                    {},
                    [](const World& w) { return plant_symlinks_to(w.other_service, w); },
                    0,
                    0,
                    nullptr},
        HostileCase{"StagingNamesAreTheirOwnDirectories",
                    "mode=1777",
                    {},
                    plant_own_directories,
                    0,
                    0,
                    nullptr},
        HostileCase{"PinDirectoryIsTheirsAndEmpty",
                    "mode=1777",
                    {},
                    [](const World&) { return ::mkdir(kPinDir.c_str(), 0777) == 0; },
                    7,
                    7,
                    kNotRoots},
        HostileCase{"PinDirectoryIsTheirsWithLinksNamedAsPins",
                    "mode=1777",
                    {},
                    [](const World& w) {
                        return ::mkdir(kPinDir.c_str(), 0755) == 0 &&
                               plant_links_named_as_pins(kPinDir, w);
                    },
                    7,
                    7,
                    kNotRoots},
        HostileCase{
            "PinDirectoryIsALinkToAnotherServicesPins",
            "mode=1777",
            {},
            [](const World& w) { return ::symlink(w.other_service.c_str(), kPinDir.c_str()) == 0; },
            7,
            7,
            "/sys/fs/bpf/cputolvane is a symlink, not a directory of root's"},
        HostileCase{
            "PinDirectoryIsALinkToRootsFiles",
            "mode=1777",
            {},
            [](const World& w) { return ::symlink(w.victim_dir.c_str(), kPinDir.c_str()) == 0; },
            7,
            7,
            kNotRoots},
        HostileCase{"PinDirectoryIsRootsButOpenToOthers", "mode=1777",
                    [](const World&) {
                        ASSERT_EQ(::mkdir(kPinDir.c_str(), 0755), 0);
                        ASSERT_EQ(::chmod(kPinDir.c_str(), 0777), 0);
                    },
                    [](const World& w) { return plant_links_named_as_pins(kPinDir, w); }, 7, 7,
                    "a directory that group or others may write (mode 0777)"},
        // bpffs always sets the sticky bit on its root; root's chmod can drop it.
        HostileCase{"RootOpenToOthersWithoutStickyBit", "mode=0777",
                    [](const World&) { ASSERT_EQ(::chmod(kRoot.c_str(), 0777), 0); },
                    [](const World& w) { return plant_symlinks_to(w.victim_dir, w); }, 7, 7,
                    "/sys/fs/bpf may be written by others without the sticky bit (mode 0777); "
                    "mount it again with mode=0700"}),
    [](const ::testing::TestParamInfo<HostileCase>& row) { return std::string(row.param.name); });

// With nothing mounted at /sys/fs/bpf the loader mounts bpffs as an init
// system does: only root may create entries in it.
TEST(TolvaneLoadMount, MountsTheBpfFileSystemClosedToOthers) {
    TOLVANE_REQUIRE_SANDBOX();
    unmount_bpffs();
    ASSERT_FALSE(is_bpffs(kRoot));
    const ToolRun load = run_tool({kLoad});
    EXPECT_EQ(load.exit_code, 0) << describe(load);
    EXPECT_THAT(load.out, HasSubstr("mounted the BPF file system at /sys/fs/bpf (mode 0700)"));
    ASSERT_TRUE(is_bpffs(kRoot));
    struct stat st {};
    ASSERT_EQ(::stat(kRoot.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(kRoot.c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_flag & (ST_NOSUID | ST_NODEV | ST_NOEXEC), ST_NOSUID | ST_NODEV | ST_NOEXEC);
    // An unprivileged user can plant nothing there (the link would lead
    // nowhere if it could).
    EXPECT_FALSE(as_nobody([] {
        return ::symlink("/nonexistent-tolvane-target",
                         (kRoot + "/cputolvane-staging-1").c_str()) == 0;
    }));
    const ToolRun again = run_tool({kLoad});
    EXPECT_THAT(again.out, Not(HasSubstr("mounted")));
    EXPECT_EQ(run_tool({kLoad, "--unload"}).exit_code, 0);
    EXPECT_TRUE(fresh_bpffs("mode=0700"));
}

// Whoever can open the pin directory can take the tracking client's lock and
// keep every tracker out (a flock by an unprivileged user once left the
// exporter restarting for ever). The loader makes it 0700, on a bpffs mounted
// with no options (its root 1777) as on one mounted closed to others; a user
// can still stat it where the root lets them, which is all tolvane-top needs
// of it to name the lock's holder.
TEST(TolvaneLoadPinDirectory, OnlyRootCanOpenAndLockIt) {
    TOLVANE_REQUIRE_SANDBOX();
    struct Case {
        const char* bpffs_options;
        bool user_can_stat;
    };
    for (const Case& c : {Case{"", true}, Case{"mode=0700", false}}) {
        SCOPED_TRACE(c.bpffs_options);
        ASSERT_TRUE(fresh_bpffs(c.bpffs_options));
        const ToolRun load = run_tool({kLoad});
        ASSERT_EQ(load.exit_code, 0) << describe(load);
        struct stat st {};
        ASSERT_EQ(::lstat(kPinDir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_TRUE(as_nobody([] {
            const int fd = ::open(kPinDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int open_errno = errno;
            const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            return fd < 0 && !locked && open_errno == EACCES;
        })) << "an unprivileged user could open the pin directory";
        EXPECT_EQ(as_nobody([] {
                      struct stat seen {};
                      return ::lstat(kPinDir.c_str(), &seen) == 0;
                  }),
                  c.user_can_stat);
    }
    EXPECT_TRUE(fresh_bpffs("mode=0700"));
}

// A pin directory that others can open (as earlier loaders made it, 0755) is
// refused for loading, since a chmod would not close what they opened; the
// unload removes it, and the next load makes it anew, closed.
TEST(TolvaneLoadPinDirectory, OneOthersCanOpenIsRefusedUntilMadeAnew) {
    TOLVANE_REQUIRE_SANDBOX();
    ASSERT_TRUE(fresh_bpffs("mode=0700"));
    ASSERT_EQ(run_tool({kLoad}).exit_code, 0);
    ASSERT_EQ(::chmod(kPinDir.c_str(), 0755), 0);

    const ToolRun refused = run_tool({kLoad});
    EXPECT_EQ(refused.exit_code, 7) << describe(refused);
    EXPECT_EQ(refused.err,
              "tolvane-load: /sys/fs/bpf/cputolvane is a directory that group or others may open "
              "(mode 0755), and so take the tracking client's lock; run tolvane-load --unload, "
              "then tolvane-load again, to make it anew closed to them\n");
    const ToolRun unload = run_tool({kLoad, "--unload"});
    EXPECT_EQ(unload.exit_code, 0) << describe(unload);
    EXPECT_THAT(unload.out, HasSubstr("removed 10 pins and"));
    const ToolRun load = run_tool({kLoad});
    EXPECT_EQ(load.exit_code, 0) << describe(load);
    struct stat st {};
    ASSERT_EQ(::lstat(kPinDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fresh_bpffs("mode=0700"));
}

// Unloading under a tracking client would remove the pin that keeps its
// interval timers alive: it is refused with a status of its own, naming the
// client, unless forced.
TEST(TolvaneLoadUnload, RefusedUnderATrackingClientUnlessForced) {
    TOLVANE_REQUIRE_SANDBOX();
    ASSERT_TRUE(fresh_bpffs("mode=0700"));
    ASSERT_EQ(run_tool({kLoad}).exit_code, 0);
    const auto pins_left = [] {
        int n = 0;
        for (const std::string& pin : kPinNames) {
            struct stat st {};
            if (::lstat((kPinDir + "/" + pin).c_str(), &st) == 0) ++n;
        }
        return n;
    };
    {
        const LockHolderProcess client(kPinDir, LOCK_EX, "tolvane-top");
        ASSERT_TRUE(client.locked());
        const ToolRun refused = run_tool({kLoad, "--unload"});
        EXPECT_EQ(refused.exit_code, 8) << describe(refused);
        EXPECT_EQ(refused.err, "tolvane-load: the tracking client pid " +
                                   std::to_string(client.pid()) +
                                   " (tolvane-top) holds /sys/fs/bpf/cputolvane/; unloading would "
                                   "stop the interval timers it counts with: stop it first, or "
                                   "unload anyway with --force\n");
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(pins_left(), static_cast<int>(kPinNames.size()));

        const ToolRun forced = run_tool({kLoad, "--unload", "--force"});
        EXPECT_EQ(forced.exit_code, 0) << describe(forced);
        EXPECT_EQ(forced.err, "tolvane-load: unloading under the tracking client pid " +
                                  std::to_string(client.pid()) +
                                  " (tolvane-top) (--force): its interval timers stop\n");
        EXPECT_EQ(pins_left(), 0);
    }
    // Nobody holds it: no question asked.
    ASSERT_EQ(run_tool({kLoad}).exit_code, 0);
    const ToolRun unload = run_tool({kLoad, "--unload"});
    EXPECT_EQ(unload.exit_code, 0) << describe(unload);
    EXPECT_EQ(unload.err, "");
    EXPECT_TRUE(fresh_bpffs("mode=0700"));
}

// On a bpffs remounted read-only nothing can be pinned, removed or opened for
// writing: both runs say so, with the fix, instead of sending the user to an
// unload that cannot work there.
TEST(TolvaneLoadReadOnly, SaysTheBpfFileSystemIsReadOnly) {
    TOLVANE_REQUIRE_SANDBOX();
    ASSERT_TRUE(fresh_bpffs("mode=0700"));
    ASSERT_EQ(run_tool({kLoad}).exit_code, 0);
    ASSERT_EQ(::mount("bpf", kRoot.c_str(), "bpf", MS_REMOUNT | MS_RDONLY, "mode=0700"), 0)
        << std::strerror(errno);
    for (const char* mode : {"", "--unload"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> argv{kLoad};
        if (*mode != '\0') argv.emplace_back(mode);
        const ToolRun run = run_tool(argv);
        EXPECT_EQ(run.exit_code, 1) << describe(run);
        EXPECT_EQ(run.err,
                  "tolvane-load: /sys/fs/bpf is mounted read-only; remount it read-write (mount -o "
                  "remount,rw /sys/fs/bpf) and run tolvane-load again\n");
    }
    ASSERT_EQ(::mount("bpf", kRoot.c_str(), "bpf", MS_REMOUNT, "mode=0700"), 0)
        << std::strerror(errno);
    const ToolRun again = run_tool({kLoad});
    EXPECT_EQ(again.exit_code, 0) << describe(again);
    EXPECT_THAT(again.out, HasSubstr("already loaded"));
    EXPECT_TRUE(fresh_bpffs("mode=0700"));
}

}  // namespace
}  // namespace tolvane::test
