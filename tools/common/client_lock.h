/* SPDX-License-Identifier: BSD-3-Clause */
// Who holds libtolvane's one-client lock: the library takes an exclusive
// flock on the pin directory for its tracker's whole life, so that one
// process per machine tracks. Found read-only in /proc/locks; never by
// taking the lock, which would make a real tracker's build fail.
// tolvane-top names the client it observes; tolvane-load the one it will not
// unload under.
#pragma once

#include <sys/types.h>

#include <istream>
#include <optional>
#include <string>

namespace tolvane::tools {

// The pin directory, without the trailing slash (a slash would follow a
// symbolic link there).
extern const char* const kPinDirectory;

struct LockHolder {
    pid_t pid = 0;     // 0: a process outside this PID namespace
    std::string name;  // its command name, printable ASCII; empty when unknown
};

// The first process other than `self` that /proc/locks text shows holding a
// flock (shared or exclusive) on the file `dev`:`ino`. Entries of processes
// waiting for a lock ("->") do not count.
std::optional<pid_t> find_flock_holder(std::istream& locks, dev_t dev, ino_t ino, pid_t self);

// The other process that holds a flock on `directory`, if any.
std::optional<LockHolder> client_lock_holder(const char* directory = kPinDirectory);

}  // namespace tolvane::tools

namespace tolvane::top {
using tools::client_lock_holder;
using tools::find_flock_holder;
using tools::kPinDirectory;
using tools::LockHolder;
}  // namespace tolvane::top
