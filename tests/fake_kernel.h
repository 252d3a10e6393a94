/* SPDX-License-Identifier: BSD-3-Clause */
// The in-memory kernel of the unit tests: pinned BPF maps and programs, sysfs
// files, perf events and BPF links, with the real kernel's error numbers, a log
// of every call, fault injection, hooks and descriptor accounting.
//
//   FakeKernel k;                                   // 4 possible CPUs
//   MapId cycles = k.add_map("/sys/fs/bpf/cputolvane/map_tolvane_uid_cpu_cycle_map",
//                            {.type = map_type::PERCPU_HASH, .key_size = 4,
//                             .value_size = 8, .max_entries = 1024});
//   k.set_percpu_u64(cycles, 1000, {1, 2, 3, 4});   // UID 1000, one value per CPU
//   k.add_program("/sys/fs/bpf/cputolvane/prog_tolvane_tp_sched_switch");
//   k.add_file("/sys/class/powercap/intel-rapl:0/energy_uj", "123456\n");
//   k.fail_nth(CallKind::PerfEventOpen, 3, ENODEV); // the third perf_event_open fails
//   ... run the code under test against `k` ...
//   EXPECT_THAT(k.open_fd_descriptions(), IsEmpty());
//   EXPECT_THAT(k.close_order(), ElementsAre("perf_event cpu=0", "map /sys/..."));
//
// Conventions:
//   - Every Kernel method keeps its real return convention: system calls give -1
//     and set errno, libbpf calls give -errno and set errno. errno is left alone
//     on success.
//   - Descriptor numbers start at 100 and are never reused.
//   - "The n-th call" (fail_nth, before_nth, after_nth) counts calls of that kind
//     made after the registration: n = 1 is the next one.
//   - A call that fails by injection has no effect, except close: Linux releases
//     the descriptor even when close reports an error, and so does this kernel.
//   - One internal mutex guards all state. Hooks run with it released, so a hook
//     may call any method of this class, including the Kernel methods (those
//     calls are logged and counted like any other, and may fire other hooks).
//   - Test setup mistakes (a key of the wrong size, a map the kernel would refuse
//     to create, an unknown path) throw std::invalid_argument.
//
// Where this kernel follows the real one in a way that may surprise:
//   - bpf_map_lookup_elem on a PERF_EVENT_ARRAY gives -ENOTSUPP (524, a kernel
//     internal number that leaks to user space), not -EOPNOTSUPP (95).
//   - bpf_map_update_elem on a PERF_EVENT_ARRAY with a value that is not a perf
//     event descriptor gives -EBADF, whether it is a descriptor of another kind
//     or none at all (perf_event_get in kernel/events/core.c).
//   - bpf_obj_get_info_by_fd on a descriptor that is not open gives -EBADFD (77).
//   - Closing the map descriptor through which perf events were stored clears
//     those entries again (perf_event_fd_array_release), unless the map was
//     created with bpf_flag::PRESERVE_ELEMS. Closing the perf descriptor does not.
//   - bpf_link_detach on a tp_btf (raw tracepoint) link gives -EOPNOTSUPP.
//   - LRU hash maps never refuse a new key: when full they evict the entry
//     inserted first (the kernel's choice of victim is only approximately that).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel.h"

