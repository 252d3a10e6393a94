/* SPDX-License-Identifier: BSD-3-Clause */
// The real kernel: libbpf and the system calls, and nothing else.
#pragma once

#include "kernel.h"

namespace tolvane {

class LinuxKernel : public Kernel {
  public:
    constexpr LinuxKernel() = default;

    int stat(const char* path, struct ::stat* st) override;
    int fstat(int fd, struct ::stat* st) override;
    int open(const char* path, int flags) override;
    int fstatat(int dirfd, const char* path, struct ::stat* st, int flags) override;
    int openat(int dirfd, const char* path, int flags) override;
    ssize_t read(int fd, void* buf, std::size_t count) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int close(int fd) override;
    int flock(int fd, int operation) override;
    int perf_event_open(const PerfEventAttr* attr, pid_t pid, int cpu, int group_fd,
                        unsigned long flags) override;
    pid_t getpid() override;
    int clock_gettime(clockid_t clock, struct ::timespec* ts) override;

    int bpf_obj_get(const char* path) override;
    int bpf_obj_get_opts(const char* path, const ObjGetOpts* opts) override;
    int bpf_obj_get_info_by_fd(int fd, void* info, std::uint32_t* info_len) override;
    int bpf_map_lookup_elem_flags(int fd, const void* key, void* value,
                                  std::uint64_t flags) override;
    int bpf_map_update_elem(int fd, const void* key, const void* value,
                            std::uint64_t flags) override;
    int bpf_map_delete_elem(int fd, const void* key) override;
    int bpf_map_get_next_key(int fd, const void* key, void* next_key) override;
    int bpf_map_lookup_batch(int fd, void* in_batch, void* out_batch, void* keys, void* values,
                             std::uint32_t* count) override;
    int bpf_link_create(int prog_fd, int target_fd, std::uint32_t attach_type) override;
    int bpf_link_detach(int link_fd) override;
    int bpf_prog_test_run_opts(int prog_fd, TestRunOpts* opts) override;
    int libbpf_num_possible_cpus() override;
};

// libbpf's name of a map type ("percpu_hash"), or null for a number the
// libbpf of the build does not know. Pure: no kernel is asked.
const char* libbpf_map_type_name(std::uint32_t map_type);

}  // namespace tolvane
