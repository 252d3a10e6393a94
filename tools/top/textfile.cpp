#include "textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "text.h"

namespace tolvane::top {
namespace {

// The temporary file a write is filling, for remove_unfinished_temporary in
// another thread; owned by whoever takes it out.
std::atomic<std::string*> g_unfinished{nullptr};

class Unfinished {
  public:
    explicit Unfinished(const std::string& temp) { g_unfinished.store(new std::string(temp)); }
    ~Unfinished() { delete g_unfinished.exchange(nullptr); }
    Unfinished(const Unfinished&) = delete;
    Unfinished& operator=(const Unfinished&) = delete;
};

}  // namespace

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string format_textfile(const Totals& totals, UserNames& users) {
    std::string out;
    out +=
        "# HELP tolvane_uid_energy_joules_total Package energy attributed to the UID by "
        "libtolvane since tolvane-top started.\n"
        "# TYPE tolvane_uid_energy_joules_total counter\n";
    for (const auto& [uid, uj] : totals.uid_energy_uj) {
        out += "tolvane_uid_energy_joules_total{uid=\"" + std::to_string(uid) + "\",user=\"" +
               label_value(users.name(uid)) + "\"} " + joules(uj) + "\n";
    }
    out +=
        "# HELP tolvane_package_energy_joules_total Processor package energy consumed since "
        "tolvane-top started.\n"
        "# TYPE tolvane_package_energy_joules_total counter\n"
        "tolvane_package_energy_joules_total " +
        joules(totals.package_energy_uj) +
        "\n"
        "# HELP tolvane_desync_total Desynchronisations counted by the in-kernel program "
        "since tracking started.\n"
        "# TYPE tolvane_desync_total counter\n"
        "tolvane_desync_total " +
        std::to_string(totals.desync) + "\n";
    return out;
}

bool write_file_atomically(const std::string& path, const std::string& content,
                           std::string& error) {
    const std::size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "/." + base + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot create a temporary file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    const Unfinished unfinished(temp);
    bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        error = "cannot write " + temp + ": " + std::strerror(saved);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return true;
}

void remove_unfinished_temporary() {
    if (std::string* temp = g_unfinished.exchange(nullptr)) ::unlink(temp->c_str());
}

}  // namespace tolvane::top