namespace tolvane::test {

// The kernel's map type numbers (enum bpf_map_type) that this kernel models.
namespace map_type {
inline constexpr std::uint32_t HASH = 1;
inline constexpr std::uint32_t ARRAY = 2;
inline constexpr std::uint32_t PERF_EVENT_ARRAY = 4;
inline constexpr std::uint32_t PERCPU_HASH = 5;
inline constexpr std::uint32_t PERCPU_ARRAY = 6;
inline constexpr std::uint32_t LRU_HASH = 9;
inline constexpr std::uint32_t LRU_PERCPU_HASH = 10;
}  // namespace map_type

// Flag values of the BPF uapi.
namespace bpf_flag {
// Update flags.
inline constexpr std::uint64_t ANY = 0;
inline constexpr std::uint64_t NOEXIST = 1;
inline constexpr std::uint64_t EXIST = 2;
inline constexpr std::uint64_t LOCK = 4;
// bpf_obj_get_opts file_flags, and map flags at creation (syscall-side access).
inline constexpr std::uint32_t RDONLY = 1u << 3;
inline constexpr std::uint32_t WRONLY = 1u << 4;
inline constexpr std::uint32_t PATH_FD = 1u << 14;
// Map flag: perf event entries outlive the map descriptor that stored them.
inline constexpr std::uint32_t PRESERVE_ELEMS = 1u << 11;
}  // namespace bpf_flag

inline constexpr std::uint32_t ATTACH_TRACE_RAW_TP = 23;  // BPF_TRACE_RAW_TP
inline constexpr std::uint32_t PROG_TYPE_TRACING = 26;    // BPF_PROG_TYPE_TRACING
inline constexpr int ENOTSUPP_ERRNO = 524;                // the kernel's ENOTSUPP

// One value per Kernel method.
enum class CallKind {
    Stat,
    Fstat,
    Fstatat,
    Open,
    Openat,
    Read,
    Lseek,
    Close,
    Flock,
    PerfEventOpen,
    ClockGettime,
    BpfObjGet,
    BpfObjGetOpts,
    BpfObjGetInfoByFd,
    BpfMapLookupElemFlags,
    BpfMapUpdateElem,
    BpfMapDeleteElem,
    BpfMapGetNextKey,
    BpfMapLookupBatch,
    BpfLinkCreate,
    BpfLinkDetach,
    BpfProgTestRunOpts,
    LibbpfNumPossibleCpus,
};
// The Kernel method's name, e.g. "bpf_map_update_elem".
std::string_view call_name(CallKind kind);
std::ostream& operator<<(std::ostream& os, CallKind kind);

// One entry of the call log. `text` is the method name and a short summary of
// the arguments, e.g. "bpf_map_update_elem fd=103 key=0 flags=0x0".
struct Call {
    CallKind kind;
    std::string text;
    long long result;  // what the method returned
    int errnum;        // errno it set, 0 on success
    bool injected;     // failed by fail_nth / fail_always
    bool operator==(const Call&) const = default;
};
void PrintTo(const Call& call, std::ostream* os);

struct MapSpec {
    std::uint32_t type = 0;
    std::uint32_t key_size = 0;
    std::uint32_t value_size = 0;  // per CPU for the per-CPU types
    std::uint32_t max_entries = 0;
    std::uint32_t flags = 0;
    std::string name = {};  // as bpf_map_info reports it; at most 15 characters
};

// A map or program as added; stays valid after unpin and close, for inspection.
struct MapId {
    std::size_t index;
    bool operator==(const MapId&) const = default;
};
struct ProgramId {
    std::size_t index;
    bool operator==(const ProgramId&) const = default;
};

struct ProgramSpec {
    std::uint32_t expected_attach_type = ATTACH_TRACE_RAW_TP;
    // The maps the program uses, as bpf_prog_info's map_ids lists them.
    std::vector<MapId> maps = {};
    // What a run through bpf_prog_test_run_opts returns; none: the kernel
    // cannot test-run the program (EINVAL, as for a tp_btf program).
    std::optional<std::uint32_t> test_run_retval = std::nullopt;
};

struct FileOptions {
    mode_t mode = 0444;
    // S_IFREG, or what stands in the file's place: S_IFIFO (a FIFO with no
    // writer: an open without O_NONBLOCK would block forever, which this
    // kernel reports by throwing std::logic_error; reads give 0 bytes) or
    // S_IFCHR (a device that reads as endless zero bytes, like /dev/zero).
    mode_t type = S_IFREG;
    // Behave as a sysfs attribute (a seq_file) instead of a regular file: the
    // content is captured by the first read at offset 0 and served from that
    // capture until the next lseek; SEEK_END gives EINVAL; stat reports 4096 bytes.
    bool sysfs_attribute = false;
};

struct DirOptions {
    mode_t mode = 0700;
    uid_t uid = 0;
};

enum class FdKind { Map, Program, Link, PerfEvent, File, Directory, Symlink };

struct FdInfo {
    int fd;
    FdKind kind;
    // "map <path>", "prog <path>", "link <program path>", "perf_event cpu=<n>",
    // "file <path>", "dir <path>" or "symlink <path>".
    std::string what;
    // open(): its flags; bpf_obj_get_opts(): file_flags; perf_event_open(): flags.
    unsigned long flags;
    bool operator==(const FdInfo&) const = default;
};
void PrintTo(const FdInfo& info, std::ostream* os);

struct PerfEventCall {
    PerfEventAttr attr;  // a copy of the 136 bytes passed
    pid_t pid;
    int cpu;
    int group_fd;
    unsigned long flags;
    int result;  // the descriptor, or -1
    int errnum;
    bool cloexec() const { return (flags & PERF_FLAG_FD_CLOEXEC) != 0; }
};

struct ObjGetCall {
    std::string path;
    bool with_opts;   // bpf_obj_get_opts with non-null opts
    ObjGetOpts opts;  // a copy of the options, when with_opts
    int result;
    int errnum;
};

// One open or openat. `path` is the path the call resolved to (an openat
// relative to a directory descriptor: that directory's path, "/" and the
// name), or the name as given where it resolved to none.
struct OpenCall {
    std::string path;
    int flags;
    int result;
    int errnum;
    int dirfd = AT_FDCWD;  // openat's; AT_FDCWD for open
};

struct LinkCreateCall {
    int prog_fd;
    int target_fd;
    std::uint32_t attach_type;
    int result;
    int errnum;
};

struct TestRunCall {
    int prog_fd;
    TestRunOpts opts;  // as passed; retval as the call left it
    int result;
    int errnum;
};

// What a PERF_EVENT_ARRAY slot holds.
struct PerfEventSlot {
    int perf_fd;  // the descriptor number that was stored
    int cpu;      // the CPU that event was opened for
    bool operator==(const PerfEventSlot&) const = default;
};

// Key bytes of a host-order unsigned 32-bit number.
std::vector<std::byte> key32(std::uint32_t key);

class FakeKernel final : public Kernel {
  public:
    using Hook = std::function<void()>;

