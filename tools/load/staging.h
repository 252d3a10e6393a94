/* SPDX-License-Identifier: BSD-3-Clause */
// The staging directory: where one loader pins everything before the whole
// set appears under the pin directory at once.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "load.h"

namespace tolvane::load {

// A staging directory of this process's own in the bpffs root, named
// "cputolvane-staging-<pid>-<random>", made by a mkdir that fails if the name
// exists and locked (flock) for as long as this object lives. Unless it has
// become the pin directory, it goes again, with its pins, when the object
// does.
class StagingDir {
  public:
    static Result<StagingDir> create(int root_fd);

    StagingDir(StagingDir&&) noexcept = default;
    StagingDir& operator=(StagingDir&&) = delete;
    ~StagingDir();

    // Pins the object behind `object_fd` as `name` in the directory.
    Result<void> pin(const char* name, int object_fd);

    // Renames the directory into place as the pin directory, never replacing
    // an entry of that name; false when one exists.
    Result<bool> publish();

    // Moves the pins one by one into the existing pin directory, never
    // replacing a file there; false, with the pins moved so far removed
    // again, when a pin of the same name appears meanwhile.
    Result<bool> move_pins_into(int pin_dir_fd);

  private:
    StagingDir(int root_fd, std::string name, OwnedFd fd, const struct stat& st)
        : root_fd_(root_fd), name_(std::move(name)), fd_(std::move(fd)), st_(st) {}

    int root_fd_;       // borrowed
    std::string name_;  // in the root
    OwnedFd fd_;        // holds the lock; invalid once published or moved from
    struct stat st_;
    std::vector<const char*> pinned_;
};

// Removes the staging directories that loaders which died left behind,
// touching only those it can prove a loader's: named as a loader names
// them, real directories owned by root and closed to others, and not locked
// by a live loader. Only the loader's pins are removed from them. Returns
// how many were removed; says which entries were left alone.
int remove_stale_staging(int root_fd);

}  // namespace tolvane::load
