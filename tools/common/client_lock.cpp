// SPDX-License-Identifier: BSD-3-Clause
#include "client_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <streambuf>
#include <string_view>

#include "cpu_cycle_tracker.h"

namespace tolvane::tools {
namespace {

constexpr std::size_t kMaxLockLines = 1000000;

// The kernel hands out /proc/locks one page per read(), each page a snapshot
// of its own. A lock taken or released between two pages, in the part of the
// list already read, shifts the rest: the next page starts a line or more too
// far (or too early), and a lock held all along can be missing from the text.
// Only a text that came in one read is one snapshot; a holder missing from a
// longer one is looked for again, in up to this many reads in all. (On a busy
// machine one read in three can miss a given lock: sixteen all missing it is
// out of reach.)
constexpr int kLockListReads = 16;

// A read-only stream over a descriptor that counts the read() calls that
// returned text.
class CountingReadBuf : public std::streambuf {
  public:
    explicit CountingReadBuf(int fd) : fd_(fd) {}
    int reads() const { return reads_; }

  protected:
    int_type underflow() override {
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return traits_type::eof();
            ++reads_;
            setg(buffer_, buffer_, buffer_ + n);
            return traits_type::to_int_type(buffer_[0]);
        }
    }

  private:
    int fd_;
    int reads_ = 0;
    char buffer_[16384];
};

// "maj:min:inode" as /proc/locks prints it: the device numbers in hex.
bool parse_file_id(const std::string& text, dev_t& dev, ino_t& ino) {
    unsigned int major_number = 0;
    unsigned int minor_number = 0;
    unsigned long long inode = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%x:%x:%llu%c", &major_number, &minor_number, &inode, &tail) !=
        3) {
        return false;
    }
    dev = makedev(major_number, minor_number);
    ino = static_cast<ino_t>(inode);
    return true;
}

// The pid of a held flock on `dev`:`ino` that one line of the kernel's lock
// list shows: "1: FLOCK  ADVISORY  WRITE 1234 00:2d:17 0 EOF" (a waiter has
// "->" after the id). None for any other line.
std::optional<pid_t> held_flock_pid(const std::string& line, dev_t dev, ino_t ino) {
    std::istringstream fields(line);
    std::string id, type, mode, access, pid_text, file;
    fields >> id >> type;
    if (type != "FLOCK") return std::nullopt;
    fields >> mode >> access >> pid_text >> file;
    dev_t entry_dev = 0;
    ino_t entry_ino = 0;
    if (!parse_file_id(file, entry_dev, entry_ino)) return std::nullopt;
    if (entry_dev != dev || entry_ino != ino) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(pid_text.c_str(), &end, 10);
    if (end == pid_text.c_str() || *end != '\0' || pid < 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// The command name of `pid`, with anything but printable ASCII as '?'.
std::string command_name(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "";
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string name(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    for (char& c : name) {
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    return name;
}

// The pids /proc/locks gives for flocks on `dev`:`ino`, read again while a
// longer text may have missed them (see kLockListReads).
std::vector<pid_t> read_flock_holders(dev_t dev, ino_t ino, pid_t self) {
    for (int attempt = 0; attempt < kLockListReads; ++attempt) {
        const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        CountingReadBuf text(fd);
        std::istream locks(&text);
        std::vector<pid_t> pids = find_flock_holders(locks, dev, ino, self);
        const bool one_snapshot = text.reads() <= 1;
        ::close(fd);
        if (!pids.empty() || one_snapshot) return pids;
    }
    return {};
}

bool is_decimal(const char* name) {
    if (*name == '\0') return false;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

// The start of file `name` in the directory `dir_fd`, at most kFdinfoBytes:
// a descriptor's fdinfo lists its locks, flocks first, before what its kind
// of file adds (an epoll set's members, for example), which can be long.
constexpr std::size_t kFdinfoBytes = 16384;
std::string read_start(int dir_fd, const char* name) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "";
    std::string text(kFdinfoBytes, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(used);
    return text;
}

// Whether the live process `pid` has a descriptor on the open file that holds
// the flock on `dev`:`ino`. Only the fdinfo text is read: it comes from the
// kernel's own records, where a stat of /proc/PID/fd/N would ask the
// descriptor's file system, which a user's FUSE server could leave hanging.
// An exited process (or a zombie) has no descriptors left to list.
bool has_locked_file_open(pid_t pid, dev_t dev, ino_t ino) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fdinfo";
    const int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir_fd < 0) return false;
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return false;
    }
    bool holds = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_decimal(entry->d_name)) continue;
        std::istringstream fdinfo(read_start(dir_fd, entry->d_name));
        if (fdinfo_holds_flock(fdinfo, dev, ino)) {
            holds = true;
            break;
        }
    }
    ::closedir(dir);
    return holds;
}

