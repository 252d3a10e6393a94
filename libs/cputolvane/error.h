/* SPDX-License-Identifier: BSD-3-Clause */
// The library's one error value: a single message, either a text of the
// library's own or an operating-system error number. Callers pass an error on
// as they received it; nothing layers context on top.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tolvane {

class Error {
  public:
    // A text of the library's own, shown as it stands.
    static Error text(std::string message) { return Error(std::move(message), 0, false); }
    // An operating-system error number, shown as "<system text> (os error N)".
    static Error os(int errnum) { return Error({}, errnum, true); }
    // A text of the caller's own about an operating-system error (a tool
    // naming the path it failed on): shown as it stands, and keeping the
    // number, which os_error() gives.
    static Error text_about_os(std::string message, int errnum) {
        return Error(std::move(message), errnum, false);
    }

    // The number of an operating-system error, 0 for a text of the library's own.
    int os_error() const { return errnum_; }
    bool is_os() const { return is_os_; }

    // The one-line display form.
    std::string display() const;

    bool operator==(const Error&) const = default;

  private:
    Error(std::string message, int errnum, bool is_os)
        : message_(std::move(message)), errnum_(errnum), is_os_(is_os) {}

    std::string message_;
    int errnum_;
    bool is_os_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthands for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error::text(std::move(message)));
}
inline std::unexpected<Error> fail_os(int errnum) {
    return std::unexpected(Error::os(errnum));
}

// The system's text for an error number, as strerror gives it.
std::string os_error_text(int errnum);

}  // namespace tolvane