    explicit FakeKernel(int possible_cpus = 4);
    ~FakeKernel();
    FakeKernel(const FakeKernel&) = delete;
    FakeKernel& operator=(const FakeKernel&) = delete;

    // --- CPUs --------------------------------------------------------------
    // The kernel's number of possible CPUs: per-CPU layout and perf_event_open's
    // range. Can only change while no map exists.
    void set_possible_cpus(int n);
    int possible_cpus() const;
    // Make libbpf_num_possible_cpus() return `result` (negative: -errno, with errno
    // set) instead of the true count; nullopt restores the true count.
    void override_num_possible_cpus(std::optional<int> result);
    // perf_event_open on an offline CPU gives ENODEV.
    void set_cpu_online(int cpu, bool online);

    // --- The calling process -------------------------------------------------
    // What getpid() answers (1000 at first): a new value stands for a child
    // forked with this kernel's state, descriptors and locks. getpid is not
    // in the call log, which it would fill: every registry entry asks.
    void set_pid(pid_t pid);

    // --- Pinned objects ----------------------------------------------------
    MapId add_map(const std::string& path, const MapSpec& shape);
    ProgramId add_program(const std::string& path, const ProgramSpec& shape = {});
    // Removes the pin; the object lives on while a descriptor (or link) holds it.
    void unpin(const std::string& path);
    // The maps a program uses (bpf_prog_info's map_ids).
    void set_program_maps(ProgramId program, std::vector<MapId> maps);
    std::vector<MapId> program_maps(ProgramId program) const;
    std::uint32_t map_object_id(MapId map) const;
    bool is_pinned(const std::string& path) const;
    std::optional<MapId> map_at(const std::string& path) const;
    MapSpec map_spec(MapId map) const;