// A live process other than `self` that has the locked file open: the one
// the lock was left to when the process that took it forked and exited.
std::optional<pid_t> find_process_holding(dev_t dev, ino_t ino, pid_t self) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::optional<pid_t> found;
    while (const dirent* entry = ::readdir(proc)) {
        if (!is_decimal(entry->d_name)) continue;
        const long pid = std::strtol(entry->d_name, nullptr, 10);
        if (pid <= 0 || pid == self) continue;
        if (has_locked_file_open(static_cast<pid_t>(pid), dev, ino)) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    ::closedir(proc);
    return found;
}

LockHolder named(pid_t pid) {
    return LockHolder{.pid = pid, .name = command_name(pid)};
}

}  // namespace

const char* const kPinDirectory = paths::PIN_DIRECTORY;

std::vector<pid_t> find_flock_holders(std::istream& locks, dev_t dev, ino_t ino, pid_t self) {
    std::vector<pid_t> pids;
    std::string line;
    for (std::size_t n = 0; n < kMaxLockLines && std::getline(locks, line); ++n) {
        const std::optional<pid_t> pid = held_flock_pid(line, dev, ino);
        if (pid && !(*pid != 0 && *pid == self)) pids.push_back(*pid);
    }
    return pids;
}

bool fdinfo_holds_flock(std::istream& fdinfo, dev_t dev, ino_t ino) {
    constexpr std::string_view kLockField = "lock:";
    std::string line;
    for (std::size_t n = 0; n < kMaxLockLines && std::getline(fdinfo, line); ++n) {
        if (!line.starts_with(kLockField)) continue;
        if (held_flock_pid(line.substr(kLockField.size()), dev, ino)) return true;
    }
    return false;
}

std::optional<LockHolder> client_lock_holder(const char* directory, pid_t last_pid) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, directory, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    const pid_t self = ::getpid();
    const std::vector<pid_t> pids = read_flock_holders(st.st_dev, st.st_ino, self);
    if (pids.empty()) return std::nullopt;
    for (const pid_t pid : pids) {
        if (pid != 0 && has_locked_file_open(pid, st.st_dev, st.st_ino)) return named(pid);
    }
    // The kernel shows 0 for a process outside this PID namespace.
    if (std::find(pids.begin(), pids.end(), 0) != pids.end()) return LockHolder{};
    if (last_pid > 0 && last_pid != self && has_locked_file_open(last_pid, st.st_dev, st.st_ino)) {
        return named(last_pid);
    }
    if (const auto pid = find_process_holding(st.st_dev, st.st_ino, self)) return named(*pid);
    // The lock may have gone while the processes were looked through.
    if (read_flock_holders(st.st_dev, st.st_ino, self).empty()) return std::nullopt;
    return LockHolder{.unknown = true};
}

std::string describe_holder(const LockHolder& holder) {
    if (holder.pid == 0) return nameless_holder(holder);
    std::string text = "pid " + std::to_string(holder.pid);
    return holder.name.empty() ? text : text + " (" + holder.name + ")";
}

}  // namespace tolvane::tools
