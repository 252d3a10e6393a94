// SPDX-License-Identifier: BSD-3-Clause
#include "terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "tool_support.h"

namespace tolvane::top {
namespace {

// Both sequences are written with sizeof minus 1, which leaves out the terminating NUL.
constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l";  // alternate screen, cursor hidden
constexpr char kLeave[] = "\x1b[?25h\x1b[?1049l";  // cursor shown, normal screen

// The session's state where the stop thread can reach it: set before
// `g_open` is, read only after.
termios g_saved{};
int g_in_fd = -1;
int g_out_fd = -1;
// Doubles as the claim on the restore: whoever changes it from true to false does the work.
std::atomic<bool> g_open{false};
// Created by the first open() that needs it and kept for later sessions, so the handler's
// descriptor stays valid between them.
int g_resize_pipe[2] = {-1, -1};
// Main thread only, as the warnings are.
std::vector<std::string> g_held;

void hold_warning(const std::string& line) {
    g_held.push_back(line);
}

// Runs as a signal handler, so it only writes a byte to the pipe. When the pipe is full the byte
// is dropped, which loses nothing: unread bytes already announce a resize.
void on_resize(int) {
    // The signal can land between a failed call and its errno check in the interrupted code, so
    // errno is put back.
    const int saved_errno = errno;
    const char byte = 1;
    (void)!::write(g_resize_pipe[1], &byte, 1);
    errno = saved_errno;
}

// Finishes short writes and retries after a signal, but gives up silently on other errors.
// restore_terminal needs it to stay free of allocation and locks.
void write_whole(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

Result<TerminalSession> TerminalSession::open(int in_fd, int out_fd) {
    if (g_open.load()) return fail("the terminal is already in use");
    termios saved{};
    if (::tcgetattr(in_fd, &saved) != 0) {
        return std::unexpected(
            tools::os_failure_text("cannot read the terminal's settings", errno));
    }
    if (g_resize_pipe[0] < 0 && ::pipe2(g_resize_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::unexpected(tools::os_failure_text("cannot watch the terminal's size", errno));
    }
    // Installed only once the pipe exists, because on_resize writes to it.
    struct sigaction resize {};
    resize.sa_handler = on_resize;
    resize.sa_flags = SA_RESTART;
    sigemptyset(&resize.sa_mask);
    ::sigaction(SIGWINCH, &resize, nullptr);

    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // A read returns as soon as one byte is there, with no timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    g_saved = saved;
    g_in_fd = in_fd;
    g_out_fd = out_fd;
    if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
        return std::unexpected(tools::os_failure_text("cannot set up the terminal", errno));
    }
    // Set after the globals above are filled, so a thread that sees true can use them.
    g_open.store(true);
    g_held.clear();
    tools::set_warning_sink(hold_warning);
    write_whole(out_fd, kEnter, sizeof kEnter - 1);
    return TerminalSession();
}

// A moved-from session does nothing. If the stop thread has already restored the terminal, that
// step is skipped here, but the held warnings are still printed.
TerminalSession::~TerminalSession() {
    if (!active_) return;
    restore_terminal();
    ::signal(SIGWINCH, SIG_DFL);
    tools::set_warning_sink(nullptr);
    for (const std::string& line : g_held) std::fprintf(stderr, "%s\n", line.c_str());
    g_held.clear();
}

int TerminalSession::resize_fd() const {
    return g_resize_pipe[0];
}

// Reads until the non-blocking pipe is empty, so several resizes since the last call give a single
// true.
bool TerminalSession::take_resize() {
    char buf[64];
    bool resized = false;
    while (::read(g_resize_pipe[0], buf, sizeof buf) > 0) resized = true;
    return resized;
}

const std::vector<std::string>& held_warnings() {
    return g_held;
}

void restore_terminal() {
    if (!g_open.exchange(false)) return;
    write_whole(g_out_fd, kLeave, sizeof kLeave - 1);
    (void)::tcsetattr(g_in_fd, TCSANOW, &g_saved);
}

// A caller cannot tell end of input, an error and a non-blocking descriptor without data apart:
// each gives an empty string.
std::string read_available(int fd) {
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
}

}  // namespace tolvane::top
