// SPDX-License-Identifier: BSD-3-Clause
#include "pinned_map.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "linux_kernel.h"

namespace tolvane {
namespace {

// Opens pinned BPF maps, walks their keys, and moves per-CPU values between callers and the slot
// layout the kernel uses. open_pinned_map yields the PinnedMap whose descriptor, type and sizes
// the lookup and the update rely on. Both check the map type, the CPU count and the key length
// before the call, because the kernel gets bare pointers and takes the lengths from the map
// itself. Negative kernel answers are negated into OS errors on the way out.
bool is_percpu_or_unknown(std::uint32_t map_type) {
    return map_type == MAP_TYPE_UNKNOWN || is_percpu_map_type(map_type);
}

std::size_t round_up_8(std::uint32_t size) {
    // Widening before the addition keeps a size near the 32-bit limit from wrapping where size_t
    // is 64 bits. A size of 12 gives 19 / 8 * 8 = 16, and 8 stays 8.
    return (std::size_t{size} + 7) / 8 * 8;
}

}  // namespace

Result<std::size_t> possible_cpu_count(Kernel& kernel) {
    const int n = kernel.libbpf_num_possible_cpus();
    if (n < 0) return fail_os(-n);
    return static_cast<std::size_t>(n);
}

bool is_percpu_map_type(std::uint32_t map_type) {
    return map_type == BPF_MAP_TYPE_PERCPU_HASH || map_type == BPF_MAP_TYPE_PERCPU_ARRAY ||
           map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH ||
           map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE;
}

std::string map_type_name(std::uint32_t map_type) {
    // MAP_TYPE_UNKNOWN lands here too, being far above the limit of 32.
    if (map_type >= FIRST_UNKNOWN_MAP_TYPE) return "unknown";
    // libbpf's name is the enumerator's suffix in lower case.
    const char* short_name = libbpf_map_type_name(map_type);
    // libbpf answers null for a type number it has no name for, so the bare number is reported.
    if (short_name == nullptr) return fmt::format("BPF map type {}", map_type);
    std::string name = "BPF_MAP_TYPE_";
    for (const char* c = short_name; *c != '\0'; ++c) {
        // toupper is undefined for negative values, which a plain char can hold, hence the
        // unsigned char.
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    }
    return fmt::format("{} ({})", name, map_type);
}

Error percpu_map_error(std::uint32_t map_type) {
    return Error::text(
        fmt::format("map of type {} is per-CPU: it must be written with the per-CPU update",
                    map_type_name(map_type)));
}

Error plain_map_error(std::uint32_t map_type, const char* operation) {
    return Error::text(fmt::format("map of type {} is not per-CPU: it needs the plain {}",
                                   map_type_name(map_type), operation));
}

Error key_size_error(std::size_t expected, std::uint32_t key_size) {
    return Error::text(fmt::format("key_size {} != {}", expected, key_size));
}

std::array<std::byte, 4> key_bytes(std::uint32_t key) {
    std::array<std::byte, 4> bytes;
    std::memcpy(bytes.data(), &key, sizeof key);
    return bytes;
}

Result<bpf_map_info> map_info(Kernel& kernel, int fd) {
    bpf_map_info info{};
    // In and out: the kernel reads the room available here and writes back how much it filled.
    // Fields an older kernel does not fill stay zero from the initialiser above.
    std::uint32_t info_len = MAP_INFO_SIZE;
    if (const int rc = kernel.bpf_obj_get_info_by_fd(fd, &info, &info_len); rc < 0) {
        return fail_os(-rc);
    }
    return info;
}

Result<PinnedMap> open_pinned_map(Kernel& kernel, const char* path) {
    const int fd = kernel.bpf_obj_get(path);
    if (fd < 0) return fail_os(-fd);
    OwnedFd owned(kernel, fd);

    const auto head = map_info(kernel, fd);
    if (!head) return std::unexpected(head.error());  // `owned` closes the descriptor
    return PinnedMap{
        .fd = std::move(owned),
        .id = head->id,
        .map_type = head->type < FIRST_UNKNOWN_MAP_TYPE ? head->type : MAP_TYPE_UNKNOWN,
        .key_size = head->key_size,
        .value_size = head->value_size,
    };
}

// key_size must be the map's own, since the kernel writes that many bytes into next_ at each step.
KeyWalk::KeyWalk(Kernel& kernel, int fd, std::uint32_t key_size)
    : kernel_(&kernel), fd_(fd), cursor_(key_size), next_(key_size) {}

bool KeyWalk::next() {
    // A null cursor asks the kernel for the first key.
    const void* cursor = has_cursor_ ? cursor_.data() : nullptr;
    if (const int rc = kernel_->bpf_map_get_next_key(fd_, cursor, next_.data()); rc != 0) {
        end_ = rc;
        return false;
    }
    // The new key becomes the cursor without a copy, and the old cursor's storage is what the next
    // step overwrites, so an earlier key() span does not survive it.
    cursor_.swap(next_);
    has_cursor_ = true;
    return true;
}

Result<bool> lookup_percpu(Kernel& kernel, const PinnedMap& map, std::span<const std::byte> key,
                           PerCpuValues& out) {
    // A map of unknown type passes and is left to the kernel to judge; a known plain type is
    // refused here.
    if (!is_percpu_or_unknown(map.map_type))
        return std::unexpected(plain_map_error(map.map_type, "lookup"));
    const auto n = possible_cpu_count(kernel);
    if (!n) return std::unexpected(n.error());
    // No room for the values the kernel writes would be a buffer overrun.
    if (*n == 0) return fail("Failed to get number of possible CPUs");
    if (key.size() != map.key_size)
        return std::unexpected(key_size_error(key.size(), map.key_size));

    // With 12-byte values and 4 CPUs, each slot is 16 bytes and the buffer 64. The returns above
    // this point leave `out` as it was.
    out.slot_ = round_up_8(map.value_size);
    out.value_size_ = map.value_size;
    out.count_ = *n;
    out.buffer_.assign(*n * out.slot_, std::byte{0});
    if (const int rc =
            kernel.bpf_map_lookup_elem_flags(map.fd.get(), key.data(), out.buffer_.data(), BPF_ANY);
        rc < 0) {
        // After a miss or a failure size() is 0, so the zeroed slots cannot be taken for values.
        out.count_ = 0;
        if (rc == -ENOENT) return false;
        return fail_os(-rc);
    }
    return true;
}

Result<void> update_percpu(Kernel& kernel, const PinnedMap& map, std::span<const std::byte> key,
                           std::span<const std::vector<std::byte>> values) {
    if (!is_percpu_or_unknown(map.map_type))
        return std::unexpected(plain_map_error(map.map_type, "update"));
    const auto n = possible_cpu_count(kernel);
    if (!n) return std::unexpected(n.error());
    if (values.size() != *n) {
        return fail(fmt::format("number of values {} != number of cpus {}", values.size(), *n));
    }
    // No values for no CPUs: nothing the kernel could take as a whole element.
    if (*n == 0) return fail("Failed to get number of possible CPUs");
    const std::size_t slot = round_up_8(map.value_size);
    // Zero-filled, so the padding after each value is defined. With 4-byte values, slots are 8
    // bytes and CPU 1's value starts at offset 8.
    std::vector<std::byte> buffer(values.size() * slot, std::byte{0});
    for (std::size_t cpu = 0; cpu < values.size(); ++cpu) {
        // A wrong length for any CPU returns before the kernel call, so the map is never partly
        // written.
        if (values[cpu].size() != map.value_size) {
            return fail(fmt::format("value size for cpu {} is {} != {}", cpu, values[cpu].size(),
                                    map.value_size));
        }
        std::memcpy(buffer.data() + cpu * slot, values[cpu].data(), values[cpu].size());
    }
    if (key.size() != map.key_size)
        return std::unexpected(key_size_error(key.size(), map.key_size));
    if (const int rc = kernel.bpf_map_update_elem(map.fd.get(), key.data(), buffer.data(), BPF_ANY);
        rc < 0) {
        return fail_os(-rc);
    }
    return {};
}

}  // namespace tolvane
