/* SPDX-License-Identifier: BSD-3-Clause */
// Reading the pinned per-UID cycle map: UID (4-byte key, host order) to one
// 64-bit cycle count per possible CPU. Two ways to read it, the key walk
// with one per-CPU lookup per key and batched lookups, and a reader that
// takes the batches where the kernel has them and the walk elsewhere.
//
// Neither way is one atomic reading: the in-kernel program keeps counting,
// and entries come and go while they are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "kernel.h"
#include "pinned_map.h"

namespace tolvane {

inline constexpr std::uint32_t UID_KEY_SIZE = sizeof(std::uint32_t);
inline constexpr std::uint32_t CYCLE_VALUE_SIZE = sizeof(std::uint64_t);

// UID -> its per-CPU cycle values, slot i for the i-th possible CPU.
using UidCpuCycles = std::unordered_map<std::uint32_t, std::vector<std::uint64_t>>;

// One entry as a read hands it over. `values` is null when the entry left
// the map between the walk meeting its key and the lookup.
using UidEntryVisitor = std::function<Result<void>(std::uint32_t uid, const PerCpuValues* values)>;

// What a failed step of the key walk other than ENOENT means: the library
// takes it as the end of the walk, as it takes ENOENT; the monitor reports it.
enum class WalkFailure { ends_walk, is_error };

// The key walk (KeyWalk) with one lookup_percpu per key, in walk order.
// A map whose keys are not 4 bytes fails at its first key with
// "key_size 4 != <key size>", before that key is looked up. The walk ends
// after `max_keys` keys; a lookup error or a visitor error ends it with that
// error.
Result<void> walk_uid_entries(Kernel& kernel, const PinnedMap& map, std::uint64_t max_keys,
                              WalkFailure failure, const UidEntryVisitor& visit);

// Batched lookups of up to BATCH_ENTRIES entries each, every entry visited
// as it comes. Fails with the kernel's error, which is EINVAL, EOPNOTSUPP or
// ENOTSUPP (524) where it cannot batch the map.
inline constexpr std::uint32_t BATCH_ENTRIES = 256;
Result<void> lookup_uid_batches(Kernel& kernel, const PinnedMap& map, const UidEntryVisitor& visit);

// Whether a batched read's error says that only batching is missing.
bool batching_unsupported(const Error& error);

// How a reader opens the pin: the monitor reads beside the tracking client
// and must never change the map.
enum class MapAccess { read_write, read_only };

class UidMapReader {
  public:
    // The pin at `path`: bpf_obj_get, or bpf_obj_get_opts with BPF_F_RDONLY.
    // Fails with the OS error.
    static Result<OwnedFd> open_pin(Kernel& kernel, const char* path, MapAccess access);

    // A reader over an open map, which must be a BPF_MAP_TYPE_PERCPU_HASH
    // with 4-byte keys and 8-byte values, else "not the per-UID cycle map
    // (type T, key size K, value size V; expected per-CPU hash 5, key size 4,
    // value size 8)"; OS errors of the query and of the possible-CPU count
    // (EINVAL for a count of 0) are passed on.
    static Result<UidMapReader> over(Kernel& kernel, OwnedFd fd);

    // Every UID's per-CPU values, exactly possible_cpus() slots each: the
    // batches, or the walk where batching is unsupported. An entry that
    // leaves the map while it is read is simply absent.
    Result<UidCpuCycles> read() const;
    Result<UidCpuCycles> read_batched() const;
    // A walk that the deletion of its cursor sends back to the first key can
    // meet a UID twice (the later lookup wins); it stops after
    // 2 * max_entries + 2 keys in any case.
    Result<UidCpuCycles> read_walk() const;

    std::size_t possible_cpus() const { return cpus_; }
    std::uint32_t max_entries() const { return max_entries_; }
    // Borrowed; the reader keeps ownership.
    int fd() const { return map_.fd.get(); }

  private:
    UidMapReader(Kernel& kernel, PinnedMap map, std::uint32_t max_entries, std::size_t cpus)
        : kernel_(&kernel), map_(std::move(map)), max_entries_(max_entries), cpus_(cpus) {}

    Kernel* kernel_;
    PinnedMap map_;
    std::uint32_t max_entries_;
    std::size_t cpus_;
};

}  // namespace tolvane
