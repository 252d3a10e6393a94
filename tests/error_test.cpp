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
        int os_error;
    };
    const Case cases[] = {
        {Error::text("RAPL interface not available"), "RAPL interface not available", false, 0},
        {Error::text(""), "", false, 0},
        {Error::os(ENOENT), "No such file or directory (os error 2)", true, ENOENT},
        {Error::os(EOPNOTSUPP), "Operation not supported (os error 95)", true, EOPNOTSUPP},
        // A call that failed without setting errno is still an OS error.
        {Error::os(0), "Success (os error 0)", true, 0},
        // Numbers the C library has no text for keep their number.
        {Error::os(524), "Unknown error 524 (os error 524)", true, 524},
        // A tool's own words about an OS failure: shown as they stand, the
        // number kept for the tool's exit status.
        {Error::text_about_os("cannot open /sys/fs/bpf: Permission denied", EACCES),
         "cannot open /sys/fs/bpf: Permission denied", false, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.is_os(), c.is_os);
        EXPECT_EQ(c.error.os_error(), c.os_error);
    }
    EXPECT_NE(Error::os(0), Error::text(""));
}

}  // namespace
}  // namespace tolvane
