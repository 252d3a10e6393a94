/* SPDX-License-Identifier: BSD-3-Clause */
// Reading the pinned per-UID cycle map: UID (4-byte key, host order) to one
// 64-bit cycle count per possible CPU; and the per-cgroup map, the same with
// 8-byte cgroup ids. Two ways to read them, the key walk
// with one per-CPU lookup per key and batched lookups, and a reader that
// takes the batches where the kernel has them and the walk elsewhere.
//
// Neither way is one atomic reading: the in-kernel program keeps counting,
// and entries come and go while they are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "kernel.h"
#include "pinned_map.h"

namespace tolvane {

inline constexpr std::uint32_t UID_KEY_SIZE = sizeof(std::uint32_t);
inline constexpr std::uint32_t CYCLE_VALUE_SIZE = sizeof(std::uint64_t);

// The maps of cycles this reads, by the type of their key: the per-UID map
// (4-byte UIDs) and the per-cgroup map (8-byte cgroup v2 ids). Both hold one
// 64-bit cycle count per possible CPU and are read the same way.
template <typename Key>
struct CycleMapKey;
template <>
struct CycleMapKey<std::uint32_t> {
    static constexpr const char* map_name = "the per-UID cycle map";
};
template <>
struct CycleMapKey<std::uint64_t> {
    static constexpr const char* map_name = "the per-cgroup cycle map";
};

// Key -> its per-CPU cycle values, slot i for the i-th possible CPU.
template <typename Key>
using CpuCycles = std::unordered_map<Key, std::vector<std::uint64_t>>;
using UidCpuCycles = CpuCycles<std::uint32_t>;
using CgroupCpuCycles = CpuCycles<std::uint64_t>;

// One entry as a read hands it over. `values` is null when the entry left
// the map between the walk meeting its key and the lookup.
template <typename Key>
using EntryVisitor = std::function<Result<void>(Key key, const PerCpuValues* values)>;
using UidEntryVisitor = EntryVisitor<std::uint32_t>;

// What a failed step of the key walk other than ENOENT means: the library
// takes it as the end of the walk, as it takes ENOENT; the monitor reports it.
enum class WalkFailure { ends_walk, is_error };

// The key walk (KeyWalk) with one lookup_percpu per key, in walk order.
// A map whose keys are not sizeof(Key) bytes fails at its first key with
// "key_size <sizeof(Key)> != <key size>", before that key is looked up. The
// walk ends after `max_keys` keys; a lookup error or a visitor error ends it
// with that error.
template <typename Key>
Result<void> walk_entries(Kernel& kernel, const PinnedMap& map, std::uint64_t max_keys,
                          WalkFailure failure, const EntryVisitor<Key>& visit);

// Batched lookups of up to BATCH_ENTRIES entries each, every entry visited
// as it comes. Fails with the kernel's error, which is EINVAL, EOPNOTSUPP or
// ENOTSUPP (524) where it cannot batch the map.
inline constexpr std::uint32_t BATCH_ENTRIES = 256;
template <typename Key>
Result<void> lookup_batches(Kernel& kernel, const PinnedMap& map, const EntryVisitor<Key>& visit);

// The per-UID map's walk and batches, as the library reads them.
inline Result<void> walk_uid_entries(Kernel& kernel, const PinnedMap& map, std::uint64_t max_keys,
                                     WalkFailure failure, const UidEntryVisitor& visit) {
    return walk_entries<std::uint32_t>(kernel, map, max_keys, failure, visit);
}
inline Result<void> lookup_uid_batches(Kernel& kernel, const PinnedMap& map,
                                       const UidEntryVisitor& visit) {
    return lookup_batches<std::uint32_t>(kernel, map, visit);
}

// Whether a batched read's error says that only batching is missing.
bool batching_unsupported(const Error& error);

// How a reader opens the pin: the monitor reads beside the tracking client
// and must never change the map.
enum class MapAccess { read_write, read_only };

// The pin at `path`: bpf_obj_get, or bpf_obj_get_opts with BPF_F_RDONLY.
// Fails with the OS error.
Result<OwnedFd> open_map_pin(Kernel& kernel, const char* path, MapAccess access);

template <typename Key>
class CycleMapReader {
  public:
    static Result<OwnedFd> open_pin(Kernel& kernel, const char* path, MapAccess access) {
        return open_map_pin(kernel, path, access);
    }

    // A reader over an open map, which must be a BPF_MAP_TYPE_PERCPU_HASH
    // with sizeof(Key)-byte keys and 8-byte values, else "not the per-UID
    // cycle map (type T, key size K, value size V; expected per-CPU hash 5,
    // key size 4, value size 8)" (the per-cgroup map's name and key size 8
    // for it); OS errors of the query and of the possible-CPU count (EINVAL
    // for a count of 0) are passed on.
    static Result<CycleMapReader> over(Kernel& kernel, OwnedFd fd);

    // Every key's per-CPU values, exactly possible_cpus() slots each: the
    // batches, or the walk where batching is unsupported. An entry that
    // leaves the map while it is read is simply absent.
    Result<CpuCycles<Key>> read() const;
    Result<CpuCycles<Key>> read_batched() const;
    // A walk that the deletion of its cursor sends back to the first key can
    // meet a key twice (the later lookup wins); it stops after
    // 2 * max_entries + 2 keys in any case.
    Result<CpuCycles<Key>> read_walk() const;

    // The entry at `key` deleted when every CPU's value still equals
    // `expected` (delete_if_unchanged, uid_retirement.h); the map must have
    // been opened read-write.
    Result<bool> delete_if_unchanged(Key key, std::span<const std::uint64_t> expected) const;

    std::size_t possible_cpus() const { return cpus_; }
    std::uint32_t max_entries() const { return max_entries_; }
    // Borrowed; the reader keeps ownership.
    int fd() const { return map_.fd.get(); }

  private:
    CycleMapReader(Kernel& kernel, PinnedMap map, std::uint32_t max_entries, std::size_t cpus)
        : kernel_(&kernel), map_(std::move(map)), max_entries_(max_entries), cpus_(cpus) {}

    Kernel* kernel_;
    PinnedMap map_;
    std::uint32_t max_entries_;
    std::size_t cpus_;
};

extern template class CycleMapReader<std::uint32_t>;
extern template class CycleMapReader<std::uint64_t>;
using UidMapReader = CycleMapReader<std::uint32_t>;
using CgroupMapReader = CycleMapReader<std::uint64_t>;

}  // namespace tolvane
