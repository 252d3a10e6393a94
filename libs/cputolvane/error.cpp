// SPDX-License-Identifier: BSD-3-Clause
#include "error.h"

#include <fmt/format.h>

#include <cstring>

namespace tolvane {

std::string os_error_text(int errnum) {
    char buf[128];
    // GNU strerror_r: returns either buf or a static string.
    return ::strerror_r(errnum, buf, sizeof buf);
}

std::string Error::display() const {
    if (is_os_) return fmt::format("{} (os error {})", os_error_text(errnum_), errnum_);
    return message_;
}

}  // namespace tolvane
