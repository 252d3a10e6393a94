/* SPDX-License-Identifier: BSD-3-Clause */
// What the command-line tools share: one-line error reports in the
// "tool: text" form, the exit-status convention, and owners for the
// descriptors and directory streams they open.
#pragma once

#include <dirent.h>

#include <memory>
#include <utility>

namespace tolvane::tools {

// Exit statuses every tool uses the same way (GNU convention); a tool's own
// codes start at kExitFirstToolCode.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFirstToolCode = 3;

// Names the tool in every report; call once at the start of main.
void set_program_name(const char* name);
const char* program_name();

// A failure already reported to the user, and the status to exit with.
struct Failure {
    int exit_code;
};

// Prints "<tool>: <text>" as one line on stderr and returns the failure.
[[gnu::format(printf, 2, 3)]] Failure fail(int exit_code, const char* format, ...);

// The same line for something the tool notes and goes on with.
[[gnu::format(printf, 1, 2)]] void warn(const char* format, ...);

// A usage error: one line, then where to find the options; kExitUsage.
[[gnu::format(printf, 1, 2)]] Failure usage_error(const char* format, ...);

// Owns one descriptor, closed exactly once; borrowed descriptors are plain ints.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

struct DirCloser {
    void operator()(DIR* dir) const;
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace tolvane::tools
