// SPDX-License-Identifier: BSD-3-Clause
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "exit_codes.h"
#include "sampler.h"
#include "terminal.h"
#include "textfile.h"

namespace tolvane::top {
namespace {

std::atomic<bool> g_stop{false};
// Readable once a stop was requested; polled by sleep_until.
int g_wake_fd = -1;

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Waits for a second stop signal until the grace is over; returns either way.
void wait_out_the_grace(const sigset_t& set) {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += kStopGraceMilliseconds * 1000000L;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        long left_ns =
            (deadline.tv_sec - now.tv_sec) * 1000000000L + (deadline.tv_nsec - now.tv_nsec);
        if (left_ns <= 0) return;
        const timespec left{left_ns / 1000000000L, left_ns % 1000000000L};
        if (::sigtimedwait(&set, nullptr, &left) >= 0) return;  // a second signal
        if (errno != EINTR) return;                             // EAGAIN: grace is over
    }
}

void wait_for_stop_signals(sigset_t set) {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    g_stop.store(true);
    const std::uint64_t one = 1;
    (void)!::write(g_wake_fd, &one, sizeof one);

    wait_out_the_grace(set);
    // The run loop is stuck in a library call (or this is the second signal).
    remove_unfinished_temporary();
    restore_terminal();
    static const char kMessage[] =
        "tolvane-top: stopped while a libtolvane call had not returned; tracking ends "
        "with the process\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(kExitOk);
}

}  // namespace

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

int start_stop_signal_thread() {
    const sigset_t set = stop_signals();
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) return err;
    g_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_wake_fd < 0) return errno;
    try {
        std::thread(wait_for_stop_signals, set).detach();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

bool stop_requested() {
    return g_stop.load();
}

void sleep_until(double deadline) {
    (void)wait_until(deadline, {});
}

int wait_until(double deadline, std::span<const int> fds) {
    std::vector<pollfd> polled{{.fd = g_wake_fd, .events = POLLIN, .revents = 0}};
    for (const int fd : fds) polled.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    while (!stop_requested()) {
        const double left = deadline - monotonic_seconds();
        if (left <= 0) return -1;
        // Whole milliseconds, rounded up so that the loop does not spin.
        ::poll(polled.data(), polled.size(),
               static_cast<int>(std::ceil(std::min(left, 3600.0) * 1000.0)));
        for (std::size_t i = 1; i < polled.size(); ++i) {
            if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                return static_cast<int>(i - 1);
            }
        }
    }
    return -1;
}

}  // namespace tolvane::top
