/* SPDX-License-Identifier: BSD-3-Clause */
// Who holds libtolvane's one-client lock: the library takes an exclusive
// flock on the pin directory for its tracker's whole life, so that one
// process per machine tracks. Found read-only in /proc/locks and
// /proc/PID/fdinfo; never by taking the lock, which would make a real
// tracker's build fail. tolvane-top names the client it observes,
// tolvane-load the one it will not unload under.
#pragma once

#include <sys/types.h>

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::tools {

// The pin directory, without the trailing slash (a slash would follow a
// symbolic link there).
extern const char* const kPinDirectory;

struct LockHolder {
    // 0: a process that cannot be named, one outside this PID namespace
    // or, with `unknown`, one it did not find.
    pid_t pid = 0;
    std::string name;  // its command name, printable ASCII; empty when unknown
    // No live process here has the locked file open: the pid /proc/locks
    // gives (the one that took the lock) has exited or closed it, and the
    // lock lives on in a descriptor tolvane-top cannot see.
    bool unknown = false;
};

// How the messages name a holder without a pid.
inline const char* nameless_holder(const LockHolder& holder) {
    return holder.unknown ? "a process that cannot be named" : "a process in another PID namespace";
}

// "pid N (comm)", "pid N" without a name, or the nameless form.
std::string describe_holder(const LockHolder& holder);

// The pids that /proc/locks text gives for the flocks (shared or exclusive)
// held on the file `dev`:`ino`, in order, leaving out `self`. The pid is the
// process that took the lock, which may have exited since, or closed the file
// and left the lock to a child that shares it. Entries of processes waiting
// for a lock ("->") do not count.
std::vector<pid_t> find_flock_holders(std::istream& locks, dev_t dev, ino_t ino, pid_t self);

// Whether the text of one /proc/PID/fdinfo/N shows a flock on `dev`:`ino`:
// the kernel lists there ("lock:" lines) only the locks taken through that
// descriptor's open file, which a flock belongs to.
bool fdinfo_holds_flock(std::istream& fdinfo, dev_t dev, ino_t ino);

// The other process that holds a flock on `directory`, if any: a live one
// that has the locked file open, or an unknown one. `last_pid`, the holder
// found the time before, is asked before all the processes are looked
// through.
std::optional<LockHolder> client_lock_holder(const char* directory = kPinDirectory,
                                             pid_t last_pid = 0);

}  // namespace tolvane::tools

namespace tolvane::top {
using tools::client_lock_holder;
using tools::describe_holder;
using tools::fdinfo_holds_flock;
using tools::find_flock_holders;
using tools::kPinDirectory;
using tools::LockHolder;
using tools::nameless_holder;
}  // namespace tolvane::top
