#include "process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "report.h"

namespace tolvane::top {

void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is `fd`: the ones below it are open by now.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0) ::_exit(kExitFailure);  // nowhere to say so
        if (null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

}  // namespace tolvane::top
