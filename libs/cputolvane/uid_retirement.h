/* SPDX-License-Identifier: BSD-3-Clause */
// Retiring UIDs from the per-UID cycle map: the tracking client deletes the
// entries of UIDs that have stopped running, so that a long-running host
// keeps slots free for the UIDs that come after them. Nothing in the
// in-kernel program frees a slot; without this, only a start empties the map.
//
// A per-CPU hash has no compare-and-delete. Each entry is looked up again
// right before its delete and deleted only when every CPU's value still
// equals the one the caller last read, so an entry that has been charged
// since is kept. A charge that lands between that lookup and the delete (two
// system calls apart) is lost with the entry; the caller keeps the values it
// read, not those.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "kernel.h"
#include "pinned_map.h"

namespace tolvane {

// A UID to retire and the per-CPU values its entry had when last read, one
// per possible CPU.
struct UidRetirement {
    std::uint32_t uid = 0;
    std::vector<std::uint64_t> per_cpu;
};

// The rule above for one entry of a per-CPU cycle map (the per-UID one or
// the per-cgroup one): the entry at `key` is looked up again and deleted
// only when every CPU's value still equals `expected`. True when it was
// deleted; false when it changed or is gone (ENOENT is no error).
Result<bool> delete_if_unchanged(Kernel& kernel, const PinnedMap& map,
                                 std::span<const std::byte> key,
                                 std::span<const std::uint64_t> expected);

}  // namespace tolvane
