// SPDX-License-Identifier: BSD-3-Clause
#include "uid_map_reader.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>
#include <linux/bpf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tolvane::monitor {
namespace {

constexpr std::uint32_t KEY_SIZE = 4;
constexpr std::uint32_t VALUE_SIZE = 8;
// Value slots are 8-byte aligned per CPU: round_up(VALUE_SIZE, 8).
constexpr std::size_t VALUE_STRIDE = (VALUE_SIZE + 7) / 8 * 8;
// Entries asked for per batch; a hash bucket holding more than this would
// give ENOSPC, which no real bucket comes near.
constexpr std::uint32_t BATCH_ENTRIES = 256;
// ENOTSUPP, the kernel-internal "operation not supported" some map types
// return for batch operations.
constexpr int KERNEL_ENOTSUPP = 524;

Error at(const std::string& path, const Error& error) {
    return Error::text(fmt::format("{}: {}", path, error.display()));
}

// What the descriptor is: the kernel names BPF map files "anon_inode:bpf-map",
// programs "anon_inode:bpf-prog", links "anon_inode:bpf_link".
Result<void> require_map_file(int fd) {
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    char target[64] = {};
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) return fail_os(errno);
    if (std::string_view(target, static_cast<std::size_t>(n)) != "anon_inode:bpf-map") {
        return fail(fmt::format("not a BPF map ({})",
                                std::string_view(target, static_cast<std::size_t>(n))));
    }
    return {};
}

std::vector<std::uint64_t> per_cpu_values(const std::uint8_t* slots, std::size_t cpus) {
    std::vector<std::uint64_t> values(cpus);
    for (std::size_t cpu = 0; cpu < cpus; ++cpu) {
        std::memcpy(&values[cpu], slots + cpu * VALUE_STRIDE, sizeof(std::uint64_t));
    }
    return values;
}

}  // namespace

Result<UidMapReader> UidMapReader::open(const std::string& path) {
    LIBBPF_OPTS(bpf_obj_get_opts, opts, .file_flags = BPF_F_RDONLY);
    const int raw = ::bpf_obj_get_opts(path.c_str(), &opts);
    if (raw < 0) return std::unexpected(at(path, Error::os(errno)));
    UniqueFd fd(raw);
    if (auto is_map = require_map_file(fd.get()); !is_map) {
        return std::unexpected(at(path, is_map.error()));
    }
    bpf_map_info info{};
    std::uint32_t info_len = sizeof info;
    if (::bpf_obj_get_info_by_fd(fd.get(), &info, &info_len) != 0) {
        return std::unexpected(at(path, Error::os(errno)));
    }
    if (info.type != BPF_MAP_TYPE_PERCPU_HASH || info.key_size != KEY_SIZE ||
        info.value_size != VALUE_SIZE) {
        return std::unexpected(Error::text(fmt::format(
            "{}: not the per-UID cycle map (type {}, key size {}, value size {}; expected "
            "per-CPU hash {}, key size {}, value size {})",
            path, info.type, info.key_size, info.value_size,
            static_cast<int>(BPF_MAP_TYPE_PERCPU_HASH), KEY_SIZE, VALUE_SIZE)));
    }
    const int cpus = ::libbpf_num_possible_cpus();
    if (cpus <= 0) return std::unexpected(at(path, Error::os(cpus < 0 ? -cpus : EINVAL)));
    return UidMapReader(std::move(fd), info.max_entries, static_cast<std::size_t>(cpus));
}

Result<UidCpuCycles> UidMapReader::read() const {
    auto batched = read_batched();
    if (batched) return batched;
    const int err = batched.error().os_error();
    if (err == EINVAL || err == EOPNOTSUPP || err == KERNEL_ENOTSUPP) return read_walk();
    return batched;
}

Result<UidCpuCycles> UidMapReader::read_batched() const {
    const std::size_t entry_bytes = VALUE_STRIDE * cpus_;
    std::vector<std::uint32_t> keys(BATCH_ENTRIES);
    std::vector<std::uint8_t> values(entry_bytes * BATCH_ENTRIES);
    // The batch position of a hash map is a 32-bit bucket index; room for 8
    // bytes in case a kernel takes more.
    std::uint64_t in_batch = 0;
    std::uint64_t out_batch = 0;
    bool first = true;
    UidCpuCycles cycles;
    for (;;) {
        LIBBPF_OPTS(bpf_map_batch_opts, opts);
        std::uint32_t count = BATCH_ENTRIES;
        const int rc = ::bpf_map_lookup_batch(fd_.get(), first ? nullptr : &in_batch, &out_batch,
                                              keys.data(), values.data(), &count, &opts);
        const int err = rc == 0 ? 0 : errno;
        if (rc != 0 && err != ENOENT) return fail_os(err);
        if (count > BATCH_ENTRIES) return fail("batch lookup returned more entries than asked for");
        for (std::uint32_t i = 0; i < count; ++i) {
            cycles.insert_or_assign(keys[i],
                                    per_cpu_values(values.data() + i * entry_bytes, cpus_));
        }
        if (err == ENOENT) return cycles;
        in_batch = out_batch;
        first = false;
    }
}

Result<UidCpuCycles> UidMapReader::read_walk() const {
    std::vector<std::uint8_t> values(VALUE_STRIDE * cpus_);
    UidCpuCycles cycles;
    std::uint32_t key = 0;
    bool have_cursor = false;
    const std::uint64_t max_steps = 2ull * max_entries_ + 2;
    for (std::uint64_t step = 0; step < max_steps; ++step) {
        std::uint32_t next = 0;
        if (::bpf_map_get_next_key(fd_.get(), have_cursor ? &key : nullptr, &next) != 0) {
            if (errno == ENOENT) break;
            return fail_os(errno);
        }
        key = next;
        have_cursor = true;
        if (::bpf_map_lookup_elem_flags(fd_.get(), &key, values.data(), 0) != 0) {
            if (errno == ENOENT) continue;  // deleted since the walk saw it
            return fail_os(errno);
        }
        cycles.insert_or_assign(key, per_cpu_values(values.data(), cpus_));
    }
    return cycles;
}

}  // namespace tolvane::monitor
