// SPDX-License-Identifier: BSD-3-Clause
#include "linux_kernel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/perf_event.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include "pinned_map.h"

namespace tolvane {

// The numbers and layouts the library carries of its own, checked against
// the UAPI and libbpf headers of the build.
static_assert(BPF_MAP_TYPE_PERCPU_HASH_ID == BPF_MAP_TYPE_PERCPU_HASH);
static_assert(BPF_MAP_TYPE_PERCPU_ARRAY_ID == BPF_MAP_TYPE_PERCPU_ARRAY);
static_assert(BPF_MAP_TYPE_LRU_PERCPU_HASH_ID == BPF_MAP_TYPE_LRU_PERCPU_HASH);
static_assert(BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE_ID == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE);
// The names the library knows run up to BPF_MAP_TYPE_USER_RINGBUF.
static_assert(BPF_MAP_TYPE_USER_RINGBUF + 1 == FIRST_UNKNOWN_MAP_TYPE);

static_assert(sizeof(bpf_map_info) == MAP_INFO_SIZE);
static_assert(offsetof(bpf_map_info, type) == offsetof(MapInfoHead, type));
static_assert(offsetof(bpf_map_info, id) == offsetof(MapInfoHead, id));
static_assert(offsetof(bpf_map_info, key_size) == offsetof(MapInfoHead, key_size));
static_assert(offsetof(bpf_map_info, value_size) == offsetof(MapInfoHead, value_size));
static_assert(offsetof(bpf_map_info, max_entries) == offsetof(MapInfoHead, max_entries));
static_assert(offsetof(bpf_map_info, map_flags) == offsetof(MapInfoHead, map_flags));

static_assert(offsetof(struct bpf_obj_get_opts, sz) == offsetof(ObjGetOpts, sz));
static_assert(offsetof(struct bpf_obj_get_opts, file_flags) == offsetof(ObjGetOpts, file_flags));

int LinuxKernel::stat(const char* path, struct ::stat* st) {
    return ::stat(path, st);
}

int LinuxKernel::fstat(int fd, struct ::stat* st) {
    return ::fstat(fd, st);
}

int LinuxKernel::open(const char* path, int flags) {
    return ::open(path, flags);
}

ssize_t LinuxKernel::read(int fd, void* buf, std::size_t count) {
    return ::read(fd, buf, count);
}

off_t LinuxKernel::lseek(int fd, off_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}

int LinuxKernel::close(int fd) {
    return ::close(fd);
}

int LinuxKernel::flock(int fd, int operation) {
    return ::flock(fd, operation);
}

int LinuxKernel::perf_event_open(const PerfEventAttr* attr, pid_t pid, int cpu, int group_fd,
                                 unsigned long flags) {
    return static_cast<int>(::syscall(SYS_perf_event_open, attr, pid, cpu, group_fd, flags));
}

int LinuxKernel::clock_gettime(clockid_t clock, struct ::timespec* ts) {
    return ::clock_gettime(clock, ts);
}

int LinuxKernel::bpf_obj_get(const char* path) {
    return ::bpf_obj_get(path);
}

int LinuxKernel::bpf_obj_get_opts(const char* path, const ObjGetOpts* opts) {
    // This libbpf's options end at file_flags; a zero path_fd (relative to
    // nothing) is what leaving it out means.
    LIBBPF_OPTS(bpf_obj_get_opts, libbpf_opts, .file_flags = opts->file_flags);
    return ::bpf_obj_get_opts(path, &libbpf_opts);
}

int LinuxKernel::bpf_obj_get_info_by_fd(int fd, void* info, std::uint32_t* info_len) {
    return ::bpf_obj_get_info_by_fd(fd, info, info_len);
}

int LinuxKernel::bpf_map_lookup_elem_flags(int fd, const void* key, void* value,
                                           std::uint64_t flags) {
    return ::bpf_map_lookup_elem_flags(fd, key, value, flags);
}

int LinuxKernel::bpf_map_update_elem(int fd, const void* key, const void* value,
                                     std::uint64_t flags) {
    return ::bpf_map_update_elem(fd, key, value, flags);
}

int LinuxKernel::bpf_map_delete_elem(int fd, const void* key) {
    return ::bpf_map_delete_elem(fd, key);
}

int LinuxKernel::bpf_map_get_next_key(int fd, const void* key, void* next_key) {
    return ::bpf_map_get_next_key(fd, key, next_key);
}

int LinuxKernel::bpf_map_lookup_batch(int fd, void* in_batch, void* out_batch, void* keys,
                                      void* values, std::uint32_t* count) {
    LIBBPF_OPTS(bpf_map_batch_opts, opts);
    return ::bpf_map_lookup_batch(fd, in_batch, out_batch, keys, values, count, &opts);
}

int LinuxKernel::bpf_link_create(int prog_fd, int target_fd, std::uint32_t attach_type) {
    return ::bpf_link_create(prog_fd, target_fd, static_cast<enum bpf_attach_type>(attach_type),
                             nullptr);
}

int LinuxKernel::bpf_link_detach(int link_fd) {
    return ::bpf_link_detach(link_fd);
}

int LinuxKernel::libbpf_num_possible_cpus() {
    return ::libbpf_num_possible_cpus();
}

}  // namespace tolvane
