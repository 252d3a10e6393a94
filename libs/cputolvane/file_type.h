/* SPDX-License-Identifier: BSD-3-Clause */
// The kind of file a stat mode describes, in words, for error texts that say
// what was found where something else was expected.
#pragma once

#include <sys/stat.h>

namespace tolvane {

inline const char* file_type_name(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "regular file";
        case S_IFDIR:
            return "directory";
        case S_IFCHR:
            return "character device";
        case S_IFBLK:
            return "block device";
        case S_IFIFO:
            return "FIFO";
        case S_IFSOCK:
            return "socket";
        case S_IFLNK:
            return "symbolic link";
        default:
            return "file of unknown type";
    }
}

}  // namespace tolvane
