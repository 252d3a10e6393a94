// SPDX-License-Identifier: BSD-3-Clause
#include "client_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <streambuf>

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

}  // namespace

const char* const kPinDirectory = paths::PIN_DIRECTORY;

std::optional<pid_t> find_flock_holder(std::istream& locks, dev_t dev, ino_t ino, pid_t self) {
    std::string line;
    for (std::size_t n = 0; n < kMaxLockLines && std::getline(locks, line); ++n) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:2d:17 0 EOF"; a waiter has "->" after the id.
        std::istringstream fields(line);
        std::string id, type, mode, access, pid_text, file;
        fields >> id >> type;
        if (type == "->") continue;
        fields >> mode >> access >> pid_text >> file;
        if (type != "FLOCK") continue;
        dev_t entry_dev = 0;
        ino_t entry_ino = 0;
        if (!parse_file_id(file, entry_dev, entry_ino)) continue;
        if (entry_dev != dev || entry_ino != ino) continue;
        char* end = nullptr;
        const long pid = std::strtol(pid_text.c_str(), &end, 10);
        if (end == pid_text.c_str() || *end != '\0' || pid < 0) continue;
        if (pid != 0 && pid == self) continue;
        return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

std::optional<LockHolder> client_lock_holder(const char* directory) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, directory, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    for (int attempt = 0; attempt < kLockListReads; ++attempt) {
        const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        CountingReadBuf text(fd);
        std::istream locks(&text);
        const std::optional<pid_t> pid = find_flock_holder(locks, st.st_dev, st.st_ino, ::getpid());
        const bool one_snapshot = text.reads() <= 1;
        ::close(fd);
        if (pid) return LockHolder{.pid = *pid, .name = *pid != 0 ? command_name(*pid) : ""};
        if (one_snapshot) break;
    }
    return std::nullopt;
}

}  // namespace tolvane::tools
