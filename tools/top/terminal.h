/* SPDX-License-Identifier: BSD-3-Clause */
// The terminal of the interactive screen: keys read as they are typed, the
// screen drawn on the alternate screen with the cursor hidden, and all of it
// given back as it was on every way out (return, error, stop signal).
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace tolvane::top {

// While it lives, the terminal on `in_fd` reads keys one by one without
// echo (the signal keys still signal, but the suspend key is off: a stopped
// tolvane-top would leave the terminal as it set it) and `out_fd` shows the
// alternate screen without a cursor. Its end puts back the terminal's
// settings and the normal screen. Meanwhile the tools' warnings are held
// (they would be drawn over, and go with the alternate screen) and printed
// to standard error once the terminal is back. One at a time per process.
class TerminalSession {
  public:
    static Result<TerminalSession> open(int in_fd, int out_fd);
    TerminalSession(TerminalSession&& other) noexcept : active_(other.active_) {
        other.active_ = false;
    }
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;
    TerminalSession& operator=(TerminalSession&&) = delete;
    ~TerminalSession();

    // Readable after the terminal was resized (SIGWINCH); drain it with
    // take_resize().
    int resize_fd() const;
    // Whether a resize came since the last call.
    bool take_resize();

  private:
    TerminalSession() = default;
    bool active_ = true;
};

// The warnings held by the open session, oldest first.
const std::vector<std::string>& held_warnings();

// Puts the terminal back as the session found it, if a session is open;
// async-signal-safe (tcsetattr and write only), for the stop thread that
// ends the process itself.
void restore_terminal();

// What can be read from `fd` now (it was found readable), at most 256
// bytes; empty at the end of the input or on an error.
std::string read_available(int fd);

}  // namespace tolvane::top
