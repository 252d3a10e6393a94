// SPDX-License-Identifier: BSD-3-Clause
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tolvane {
namespace {

TEST(Error, DisplaysATextAsItStandsAndAnOsErrorWithItsNumber) {
    struct Case {
        Error error;
        std::string display;
        bool is_os;
    };
    const Case cases[] = {
        {Error::text("RAPL interface not available"), "RAPL interface not available", false},
        {Error::text(""), "", false},
        {Error::os(ENOENT), "No such file or directory (os error 2)", true},
        {Error::os(EOPNOTSUPP), "Operation not supported (os error 95)", true},
        // A call that failed without setting errno is still an OS error.
        {Error::os(0), "Success (os error 0)", true},
        // Numbers the C library has no text for keep their number.
        {Error::os(524), "Unknown error 524 (os error 524)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.is_os(), c.is_os);
    }
    EXPECT_NE(Error::os(0), Error::text(""));
}

}  // namespace
}  // namespace tolvane
