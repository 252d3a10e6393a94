// SPDX-License-Identifier: BSD-3-Clause
// main() of the real-kernel suites: the sandbox is entered before gtest (or
// anything else) can start a thread, since unshare(CLONE_NEWNS) needs a
// single-threaded process.
#include <gtest/gtest.h>

#include <cstdio>

#include "sandbox.h"

int main(int argc, char** argv) {
    const std::string why = tolvane::test::enter_sandbox();
    if (!why.empty()) std::fprintf(stderr, "real-kernel tests unavailable: %s\n", why.c_str());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