    // --- Map contents (seeding and inspection) -----------------------------
    // Keys and values are raw bytes of key_size / value_size. For per-CPU maps a
    // value is given and returned per CPU, possible_cpus() of them, each
    // value_size bytes; the padding up to 8 bytes is stored zeroed.
    void set_value(MapId map, std::span<const std::byte> key, std::span<const std::byte> value);
    void set_u32(MapId map, std::uint32_t key, std::uint32_t value);
    void set_u64(MapId map, std::uint32_t key, std::uint64_t value);
    void set_percpu_raw(MapId map, std::span<const std::byte> key,
                        const std::vector<std::vector<std::byte>>& per_cpu);
    void set_percpu_u64(MapId map, std::uint32_t key, const std::vector<std::uint64_t>& per_cpu);
    void set_percpu_u32(MapId map, std::uint32_t key, const std::vector<std::uint32_t>& per_cpu);
    // Hash maps: removes the key (false if absent). Arrays: zeroes the element.
    // Perf event arrays: empties the slot.
    bool erase(MapId map, std::span<const std::byte> key);
    bool erase(MapId map, std::uint32_t key);
    // Hash maps: removes every key. Arrays: zeroes every element.
    void clear(MapId map);

    std::optional<std::vector<std::byte>> value(MapId map, std::span<const std::byte> key) const;
    std::optional<std::vector<std::vector<std::byte>>> percpu_values(
        MapId map, std::span<const std::byte> key) const;
    std::optional<std::vector<std::vector<std::byte>>> percpu_values(MapId map,
                                                                     std::uint32_t key) const;
    std::optional<std::vector<std::uint64_t>> percpu_u64(MapId map, std::uint32_t key) const;
    // The whole per-CPU element as the kernel stores it, padding included.
    std::optional<std::vector<std::byte>> percpu_raw(MapId map, std::uint32_t key) const;
    std::optional<PerfEventSlot> perf_slot(MapId map, std::uint32_t index) const;

    // Hash maps: keys in iteration order. Arrays: every index. Perf event arrays:
    // the filled slots.
    std::vector<std::vector<std::byte>> keys(MapId map) const;
    std::vector<std::uint32_t> u32_keys(MapId map) const;  // key_size must be 4
    bool contains(MapId map, std::uint32_t key) const;
    std::size_t entry_count(MapId map) const;  // as keys(map).size()

    // --- The monotonic clock ---------------------------------------------
    // clock_gettime(CLOCK_MONOTONIC) gives the clock's time, then moves it on
    // by the step (1 s unless set: each energy reading a second after the
    // one before). Other clocks give EINVAL.
    void set_clock_step(std::uint64_t ns);
    void advance_clock(std::uint64_t ns);
    std::uint64_t monotonic_ns() const;

    // --- Files -------------------------------------------------------------
    void add_file(const std::string& path, std::string content, const FileOptions& options = {});
    void set_content(const std::string& path, std::string content);
    // Descriptors already open keep reading the old file.
    void remove_file(const std::string& path);
    // Each read returns at most `max_bytes` (0: no limit).
    void set_read_chunk(const std::string& path, std::size_t max_bytes);
    // Persistent errors of one file (stat's of a pin too, as for a caller
    // that may not search the pin directory); 0 clears.
    void set_stat_errno(const std::string& path, int errnum);
    void set_open_errno(const std::string& path, int errnum);
    void set_read_errno(const std::string& path, int errnum);
    void set_lseek_errno(const std::string& path, int errnum);

    // --- Directories, symbolic links and locks ---------------------------
    // A directory exists where a pin or file lies below it, or where it was
    // set here; it is owned by uid 0 with mode 0700 unless set otherwise.
    void set_directory(const std::string& path, const DirOptions& options);
    // A symbolic link at `path`, as open with O_NOFOLLOW meets it: ENOTDIR
    // with O_DIRECTORY, ELOOP without, and with O_PATH a descriptor of the
    // link itself (fstat: S_IFLNK, mode 0777, the owner); fstatat with
    // AT_SYMLINK_NOFOLLOW reports the link the same way. Only stat follows
    // a link, and only one given a `target` (an absolute path, not itself a
    // link); the tests need little more than their refusal.
    void add_symlink(const std::string& path, uid_t owner, const std::string& target = {});
    // Another process holds (or no longer holds) the flock of the directory
    // or file at `path`.
    void hold_lock_elsewhere(const std::string& path, bool held);
    // Who holds the flock at `path`: a descriptor of this kernel's caller, -1
    // for another process, nullopt for nobody.
    std::optional<int> lock_holder(const std::string& path) const;

