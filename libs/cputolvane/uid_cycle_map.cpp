// SPDX-License-Identifier: BSD-3-Clause
#include "uid_cycle_map.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "uid_retirement.h"

namespace tolvane {
namespace {

// ENOTSUPP, the kernel-internal "operation not supported" that the batch
// commands give for map types without them.
constexpr int KERNEL_ENOTSUPP = 524;

// Copies the bytes out because a byte span need not be aligned for Key. The span must hold at
// least sizeof(Key) bytes.
template <typename Key>
Key key_of(std::span<const std::byte> bytes) {
    Key key;
    std::memcpy(&key, bytes.data(), sizeof key);
    return key;
}

// The values of a reader's map: 8 bytes per CPU, as checked at open.
std::vector<std::uint64_t> cycle_values(const PerCpuValues& values) {
    std::vector<std::uint64_t> cycles(values.size());
    for (std::size_t cpu = 0; cpu < values.size(); ++cpu) {
        std::memcpy(&cycles[cpu], values[cpu].data(), sizeof(std::uint64_t));
    }
    return cycles;
}

Result<std::size_t> cpus_to_read(Kernel& kernel) {
    const auto n = possible_cpu_count(kernel);
    if (!n) return std::unexpected(n.error());
    // No room for the values the kernel writes would be a buffer overrun.
    if (*n == 0) return fail("Failed to get number of possible CPUs");
    return *n;
}

}  // namespace

// Reads the map one key at a time, with a next-key step and then a lookup. An entry deleted
// between the two reaches the visitor as null, and an error from the visitor ends the walk and is
// returned.
template <typename Key>
Result<void> walk_entries(Kernel& kernel, const PinnedMap& map, std::uint64_t max_keys,
                          WalkFailure failure, const EntryVisitor<Key>& visit) {
    PerCpuValues values;
    KeyWalk walk(kernel, map.fd.get(), map.key_size);
    // The bound makes the walk finish even when deletions keep sending it back to the first key.
    // Reaching it counts as success.
    for (std::uint64_t keys = 0; keys < max_keys; ++keys) {
        if (!walk.next()) {
            // Without is_error, any end of the walk is a success and the entries visited so far
            // stand.
            if (failure == WalkFailure::is_error && walk.end() != -ENOENT) {
                return fail_os(-walk.end());
            }
            return {};
        }
        const auto key = walk.key();
        // Checked only once a key has been found, so an empty map succeeds whatever its key size.
        if (key.size() != sizeof(Key)) {
            return std::unexpected(key_size_error(sizeof(Key), map.key_size));
        }
        const auto found = lookup_percpu(kernel, map, key, values);
        if (!found) return std::unexpected(found.error());
        // `values` is refilled by the next lookup, so a visitor must copy what it wants to keep.
        if (auto visited = visit(key_of<Key>(key), *found ? &values : nullptr); !visited) {
            return visited;
        }
    }
    return {};
}

// Reads the map in groups of up to BATCH_ENTRIES and calls the visitor once per entry, with a
// non-null pointer each time.
template <typename Key>
Result<void> lookup_batches(Kernel& kernel, const PinnedMap& map, const EntryVisitor<Key>& visit) {
    // Stricter than lookup_percpu: a map of unknown type is refused as well.
    if (!is_percpu_map_type(map.map_type)) {
        return std::unexpected(plain_map_error(map.map_type, "lookup"));
    }
    // The kernel packs keys at the map's key size, so a different Key width would misplace them or
    // overrun the array.
    if (map.key_size != sizeof(Key)) {
        return std::unexpected(key_size_error(sizeof(Key), map.key_size));
    }
    const auto cpus = cpus_to_read(kernel);
    if (!cpus) return std::unexpected(cpus.error());
    // Per-CPU values are 8-byte aligned per CPU: round_up(value_size, 8).
    const std::size_t slot = (std::size_t{map.value_size} + 7) / 8 * 8;
    // With 8-byte values and 4 CPUs an entry takes 32 bytes, and entry i starts at 32 * i.
    const std::size_t entry_bytes = slot * *cpus;
    std::vector<Key> keys(BATCH_ENTRIES);
    std::vector<std::byte> batch(entry_bytes * BATCH_ENTRIES);
    // The batch position of a hash map is a 32-bit bucket index; room for 8
    // bytes in case a kernel takes more.
    std::uint64_t in_batch = 0;
    std::uint64_t out_batch = 0;
    bool first = true;
    PerCpuValues values;
    for (;;) {
        // Set again each round, because the kernel overwrites it with the number of entries it
        // returned.
        std::uint32_t count = BATCH_ENTRIES;
        const int rc = kernel.bpf_map_lookup_batch(map.fd.get(), first ? nullptr : &in_batch,
                                                   &out_batch, keys.data(), batch.data(), &count);
        // ENOENT marks the end of the map but can come with a last, partly filled batch, so those
        // entries are visited before returning.
        if (rc < 0 && rc != -ENOENT) return fail_os(-rc);
        // Keeps the loop below inside both arrays.
        if (count > BATCH_ENTRIES) return fail("batch lookup returned more entries than asked for");
        for (std::uint32_t i = 0; i < count; ++i) {
            values.assign(std::span<const std::byte>(batch).subspan(i * entry_bytes, entry_bytes),
                          slot, map.value_size, *cpus);
            if (auto visited = visit(keys[i], &values); !visited) return visited;
        }
        if (rc == -ENOENT) return {};
        // Where this batch stopped is where the next one starts.
        in_batch = out_batch;
        first = false;
    }
}

// The template bodies live in this source file, so a further key type needs its own instantiation
// here to link.
template Result<void> walk_entries<std::uint32_t>(Kernel&, const PinnedMap&, std::uint64_t,
                                                  WalkFailure, const EntryVisitor<std::uint32_t>&);
template Result<void> walk_entries<std::uint64_t>(Kernel&, const PinnedMap&, std::uint64_t,
                                                  WalkFailure, const EntryVisitor<std::uint64_t>&);
template Result<void> lookup_batches<std::uint32_t>(Kernel&, const PinnedMap&,
                                                    const EntryVisitor<std::uint32_t>&);
template Result<void> lookup_batches<std::uint64_t>(Kernel&, const PinnedMap&,
                                                    const EntryVisitor<std::uint64_t>&);

// Kernels without the batch commands answer EINVAL, which can also mean a bad argument, so such a
// failure counts as unsupported too.
bool batching_unsupported(const Error& error) {
    const int err = error.os_error();
    return err == EINVAL || err == EOPNOTSUPP || err == KERNEL_ENOTSUPP;
}

// On success the returned OwnedFd is the descriptor's sole owner, and `kernel` must outlive it
// because the close goes through it.
Result<OwnedFd> open_map_pin(Kernel& kernel, const char* path, MapAccess access) {
    const int fd = access == MapAccess::read_only ? bpf_obj_get_read_only(kernel, path)
                                                  : kernel.bpf_obj_get(path);
    if (fd < 0) return fail_os(-fd);
    return OwnedFd(kernel, fd);
}

// Takes the descriptor by value, so each refusal below closes it.
template <typename Key>
Result<CycleMapReader<Key>> CycleMapReader<Key>::over(Kernel& kernel, OwnedFd fd) {
    const auto info = map_info(kernel, fd.get());
    if (!info) return std::unexpected(info.error());
    const bpf_map_info& head = *info;
    // The later reads copy keys and values by these fixed sizes without checking again, so a map
    // of any other shape must be refused here.
    if (head.type != BPF_MAP_TYPE_PERCPU_HASH || head.key_size != sizeof(Key) ||
        head.value_size != CYCLE_VALUE_SIZE) {
        return fail(
            fmt::format("not {} (type {}, key size {}, value size {}; expected "
                        "per-CPU hash {}, key size {}, value size {})",
                        CycleMapKey<Key>::map_name, head.type, head.key_size, head.value_size,
                        BPF_MAP_TYPE_PERCPU_HASH, sizeof(Key), CYCLE_VALUE_SIZE));
    }
    const int cpus = kernel.libbpf_num_possible_cpus();
    // A count of 0 carries no error number, so it is reported as EINVAL; a negative one gives its
    // own errno.
    if (cpus <= 0) return fail_os(cpus < 0 ? -cpus : EINVAL);
    PinnedMap map{.fd = std::move(fd),
                  .id = head.id,
                  .map_type = head.type,
                  .key_size = head.key_size,
                  .value_size = head.value_size};
    return CycleMapReader(kernel, std::move(map), head.max_entries, static_cast<std::size_t>(cpus));
}

template <typename Key>
Result<bool> CycleMapReader<Key>::delete_if_unchanged(
    Key key, std::span<const std::uint64_t> expected) const {
    std::array<std::byte, sizeof(Key)> bytes;
    std::memcpy(bytes.data(), &key, sizeof key);
    // The qualifier is needed: inside the class, the plain name would find this member and hide
    // the free function.
    return tolvane::delete_if_unchanged(*kernel_, map_, bytes, expected);
}

template <typename Key>
Result<CpuCycles<Key>> CycleMapReader<Key>::read() const {
    auto batched = read_batched();
    // Only a lack of batch support leads to the slower walk; any other failure goes back to the
    // caller. The walk starts from an empty result, so nothing from a failed batch read is mixed
    // in.
    if (batched || !batching_unsupported(batched.error())) return batched;
    return read_walk();
}

template <typename Key>
Result<CpuCycles<Key>> CycleMapReader<Key>::read_batched() const {
    CpuCycles<Key> cycles;
    auto read = lookup_batches<Key>(*kernel_, map_, [&](Key key, const PerCpuValues* v) {
        // A key met twice keeps its later values instead of being added up.
        cycles.insert_or_assign(key, cycle_values(*v));
        return Result<void>{};
    });
    if (!read) return std::unexpected(read.error());
    return cycles;
}

template <typename Key>
Result<CpuCycles<Key>> CycleMapReader<Key>::read_walk() const {
    CpuCycles<Key> cycles;
    // Twice the capacity leaves room for a walk that restarts: 1000 entries allow 2002 steps. The
    // 64-bit factor keeps the product from wrapping.
    const std::uint64_t max_keys = 2ull * max_entries_ + 2;
    // With is_error, a walk that breaks off early fails instead of passing a partial snapshot off
    // as complete.
    auto read = walk_entries<Key>(*kernel_, map_, max_keys, WalkFailure::is_error,
                                  [&](Key key, const PerCpuValues* v) {
                                      // Deleted since the walk saw it.
                                      if (v) cycles.insert_or_assign(key, cycle_values(*v));
                                      return Result<void>{};
                                  });
    if (!read) return std::unexpected(read.error());
    return cycles;
}

// These are the two key widths the reader is built for; its member bodies are visible only in this
// source file.
template class CycleMapReader<std::uint32_t>;
template class CycleMapReader<std::uint64_t>;

}  // namespace tolvane
