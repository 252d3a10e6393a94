// SPDX-License-Identifier: BSD-3-Clause
#include "user_names.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tolvane::top {

// Resolves a UID through getpwuid_r, falling back to its decimal form. entry() caches either
// outcome, so a failed lookup is not retried.
UserNames::Entry UserNames::look_up(std::uint32_t uid) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int err =
            ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles while too small, from 4096 to at most 1048576 in eight steps; ERANGE
        // at that size ends in the decimal fallback.
        if (err == ERANGE && buffer.size() < (1U << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err == 0 && found != nullptr && found->pw_name != nullptr &&
            found->pw_name[0] != '\0') {
            return {found->pw_name, true};
        }
        return {std::to_string(uid), false};
    }
}

}  // namespace tolvane::top
