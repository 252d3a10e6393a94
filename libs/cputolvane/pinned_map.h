/* SPDX-License-Identifier: BSD-3-Clause */
// A handle on one pinned BPF map and the three ways the library touches maps:
// the key walk, the per-CPU lookup and the per-CPU update.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "kernel.h"
#include "owned_fd.h"

namespace tolvane {

// The first type number the library has no name for; anything from here on
// is recorded as MAP_TYPE_UNKNOWN.
inline constexpr std::uint32_t FIRST_UNKNOWN_MAP_TYPE = 32;
// Recorded for any type number of 32 or more: newer than anything we know.
inline constexpr std::uint32_t MAP_TYPE_UNKNOWN = 0xffffffffu;

struct PinnedMap {
    OwnedFd fd;
    // The kernel's id of the map object, which the pinned program's list of
    // maps names.
    std::uint32_t id = 0;
    std::uint32_t map_type = MAP_TYPE_UNKNOWN;
    std::uint32_t key_size = 0;
    std::uint32_t value_size = 0;
};

// The map's information record (MAP_INFO_SIZE bytes of it).
Result<bpf_map_info> map_info(Kernel& kernel, int fd);

// Opens a pinned map read-write and records its id, type and sizes; checks nothing.
Result<PinnedMap> open_pinned_map(Kernel& kernel, const char* path);

// Whether the type is one of the four per-CPU map types (unknown is not).
bool is_percpu_map_type(std::uint32_t map_type);
// "BPF_MAP_TYPE_ARRAY (2)", or "unknown" for MAP_TYPE_UNKNOWN.
std::string map_type_name(std::uint32_t map_type);

// The map is per-CPU where a plain write was asked for.
Error percpu_map_error(std::uint32_t map_type);
// The map is plain where a per-CPU write or read was asked for.
Error plain_map_error(std::uint32_t map_type, const char* operation);

// "key_size {} != {}": the length the caller has against the map's key size.
Error key_size_error(std::size_t expected, std::uint32_t key_size);

// Walks a map's keys with bpf_map_get_next_key. Each step passes the key
// returned last as the cursor, also when that entry has been deleted since; a
// hash map then answers with its first key again, so a walk can see a key more
// than once. Any non-zero answer ends the walk, ENOENT after the last key and
// every other failure alike.
class KeyWalk {
  public:
    KeyWalk(Kernel& kernel, int fd, std::uint32_t key_size);

    // Advances to the next key; false when the walk has ended.
    bool next();
    // The key the last successful next() returned, valid until the next step.
    std::span<const std::byte> key() const { return cursor_; }
    // What the step that ended the walk answered: -ENOENT after the last key.
    int end() const { return end_; }

  private:
    Kernel* kernel_;
    int fd_;
    int end_ = 0;
    bool has_cursor_ = false;
    std::vector<std::byte> cursor_;
    std::vector<std::byte> next_;
};

// The per-CPU values of one key as the kernel returns them: one slot per
// possible CPU, each slot the value size rounded up to 8 bytes.
class PerCpuValues {
  public:
    std::size_t size() const { return count_; }
    // CPU i's value: exactly value_size bytes, the slot's padding dropped.
    std::span<const std::byte> operator[](std::size_t i) const {
        return std::span<const std::byte>(buffer_).subspan(i * slot_, value_size_);
    }
    // Takes `count` slots of `slot` bytes from `slots`, as a batched lookup
    // hands them over.
    void assign(std::span<const std::byte> slots, std::size_t slot, std::size_t value_size,
                std::size_t count) {
        buffer_.assign(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(slot * count));
        slot_ = slot;
        value_size_ = value_size;
        count_ = count;
    }

  private:
    friend Result<bool> lookup_percpu(Kernel&, const PinnedMap&, std::span<const std::byte>,
                                      PerCpuValues&);
    std::vector<std::byte> buffer_;
    std::size_t slot_ = 0;
    std::size_t value_size_ = 0;
    std::size_t count_ = 0;
};

// Looks one key up in a per-CPU map. Returns true with the values filled in,
// false when the kernel has no such entry (ENOENT), or an error. Like every
// map wrapper here it takes the kernel's error from the return value, as
// libbpf's own wrappers give it, never from errno. `out` is
// reused across calls so a walk does not allocate per key.
Result<bool> lookup_percpu(Kernel& kernel, const PinnedMap& map, std::span<const std::byte> key,
                           PerCpuValues& out);

// libbpf_num_possible_cpus(): a negative answer -e is OS error e; 0 is
// passed on, for each caller to refuse in its own words.
Result<std::size_t> possible_cpu_count(Kernel& kernel);

// Writes one key of a per-CPU map with one value per possible CPU.
Result<void> update_percpu(Kernel& kernel, const PinnedMap& map, std::span<const std::byte> key,
                           std::span<const std::vector<std::byte>> values);

// The bytes of a 32-bit key in host byte order.
std::array<std::byte, 4> key_bytes(std::uint32_t key);

}  // namespace tolvane
