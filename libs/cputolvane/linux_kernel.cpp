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

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "pinned_map.h"

namespace tolvane {
namespace {

// libbpf reports some failures by printing them through its print callback,
// whose default writes to the host's stderr, and that callback is the whole
// process's to set. The calls below that could print (each one that makes a
// descriptor: libbpf moves one below 3 up and says so when it cannot; and the
// count of possible CPUs, which says why it could not read its file) are
// therefore made here without libbpf. Every other libbpf call this file
// makes prints nothing.

constexpr const char* POSSIBLE_CPUS_PATH = "/sys/devices/system/cpu/possible";

// The number of CPUs in a list such as "0-3,8,10-11" with a line feed at the
// end; 0 when the text is not such a list.
int count_cpu_list(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const auto number = [&text](int& out) {
        if (text.empty() || text.front() < '0' || text.front() > '9') return false;
        long value = 0;
        while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
            value = value * 10 + (text.front() - '0');
            if (value > 1 << 20) return false;
            text.remove_prefix(1);
        }
        out = static_cast<int>(value);
        return true;
    };
    int count = 0;
    for (;;) {
        int first = 0;
        if (!number(first)) return 0;
        int last = first;
        if (!text.empty() && text.front() == '-') {
            text.remove_prefix(1);
            if (!number(last) || last < first) return 0;
        }
        count += last - first + 1;
        if (text.empty()) return count;
        if (text.front() != ',') return 0;
        text.remove_prefix(1);
    }
}

// The possible CPUs never change while the system runs; libbpf keeps its
// count the same way.
constinit std::atomic<int> g_possible_cpus{0};

int read_possible_cpus() {
    // Non-blocking and bounded: whatever stands at the path, the read ends.
    const int fd = ::open(POSSIBLE_CPUS_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    char text[256];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (n < 0) {
        errno = err;
        return -err;
    }
    const int count = static_cast<std::size_t>(n) < sizeof text
                          ? count_cpu_list(std::string_view(text, static_cast<std::size_t>(n)))
                          : 0;
    if (count <= 0) {
        errno = EINVAL;
        return -EINVAL;
    }
    return count;
}

// A BPF command that makes a descriptor, with libbpf's conventions: a
// negative errno (errno set too) on failure, and never one of the standard
// descriptors 0 to 2, which a host that closed them would take for its own.
int bpf_fd_command(int command, union bpf_attr& attr, std::size_t size) {
    const int fd = static_cast<int>(::syscall(SYS_bpf, command, &attr, size));
    if (fd < 0) return -errno;
    if (fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fd);
    if (moved < 0) {
        errno = err;
        return -err;
    }
    return moved;
}

constexpr std::size_t OBJ_GET_ATTR_SIZE =
    offsetof(union bpf_attr, file_flags) + sizeof(bpf_attr::file_flags);
constexpr std::size_t LINK_CREATE_ATTR_SIZE =
    offsetof(union bpf_attr, link_create) + sizeof(bpf_attr::link_create);

}  // namespace

// The numbers and layouts the library carries of its own, checked against
// the UAPI and libbpf headers of the build.
// The names the library knows run up to BPF_MAP_TYPE_USER_RINGBUF.
static_assert(BPF_MAP_TYPE_USER_RINGBUF + 1 == FIRST_UNKNOWN_MAP_TYPE);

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

int LinuxKernel::fstatat(int dirfd, const char* path, struct ::stat* st, int flags) {
    return ::fstatat(dirfd, path, st, flags);
}

int LinuxKernel::openat(int dirfd, const char* path, int flags) {
    return ::openat(dirfd, path, flags);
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

pid_t LinuxKernel::getpid() {
    return ::getpid();
}

int LinuxKernel::clock_gettime(clockid_t clock, struct ::timespec* ts) {
    return ::clock_gettime(clock, ts);
}

int LinuxKernel::bpf_obj_get(const char* path) {
    const ObjGetOpts no_options;
    return bpf_obj_get_opts(path, &no_options);
}

// As libbpf's bpf_obj_get_opts: the options end at file_flags; a zero
// path_fd (relative to nothing) is what leaving it out means.
int LinuxKernel::bpf_obj_get_opts(const char* path, const ObjGetOpts* opts) {
    union bpf_attr attr {};
    attr.pathname = reinterpret_cast<std::uintptr_t>(path);
    attr.file_flags = opts->file_flags;
    return bpf_fd_command(BPF_OBJ_GET, attr, OBJ_GET_ATTR_SIZE);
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

// As libbpf's bpf_link_create without options. libbpf falls back to
// BPF_RAW_TRACEPOINT_OPEN where the kernel cannot link a tracing program
// (before 5.9); every kernel the program loads on can.
int LinuxKernel::bpf_link_create(int prog_fd, int target_fd, std::uint32_t attach_type) {
    union bpf_attr attr {};
    attr.link_create.prog_fd = static_cast<__u32>(prog_fd);
    attr.link_create.target_fd = static_cast<__u32>(target_fd);
    attr.link_create.attach_type = attach_type;
    return bpf_fd_command(BPF_LINK_CREATE, attr, LINK_CREATE_ATTR_SIZE);
}

int LinuxKernel::bpf_link_detach(int link_fd) {
    return ::bpf_link_detach(link_fd);
}

int LinuxKernel::bpf_prog_test_run_opts(int prog_fd, TestRunOpts* opts) {
    LIBBPF_OPTS(bpf_test_run_opts, run, .flags = opts->flags, .cpu = opts->cpu);
    const int rc = ::bpf_prog_test_run_opts(prog_fd, &run);
    opts->retval = run.retval;
    return rc;
}

// As libbpf_num_possible_cpus: the count, or a negative errno (errno set).
int LinuxKernel::libbpf_num_possible_cpus() {
    if (const int known = g_possible_cpus.load(std::memory_order_relaxed); known > 0) return known;
    const int count = read_possible_cpus();
    if (count > 0) g_possible_cpus.store(count, std::memory_order_relaxed);
    return count;
}

const char* libbpf_map_type_name(std::uint32_t map_type) {
    return libbpf_bpf_map_type_str(static_cast<bpf_map_type>(map_type));
}

}  // namespace tolvane
