/* SPDX-License-Identifier: BSD-3-Clause */
// A descriptor with exactly one owner, closed exactly once through the kernel
// that opened it (so an in-memory kernel's descriptor never reaches the real
// close, and that kernel sees every close in order).
#pragma once

#include <utility>

#include "kernel.h"

namespace tolvane {

class OwnedFd {
  public:
    OwnedFd() = default;
    OwnedFd(Kernel& kernel, int fd) : kernel_(&kernel), fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd(OwnedFd&& other) noexcept : kernel_(other.kernel_), fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            kernel_ = other.kernel_;
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~OwnedFd() { reset(); }

    // The descriptor, borrowed: the caller must not close it.
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor now, if there is one.
    void reset() {
        if (fd_ >= 0) kernel_->close(std::exchange(fd_, -1));
    }

  private:
    Kernel* kernel_ = nullptr;
    int fd_ = -1;
};

}  // namespace tolvane
