/* SPDX-License-Identifier: BSD-3-Clause */
// A kernel that counts the calls the library makes through the seam, so a
// benchmark can report system calls per poll.
#pragma once

#include <cstdint>

#include "bench_sandbox.h"

namespace tolvane::bench {

struct CallCounts {
    std::uint64_t get_next_key = 0;
    std::uint64_t lookup_batch = 0;
    std::uint64_t lookup = 0;
    std::uint64_t update = 0;
    std::uint64_t del = 0;
    std::uint64_t lseek = 0;
    std::uint64_t read = 0;
    std::uint64_t other_syscalls = 0;  // stat, open, close, perf, obj_get, info, link
    // libbpf answers this from a value it cached on first use: no system call.
    std::uint64_t possible_cpus = 0;

    std::uint64_t syscalls() const {
        return get_next_key + lookup_batch + lookup + update + del + lseek + read + other_syscalls;
    }
};

class CountingKernel : public SoftwareClockKernel {
  public:
    CallCounts counts;

    int stat(const char* path, struct ::stat* st) override;
    int open(const char* path, int flags) override;
    ssize_t read(int fd, void* buf, std::size_t count) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int close(int fd) override;
    int perf_event_open(const PerfEventAttr* attr, pid_t pid, int cpu, int group_fd,
                        unsigned long flags) override;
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
    int libbpf_num_possible_cpus() override;
};

}  // namespace tolvane::bench
