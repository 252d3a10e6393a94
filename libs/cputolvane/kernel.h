/* SPDX-License-Identifier: BSD-3-Clause */
// The kernel seam: every system call and libbpf call the library makes goes
// through this interface, so the same code runs on the real kernel
// (LinuxKernel) and on the in-memory kernel of the tests.
//
// Each method keeps the argument list and the return convention of the call it
// stands for:
//   - system calls (stat, fstat, open, read, lseek, close, flock,
//     perf_event_open) return -1 and set errno on failure;
//   - libbpf calls return a negative errno on failure and also set errno, as
//     libbpf 1.x does.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tolvane {

// The numbers and layouts below are the kernel's UAPI; linux_kernel.cpp, the
// one file that includes those headers, checks each of them against them.
inline constexpr std::uint32_t PERF_ATTR_SIZE = 136;  // PERF_ATTR_SIZE_VER8

// perf_event_attr as the kernel ABI revision with config3 lays it out
// (PERF_ATTR_SIZE_VER8, 136 bytes). The installed UAPI header may describe an
// older, shorter revision, so the library carries its own layout of the few
// fields it sets; every other byte stays zero.
struct PerfEventAttr {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    std::uint64_t config = 0;
    std::byte rest[120] = {};
};
static_assert(sizeof(PerfEventAttr) == PERF_ATTR_SIZE);

inline constexpr std::uint32_t PERF_TYPE_HARDWARE_ID = 0;
inline constexpr std::uint32_t PERF_TYPE_SOFTWARE_ID = 1;
inline constexpr std::uint64_t PERF_COUNT_HW_CPU_CYCLES_ID = 0;
inline constexpr std::uint64_t PERF_COUNT_SW_CPU_CLOCK_ID = 0;
inline constexpr unsigned long PERF_FLAG_FD_CLOEXEC_BIT = 1UL << 3;

// BPF_OBJ_GET file flag: open the object read-only.
inline constexpr std::uint32_t BPF_F_RDONLY_FLAG = 1U << 3;
// enum bpf_attach_type: a tracing program on a BTF tracepoint.
inline constexpr std::uint32_t BPF_TRACE_RAW_TP_ATTACH = 23;
// Map update flag: create or replace.
inline constexpr std::uint64_t BPF_ANY_FLAG = 0;

// Options of bpf_obj_get_opts, laid out as the kernel's BPF_OBJ_GET command
// reads them: 16 bytes, size first.
struct ObjGetOpts {
    std::size_t sz = sizeof(ObjGetOpts);
    std::uint32_t file_flags = 0;
    std::int32_t path_fd = 0;
};
static_assert(sizeof(ObjGetOpts) == 16);

// The leading fields of the kernel's struct bpf_map_info. The library asks for
// the full 88-byte record and reads only these.
struct MapInfoHead {
    std::uint32_t type;
    std::uint32_t id;
    std::uint32_t key_size;
    std::uint32_t value_size;
    std::uint32_t max_entries;
    std::uint32_t map_flags;
};
inline constexpr std::uint32_t MAP_INFO_SIZE = 88;

// The leading fields of the kernel's struct bpf_prog_info, up to the list of
// the maps the program uses. The library asks for exactly these 64 bytes: the
// kernel fills in at most the length it is given.
struct ProgInfoHead {
    std::uint32_t type;
    std::uint32_t id;
    std::uint8_t tag[8];
    std::uint32_t jited_prog_len;
    std::uint32_t xlated_prog_len;
    std::uint64_t jited_prog_insns;
    std::uint64_t xlated_prog_insns;
    std::uint64_t load_time;
    std::uint32_t created_by_uid;
    // In: how many ids map_ids has room for. Out: how many maps the program uses.
    std::uint32_t nr_map_ids;
    // In: the address of an array of nr_map_ids 32-bit map ids.
    std::uint64_t map_ids;
};
static_assert(sizeof(ProgInfoHead) == 64);

// Kernels are never deleted through this interface; the destructor is
// protected and trivial so that a kernel in static storage has nothing to run
// at exit.
class Kernel {
  public:
    // System calls.
    virtual int stat(const char* path, struct ::stat* st) = 0;
    virtual int fstat(int fd, struct ::stat* st) = 0;
    virtual int open(const char* path, int flags) = 0;
    virtual ssize_t read(int fd, void* buf, std::size_t count) = 0;
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    virtual int close(int fd) = 0;
    virtual int flock(int fd, int operation) = 0;
    virtual int perf_event_open(const PerfEventAttr* attr, pid_t pid, int cpu, int group_fd,
                                unsigned long flags) = 0;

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
    virtual int libbpf_num_possible_cpus() = 0;

  protected:
    constexpr Kernel() = default;
    ~Kernel() = default;
};

}  // namespace tolvane
