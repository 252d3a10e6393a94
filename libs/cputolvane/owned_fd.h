/* SPDX-License-Identifier: BSD-3-Clause */
// A descriptor with exactly one owner, closed exactly once through the kernel
// that opened it (so an in-memory kernel's descriptor never reaches the real
// close, and that kernel sees every close in order).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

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

// Descriptors closed in the order they were added, first to last, whether
// destroyed or reset: the order is written here, not left to how a vector
// happens to destroy its elements.
class OwnedFds {
  public:
    OwnedFds() = default;
    OwnedFds(OwnedFds&&) noexcept = default;
    OwnedFds& operator=(OwnedFds&& other) noexcept {
        if (this != &other) {
            reset();
            fds_ = std::move(other.fds_);
        }
        return *this;
    }
    ~OwnedFds() { reset(); }

    void reserve(std::size_t n) { fds_.reserve(n); }
    void add(OwnedFd fd) { fds_.push_back(std::move(fd)); }
    std::size_t size() const { return fds_.size(); }
    // Borrowed, as OwnedFd::get.
    int get(std::size_t index) const { return fds_[index].get(); }

    void reset() {
        for (OwnedFd& fd : fds_) fd.reset();
        fds_.clear();
    }

  private:
    std::vector<OwnedFd> fds_;
};

}  // namespace tolvane
