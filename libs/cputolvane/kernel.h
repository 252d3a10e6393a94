/* SPDX-License-Identifier: BSD-3-Clause */
// The kernel seam: every system call and libbpf call the library makes goes
// through this interface, so the same code runs on the real kernel
// (LinuxKernel) and on the in-memory kernel of the tests. Types and numbers
// come from the kernel's UAPI headers where they have them.
//
// Each method keeps the argument list and the return convention of the call it
// stands for:
//   - system calls (stat, fstat, fstatat, open, openat, read, lseek, close,
//     flock, perf_event_open, clock_gettime) return -1 and set errno on
//     failure; getpid never fails;
//   - libbpf calls return a negative errno on failure and also set errno, as
//     libbpf 1.x does.
#pragma once

#include <linux/bpf.h>
#include <linux/perf_event.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace tolvane {

// The cycle counter's attribute as the kernel ABI revision with config3 lays
// it out: PERF_ATTR_SIZE_VER8, 136 bytes, every byte but those set zero.
// Debian 12's UAPI header describes the 128-byte revision before it, so the
// missing field is added here when the header lacks it.
inline constexpr std::uint32_t PERF_ATTR_SIZE = 136;
struct PerfEventAttr : perf_event_attr {
    PerfEventAttr() : perf_event_attr{} {}
#ifndef PERF_ATTR_SIZE_VER8
    __u64 config3 = 0;
#endif
};
static_assert(sizeof(PerfEventAttr) == PERF_ATTR_SIZE);

// Options of bpf_obj_get_opts, laid out as the kernel's BPF_OBJ_GET command
// reads them: 16 bytes, size first.
struct ObjGetOpts {
    std::size_t sz = sizeof(ObjGetOpts);
    std::uint32_t file_flags = 0;
    std::int32_t path_fd = 0;
};
static_assert(sizeof(ObjGetOpts) == 16);

// Options of bpf_prog_test_run_opts as the library uses them: no data and
// no context in or out, at most a CPU to run on (flags
// BPF_F_TEST_RUN_ON_CPU); retval is the program's return value.
struct TestRunOpts {
    std::uint32_t flags = 0;
    std::uint32_t cpu = 0;
    std::uint32_t retval = 0;
};

// The library asks for the map information record at the size of the
// kernel's struct bpf_map_info when it was written, whatever the build's
// header says now (the kernel fills what both know and zeroes the rest).
inline constexpr std::uint32_t MAP_INFO_SIZE = 88;
static_assert(sizeof(bpf_map_info) >= MAP_INFO_SIZE);

// Kernels are never deleted through this interface; the destructor is
// protected and trivial so that a kernel in static storage has nothing to run
// at exit.
class Kernel {
  public:
    // System calls.
    virtual int stat(const char* path, struct ::stat* st) = 0;
    virtual int fstat(int fd, struct ::stat* st) = 0;
    virtual int open(const char* path, int flags) = 0;
    // Relative to the directory open at `dirfd` (AT_FDCWD: the working
    // directory; an absolute path ignores it).
    virtual int fstatat(int dirfd, const char* path, struct ::stat* st, int flags) = 0;
    // Never asked to create a file, so it takes no mode.
    virtual int openat(int dirfd, const char* path, int flags) = 0;
    virtual ssize_t read(int fd, void* buf, std::size_t count) = 0;
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    virtual int close(int fd) = 0;
    virtual int flock(int fd, int operation) = 0;
    virtual int perf_event_open(const PerfEventAttr* attr, pid_t pid, int cpu, int group_fd,
                                unsigned long flags) = 0;
    // Never fails.
    virtual pid_t getpid() = 0;
    // Only CLOCK_MONOTONIC is asked for: the time of each energy reading.
    virtual int clock_gettime(clockid_t clock, struct ::timespec* ts) = 0;

    // libbpf.
    virtual int bpf_obj_get(const char* path) = 0;
    virtual int bpf_obj_get_opts(const char* path, const ObjGetOpts* opts) = 0;
    virtual int bpf_obj_get_info_by_fd(int fd, void* info, std::uint32_t* info_len) = 0;
    virtual int bpf_map_lookup_elem_flags(int fd, const void* key, void* value,
                                          std::uint64_t flags) = 0;
    virtual int bpf_map_update_elem(int fd, const void* key, const void* value,
                                    std::uint64_t flags) = 0;
    virtual int bpf_map_delete_elem(int fd, const void* key) = 0;
    virtual int bpf_map_get_next_key(int fd, const void* key, void* next_key) = 0;
    // Always called with default options (elem_flags and flags 0).
    virtual int bpf_map_lookup_batch(int fd, void* in_batch, void* out_batch, void* keys,
                                     void* values, std::uint32_t* count) = 0;
    // Always called without options (libbpf's opts argument is NULL).
    virtual int bpf_link_create(int prog_fd, int target_fd, std::uint32_t attach_type) = 0;
    virtual int bpf_link_detach(int link_fd) = 0;
    virtual int bpf_prog_test_run_opts(int prog_fd, TestRunOpts* opts) = 0;
    virtual int libbpf_num_possible_cpus() = 0;

  protected:
    constexpr Kernel() = default;
    ~Kernel() = default;
};

// A pin opened for reading only: a map so opened refuses every write, and a
// program so opened can still be linked and test-run.
inline int bpf_obj_get_read_only(Kernel& kernel, const char* path) {
    ObjGetOpts opts;
    opts.file_flags = BPF_F_RDONLY;
    return kernel.bpf_obj_get_opts(path, &opts);
}

}  // namespace tolvane
