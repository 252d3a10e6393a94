// SPDX-License-Identifier: BSD-3-Clause
#include "sandbox.h"

#include <cstdlib>
#include <cstring>

namespace tolvane::test {
namespace {

// Starts non-empty, so a binary whose main() never calls enter_sandbox() skips or fails the tests
// that need the sandbox instead of running them unsandboxed.
std::string g_unavailable = "sandbox not entered";

}  // namespace

std::string enter_sandbox() {
    return g_unavailable = sandbox::enter_sandbox();
}

const std::string& sandbox_unavailable_reason() {
    return g_unavailable;
}

bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace tolvane::test
