// SPDX-License-Identifier: BSD-3-Clause
#include "counting_kernel.h"

namespace tolvane::bench {

// Counts the calls the library makes to the kernel, then passes each one unchanged to
// SoftwareClockKernel and returns its result. The count goes up before the call, so failed calls
// count too. The counters are plain integers that are not reset here, so a reader takes the
// difference between two copies, and calls must not overlap on several threads. Code that calls
// libbpf directly, such as grow_all_uids, bypasses this class and is not counted.
int CountingKernel::stat(const char* path, struct ::stat* st) {
    ++counts.other_syscalls;
    return SoftwareClockKernel::stat(path, st);
}
int CountingKernel::open(const char* path, int flags) {
    ++counts.other_syscalls;
    return SoftwareClockKernel::open(path, flags);
}
ssize_t CountingKernel::read(int fd, void* buf, std::size_t count) {
    ++counts.read;
    return SoftwareClockKernel::read(fd, buf, count);
}
off_t CountingKernel::lseek(int fd, off_t offset, int whence) {
    ++counts.lseek;
    return SoftwareClockKernel::lseek(fd, offset, whence);
}
int CountingKernel::close(int fd) {
    ++counts.other_syscalls;
    return SoftwareClockKernel::close(fd);
}
// The count is per request and does not tell whether the hardware or the software event was
// opened; fallbacks() does.
int CountingKernel::perf_event_open(const PerfEventAttr* attr, pid_t pid, int cpu, int group_fd,
                                    unsigned long flags) {
    ++counts.other_syscalls;
    return SoftwareClockKernel::perf_event_open(attr, pid, cpu, group_fd, flags);
}
int CountingKernel::bpf_obj_get(const char* path) {
    ++counts.other_syscalls;
    return SoftwareClockKernel::bpf_obj_get(path);
}
int CountingKernel::bpf_obj_get_opts(const char* path, const ObjGetOpts* opts) {
    ++counts.other_syscalls;
    return SoftwareClockKernel::bpf_obj_get_opts(path, opts);
}
int CountingKernel::bpf_obj_get_info_by_fd(int fd, void* info, std::uint32_t* info_len) {
    ++counts.other_syscalls;
    return SoftwareClockKernel::bpf_obj_get_info_by_fd(fd, info, info_len);
}
int CountingKernel::bpf_map_lookup_elem_flags(int fd, const void* key, void* value,
                                              std::uint64_t flags) {
    ++counts.lookup;
    return SoftwareClockKernel::bpf_map_lookup_elem_flags(fd, key, value, flags);
}
int CountingKernel::bpf_map_update_elem(int fd, const void* key, const void* value,
                                        std::uint64_t flags) {
    ++counts.update;
    return SoftwareClockKernel::bpf_map_update_elem(fd, key, value, flags);
}
int CountingKernel::bpf_map_delete_elem(int fd, const void* key) {
    ++counts.del;
    return SoftwareClockKernel::bpf_map_delete_elem(fd, key);
}
// A full walk over n keys adds n + 1, since the last call, which finds no further key, counts as
// well.
int CountingKernel::bpf_map_get_next_key(int fd, const void* key, void* next_key) {
    ++counts.get_next_key;
    return SoftwareClockKernel::bpf_map_get_next_key(fd, key, next_key);
}
// Adds one per batch, however many entries it returns, so a batched walk shows fewer calls than
// one lookup per key.
int CountingKernel::bpf_map_lookup_batch(int fd, void* in_batch, void* out_batch, void* keys,
                                         void* values, std::uint32_t* count) {
    ++counts.lookup_batch;
    return SoftwareClockKernel::bpf_map_lookup_batch(fd, in_batch, out_batch, keys, values, count);
}
int CountingKernel::bpf_link_create(int prog_fd, int target_fd, std::uint32_t attach_type) {
    ++counts.other_syscalls;
    return SoftwareClockKernel::bpf_link_create(prog_fd, target_fd, attach_type);
}
int CountingKernel::bpf_link_detach(int link_fd) {
    ++counts.other_syscalls;
    return SoftwareClockKernel::bpf_link_detach(link_fd);
}
// Has its own counter, which CallCounts::syscalls() leaves out of its sum.
int CountingKernel::libbpf_num_possible_cpus() {
    ++counts.possible_cpus;
    return SoftwareClockKernel::libbpf_num_possible_cpus();
}

}  // namespace tolvane::bench