    // --- Perf events -------------------------------------------------------
    // Every perf_event_open on `cpu` fails with `errnum` (0 clears).
    void fail_perf_event_open_on_cpu(int cpu, int errnum);
    // false: PERF_TYPE_HARDWARE events give ENOENT, as on a machine without a PMU.
    void set_hardware_events_supported(bool supported);
    std::vector<PerfEventCall> perf_event_calls() const;
    // What a read of a perf event on `cpu` returns as its count (0 unless set).
    void set_cpu_counter(int cpu, std::uint64_t count);
    // The CPU of an open perf event descriptor.
    std::optional<int> perf_event_cpu(int fd) const;

    // --- Programs and links ------------------------------------------------
    // Result of every later bpf_link_create: 0 succeeds, else that errno.
    void set_link_create_errno(int errnum);
    // Like kernels before 6.10: a second link for an attached program gives EEXIST.
    void set_reject_second_attach(bool reject);
    // Result of bpf_link_detach: EOPNOTSUPP by default; 0 detaches.
    void set_link_detach_errno(int errnum);
    // Attached: some link of the program is open and not detached.
    bool is_attached(ProgramId program) const;
    int live_link_count(ProgramId program) const;
    std::vector<LinkCreateCall> link_create_calls() const;
    // What a test run of the program returns from now on (none: refused).
    void set_test_run_retval(ProgramId program, std::optional<std::uint32_t> retval);
    // CPUs that are possible but not online: a test run there gives ENXIO.
    void set_offline_cpus(std::vector<int> cpus);
    std::vector<TestRunCall> test_run_calls() const;

    // --- Descriptors -------------------------------------------------------
    std::vector<FdInfo> open_fds() const;  // by descriptor number
    std::vector<std::string> open_fd_descriptions() const;
    std::optional<FdInfo> describe_fd(int fd) const;
    std::vector<FdInfo> closes() const;  // in the order closed
    std::vector<std::string> close_order() const;
    std::vector<ObjGetCall> obj_get_calls() const;  // bpf_obj_get and _opts
    std::vector<OpenCall> open_calls() const;       // open and openat, in order

    // --- Call log ----------------------------------------------------------
    std::vector<Call> calls() const;
    std::vector<Call> calls(CallKind kind) const;
    std::vector<std::string> call_texts() const;
    std::size_t call_count(CallKind kind) const;
    void clear_calls();  // also forgets the perf, obj_get, open and link call records

    // --- Fault injection and hooks -----------------------------------------
    void fail_nth(CallKind kind, int n, int errnum);
    void fail_always(CallKind kind, int errnum);
    void clear_faults();
    // Runs `hook` just before (after) the n-th call of `kind` takes effect.
    void before_nth(CallKind kind, int n, Hook hook);
    void after_nth(CallKind kind, int n, Hook hook);
    void before_every(CallKind kind, Hook hook);
    void after_every(CallKind kind, Hook hook);
    void clear_hooks();

    // --- Kernel ------------------------------------------------------------
    int stat(const char* path, struct ::stat* st) override;
    int fstat(int fd, struct ::stat* st) override;
    int open(const char* path, int flags) override;
    // Both resolve an absolute path as it is and a relative one below the
    // directory `dirfd` stands for ("." is that directory; ".." and paths
    // relative to the working directory are not modelled). fstatat takes
    // AT_SYMLINK_NOFOLLOW and AT_NO_AUTOMOUNT (which changes nothing here);
    // other flags give EINVAL.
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

    // Implementation details, public only so that helpers in the .cpp can name them.
    struct State;
    struct Outcome {
        long long value;
        int err;
    };

  private:
    long long invoke(CallKind kind, const std::function<std::string()>& describe,
                     const std::function<Outcome()>& perform,
                     const std::function<void(const Outcome&)>& record = nullptr);

    mutable std::mutex mu_;
    std::unique_ptr<State> s_;
};

}  // namespace tolvane::test
