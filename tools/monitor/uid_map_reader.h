/* SPDX-License-Identifier: BSD-3-Clause */
// Read-only access to the pinned cycle maps that the in-kernel accounting
// program fills: UID (or cgroup id) -> one 64-bit cycle count per possible
// CPU.
//
// The map is opened with BPF_F_RDONLY, so this reader can never change it:
// it is safe beside the one tracking client of the machine (which empties the
// map when it starts tracking). Its shape is checked once at open. The
// reading itself is the library's (uid_cycle_map.h), on the real kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "attribution.h"
#include "error.h"
#include "tolvane_layout.h"
#include "uid_cycle_map.h"

namespace tolvane::monitor {

using tolvane::MapAccess;

inline constexpr const char* DEFAULT_UID_MAP_PATH = TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_UID_CPU_CYCLE);
inline constexpr const char* DEFAULT_CGROUP_MAP_PATH =
    TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_CGROUP_CPU_CYCLE);

// Where each cycle map is pinned.
template <typename Key>
struct CycleMapPin;
template <>
struct CycleMapPin<std::uint32_t> {
    static constexpr const char* path = DEFAULT_UID_MAP_PATH;
};
template <>
struct CycleMapPin<std::uint64_t> {
    static constexpr const char* path = DEFAULT_CGROUP_MAP_PATH;
};

// A pinned cycle map read read-only: the per-UID map (4-byte keys) or the
// per-cgroup one (8-byte keys).
template <typename Key>
class CycleMapReader {
  public:
    // Opens the pin at `path` read-only and checks that it is a map (not a
    // program or link pinned in its place), of type BPF_MAP_TYPE_PERCPU_HASH,
    // with sizeof(Key)-byte keys and 8-byte values. Errors name the path.
    // The tracking client alone opens a map read-write, to delete entries.
    static Result<CycleMapReader> open(const std::string& path = CycleMapPin<Key>::path,
                                       MapAccess access = MapAccess::read_only);

    // Every key's per-CPU values, slot i for the i-th possible CPU, exactly
    // possible_cpus() of them. Batched lookups where the kernel has them,
    // else the key walk. An entry that leaves the map while it is read is
    // simply absent. Not one atomic reading: the program keeps counting.
    Result<CpuCycles<Key>> read() const { return reader_.read(); }

    // The two ways read() may take, for tests and measurements.
    // read_batched fails with EINVAL/EOPNOTSUPP where the kernel lacks
    // BPF_MAP_LOOKUP_BATCH for the map.
    Result<CpuCycles<Key>> read_batched() const { return reader_.read_batched(); }
    // get_next_key then one lookup per key. A walk that the deletion of its
    // cursor sends back to the first key can meet a key twice (the later
    // lookup wins); it stops after 2 * max_entries + 2 keys in any case.
    Result<CpuCycles<Key>> read_walk() const { return reader_.read_walk(); }

    // Deletes the entry at `key` when every CPU's value still equals
    // `expected`; opened read-write only. Whether it was deleted.
    Result<bool> delete_if_unchanged(Key key, std::span<const std::uint64_t> expected) const {
        return reader_.delete_if_unchanged(key, expected);
    }

    // libbpf_num_possible_cpus() when the map was opened.
    std::size_t possible_cpus() const { return reader_.possible_cpus(); }
    std::uint32_t max_entries() const { return reader_.max_entries(); }
    // Borrowed; the reader keeps ownership.
    int fd() const { return reader_.fd(); }

  private:
    explicit CycleMapReader(tolvane::CycleMapReader<Key> reader) : reader_(std::move(reader)) {}

    tolvane::CycleMapReader<Key> reader_;
};

extern template class CycleMapReader<std::uint32_t>;
extern template class CycleMapReader<std::uint64_t>;

using UidMapReader = CycleMapReader<std::uint32_t>;
using CgroupMapReader = CycleMapReader<std::uint64_t>;

}  // namespace tolvane::monitor
