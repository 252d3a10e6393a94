/* SPDX-License-Identifier: BSD-3-Clause */
// The BPF file system as the loader meets it: mounted if need be, and every
// entry reached through a directory descriptor, never through a link.
#pragma once

#include <sys/stat.h>

#include <string>

#include "load.h"
#include "tolvane_layout.h"

namespace tolvane::load {

// The pin directory's name in the bpffs root.
inline constexpr const char* kPinDirName = TOLVANE_PIN_DIR_NAME;

// Mounts bpffs (mode 0700) at the root when nothing is mounted there.
Result<void> ensure_bpffs();

// The bpffs root, opened; an invalid descriptor when no bpffs is mounted
// there. Refuses a root that others may write to without the sticky bit
// (anyone could then rename the loader's entries): the unsafe-directory case;
// and a read-only one, as an EROFS failure.
Result<OwnedFd> open_bpffs_root();

// A path that reaches `name` inside the open directory `dir_fd`, for the
// calls that take only a path (bpf_obj_get, bpf_obj_pin): it goes through
// the descriptor, not through names someone else could change.
std::string path_in(int dir_fd, const char* name);

// Succeeds when `st` (from fstatat with AT_SYMLINK_NOFOLLOW) is a real
// directory owned by root that neither group nor others may write; else
// fails with what it is ("a symlink", ...).
Result<void> check_roots_directory(const struct stat& st);

// Opens `name` in `dir_fd` as a directory without following a link, and
// checks that it is still the object `expected` describes. Fails with the
// operating-system error.
Result<OwnedFd> open_directory_at(int dir_fd, const char* name, const struct stat& expected);

// The pin directory, opened; an invalid descriptor when there is none.
// Anything else in its place is refused: the unsafe-directory case.
Result<OwnedFd> open_pin_dir(int root_fd);

// The same, for pinning into: the directory must also be one that group and
// others cannot open, since whoever opens it can take the lock that makes a
// tracker the machine's one tracking client. Such a directory (as earlier
// loaders made it, mode 0755) is refused as unsafe; --unload still removes
// its pins.
Result<OwnedFd> open_pin_dir_to_load(int root_fd);

}  // namespace tolvane::load
