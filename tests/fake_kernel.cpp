// SPDX-License-Identifier: BSD-3-Clause
#include "fake_kernel.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <utility>

namespace tolvane::test {

// Answers file, perf event, BPF and clock calls from state held in memory, so that a test can
// arrange a machine, run code against it and inspect the result. Setup and inspection methods lock
// the shared state and work on it directly; the calls themselves pass through one common path that
// numbers them, applies hooks and faults, performs them and logs them. An open descriptor refers
// to its object by index or shared pointer, so unpinning or removing a path leaves it usable.
// Misuse by the test throws, while errors meant for the caller come back as errno values.
static_assert(sizeof(bpf_map_info) == MAP_INFO_SIZE);
// The numbers this kernel models, as the UAPI header has them.
static_assert(map_type::HASH == BPF_MAP_TYPE_HASH && map_type::ARRAY == BPF_MAP_TYPE_ARRAY);
static_assert(map_type::PERF_EVENT_ARRAY == BPF_MAP_TYPE_PERF_EVENT_ARRAY);
static_assert(map_type::PERCPU_HASH == BPF_MAP_TYPE_PERCPU_HASH);
static_assert(map_type::PERCPU_ARRAY == BPF_MAP_TYPE_PERCPU_ARRAY);
static_assert(map_type::LRU_HASH == BPF_MAP_TYPE_LRU_HASH);
static_assert(map_type::LRU_PERCPU_HASH == BPF_MAP_TYPE_LRU_PERCPU_HASH);
static_assert(bpf_flag::ANY == BPF_ANY && bpf_flag::NOEXIST == BPF_NOEXIST);
static_assert(bpf_flag::EXIST == BPF_EXIST && bpf_flag::LOCK == BPF_F_LOCK);
static_assert(bpf_flag::RDONLY == BPF_F_RDONLY && bpf_flag::WRONLY == BPF_F_WRONLY);
static_assert(bpf_flag::PRESERVE_ELEMS == BPF_F_PRESERVE_ELEMS);
static_assert(ATTACH_TRACE_RAW_TP == BPF_TRACE_RAW_TP);
static_assert(PROG_TYPE_TRACING == BPF_PROG_TYPE_TRACING);

using Bytes = std::vector<std::byte>;

namespace {

// Descriptor numbers start here and only go up, so a closed number is never handed out again.
// Locks and perf slots store plain numbers and rely on this: -1 can stand for a holder elsewhere,
// and a stale number cannot match a newer descriptor.
constexpr int FIRST_FD = 100;
// Serves both as the size stat reports for a sysfs attribute, whatever its content, and as the
// longest info buffer bpf_obj_get_info_by_fd accepts.
constexpr std::size_t PAGE_BYTES = 4096;
// The four lowest bits, one for each flag named here; perf_event_open answers EINVAL when a higher
// bit is set, as with 0x10.
constexpr unsigned long PERF_FLAGS_KNOWN =
    0xF;  // FD_NO_GROUP | FD_OUTPUT | PID_CGROUP | FD_CLOEXEC
constexpr std::uint32_t LINK_TYPE_RAW_TRACEPOINT = 1;

// Adding 7 and clearing the low three bits gives the next multiple of 8: 4 becomes 8, 8 stays 8
// and 12 becomes 16. Per-CPU values are laid out in slots of this size.
std::uint32_t round_up8(std::uint32_t v) {
    return (v + 7u) & ~7u;
}

// Decides the layout of a stored value: for these types it holds one padded slot per possible CPU,
// for the others a single value of exactly value_size bytes.
bool is_percpu(std::uint32_t t) {
    return t == map_type::PERCPU_HASH || t == map_type::PERCPU_ARRAY ||
           t == map_type::LRU_PERCPU_HASH;
}
bool is_hash(std::uint32_t t) {
    return t == map_type::HASH || t == map_type::PERCPU_HASH || t == map_type::LRU_HASH ||
           t == map_type::LRU_PERCPU_HASH;
}
bool is_lru(std::uint32_t t) {
    return t == map_type::LRU_HASH || t == map_type::LRU_PERCPU_HASH;
}
// Perf event arrays are left out on purpose of the test: they keep optional slots instead of value
// bytes, so callers that handle them check for that type separately.
bool is_array(std::uint32_t t) {
    return t == map_type::ARRAY || t == map_type::PERCPU_ARRAY;
}

std::string hex(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Prints the bytes in memory order, not as a number: the bytes 01 ff give "0x01ff" on any machine.
// The buffer holds two digits and the terminating NUL.
std::string hex_bytes(const std::byte* p, std::size_t n) {
    std::string out = "0x";
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(p[i]));
        out += buf;
    }
    return out;
}

std::string whence_name(int whence) {
    switch (whence) {
        case SEEK_SET:
            return "SEEK_SET";
        case SEEK_CUR:
            return "SEEK_CUR";
        case SEEK_END:
            return "SEEK_END";
        default:
            return std::to_string(whence);
    }
}

// Directories, symbolic links and locks are keyed by the path in this form, so lookups in them
// must pass through here first. "/a//" becomes "/a", while "/" is kept because the loop stops at
// one character.
std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// For mistakes in the test's own setup. It throws instead of returning an errno, so such a mistake
// cannot pass for a kernel error that the code under test would handle.
[[noreturn]] void setup_error(const std::string& what) {
    throw std::invalid_argument(what);
}

// An Outcome pairs the return value with an errno, where 0 means success. The bodies of the calls
// report through these two helpers and leave errno itself to invoke.
FakeKernel::Outcome ok(long long value = 0) {
    return {value, 0};
}
// The -1 fits the system calls; invoke replaces it with the negated errno for libbpf calls, so the
// bodies need not know which convention applies.
FakeKernel::Outcome fail(int err) {
    return {-1, err};
}

}  // namespace

// Copies the number in the machine's byte order, which is how State::index_of reads it back.
std::vector<std::byte> key32(std::uint32_t key) {
    Bytes out(4);
    std::memcpy(out.data(), &key, 4);
    return out;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points to a kind
// added without a name. The "?" is reached only by a value outside the cases.
std::string_view call_name(CallKind kind) {
    switch (kind) {
        case CallKind::Stat:
            return "stat";
        case CallKind::Fstat:
            return "fstat";
        case CallKind::Fstatat:
            return "fstatat";
        case CallKind::Flock:
            return "flock";
        case CallKind::Open:
            return "open";
        case CallKind::Openat:
            return "openat";
        case CallKind::Read:
            return "read";
        case CallKind::Lseek:
            return "lseek";
        case CallKind::Close:
            return "close";
        case CallKind::PerfEventOpen:
            return "perf_event_open";
        case CallKind::ClockGettime:
            return "clock_gettime";
        case CallKind::BpfObjGet:
            return "bpf_obj_get";
        case CallKind::BpfObjGetOpts:
            return "bpf_obj_get_opts";
        case CallKind::BpfObjGetInfoByFd:
            return "bpf_obj_get_info_by_fd";
        case CallKind::BpfMapLookupElemFlags:
            return "bpf_map_lookup_elem_flags";
        case CallKind::BpfMapUpdateElem:
            return "bpf_map_update_elem";
        case CallKind::BpfMapDeleteElem:
            return "bpf_map_delete_elem";
        case CallKind::BpfMapGetNextKey:
            return "bpf_map_get_next_key";
        case CallKind::BpfMapLookupBatch:
            return "bpf_map_lookup_batch";
        case CallKind::BpfLinkCreate:
            return "bpf_link_create";
        case CallKind::BpfLinkDetach:
            return "bpf_link_detach";
        case CallKind::BpfProgTestRunOpts:
            return "bpf_prog_test_run_opts";
        case CallKind::LibbpfNumPossibleCpus:
            return "libbpf_num_possible_cpus";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& os, CallKind kind) {
    return os << call_name(kind);
}

// googletest finds PrintTo by argument-dependent lookup and uses it in failure messages, so a
// failed comparison of logs shows the call text instead of raw bytes.
void PrintTo(const Call& call, std::ostream* os) {
    *os << "{" << call.text << " -> " << call.result << " errno " << call.errnum
        << (call.injected ? " injected}" : "}");
}

void PrintTo(const FdInfo& info, std::ostream* os) {
    *os << "{fd=" << info.fd << " " << info.what << " flags=" << hex(info.flags) << "}";
}

// ---------------------------------------------------------------------------
// State

namespace {

// Chooses the error convention in invoke: -1 for the kinds listed, the negated errno for the rest.
// A new system call must be added to the list, since an unlisted kind is treated as a libbpf call.
bool is_libbpf(CallKind kind) {
    switch (kind) {
        case CallKind::Stat:
        case CallKind::Fstat:
        case CallKind::Fstatat:
        case CallKind::Flock:
        case CallKind::Open:
        case CallKind::Openat:
        case CallKind::Read:
        case CallKind::Lseek:
        case CallKind::Close:
        case CallKind::PerfEventOpen:
        case CallKind::ClockGettime:
            return false;
        default:
            return true;
    }
}

// One hash map entry. The key has the map's key_size bytes and the value stored_value_size bytes;
// lookups copy that many bytes without looking at the vectors' own sizes, so every insertion has
// to keep to them.
struct Entry {
    Bytes key;
    Bytes value;
};

// Remembers the map descriptor beside the event because closing that descriptor empties the slots
// installed through it, unless the map has PRESERVE_ELEMS.
struct StoredPerfSlot {
    PerfEventSlot slot;
    int installed_through;  // the map descriptor used for the update
};

// Only the container that fits the map's type is filled; the other two stay empty. Array elements
// and perf slots are sized to max_entries at creation, so an index below max_entries is valid in
// them without a further check.
struct MapObject {
    MapSpec shape;
    std::string path;
    std::uint32_t id = 0;
    std::vector<Entry> entries;                             // hash maps, insertion order
    std::vector<Bytes> elements;                            // arrays, by index
    std::vector<std::optional<StoredPerfSlot>> perf_slots;  // perf event arrays
};

struct ProgramObject {
    std::string path;
    ProgramSpec shape;
    std::uint32_t id = 0;
};

// The program is an index into State::programs. A link counts as live while it is open and not
// detached; the record itself stays after both, so that indices of later links do not shift.
struct LinkObject {
    std::size_t program;
    std::uint32_t attach_type;
    std::uint32_t id;
    bool detached = false;
    bool open = true;
};

// Held by shared pointer from the path table and from each open descriptor, so a descriptor goes
// on reading the same object after remove_file. In the errno fields 0 means no error, and a chunk
// of 0 means no limit on a read.
struct FileObject {
    std::string content;
    FileOptions options;
    std::size_t chunk = 0;
    int stat_err = 0;
    int open_err = 0;
    int read_err = 0;
    int lseek_err = 0;
    ino_t ino = 0;
};

// The owner is what fstatat and fstat report for the link itself. Only stat uses the target; open
// and fstatat refuse to follow a link.
struct SymlinkObject {
    uid_t owner;
    std::string target;  // what stat follows it to; empty: stat does not
};

// What one open descriptor number stands for. The kind has no default and must be set before
// new_fd; it decides which of the other fields carry meaning. The position belongs to the
// descriptor, so two opens of one file read independently.
struct Descriptor {
    FdKind kind;
    std::size_t object = 0;  // map, program, link or perf event index
    unsigned long flags = 0;
    std::string what;
    std::shared_ptr<FileObject> file;  // files; null for a directory
    std::string path;                  // files and directories: what flock locks
    long long pos = 0;
    std::optional<std::string> capture;  // sysfs attributes
};

struct PerfObject {
    int cpu;
    bool inherit;
};

bool attr_inherit(const PerfEventAttr& attr) {
    return attr.inherit != 0;
}

// Kept in order of registration, which is also the order in which hooks for the same call run. An
// entry with a call number is removed when that call takes it; one with -1 stays until
// clear_hooks.
struct HookEntry {
    CallKind kind;
    long long at;  // call number, or -1 for every call
    bool before;
    FakeKernel::Hook fn;
};

// The number is absolute, counted from the start of the fake's life and not from the moment the
// fault was added; fail_nth does the conversion.
struct Injection {
    CallKind kind;
    long long at;
    int errnum;
};

}  // namespace

// Everything the lock protects. Maps, programs, links and perf events are only ever appended, so
// the indices held by pins, descriptors and ids stay valid, whereas references into these vectors
// may dangle after an append and must not outlive the lock.
struct FakeKernel::State {
    pid_t pid = 1000;
    int possible_cpus;
    std::optional<int> cpus_override;
    // Consulted by perf_event_open alone, which answers ENODEV for an offline CPU. A CPU past the
    // end of the vector counts as online. Test runs use offline_cpus instead, so a test that needs
    // both must set both.
    std::vector<bool> offline;  // by CPU
    std::map<int, int> perf_cpu_errno;
    std::map<int, std::uint64_t> cpu_counters;  // what a read of CPU n's event counts
    bool hardware_supported = true;

    std::vector<MapObject> maps;
    std::vector<ProgramObject> programs;
    std::vector<LinkObject> links;
    std::vector<PerfObject> perf_events;
    std::map<std::string, std::pair<bool, std::size_t>> pins;  // path -> (is map, index)
    std::map<std::string, int> pin_stat_errs;                  // path -> errno of stat
    std::map<std::string, std::shared_ptr<FileObject>> files;
    std::map<std::string, DirOptions> directories;  // set explicitly
    std::map<std::string, SymlinkObject> symlinks;
    // Holders are descriptor numbers from this fake, or -1 for a holder outside it. A path without
    // an entry is unlocked.
    std::map<std::string, int> locks;  // path -> holder fd, -1 elsewhere
    ino_t next_ino = 1000;
    // Maps, programs and links draw their ids from this one counter, so no two objects share an id
    // even when they are of different kinds.
    std::uint32_t next_object_id = 1;

    // The clock starts at 1000 seconds and moves by clock_step_ns after each successful
    // clock_gettime, so with the default step of one second three readings give 1000, 1001 and
    // 1002 seconds.
    std::uint64_t monotonic_ns = 1000ULL * 1000000000ULL;
    std::uint64_t clock_step_ns = 1000000000ULL;

    int link_create_errno = 0;
    bool reject_second_attach = false;
    // Detaching fails by default; a test that wants it to succeed has to set this to 0 through
    // set_link_detach_errno.
    int link_detach_errno = EOPNOTSUPP;

    std::map<int, Descriptor> fds;
    int next_fd = FIRST_FD;
    std::vector<FdInfo> closes;

    std::vector<Call> log;
    std::vector<PerfEventCall> perf_calls;
    std::vector<ObjGetCall> obj_get_calls;
    std::vector<OpenCall> open_calls;
    std::vector<LinkCreateCall> link_calls;
    std::vector<TestRunCall> test_run_calls;
    std::set<int> offline_cpus;

    // Number of calls so far by kind, the base for hooks and faults. It is kept apart from the log
    // so that clear_calls does not renumber what is already scheduled.
    std::map<CallKind, long long> counts;
    std::vector<Injection> injections;
    std::map<CallKind, int> always;
    std::vector<HookEntry> hooks;

    explicit State(int cpus) : possible_cpus(cpus) {}

    // --- descriptors ---
    int new_fd(Descriptor d) {
        // Takes the next number and never looks for a free one, so stale numbers keep answering
        // EBADF after a close.
        int fd = next_fd++;
        fds.emplace(fd, std::move(d));
        return fd;
    }
    const Descriptor* fd(int n) const {
        auto it = fds.find(n);
        return it == fds.end() ? nullptr : &it->second;
    }
    Descriptor* fd(int n) {
        auto it = fds.find(n);
        return it == fds.end() ? nullptr : &it->second;
    }
    // Null both for a number that is not open and for a descriptor of another kind; callers that
    // need to tell the two apart look at the descriptor itself.
    MapObject* map_of(int n) {
        Descriptor* d = fd(n);
        return d && d->kind == FdKind::Map ? &maps[d->object] : nullptr;
    }
    const MapObject* map_of(int n) const {
        const Descriptor* d = fd(n);
        return d && d->kind == FdKind::Map ? &maps[d->object] : nullptr;
    }

    // --- map helpers ---
    MapObject& map(MapId id) {
        if (id.index >= maps.size()) setup_error("unknown MapId");
        return maps[id.index];
    }
    const MapObject& map(MapId id) const {
        if (id.index >= maps.size()) setup_error("unknown MapId");
        return maps[id.index];
    }
    // Bytes a lookup copies out and an update copies in. With 4 possible CPUs and 4-byte values a
    // per-CPU map uses 4 * 8 = 32 bytes, while a plain map with 12-byte values uses 12, unrounded.
    std::size_t stored_value_size(const MapSpec& shape) const {
        return is_percpu(shape.type)
                   ? static_cast<std::size_t>(possible_cpus) * round_up8(shape.value_size)
                   : shape.value_size;
    }
    // Compares key_size bytes from the pointer, so the caller must supply at least that many. The
    // scan is linear and keys are unique, since both ways of inserting search first and replace a
    // match.
    static Entry* find(MapObject& m, const std::byte* key) {
        for (Entry& e : m.entries)
            if (std::memcmp(e.key.data(), key, m.shape.key_size) == 0) return &e;
        return nullptr;
    }
    static const Entry* find(const MapObject& m, const std::byte* key) {
        // The cast only lets both overloads share one loop; the function it calls does not write
        // to the map, and the result becomes const again on return.
        return find(const_cast<MapObject&>(m), key);
    }
    // Goes through memcpy because a key passed in as raw bytes need not be aligned for a 32-bit
    // read.
    static std::uint32_t index_of(const std::byte* key) {
        std::uint32_t index;
        std::memcpy(&index, key, 4);
        return index;
    }
    // The stored bytes of a key, or null; for seeding and inspection.
    Bytes* stored(MapObject& m, std::span<const std::byte> key) {
        if (key.size() != m.shape.key_size) setup_error("key size does not match the map");
        // Array indices out of range give null like a missing hash key, so a caller sees one
        // answer for "nothing there".
        if (is_array(m.shape.type)) {
            std::uint32_t index = index_of(key.data());
            return index < m.elements.size() ? &m.elements[index] : nullptr;
        }
        if (Entry* e = find(m, key.data())) return &e->value;
        return nullptr;
    }
    // Inserts or replaces without the syscall's checks, except capacity.
    void seed(MapObject& m, std::span<const std::byte> key, Bytes value) {
        // A perf slot needs an open event and the descriptor it was installed through, neither of
        // which raw bytes can supply.
        if (m.shape.type == map_type::PERF_EVENT_ARRAY)
            setup_error("perf event arrays are filled through bpf_map_update_elem");
        if (key.size() != m.shape.key_size) setup_error("key size does not match the map");
        if (is_array(m.shape.type)) {
            std::uint32_t index = index_of(key.data());
            if (index >= m.shape.max_entries) setup_error("array index out of range");
            m.elements[index] = std::move(value);
            return;
        }
        if (Entry* e = find(m, key.data())) {
            e->value = std::move(value);
            return;
        }
        // Throws for LRU maps too: seeding past capacity counts as a mistake in the test, and
        // eviction happens only in bpf_map_update_elem. Replacing an existing key returned
        // earlier, so it works on a full map.
        if (m.entries.size() >= m.shape.max_entries) setup_error("hash map is full");
        // Does not check the value's size; set_value and pack_percpu have made sure that it
        // matches stored_value_size.
        m.entries.push_back({Bytes(key.begin(), key.end()), std::move(value)});
    }
    Bytes pack_percpu(const MapSpec& shape, const std::vector<Bytes>& per_cpu) const {
        if (!is_percpu(shape.type)) setup_error("not a per-CPU map");
        if (per_cpu.size() != static_cast<std::size_t>(possible_cpus))
            setup_error("need one value per possible CPU");
        std::size_t slot = round_up8(shape.value_size);
        // Zero-filled, so the padding after each value reads as zero. With 2 CPUs and 4-byte
        // values the buffer has 16 bytes, the values lie at 0 and 8, and bytes 4 to 7 and 12 to 15
        // are padding.
        Bytes out(slot * per_cpu.size());
        for (std::size_t i = 0; i < per_cpu.size(); ++i) {
            if (per_cpu[i].size() != shape.value_size) setup_error("value size does not match");
            std::memcpy(out.data() + i * slot, per_cpu[i].data(), shape.value_size);
        }
        return out;
    }
    // The reverse of pack_percpu: steps by the rounded slot but takes only value_size bytes, which
    // drops the padding. percpu_raw is the way to see the padding as well.
    std::vector<Bytes> unpack_percpu(const MapSpec& shape, const Bytes& raw) const {
        std::size_t slot = round_up8(shape.value_size);
        std::vector<Bytes> out;
        for (int i = 0; i < possible_cpus; ++i) {
            auto begin = raw.begin() + static_cast<std::ptrdiff_t>(i * slot);
            out.emplace_back(begin, begin + shape.value_size);
        }
        return out;
    }

    // --- path lookup ---
    bool is_directory(const std::string& path) const {
        // A directory exists if it was set explicitly or if a pin or file lies below it. A pin at
        // /a/b/m makes /a and /a/b directories without further setup, and they vanish again with
        // the last such path.
        std::string p = without_trailing_slash(path);
        if (p == "/" || directories.contains(p)) return true;
        // The added slash keeps /a/b from counting as a directory merely because /a/bc exists.
        std::string prefix = p + "/";
        auto starts = [&](const std::string& s) {
            return s.compare(0, prefix.size(), prefix) == 0;
        };
        for (const auto& [pin, _] : pins)
            if (starts(pin)) return true;
        for (const auto& [file, _] : files)
            if (starts(file)) return true;
        return false;
    }

    // Runs while the call is being logged, with the lock held. Without a valid map descriptor the
    // key's length is unknown, so the bytes are not read and "?" is shown; 4-byte keys print as a
    // decimal number, others as hex.
    std::string describe_key(int fd_number, const void* key) const {
        if (!key) return "NULL";
        const MapObject* m = map_of(fd_number);
        if (!m) return "?";
        if (m->shape.key_size == 4)
            return std::to_string(index_of(static_cast<const std::byte*>(key)));
        return hex_bytes(static_cast<const std::byte*>(key), m->shape.key_size);
    }

    // Directories that exist only because something lies below them have no entry and get the
    // default options.
    DirOptions directory_options(const std::string& path) const {
        auto it = directories.find(without_trailing_slash(path));
        return it == directories.end() ? DirOptions{} : it->second;
    }

    FdInfo info_of(int n, const Descriptor& d) const { return {n, d.kind, d.what, d.flags}; }

    // --- link state ---
    int live_links(std::size_t program) const {
        int n = 0;
        for (const LinkObject& l : links)
            if (l.program == program && l.open && !l.detached) ++n;
        return n;
    }
};

// ---------------------------------------------------------------------------
// Construction, configuration

FakeKernel::FakeKernel(int possible_cpus) : s_(std::make_unique<State>(possible_cpus)) {
    if (possible_cpus <= 0) setup_error("possible CPUs must be positive");
}

FakeKernel::~FakeKernel() = default;

void FakeKernel::set_pid(pid_t pid) {
    std::lock_guard lock(mu_);
    s_->pid = pid;
}

pid_t FakeKernel::getpid() {
    std::lock_guard lock(mu_);
    return s_->pid;
}

// Refused once a map exists, because stored per-CPU values were sized for the old count and
// lookups would then copy the wrong number of bytes.
void FakeKernel::set_possible_cpus(int n) {
    std::lock_guard lock(mu_);
    if (n <= 0) setup_error("possible CPUs must be positive");
    if (!s_->maps.empty()) setup_error("set the CPU count before adding maps");
    s_->possible_cpus = n;
}

int FakeKernel::possible_cpus() const {
    std::lock_guard lock(mu_);
    return s_->possible_cpus;
}

// Changes only what libbpf_num_possible_cpus answers; maps keep their layout and perf_event_open
// its limit. A negative number is returned as that errno, and nullopt restores the real count.
void FakeKernel::override_num_possible_cpus(std::optional<int> result) {
    std::lock_guard lock(mu_);
    s_->cpus_override = result;
}

void FakeKernel::set_clock_step(std::uint64_t ns) {
    std::lock_guard lock(mu_);
    s_->clock_step_ns = ns;
}

void FakeKernel::advance_clock(std::uint64_t ns) {
    std::lock_guard lock(mu_);
    s_->monotonic_ns += ns;
}

std::uint64_t FakeKernel::monotonic_ns() const {
    std::lock_guard lock(mu_);
    return s_->monotonic_ns;
}

void FakeKernel::set_cpu_online(int cpu, bool online) {
    std::lock_guard lock(mu_);
    if (cpu < 0) setup_error("negative CPU");
    // Grows just far enough for the CPU: setting CPU 3 on an empty vector makes it 4 long, with
    // the CPUs in between online.
    if (s_->offline.size() <= static_cast<std::size_t>(cpu)) s_->offline.resize(cpu + 1, false);
    s_->offline[cpu] = !online;
}

// ---------------------------------------------------------------------------
// Pinned objects

MapId FakeKernel::add_map(const std::string& path, const MapSpec& shape) {
    std::lock_guard lock(mu_);
    // Pins and files share one set of paths, so a lookup cannot find both at the same place.
    if (s_->pins.contains(path) || s_->files.contains(path)) setup_error("path in use: " + path);
    // The checks of map creation (the map types' alloc_check).
    bool modelled =
        is_hash(shape.type) || is_array(shape.type) || shape.type == map_type::PERF_EVENT_ARRAY;
    if (!modelled) setup_error("map type not modelled: " + std::to_string(shape.type));
    if (shape.key_size == 0 || shape.value_size == 0 || shape.max_entries == 0)
        setup_error("key size, value size and max entries must be non-zero");
    if ((is_array(shape.type) || shape.type == map_type::PERF_EVENT_ARRAY) && shape.key_size != 4)
        setup_error("array maps have 4-byte keys");
    if (shape.type == map_type::PERF_EVENT_ARRAY && shape.value_size != 4)
        setup_error("perf event arrays have 4-byte values");
    // Leaves room for the terminating NUL in the kernel's 16-byte name field.
    // bpf_obj_get_info_by_fd copies the name by its length and relies on this limit.
    if (shape.name.size() > 15) setup_error("map names have at most 15 characters");

    MapObject m;
    m.shape = shape;
    m.path = path;
    m.id = s_->next_object_id++;
    // Array elements exist from creation and start as zeros, so a lookup of an index in range
    // succeeds before any update. Hash maps start empty.
    if (is_array(shape.type))
        m.elements.assign(shape.max_entries, Bytes(s_->stored_value_size(shape)));
    if (shape.type == map_type::PERF_EVENT_ARRAY) m.perf_slots.resize(shape.max_entries);
    s_->maps.push_back(std::move(m));
    s_->pins[path] = {true, s_->maps.size() - 1};
    return MapId{s_->maps.size() - 1};
}

ProgramId FakeKernel::add_program(const std::string& path, const ProgramSpec& shape) {
    std::lock_guard lock(mu_);
    if (s_->pins.contains(path) || s_->files.contains(path)) setup_error("path in use: " + path);
    // Called for its check alone: it throws on an unknown id, and doing so before anything is
    // added leaves the state unchanged.
    for (MapId m : shape.maps) s_->map(m);
    s_->programs.push_back({path, shape, s_->next_object_id++});
    s_->pins[path] = {false, s_->programs.size() - 1};
    return ProgramId{s_->programs.size() - 1};
}

// Frees the path for a later add_map or add_file. Descriptors already open go on working, and live
// links still count as attached.
void FakeKernel::unpin(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = s_->pins.find(path);
    if (it == s_->pins.end()) setup_error("nothing pinned at " + path);
    // The object itself stays: descriptors and links refer to it by index.
    s_->pins.erase(it);
}

// Affects the ids that bpf_obj_get_info_by_fd reports from then on, even through descriptors
// opened earlier, because those refer to the program by index.
void FakeKernel::set_program_maps(ProgramId program, std::vector<MapId> maps) {
    std::lock_guard lock(mu_);
    if (program.index >= s_->programs.size()) setup_error("unknown ProgramId");
    for (MapId m : maps) s_->map(m);
    s_->programs[program.index].shape.maps = std::move(maps);
}

// With nullopt the program cannot be test run, and bpf_prog_test_run_opts answers EINVAL.
void FakeKernel::set_test_run_retval(ProgramId program, std::optional<std::uint32_t> retval) {
    std::lock_guard lock(mu_);
    if (program.index >= s_->programs.size()) setup_error("unknown ProgramId");
    s_->programs[program.index].shape.test_run_retval = retval;
}

std::vector<MapId> FakeKernel::program_maps(ProgramId program) const {
    std::lock_guard lock(mu_);
    if (program.index >= s_->programs.size()) setup_error("unknown ProgramId");
    return s_->programs[program.index].shape.maps;
}

std::uint32_t FakeKernel::map_object_id(MapId map) const {
    std::lock_guard lock(mu_);
    return s_->map(map).id;
}

bool FakeKernel::is_pinned(const std::string& path) const {
    std::lock_guard lock(mu_);
    return s_->pins.contains(path);
}

std::optional<MapId> FakeKernel::map_at(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = s_->pins.find(path);
    // The second part of a pin is an index into either maps or programs, so it may become a MapId
    // only when the first part says map.
    if (it == s_->pins.end() || !it->second.first) return std::nullopt;
    return MapId{it->second.second};
}

MapSpec FakeKernel::map_spec(MapId map) const {
    std::lock_guard lock(mu_);
    return s_->map(map).shape;
}

// ---------------------------------------------------------------------------
// Map contents

void FakeKernel::set_value(MapId map, std::span<const std::byte> key,
                           std::span<const std::byte> value) {
    std::lock_guard lock(mu_);
    MapObject& m = s_->map(map);
    if (is_percpu(m.shape.type)) setup_error("per-CPU map: use set_percpu_raw");
    // The length must be exact; seed stores the bytes as given, and lookups later copy value_size
    // of them.
    if (value.size() != m.shape.value_size) setup_error("value size does not match the map");
    s_->seed(m, key, Bytes(value.begin(), value.end()));
}

// Fits only maps with 4-byte keys and 4-byte values; the size checks in set_value and seed throw
// for others. The lock is taken in set_value, not here.
void FakeKernel::set_u32(MapId map, std::uint32_t key, std::uint32_t value) {
    Bytes v(4);
    std::memcpy(v.data(), &value, 4);
    set_value(map, key32(key), v);
}

void FakeKernel::set_u64(MapId map, std::uint32_t key, std::uint64_t value) {
    Bytes v(8);
    std::memcpy(v.data(), &value, 8);
    set_value(map, key32(key), v);
}

void FakeKernel::set_percpu_raw(MapId map, std::span<const std::byte> key,
                                const std::vector<std::vector<std::byte>>& per_cpu) {
    std::lock_guard lock(mu_);
    MapObject& m = s_->map(map);
    // The values are packed before seed runs, so a plain map, a wrong number of CPUs or a wrong
    // value size throws before the map is touched.
    s_->seed(m, key, s_->pack_percpu(m.shape, per_cpu));
}

void FakeKernel::set_percpu_u64(MapId map, std::uint32_t key,
                                const std::vector<std::uint64_t>& per_cpu) {
    std::vector<Bytes> values;
    for (std::uint64_t v : per_cpu) {
        Bytes b(8);
        std::memcpy(b.data(), &v, 8);
        values.push_back(std::move(b));
    }
    set_percpu_raw(map, key32(key), values);
}

void FakeKernel::set_percpu_u32(MapId map, std::uint32_t key,
                                const std::vector<std::uint32_t>& per_cpu) {
    std::vector<Bytes> values;
    for (std::uint32_t v : per_cpu) {
        Bytes b(4);
        std::memcpy(b.data(), &v, 4);
        values.push_back(std::move(b));
    }
    set_percpu_raw(map, key32(key), values);
}

// Removes an entry behind the back of the code under test: no descriptor, no access check and no
// log entry. Returns whether there was something at the key.
bool FakeKernel::erase(MapId map, std::span<const std::byte> key) {
    std::lock_guard lock(mu_);
    MapObject& m = s_->map(map);
    if (key.size() != m.shape.key_size) setup_error("key size does not match the map");
    if (m.shape.type == map_type::PERF_EVENT_ARRAY) {
        std::uint32_t index = State::index_of(key.data());
        if (index >= m.perf_slots.size() || !m.perf_slots[index]) return false;
        m.perf_slots[index].reset();
        return true;
    }
    // Array elements cannot be removed, so the value is zeroed and any index in range returns
    // true, even if it was zero already. The call bpf_map_delete_elem refuses arrays with EINVAL
    // instead.
    if (is_array(m.shape.type)) {
        Bytes* v = s_->stored(m, key);
        if (!v) return false;
        std::fill(v->begin(), v->end(), std::byte{0});
        return true;
    }
    auto it = std::find_if(m.entries.begin(), m.entries.end(), [&](const Entry& e) {
        return std::memcmp(e.key.data(), key.data(), key.size()) == 0;
    });
    if (it == m.entries.end()) return false;
    m.entries.erase(it);
    return true;
}

bool FakeKernel::erase(MapId map, std::uint32_t key) {
    return erase(map, key32(key));
}

// Leaves the map in the state add_map created: arrays keep their elements as zeros of the same
// size, hash maps and perf arrays become empty. The loops for the other types find nothing to do.
void FakeKernel::clear(MapId map) {
    std::lock_guard lock(mu_);
    MapObject& m = s_->map(map);
    m.entries.clear();
    for (Bytes& e : m.elements) std::fill(e.begin(), e.end(), std::byte{0});
    for (auto& slot : m.perf_slots) slot.reset();
}

std::optional<std::vector<std::byte>> FakeKernel::value(MapId map,
                                                        std::span<const std::byte> key) const {
    std::lock_guard lock(mu_);
    MapObject& m = s_->map(map);
    // The two special types have accessors of their own, since one value would hide the split into
    // CPUs and a perf slot has no value bytes.
    if (is_percpu(m.shape.type)) setup_error("per-CPU map: use percpu_values");
    if (m.shape.type == map_type::PERF_EVENT_ARRAY) setup_error("perf event array: use perf_slot");
    if (Bytes* v = s_->stored(m, key)) return *v;
    return std::nullopt;
}

std::optional<std::vector<std::vector<std::byte>>> FakeKernel::percpu_values(
    MapId map, std::span<const std::byte> key) const {
    std::lock_guard lock(mu_);
    MapObject& m = s_->map(map);
    if (!is_percpu(m.shape.type)) setup_error("not a per-CPU map");
    if (Bytes* v = s_->stored(m, key)) return s_->unpack_percpu(m.shape, *v);
    return std::nullopt;
}

std::optional<std::vector<std::vector<std::byte>>> FakeKernel::percpu_values(
    MapId map, std::uint32_t key) const {
    return percpu_values(map, key32(key));
}

// Entry i of the result is CPU i. A missing key gives nullopt, while a map whose values are not 8
// bytes wide throws.
std::optional<std::vector<std::uint64_t>> FakeKernel::percpu_u64(MapId map,
                                                                 std::uint32_t key) const {
    auto values = percpu_values(map, key);
    if (!values) return std::nullopt;
    std::vector<std::uint64_t> out;
    for (const Bytes& v : *values) {
        if (v.size() != 8) setup_error("percpu_u64 needs 8-byte values");
        std::uint64_t x;
        std::memcpy(&x, v.data(), 8);
        out.push_back(x);
    }
    return out;
}

// Returns the stored bytes with their padding, so a test can check what an update wrote between
// the values, which percpu_values leaves out.
std::optional<std::vector<std::byte>> FakeKernel::percpu_raw(MapId map, std::uint32_t key) const {
    std::lock_guard lock(mu_);
    MapObject& m = s_->map(map);
    if (!is_percpu(m.shape.type)) setup_error("not a per-CPU map");
    if (Bytes* v = s_->stored(m, key32(key))) return *v;
    return std::nullopt;
}

std::optional<PerfEventSlot> FakeKernel::perf_slot(MapId map, std::uint32_t index) const {
    std::lock_guard lock(mu_);
    const MapObject& m = s_->map(map);
    if (m.shape.type != map_type::PERF_EVENT_ARRAY) setup_error("not a perf event array");
    if (index >= m.perf_slots.size() || !m.perf_slots[index]) return std::nullopt;
    return m.perf_slots[index]->slot;
}

// Lists what exists: each index of an array, only the filled slots of a perf event array, and hash
// keys in insertion order.
std::vector<std::vector<std::byte>> FakeKernel::keys(MapId map) const {
    std::lock_guard lock(mu_);
    const MapObject& m = s_->map(map);
    std::vector<Bytes> out;
    if (is_array(m.shape.type)) {
        for (std::uint32_t i = 0; i < m.shape.max_entries; ++i) out.push_back(key32(i));
    } else if (m.shape.type == map_type::PERF_EVENT_ARRAY) {
        for (std::uint32_t i = 0; i < m.shape.max_entries; ++i)
            if (m.perf_slots[i]) out.push_back(key32(i));
    } else {
        for (const Entry& e : m.entries) out.push_back(e.key);
    }
    return out;
}

std::vector<std::uint32_t> FakeKernel::u32_keys(MapId map) const {
    std::vector<std::uint32_t> out;
    for (const Bytes& k : keys(map)) {
        if (k.size() != 4) setup_error("u32_keys needs 4-byte keys");
        out.push_back(State::index_of(k.data()));
    }
    return out;
}

// For an ordinary array this is true for each index below max_entries, whatever the value; for a
// perf event array it tells whether the slot is filled.
bool FakeKernel::contains(MapId map, std::uint32_t key) const {
    std::vector<std::uint32_t> all = u32_keys(map);
    return std::find(all.begin(), all.end(), key) != all.end();
}

std::size_t FakeKernel::entry_count(MapId map) const {
    return keys(map).size();
}

// ---------------------------------------------------------------------------
// Files

void FakeKernel::add_file(const std::string& path, std::string content,
                          const FileOptions& options) {
    std::lock_guard lock(mu_);
    if (s_->pins.contains(path) || s_->files.contains(path)) setup_error("path in use: " + path);
    auto f = std::make_shared<FileObject>();
    f->content = std::move(content);
    f->options = options;
    // Each added file gets a new inode number, so a file removed and added again at the same path
    // can be told from the old one by st_ino.
    f->ino = s_->next_ino++;
    s_->files[path] = std::move(f);
}

namespace {
FileObject& file_at(FakeKernel::State& s, const std::string& path) {
    auto it = s.files.find(path);
    if (it == s.files.end()) setup_error("no file at " + path);
    return *it->second;
}
}  // namespace

// Changes the object in place, so descriptors already open see the new content on their next read.
// A sysfs attribute is the exception: a descriptor in the middle of reading keeps its snapshot.
void FakeKernel::set_content(const std::string& path, std::string content) {
    std::lock_guard lock(mu_);
    file_at(*s_, path).content = std::move(content);
}

// Only the path goes. Open descriptors share ownership of the file and can still read, seek and
// fstat it.
void FakeKernel::remove_file(const std::string& path) {
    std::lock_guard lock(mu_);
    if (s_->files.erase(path) == 0) setup_error("no file at " + path);
}

// Forces short reads. With 10 bytes of content, a chunk of 4 and a large buffer, successive reads
// return 4, 4, 2 and then 0.
void FakeKernel::set_read_chunk(const std::string& path, std::size_t max_bytes) {
    std::lock_guard lock(mu_);
    file_at(*s_, path).chunk = max_bytes;
}

// Works for pins and files but not for directories, which throw. For either, an errnum of 0 lifts
// the error again.
void FakeKernel::set_stat_errno(const std::string& path, int errnum) {
    std::lock_guard lock(mu_);
    if (s_->pins.contains(path)) {
        s_->pin_stat_errs[path] = errnum;
        return;
    }
    file_at(*s_, path).stat_err = errnum;
}

void FakeKernel::set_open_errno(const std::string& path, int errnum) {
    std::lock_guard lock(mu_);
    file_at(*s_, path).open_err = errnum;
}

void FakeKernel::set_read_errno(const std::string& path, int errnum) {
    std::lock_guard lock(mu_);
    file_at(*s_, path).read_err = errnum;
}

void FakeKernel::set_lseek_errno(const std::string& path, int errnum) {
    std::lock_guard lock(mu_);
    file_at(*s_, path).lseek_err = errnum;
}

// ---------------------------------------------------------------------------
// Directories, symbolic links, locks

void FakeKernel::set_directory(const std::string& path, const DirOptions& options) {
    std::lock_guard lock(mu_);
    // Makes the directory exist even when nothing lies below it; a second call replaces the owner
    // and mode.
    s_->directories[without_trailing_slash(path)] = options;
}

// Nothing checks whether the path is already in use. A link takes precedence over a file, pin or
// directory at the same path when it is opened or passed to fstatat.
void FakeKernel::add_symlink(const std::string& path, uid_t owner, const std::string& target) {
    std::lock_guard lock(mu_);
    s_->symlinks[without_trailing_slash(path)] = {owner, target};
}

// Plays another process holding the lock. Taking it over from a descriptor of this fake throws,
// and releasing it leaves a lock held by such a descriptor alone.
void FakeKernel::hold_lock_elsewhere(const std::string& path, bool held) {
    std::lock_guard lock(mu_);
    const std::string p = without_trailing_slash(path);
    auto it = s_->locks.find(p);
    if (held) {
        if (it != s_->locks.end() && it->second != -1) setup_error("lock already held here: " + p);
        s_->locks[p] = -1;
    } else if (it != s_->locks.end() && it->second == -1) {
        s_->locks.erase(it);
    }
}

// Returns the descriptor number that holds the lock, -1 for a holder elsewhere, or nullopt when
// the path is unlocked.
std::optional<int> FakeKernel::lock_holder(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = s_->locks.find(without_trailing_slash(path));
    if (it == s_->locks.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------
// Perf events, programs, links: configuration and inspection

void FakeKernel::set_cpu_counter(int cpu, std::uint64_t count) {
    std::lock_guard lock(mu_);
    // Events are read by CPU, so all events opened on this CPU return the same count. A CPU that
    // was not set reads as 0.
    s_->cpu_counters[cpu] = count;
}

// Stays in force until it is set to 0; clear_faults does not lift it, because it is part of the
// machine's configuration and not a scheduled fault.
void FakeKernel::fail_perf_event_open_on_cpu(int cpu, int errnum) {
    std::lock_guard lock(mu_);
    if (errnum == 0)
        s_->perf_cpu_errno.erase(cpu);
    else
        s_->perf_cpu_errno[cpu] = errnum;
}

void FakeKernel::set_hardware_events_supported(bool supported) {
    std::lock_guard lock(mu_);
    s_->hardware_supported = supported;
}

std::vector<PerfEventCall> FakeKernel::perf_event_calls() const {
    std::lock_guard lock(mu_);
    return s_->perf_calls;
}

std::optional<int> FakeKernel::perf_event_cpu(int fd) const {
    std::lock_guard lock(mu_);
    const Descriptor* d = s_->fd(fd);
    if (!d || d->kind != FdKind::PerfEvent) return std::nullopt;
    return s_->perf_events[d->object].cpu;
}

// Replaces the whole set, so CPUs absent from the new list are online again. Only test runs look
// at it.
void FakeKernel::set_offline_cpus(std::vector<int> cpus) {
    std::lock_guard lock(mu_);
    s_->offline_cpus = std::set<int>(cpus.begin(), cpus.end());
}

std::vector<TestRunCall> FakeKernel::test_run_calls() const {
    std::lock_guard lock(mu_);
    return s_->test_run_calls;
}

void FakeKernel::set_link_create_errno(int errnum) {
    std::lock_guard lock(mu_);
    s_->link_create_errno = errnum;
}

void FakeKernel::set_reject_second_attach(bool reject) {
    std::lock_guard lock(mu_);
    s_->reject_second_attach = reject;
}

void FakeKernel::set_link_detach_errno(int errnum) {
    std::lock_guard lock(mu_);
    s_->link_detach_errno = errnum;
}

// Takes no lock itself; live_link_count does, and also throws for an unknown program.
bool FakeKernel::is_attached(ProgramId program) const {
    return live_link_count(program) > 0;
}

int FakeKernel::live_link_count(ProgramId program) const {
    std::lock_guard lock(mu_);
    if (program.index >= s_->programs.size()) setup_error("unknown ProgramId");
    return s_->live_links(program.index);
}

std::vector<LinkCreateCall> FakeKernel::link_create_calls() const {
    std::lock_guard lock(mu_);
    return s_->link_calls;
}

// ---------------------------------------------------------------------------
// Descriptors and logs

std::vector<FdInfo> FakeKernel::open_fds() const {
    std::lock_guard lock(mu_);
    // Descriptor numbers only grow and the table is sorted by number, so the result is in the
    // order of opening.
    std::vector<FdInfo> out;
    for (const auto& [n, d] : s_->fds) out.push_back(s_->info_of(n, d));
    return out;
}

std::vector<std::string> FakeKernel::open_fd_descriptions() const {
    std::vector<std::string> out;
    for (const FdInfo& i : open_fds()) out.push_back(i.what);
    return out;
}

std::optional<FdInfo> FakeKernel::describe_fd(int fd) const {
    std::lock_guard lock(mu_);
    const Descriptor* d = s_->fd(fd);
    if (!d) return std::nullopt;
    return s_->info_of(fd, *d);
}

// Holds only closes that found an open descriptor, with what it stood for at the time. A second
// close of the same number shows up in calls() as EBADF but not here.
std::vector<FdInfo> FakeKernel::closes() const {
    std::lock_guard lock(mu_);
    return s_->closes;
}

std::vector<std::string> FakeKernel::close_order() const {
    std::vector<std::string> out;
    for (const FdInfo& i : closes()) out.push_back(i.what);
    return out;
}

std::vector<ObjGetCall> FakeKernel::obj_get_calls() const {
    std::lock_guard lock(mu_);
    return s_->obj_get_calls;
}

std::vector<OpenCall> FakeKernel::open_calls() const {
    std::lock_guard lock(mu_);
    return s_->open_calls;
}

std::vector<Call> FakeKernel::calls() const {
    std::lock_guard lock(mu_);
    return s_->log;
}

std::vector<Call> FakeKernel::calls(CallKind kind) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const Call& c : s_->log)
        if (c.kind == kind) out.push_back(c);
    return out;
}

std::vector<std::string> FakeKernel::call_texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Call& c : s_->log) out.push_back(c.text);
    return out;
}

std::size_t FakeKernel::call_count(CallKind kind) const {
    return calls(kind).size();
}

// Empties the logs only. The history behind closes() stays, and so do the call numbers that
// scheduled hooks and faults depend on.
void FakeKernel::clear_calls() {
    std::lock_guard lock(mu_);
    s_->log.clear();
    s_->perf_calls.clear();
    s_->obj_get_calls.clear();
    s_->open_calls.clear();
    s_->link_calls.clear();
    s_->test_run_calls.clear();
}

// ---------------------------------------------------------------------------
// Fault injection and hooks

void FakeKernel::fail_nth(CallKind kind, int n, int errnum) {
    std::lock_guard lock(mu_);
    if (n < 1 || errnum <= 0) setup_error("fail_nth needs n >= 1 and a positive errno");
    // Counts from now: after 3 calls of this kind, n = 1 stores number 4 and hits the next call. A
    // call that is itself made to fail uses up a number like any other.
    s_->injections.push_back({kind, s_->counts[kind] + n, errnum});
}

void FakeKernel::fail_always(CallKind kind, int errnum) {
    std::lock_guard lock(mu_);
    if (errnum <= 0) setup_error("fail_always needs a positive errno");
    // Applies to calls for which no fail_nth entry matches, since invoke looks at those first. A
    // later call for the same kind replaces the errno.
    s_->always[kind] = errnum;
}

// Lifts what fail_nth and fail_always scheduled. Errors set on paths, on CPUs or for link creation
// and detaching stay.
void FakeKernel::clear_faults() {
    std::lock_guard lock(mu_);
    s_->injections.clear();
    s_->always.clear();
}

void FakeKernel::before_nth(CallKind kind, int n, Hook hook) {
    std::lock_guard lock(mu_);
    if (n < 1) setup_error("before_nth needs n >= 1");
    // Uses the same numbering as fail_nth, so a hook and a fault with the same n, added between
    // the same two calls, meet in one call.
    s_->hooks.push_back({kind, s_->counts[kind] + n, true, std::move(hook)});
}

void FakeKernel::after_nth(CallKind kind, int n, Hook hook) {
    std::lock_guard lock(mu_);
    if (n < 1) setup_error("after_nth needs n >= 1");
    s_->hooks.push_back({kind, s_->counts[kind] + n, false, std::move(hook)});
}

void FakeKernel::before_every(CallKind kind, Hook hook) {
    std::lock_guard lock(mu_);
    s_->hooks.push_back({kind, -1, true, std::move(hook)});
}

void FakeKernel::after_every(CallKind kind, Hook hook) {
    std::lock_guard lock(mu_);
    s_->hooks.push_back({kind, -1, false, std::move(hook)});
}

void FakeKernel::clear_hooks() {
    std::lock_guard lock(mu_);
    s_->hooks.clear();
}

// Numbers the call, takes the hooks and the fault that belong to it, runs the
// before hooks, performs (or fails) the call and logs it under the lock, runs the
// after hooks, and applies the call's return convention.
long long FakeKernel::invoke(CallKind kind, const std::function<std::string()>& describe,
                             const std::function<Outcome()>& perform,
                             const std::function<void(const Outcome&)>& record) {
    // Hooks are copied out and run without the lock, so that they can use the public methods,
    // which take it. One-shot hooks are removed before they run, and a hook may therefore add or
    // clear hooks without disturbing this loop.
    std::vector<Hook> before;
    std::vector<Hook> after;
    std::optional<int> fault;
    {
        std::lock_guard lock(mu_);
        // The number is taken before the hooks run, so a hook that makes a call of the same kind
        // gets the next number and cannot set off the same one-shot hook again.
        long long number = ++s_->counts[kind];
        auto& hooks = s_->hooks;
        for (auto it = hooks.begin(); it != hooks.end();) {
            if (it->kind == kind && (it->at == -1 || it->at == number)) {
                (it->before ? before : after).push_back(it->fn);
                if (it->at != -1) {
                    it = hooks.erase(it);
                    continue;
                }
            }
            ++it;
        }
        auto& inj = s_->injections;
        for (auto it = inj.begin(); it != inj.end();) {
            if (it->kind == kind && it->at == number) {
                // If several faults are due at the same number the first one added wins, but all
                // of them are removed, as their number will not come again.
                if (!fault) fault = it->errnum;
                it = inj.erase(it);
            } else {
                ++it;
            }
        }
        if (!fault) {
            auto always = s_->always.find(kind);
            if (always != s_->always.end()) fault = always->second;
        }
    }
    // Runs before the call is performed, so changes the hook makes, such as a replaced file or an
    // unpinned map, are already seen by this very call.
    for (const Hook& h : before) h();
    Outcome out{};
    {
        std::lock_guard lock(mu_);
        // The text is built before the call is performed because the call may overwrite what it
        // describes: bpf_map_lookup_batch, for one, stores its result in the same count it
        // received.
        std::string text = describe();
        if (fault && kind == CallKind::Close) {
            // Linux frees the descriptor even when close reports an error.
            out = perform();
            // The call's own error comes first: closing a number that is not open still gives
            // EBADF and not the injected errno.
            if (out.err == 0) out = fail(*fault);
        } else if (fault) {
            // The body is skipped, so an injected failure changes no state and leaves the caller's
            // output buffers as they were.
            out = fail(*fault);
        } else {
            // If the body throws, as for a blocking flock, the call is neither logged nor recorded
            // and the after hooks do not run, though its number is used up.
            out = perform();
        }
        // ENOENT, which is 2 on Linux, thus comes back as -1 from stat and as -2 from a libbpf
        // call. The log holds the same converted value.
        if (out.err != 0) out.value = is_libbpf(kind) ? -out.err : -1;
        s_->log.push_back({kind, std::move(text), out.value, out.err, fault.has_value()});
        // Runs for failed and injected calls too, with the converted value, so the detailed logs
        // list attempts and not just successes.
        if (record) record(out);
    }
    for (const Hook& h : after) h();
    // Set last, because calls made by the after hooks may change errno. On success it is left
    // alone, as real calls may do.
    if (out.err != 0) errno = out.err;
    return out.value;
}

// ---------------------------------------------------------------------------
// System calls

namespace {

// What stat finds at `p`: a file, a pin or a directory.
FakeKernel::Outcome stat_path(const FakeKernel::State& s, const std::string& p, struct ::stat* st) {
    // Filled locally and copied out only at the end, so the caller's buffer stays untouched when
    // the lookup fails.
    struct ::stat out {};
    out.st_nlink = 1;
    out.st_blksize = 4096;
    if (auto f = s.files.find(p); f != s.files.end()) {
        const FileObject& file = *f->second;
        if (file.stat_err) return fail(file.stat_err);
        out.st_mode = file.options.type | file.options.mode;
        out.st_ino = file.ino;
        // A sysfs attribute reports 4096 bytes whatever it contains, so the size cannot be used as
        // the length of its content.
        out.st_size = file.options.sysfs_attribute ? static_cast<off_t>(PAGE_BYTES)
                                                   : static_cast<off_t>(file.content.size());
    } else if (s.pins.contains(p)) {
        // An entry of 0 counts as no error, which is how set_stat_errno lifts one for a pin.
        if (const auto err = s.pin_stat_errs.find(p); err != s.pin_stat_errs.end() && err->second) {
            return fail(err->second);
        }
        out.st_mode = S_IFREG | 0600;  // bpffs pins objects with mode 0600
    } else if (!p.empty() && s.is_directory(p)) {
        const DirOptions dir = s.directory_options(p);
        out.st_mode = S_IFDIR | dir.mode;
        out.st_uid = dir.uid;
        out.st_nlink = 2;
    } else {
        return fail(ENOENT);
    }
    *st = out;
    return ok();
}

// The path `path` names relative to `dirfd`, into `out`: an absolute path
// as it is, a relative one below the directory the descriptor stands for.
FakeKernel::Outcome resolve_at(const FakeKernel::State& s, int dirfd, const char* path,
                               std::string* out) {
    if (!path) return fail(EFAULT);
    const std::string p = path;
    if (p.empty()) return fail(ENOENT);
    // An absolute path ignores the descriptor altogether, so even an invalid dirfd is not noticed
    // here.
    if (p.front() == '/') {
        *out = p;
        return ok();
    }
    if (dirfd == AT_FDCWD) setup_error("a path relative to the working directory: " + p);
    // Matches ".." only as a whole component: "a/../b" throws, while a name such as "a..b" passes.
    if (p == ".." || p.starts_with("../") || p.ends_with("/..") ||
        p.find("/../") != std::string::npos) {
        setup_error("\"..\" is not modelled: " + p);
    }
    const Descriptor* d = s.fd(dirfd);
    if (!d) return fail(EBADF);
    if (d->kind != FdKind::Directory) return fail(ENOTDIR);
    // With a descriptor for /a, "." gives /a and "b" gives /a/b. For the root the prefix is left
    // out, so "b" gives /b and not //b, which would miss the stored path.
    if (p == ".") {
        *out = d->path;
    } else {
        *out = (d->path == "/" ? "" : d->path) + "/" + p;
    }
    return ok();
}

std::string dirfd_text(int dirfd) {
    return dirfd == AT_FDCWD ? "AT_FDCWD" : std::to_string(dirfd);
}

}  // namespace

int FakeKernel::stat(const char* path, struct ::stat* st) {
    std::string p = path ? path : "";
    return static_cast<int>(invoke(
        CallKind::Stat, [&] { return "stat " + p; },
        [&]() -> Outcome {
            if (!path || !st) return fail(EFAULT);
            // Follows one level: the target is looked up as it stands, not as another link. A link
            // with an empty target falls through to a lookup of its own path, which gives ENOENT
            // unless something else is there.
            const auto link = s_->symlinks.find(without_trailing_slash(p));
            if (link != s_->symlinks.end() && !link->second.target.empty()) {
                return stat_path(*s_, link->second.target, st);
            }
            return stat_path(*s_, p, st);
        }));
}

int FakeKernel::fstatat(int dirfd, const char* path, struct ::stat* st, int flags) {
    const std::string name = path ? path : "";
    return static_cast<int>(invoke(
        CallKind::Fstatat,
        [&] {
            return "fstatat dirfd=" + dirfd_text(dirfd) + " " + name +
                   " flags=" + hex(static_cast<unsigned>(flags));
        },
        [&]() -> Outcome {
            State& s = *s_;
            // AT_NO_AUTOMOUNT is accepted and has no effect, since nothing here mounts on access;
            // any other flag gives EINVAL.
            if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT)) return fail(EINVAL);
            std::string p;
            if (Outcome r = resolve_at(s, dirfd, path, &p); r.err) return r;
            if (!st) return fail(EFAULT);
            // Links are stored without a trailing slash, so the path must be trimmed before the
            // lookup.
            p = without_trailing_slash(p);
            if (auto link = s.symlinks.find(p); link != s.symlinks.end()) {
                if (!(flags & AT_SYMLINK_NOFOLLOW))
                    setup_error("following a symbolic link is not modelled: " + p);
                struct ::stat out {};
                out.st_nlink = 1;
                out.st_blksize = 4096;
                out.st_mode = S_IFLNK | 0777;
                out.st_uid = link->second.owner;
                *st = out;
                return ok();
            }
            return stat_path(s, p, st);
        }));
}

int FakeKernel::fstat(int fd, struct ::stat* st) {
    return static_cast<int>(invoke(
        CallKind::Fstat, [&] { return "fstat fd=" + std::to_string(fd); },
        [&]() -> Outcome {
            State& s = *s_;
            const Descriptor* d = s.fd(fd);
            if (!d) return fail(EBADF);
            if (!st) return fail(EFAULT);
            struct ::stat out {};
            out.st_nlink = 1;
            out.st_blksize = 4096;
            switch (d->kind) {
                case FdKind::File:
                    // Reads from the file object and not through the path, so the answer still
                    // describes the opened file after it was removed or replaced.
                    out.st_mode = d->file->options.type | d->file->options.mode;
                    out.st_ino = d->file->ino;
                    out.st_size = d->file->options.sysfs_attribute
                                      ? static_cast<off_t>(PAGE_BYTES)
                                      : static_cast<off_t>(d->file->content.size());
                    break;
                case FdKind::Directory: {
                    const DirOptions dir = s.directory_options(d->path);
                    out.st_mode = S_IFDIR | dir.mode;
                    out.st_uid = dir.uid;
                    out.st_nlink = 2;
                    break;
                }
                case FdKind::Symlink:
                    out.st_mode = S_IFLNK | 0777;
                    // The entry is there because links can be added but not removed, so a
                    // descriptor for one always finds its path.
                    out.st_uid = s.symlinks.at(d->path).owner;
                    break;
                default:
                    out.st_mode = S_IFREG | 0600;  // anonymous inodes
                    break;
            }
            *st = out;
            return ok();
        }));
}

namespace {

// What open finds at `p`, opened with `flags`.
FakeKernel::Outcome open_path(FakeKernel::State& s, const std::string& p, int flags) {
    Descriptor d;
    // Goes through unsigned first so that a negative int would not spread its sign bit over the
    // upper half of the wider type.
    d.flags = static_cast<unsigned long>(static_cast<unsigned>(flags));
    d.path = without_trailing_slash(p);
    // Links are checked before files, pins and directories. Opening one succeeds only with both
    // O_NOFOLLOW and O_PATH; without O_PATH the answer is ELOOP, or ENOTDIR when O_DIRECTORY was
    // asked for.
    if (s.symlinks.contains(d.path)) {
        if (!(flags & O_NOFOLLOW)) setup_error("following a symbolic link is not modelled: " + p);
        if (!(flags & O_PATH)) return fail(flags & O_DIRECTORY ? ENOTDIR : ELOOP);
        d.kind = FdKind::Symlink;
        d.what = "symlink " + d.path;
        return ok(s.new_fd(std::move(d)));
    }
    if (auto f = s.files.find(p); f != s.files.end()) {
        // Comes before the other checks, so a configured errno also hides the ENOTDIR or the
        // blocking FIFO that the flags would otherwise lead to.
        if (f->second->open_err) return fail(f->second->open_err);
        if (flags & O_DIRECTORY) return fail(ENOTDIR);
        if (f->second->options.type == S_IFIFO && !(flags & O_NONBLOCK))
            throw std::logic_error("open of the FIFO " + p +
                                   " without O_NONBLOCK blocks until a writer comes");
        d.kind = FdKind::File;
        d.file = f->second;
        d.what = "file " + p;
    } else if (s.pins.contains(p)) {
        if (flags & O_DIRECTORY) return fail(ENOTDIR);
        return fail(EIO);  // bpffs objects without a seq_show cannot be opened
    } else if (!p.empty() && s.is_directory(p)) {
        // A directory can only be opened for reading, with or without O_DIRECTORY.
        if ((flags & O_ACCMODE) != O_RDONLY) return fail(EISDIR);
        d.kind = FdKind::Directory;
        d.what = "dir " + without_trailing_slash(p);
    } else {
        return fail(ENOENT);
    }
    return ok(s.new_fd(std::move(d)));
}

}  // namespace

int FakeKernel::open(const char* path, int flags) {
    std::string p = path ? path : "";
    long long r = invoke(
        CallKind::Open, [&] { return "open " + p + " flags=" + hex(static_cast<unsigned>(flags)); },
        [&]() -> Outcome {
            if (!path) return fail(EFAULT);
            return open_path(*s_, p, flags);
        },
        [&](const Outcome& out) {
            // The second list keeps path and flags as separate fields, where the general log has
            // only text.
            s_->open_calls.push_back({p, flags, static_cast<int>(out.value), out.err});
        });
    return static_cast<int>(r);
}

int FakeKernel::openat(int dirfd, const char* path, int flags) {
    const std::string name = path ? path : "";
    // Lives outside the callbacks because the record step needs it. It stays empty when a fault
    // was injected or the path could not be resolved, and the name is then recorded as it was
    // given.
    std::string resolved;
    long long r = invoke(
        CallKind::Openat,
        [&] {
            return "openat dirfd=" + dirfd_text(dirfd) + " " + name +
                   " flags=" + hex(static_cast<unsigned>(flags));
        },
        [&]() -> Outcome {
            if (Outcome at = resolve_at(*s_, dirfd, path, &resolved); at.err) return at;
            return open_path(*s_, resolved, flags);
        },
        [&](const Outcome& out) {
            s_->open_calls.push_back({resolved.empty() ? name : resolved, flags,
                                      static_cast<int>(out.value), out.err, dirfd});
        });
    return static_cast<int>(r);
}

ssize_t FakeKernel::read(int fd, void* buf, std::size_t count) {
    return static_cast<ssize_t>(invoke(
        CallKind::Read,
        [&] { return "read fd=" + std::to_string(fd) + " count=" + std::to_string(count); },
        [&]() -> Outcome {
            Descriptor* d = s_->fd(fd);
            if (!d) return fail(EBADF);
            switch (d->kind) {
                case FdKind::Map:
                case FdKind::Program:
                case FdKind::Link:
                    return fail(EINVAL);  // bpf_dummy_read
                case FdKind::Directory:
                    return fail(EISDIR);
                case FdKind::Symlink:
                    return fail(EBADF);  // an O_PATH descriptor
                case FdKind::PerfEvent: {
                    // A counting event with read_format 0 reads as one u64 count.
                    if (count < 8) return fail(ENOSPC);
                    if (!buf) return fail(EFAULT);
                    // The count belongs to the CPU and not to the event, so it does not start from
                    // zero when an event is opened.
                    const auto counter = s_->cpu_counters.find(s_->perf_events[d->object].cpu);
                    const std::uint64_t value =
                        counter == s_->cpu_counters.end() ? 0 : counter->second;
                    std::memcpy(buf, &value, sizeof value);
                    return ok(8);
                }
                case FdKind::File:
                    break;
            }
            if ((d->flags & O_ACCMODE) == O_WRONLY) return fail(EBADF);
            FileObject& file = *d->file;
            if (file.read_err) return fail(file.read_err);
            // A configured read error has been reported by now, so a read of 0 bytes can still
            // fail; after that it returns 0 even with a null buffer.
            if (count == 0) return ok(0);
            if (!buf) return fail(EFAULT);
            if (file.options.type == S_IFIFO) return ok(0);  // no writer: end of file
            // A character device gives zeros without end and does not move the position.
            if (file.options.type == S_IFCHR) {
                std::memset(buf, 0, count);
                return ok(static_cast<long long>(count));
            }
            // A read at position 0 takes a snapshot, and later reads go on in it. If the content
            // changes after the first 4 bytes were read, the rest still comes from the old text;
            // rereading after a seek shows the new one.
            if (file.options.sysfs_attribute && (d->pos == 0 || !d->capture))
                d->capture = file.content;
            const std::string& text = file.options.sysfs_attribute ? *d->capture : file.content;
            std::size_t pos = static_cast<std::size_t>(d->pos);
            // A position beyond the end, possible after a seek or when the content shrank, gives 0
            // bytes. Otherwise the read is cut at the end: 10 bytes of content at position 8 yield
            // at most 2.
            std::size_t n = pos >= text.size() ? 0 : std::min(count, text.size() - pos);
            if (file.chunk != 0) n = std::min(n, file.chunk);
            // The offset is capped at the text's end, so the pointer stays within bounds even for
            // a copy of 0 bytes.
            std::memcpy(buf, text.data() + std::min(pos, text.size()), n);
            d->pos += static_cast<long long>(n);
            return ok(static_cast<long long>(n));
        }));
}

int FakeKernel::clock_gettime(clockid_t clock, struct ::timespec* ts) {
    return static_cast<int>(invoke(
        CallKind::ClockGettime, [&] { return "clock_gettime clock=" + std::to_string(clock); },
        [&]() -> Outcome {
            if (clock != CLOCK_MONOTONIC) return fail(EINVAL);
            State& s = *s_;
            ts->tv_sec = static_cast<time_t>(s.monotonic_ns / 1000000000ULL);
            ts->tv_nsec = static_cast<long>(s.monotonic_ns % 1000000000ULL);
            // The time is reported first and moved on afterwards, so two successive readings
            // differ by one step. An injected failure skips the body and does not move the clock.
            s.monotonic_ns += s.clock_step_ns;
            return ok();
        }));
}

off_t FakeKernel::lseek(int fd, off_t offset, int whence) {
    return static_cast<off_t>(invoke(
        CallKind::Lseek,
        [&] {
            return "lseek fd=" + std::to_string(fd) + " offset=" + std::to_string(offset) + " " +
                   whence_name(whence);
        },
        [&]() -> Outcome {
            Descriptor* d = s_->fd(fd);
            if (!d) return fail(EBADF);
            if (d->kind != FdKind::File && d->kind != FdKind::Directory) return fail(ESPIPE);
            const FileObject* file = d->file.get();
            // Directories have no file object and therefore no configurable error; their size
            // counts as 0.
            if (file && file->lseek_err) return fail(file->lseek_err);
            bool sysfs = file && file->options.sysfs_attribute;
            long long size = file ? static_cast<long long>(file->content.size()) : 0;
            long long target;
            switch (whence) {
                case SEEK_SET:
                    target = offset;
                    break;
                case SEEK_CUR:
                    target = d->pos + offset;
                    break;
                case SEEK_END:
                    if (sysfs) return fail(EINVAL);  // seq_lseek knows no end
                    target = size + offset;
                    break;
                default:
                    return fail(EINVAL);
            }
            if (target < 0) return fail(EINVAL);
            // A target beyond the end is accepted and the next read then returns 0. Dropping the
            // snapshot makes the next read of a sysfs attribute take the current content, even
            // when the position is not 0.
            d->pos = target;
            d->capture.reset();
            return ok(target);
        }));
}

int FakeKernel::close(int fd) {
    return static_cast<int>(invoke(
        CallKind::Close, [&] { return "close fd=" + std::to_string(fd); },
        [&]() -> Outcome {
            State& s = *s_;
            auto it = s.fds.find(fd);
            if (it == s.fds.end()) return fail(EBADF);
            // Taken out of the table before the entry is erased, since the record and the cleanup
            // below still need its path, kind and object.
            Descriptor d = std::move(it->second);
            s.fds.erase(it);
            s.closes.push_back(s.info_of(fd, d));
            // A lock goes with the descriptor that took it. Locks on the same path held by another
            // descriptor or elsewhere stay.
            if (auto lock = s.locks.find(d.path); lock != s.locks.end() && lock->second == fd)
                s.locks.erase(lock);
            if (d.kind == FdKind::Map) {
                MapObject& m = s.maps[d.object];
                // perf_event_fd_array_release: entries stored through this file go.
                if (m.shape.type == map_type::PERF_EVENT_ARRAY &&
                    !(m.shape.flags & bpf_flag::PRESERVE_ELEMS)) {
                    // Slots filled through another descriptor of the same map stay. Closing the
                    // perf event's own descriptor does not come through this branch and empties no
                    // slot.
                    for (auto& slot : m.perf_slots)
                        if (slot && slot->installed_through == fd) slot.reset();
                }
            } else if (d.kind == FdKind::Link) {
                // Nothing else keeps a link alive here, so closing its only descriptor detaches
                // the program.
                s.links[d.object].open = false;
            }
            return ok();
        }));
}

// flock(2) on one open file description per descriptor (this kernel has no
// dup): an exclusive lock conflicts with any other holder of the same path.
int FakeKernel::flock(int fd, int operation) {
    return static_cast<int>(invoke(
        CallKind::Flock,
        [&] {
            return "flock fd=" + std::to_string(fd) +
                   " operation=" + hex(static_cast<unsigned>(operation));
        },
        [&]() -> Outcome {
            State& s = *s_;
            const Descriptor* d = s.fd(fd);
            if (!d) return fail(EBADF);
            if (d->kind != FdKind::File && d->kind != FdKind::Directory) return fail(EINVAL);
            // LOCK_NB only decides what happens on a conflict, so it is removed before the
            // operations are compared.
            const int op = operation & ~LOCK_NB;
            auto held = s.locks.find(d->path);
            if (op == LOCK_UN) {
                // Unlocking a path that is not locked, or is locked by someone else, succeeds and
                // changes nothing.
                if (held != s.locks.end() && held->second == fd) s.locks.erase(held);
                return ok();
            }
            if (op != LOCK_EX) return fail(EINVAL);  // shared locks are not modelled
            // A descriptor that already holds the lock may take it again. On a conflict a
            // non-blocking request gets EWOULDBLOCK; a blocking one throws, as no one could
            // release the lock while this call waits.
            if (held != s.locks.end() && held->second != fd) {
                if (!(operation & LOCK_NB))
                    throw std::logic_error("flock on " + d->path +
                                           " blocks until its holder lets go");
                return fail(EWOULDBLOCK);
            }
            s.locks[d->path] = fd;
            return ok();
        }));
}

int FakeKernel::perf_event_open(const PerfEventAttr* attr, pid_t pid, int cpu, int group_fd,
                                unsigned long flags) {
    // The copy lets the log and the record describe the attributes even for a null pointer, which
    // shows as zeros there and is answered with EFAULT below.
    PerfEventAttr copy{};
    if (attr) copy = *attr;
    long long r = invoke(
        CallKind::PerfEventOpen,
        [&] {
            return "perf_event_open type=" + std::to_string(copy.type) +
                   " config=" + std::to_string(copy.config) + " pid=" + std::to_string(pid) +
                   " cpu=" + std::to_string(cpu) + " group_fd=" + std::to_string(group_fd) +
                   " flags=" + hex(flags);
        },
        [&]() -> Outcome {
            State& s = *s_;
            if (!attr) return fail(EFAULT);
            if (flags & ~PERF_FLAGS_KNOWN) return fail(EINVAL);
            // A size of 0 stands for the oldest layout, as in the kernel, and so passes the range
            // check that follows.
            std::uint32_t size = copy.size == 0 ? PERF_ATTR_SIZE_VER0 : copy.size;
            // Larger sizes would make the kernel read past the 136 bytes given.
            if (size < PERF_ATTR_SIZE_VER0 || size > sizeof(PerfEventAttr)) return fail(E2BIG);
            // One of pid and cpu must narrow the event: -1 for both would mean all processes on
            // all CPUs.
            if (cpu < -1 || (pid == -1 && cpu == -1)) return fail(EINVAL);
            if (cpu >= s.possible_cpus) return fail(EINVAL);
            // A group leader must be an open perf event; beyond this check the group has no effect
            // on what is read.
            if (group_fd != -1) {
                const Descriptor* g = s.fd(group_fd);
                if (!g || g->kind != FdKind::PerfEvent) return fail(EBADF);
            }
            if (copy.type != PERF_TYPE_HARDWARE && copy.type != PERF_TYPE_SOFTWARE)
                return fail(ENOENT);
            if (copy.type == PERF_TYPE_HARDWARE && !s.hardware_supported) return fail(ENOENT);
            // The errno set for a CPU is checked before its offline state, so it wins over ENODEV
            // when both apply.
            if (auto e = s.perf_cpu_errno.find(cpu); e != s.perf_cpu_errno.end())
                return fail(e->second);
            if (cpu >= 0 && static_cast<std::size_t>(cpu) < s.offline.size() && s.offline[cpu])
                return fail(ENODEV);
            // The event is stored for good; closing its descriptor leaves the record, so the
            // indices of later events hold.
            s.perf_events.push_back({cpu, attr_inherit(copy)});
            Descriptor d;
            d.kind = FdKind::PerfEvent;
            d.object = s.perf_events.size() - 1;
            d.flags = flags;
            d.what = "perf_event cpu=" + std::to_string(cpu);
            return ok(s.new_fd(std::move(d)));
        },
        [&](const Outcome& out) {
            s_->perf_calls.push_back(
                {copy, pid, cpu, group_fd, flags, static_cast<int>(out.value), out.err});
        });
    return static_cast<int>(r);
}

// ---------------------------------------------------------------------------
// libbpf

namespace {

// BPF_OBJ_GET: kernel/bpf/syscall.c bpf_obj_get and kernel/bpf/inode.c.
FakeKernel::Outcome obj_get(FakeKernel::State& s, const char* path, std::uint32_t file_flags,
                            std::int32_t path_fd) {
    if (!path) return fail(EFAULT);
    if (file_flags & ~(bpf_flag::RDONLY | bpf_flag::WRONLY | bpf_flag::PATH_FD))
        return fail(EINVAL);
    // path_fd has meaning only together with PATH_FD, and a leftover value without the flag is
    // refused instead of ignored.
    if (!(file_flags & bpf_flag::PATH_FD) && path_fd != 0) return fail(EINVAL);
    if ((file_flags & bpf_flag::RDONLY) && (file_flags & bpf_flag::WRONLY)) return fail(EINVAL);
    std::string p = path;
    auto pin = s.pins.find(p);
    if (pin == s.pins.end()) {
        // Something that is not a BPF object (bpf_inode_type), or nothing.
        if (s.files.contains(p) || (!p.empty() && s.is_directory(p))) return fail(EACCES);
        return fail(ENOENT);
    }
    auto [is_map, index] = pin->second;
    Descriptor d;
    d.object = index;
    // The access flags stay with the descriptor; map_fd_check consults them on each later map
    // command.
    d.flags = file_flags;
    if (is_map) {
        d.kind = FdKind::Map;
        d.what = "map " + p;
    } else {
        // Programs ignore the access flags.
        d.kind = FdKind::Program;
        d.what = "prog " + p;
    }
    return ok(s.new_fd(std::move(d)));
}

}  // namespace

int FakeKernel::bpf_obj_get(const char* path) {
    std::string p = path ? path : "";
    long long r = invoke(
        CallKind::BpfObjGet, [&] { return "bpf_obj_get " + p; },
        [&] { return obj_get(*s_, path, 0, 0); },
        [&](const Outcome& out) {
            s_->obj_get_calls.push_back({p, false, {}, static_cast<int>(out.value), out.err});
        });
    return static_cast<int>(r);
}

int FakeKernel::bpf_obj_get_opts(const char* path, const ObjGetOpts* opts) {
    std::string p = path ? path : "";
    // Copied before the call is numbered, so hooks that change the caller's structure do not alter
    // what is logged or used.
    ObjGetOpts copy{};
    if (opts) copy = *opts;
    long long r = invoke(
        CallKind::BpfObjGetOpts,
        [&] {
            std::string text = "bpf_obj_get_opts " + p;
            if (!opts) return text + " opts=NULL";
            return text + " sz=" + std::to_string(copy.sz) + " file_flags=" + hex(copy.file_flags) +
                   " path_fd=" + std::to_string(copy.path_fd);
        },
        [&]() -> Outcome {
            std::uint32_t file_flags = 0;
            std::int32_t path_fd = 0;
            if (opts) {
                // libbpf's OPTS_VALID: at least the size field; fields past sz read as 0.
                if (copy.sz < sizeof(std::size_t) || copy.sz > sizeof(ObjGetOpts))
                    return fail(EINVAL);
                if (copy.sz >= offsetof(ObjGetOpts, file_flags) + sizeof copy.file_flags)
                    file_flags = copy.file_flags;
                if (copy.sz >= offsetof(ObjGetOpts, path_fd) + sizeof copy.path_fd)
                    path_fd = copy.path_fd;
            }
            return obj_get(*s_, path, file_flags, path_fd);
        },
        [&](const Outcome& out) {
            s_->obj_get_calls.push_back(
                {p, opts != nullptr, copy, static_cast<int>(out.value), out.err});
        });
    return static_cast<int>(r);
}

int FakeKernel::bpf_obj_get_info_by_fd(int fd, void* info, std::uint32_t* info_len) {
    // Taken before the call, because a successful call overwrites the length.
    std::string len_text = info_len ? std::to_string(*info_len) : "NULL";
    return static_cast<int>(invoke(
        CallKind::BpfObjGetInfoByFd,
        [&] { return "bpf_obj_get_info_by_fd fd=" + std::to_string(fd) + " len=" + len_text; },
        [&]() -> Outcome {
            if (!info_len) return fail(EFAULT);
            State& s = *s_;
            const Descriptor* d = s.fd(fd);
            if (!d) return fail(EBADFD);
            // Each kind builds its full record first; the common part below then fits it to the
            // caller's length, so a new kind only has to fill this buffer.
            std::vector<std::byte> record;
            switch (d->kind) {
                case FdKind::Map: {
                    const MapObject& m = s.maps[d->object];
                    // Zero-initialised, so fields that are not modelled read as 0 and the copied
                    // name is followed by a NUL.
                    bpf_map_info mi{};
                    mi.type = m.shape.type;
                    mi.id = m.id;
                    mi.key_size = m.shape.key_size;
                    mi.value_size = m.shape.value_size;
                    mi.max_entries = m.shape.max_entries;
                    mi.map_flags = m.shape.flags;
                    std::memcpy(mi.name, m.shape.name.data(), m.shape.name.size());
                    record.resize(sizeof mi);
                    std::memcpy(record.data(), &mi, sizeof mi);
                    break;
                }
                case FdKind::Program: {
                    const ProgramObject& prog = s.programs[d->object];
                    bpf_prog_info pi{};
                    // What the caller offers for the map ids, as far as its length reaches.
                    bpf_prog_info given{};
                    if (info)
                        std::memcpy(&given, info, std::min<std::size_t>(*info_len, sizeof given));
                    pi.type = PROG_TYPE_TRACING;
                    pi.id = prog.id;
                    pi.map_ids = given.map_ids;
                    pi.nr_map_ids = static_cast<std::uint32_t>(prog.shape.maps.size());
                    // The count reported is the program's full number, while the ids written stop
                    // at the caller's room: with 3 maps and room for 2, two ids are written and
                    // nr_map_ids says 3. A caller can thus ask with room 0 first and then size its
                    // array.
                    const std::uint32_t room = std::min(given.nr_map_ids, pi.nr_map_ids);
                    if (room > 0) {
                        if (given.map_ids == 0) return fail(EFAULT);
                        auto* ids = reinterpret_cast<std::uint32_t*>(
                            static_cast<std::uintptr_t>(given.map_ids));
                        for (std::uint32_t i = 0; i < room; ++i)
                            ids[i] = s.maps[prog.shape.maps[i].index].id;
                    }
                    record.resize(sizeof pi);
                    std::memcpy(record.data(), &pi, sizeof pi);
                    break;
                }
                case FdKind::Link: {
                    const LinkObject& l = s.links[d->object];
                    bpf_link_info li{};
                    li.type = LINK_TYPE_RAW_TRACEPOINT;
                    li.id = l.id;
                    li.prog_id = s.programs[l.program].id;
                    record.resize(sizeof li);
                    std::memcpy(record.data(), &li, sizeof li);
                    break;
                }
                default:
                    return fail(EINVAL);
            }
            std::uint32_t len = *info_len;
            // bpf_check_uarg_tail_zero: a longer buffer must be zero past the record.
            if (len > PAGE_BYTES) return fail(E2BIG);
            // Checks only the bytes past the record. A caller built against a larger structure
            // passes as long as the extra fields are zero.
            if (len > record.size()) {
                if (!info) return fail(EFAULT);
                const auto* tail = static_cast<const std::byte*>(info) + record.size();
                if (std::any_of(tail, tail + (len - record.size()),
                                [](std::byte b) { return b != std::byte{0}; }))
                    return fail(E2BIG);
            }
            // A shorter buffer gets the beginning of the record, and the length is set to what was
            // copied: a 40-byte buffer receives 40 bytes, a buffer longer than the record gets the
            // record's size.
            std::uint32_t n = std::min(len, static_cast<std::uint32_t>(record.size()));
            if (n > 0 && !info) return fail(EFAULT);
            if (n > 0) std::memcpy(info, record.data(), n);
            *info_len = n;
            return ok();
        }));
}

namespace {

// The checks every map command makes on its descriptor (__bpf_map_get) and
// access mode (map_get_sys_perms).
FakeKernel::Outcome map_fd_check(FakeKernel::State& s, int fd, bool write, MapObject** out) {
    const Descriptor* d = s.fd(fd);
    if (!d) return fail(EBADF);
    if (d->kind != FdKind::Map) return fail(EINVAL);
    MapObject& m = s.maps[d->object];
    // Both the flags of the descriptor and those of the map can take a right away. A descriptor
    // opened with RDONLY on an unrestricted map can look up but gets EPERM on update and delete.
    bool readable = !(d->flags & bpf_flag::WRONLY) && !(m.shape.flags & bpf_flag::WRONLY);
    bool writable = !(d->flags & bpf_flag::RDONLY) && !(m.shape.flags & bpf_flag::RDONLY);
    if (write ? !writable : !readable) return fail(EPERM);
    *out = &m;
    return ok();
}

}  // namespace

int FakeKernel::bpf_map_lookup_elem_flags(int fd, const void* key, void* value,
                                          std::uint64_t flags) {
    return static_cast<int>(invoke(
        CallKind::BpfMapLookupElemFlags,
        [&] {
            return "bpf_map_lookup_elem_flags fd=" + std::to_string(fd) +
                   " key=" + s_->describe_key(fd, key) + " flags=" + hex(flags);
        },
        [&]() -> Outcome {
            State& s = *s_;
            if (flags & ~bpf_flag::LOCK) return fail(EINVAL);
            MapObject* m = nullptr;
            if (Outcome c = map_fd_check(s, fd, false, &m); c.err) return c;
            if (flags & bpf_flag::LOCK) return fail(EINVAL);  // no map here holds a spin lock
            if (!key || !value) return fail(EFAULT);
            const auto* k = static_cast<const std::byte*>(key);
            // The caller's buffer must hold this many bytes, which for a per-CPU map is the
            // rounded value size times the number of possible CPUs and not value_size.
            std::size_t size = s.stored_value_size(m->shape);
            if (m->shape.type == map_type::PERF_EVENT_ARRAY) return fail(ENOTSUPP_ERRNO);
            if (is_array(m->shape.type)) {
                std::uint32_t index = State::index_of(k);
                if (index >= m->shape.max_entries) return fail(ENOENT);
                std::memcpy(value, m->elements[index].data(), size);
                return ok();
            }
            // A lookup does not move the entry, so it has no influence on what an LRU map evicts.
            const Entry* e = State::find(*m, k);
            if (!e) return fail(ENOENT);
            std::memcpy(value, e->value.data(), size);
            return ok();
        }));
}

int FakeKernel::bpf_map_update_elem(int fd, const void* key, const void* value,
                                    std::uint64_t flags) {
    return static_cast<int>(invoke(
        CallKind::BpfMapUpdateElem,
        [&] {
            return "bpf_map_update_elem fd=" + std::to_string(fd) +
                   " key=" + s_->describe_key(fd, key) + " flags=" + hex(flags);
        },
        [&]() -> Outcome {
            State& s = *s_;
            MapObject* m = nullptr;
            if (Outcome c = map_fd_check(s, fd, true, &m); c.err) return c;
            if (flags & bpf_flag::LOCK) return fail(EINVAL);
            if (!key || !value) return fail(EFAULT);
            const auto* k = static_cast<const std::byte*>(key);
            const auto* v = static_cast<const std::byte*>(value);
            std::size_t size = s.stored_value_size(m->shape);
            std::uint32_t type = m->shape.type;

            if (type == map_type::PERF_EVENT_ARRAY) {  // bpf_fd_array_map_update_elem
                if (flags != bpf_flag::ANY) return fail(EINVAL);
                // The index is tested before the descriptor in the value, so a slot out of range
                // gives E2BIG even for an invalid event.
                std::uint32_t index = State::index_of(k);
                if (index >= m->shape.max_entries) return fail(E2BIG);
                std::int32_t perf_fd;
                std::memcpy(&perf_fd, v, 4);
                const Descriptor* pd = s.fd(perf_fd);
                if (!pd || pd->kind != FdKind::PerfEvent) return fail(EBADF);  // perf_event_get
                // perf_event_read_local refuses inherited events.
                if (s.perf_events[pd->object].inherit) return fail(EOPNOTSUPP);
                // Stores the event's number and CPU together with the map descriptor used. An
                // occupied slot is simply replaced, and the new descriptor becomes the one whose
                // close empties it.
                m->perf_slots[index] = StoredPerfSlot{{perf_fd, s.perf_events[pd->object].cpu}, fd};
                return ok();
            }
            if (flags > bpf_flag::EXIST) return fail(EINVAL);
            if (is_array(type)) {
                std::uint32_t index = State::index_of(k);
                if (index >= m->shape.max_entries) return fail(E2BIG);
                if (flags == bpf_flag::NOEXIST) return fail(EEXIST);  // every element exists
                // Per-CPU values are copied slot by slot, padding included.
                std::memcpy(m->elements[index].data(), v, size);
                return ok();
            }
            Entry* e = State::find(*m, k);
            if (e && flags == bpf_flag::NOEXIST) return fail(EEXIST);
            // Past these two checks, an existing key is overwritten in place and keeps its
            // position in the insertion order.
            if (!e && flags == bpf_flag::EXIST) return fail(ENOENT);
            if (e) {
                std::memcpy(e->value.data(), v, size);
                return ok();
            }
            // Capacity matters only for new keys. A plain hash map refuses with E2BIG; an LRU map
            // drops its oldest insertion: with room for 2 and keys 1 and 2 stored, adding 3
            // removes 1.
            if (m->entries.size() >= m->shape.max_entries) {
                if (!is_lru(type)) return fail(E2BIG);
                m->entries.erase(m->entries.begin());
            }
            m->entries.push_back({Bytes(k, k + m->shape.key_size), Bytes(v, v + size)});
            return ok();
        }));
}

int FakeKernel::bpf_map_delete_elem(int fd, const void* key) {
    return static_cast<int>(invoke(
        CallKind::BpfMapDeleteElem,
        [&] {
            return "bpf_map_delete_elem fd=" + std::to_string(fd) +
                   " key=" + s_->describe_key(fd, key);
        },
        [&]() -> Outcome {
            State& s = *s_;
            MapObject* m = nullptr;
            if (Outcome c = map_fd_check(s, fd, true, &m); c.err) return c;
            if (!key) return fail(EFAULT);
            const auto* k = static_cast<const std::byte*>(key);
            // Elements of an array always exist, so deleting one is refused whatever the index.
            if (is_array(m->shape.type)) return fail(EINVAL);   // array_map_delete_elem
            if (m->shape.type == map_type::PERF_EVENT_ARRAY) {  // fd_array_map_delete_elem
                std::uint32_t index = State::index_of(k);
                if (index >= m->shape.max_entries) return fail(E2BIG);
                if (!m->perf_slots[index]) return fail(ENOENT);
                m->perf_slots[index].reset();
                return ok();
            }
            auto it = std::find_if(m->entries.begin(), m->entries.end(), [&](const Entry& e) {
                return std::memcmp(e.key.data(), k, m->shape.key_size) == 0;
            });
            if (it == m->entries.end()) return fail(ENOENT);
            m->entries.erase(it);
            return ok();
        }));
}

int FakeKernel::bpf_map_get_next_key(int fd, const void* key, void* next_key) {
    return static_cast<int>(invoke(
        CallKind::BpfMapGetNextKey,
        [&] {
            return "bpf_map_get_next_key fd=" + std::to_string(fd) +
                   " key=" + s_->describe_key(fd, key);
        },
        [&]() -> Outcome {
            State& s = *s_;
            MapObject* m = nullptr;
            if (Outcome c = map_fd_check(s, fd, false, &m); c.err) return c;
            if (!next_key) return fail(EFAULT);
            const auto* k = static_cast<const std::byte*>(key);
            if (is_array(m->shape.type) || m->shape.type == map_type::PERF_EVENT_ARRAY) {
                // array_map_get_next_key: no key or one out of range starts at 0.
                std::uint32_t index = k ? State::index_of(k) : UINT32_MAX;
                std::uint32_t next;
                if (index >= m->shape.max_entries)
                    next = 0;
                else if (index == m->shape.max_entries - 1)
                    return fail(ENOENT);
                else
                    next = index + 1;
                std::memcpy(next_key, &next, 4);
                return ok();
            }
            // htab_map_get_next_key: a key that is not in the map starts again
            // at the first one.
            std::size_t at = 0;
            // Since an unknown key restarts the walk, code that deletes the key it stands on and
            // then continues from it begins again at the first entry.
            if (k) {
                auto it = std::find_if(m->entries.begin(), m->entries.end(), [&](const Entry& e) {
                    return std::memcmp(e.key.data(), k, m->shape.key_size) == 0;
                });
                if (it != m->entries.end())
                    at = static_cast<std::size_t>(it - m->entries.begin()) + 1;
            }
            // Covers both an empty map and the key after the last one.
            if (at >= m->entries.size()) return fail(ENOENT);
            std::memcpy(next_key, m->entries[at].key.data(), m->shape.key_size);
            return ok();
        }));
}

// BPF_MAP_LOOKUP_BATCH with elem_flags and flags 0. A hash map is read
// bucket by bucket, and here every entry is a bucket of its own, so the batch
// position is an entry's index (a 32-bit number, as htab's is); batches never
// split a bucket, so no ENOSPC arises for a count of 1 or more. Arrays
// continue after the index in in_batch, as generic_map_lookup_batch does.
// The call that reaches the end answers ENOENT with what it copied in count.
int FakeKernel::bpf_map_lookup_batch(int fd, void* in_batch, void* out_batch, void* keys,
                                     void* values, std::uint32_t* count) {
    return static_cast<int>(invoke(
        CallKind::BpfMapLookupBatch,
        [&] {
            std::string in = "NULL";
            if (in_batch) {
                std::uint32_t position;
                std::memcpy(&position, in_batch, sizeof position);
                in = std::to_string(position);
            }
            return "bpf_map_lookup_batch fd=" + std::to_string(fd) + " in_batch=" + in +
                   " count=" + (count ? std::to_string(*count) : std::string("NULL"));
        },
        [&]() -> Outcome {
            State& s = *s_;
            MapObject* m = nullptr;
            if (Outcome c = map_fd_check(s, fd, false, &m); c.err) return c;
            const std::uint32_t type = m->shape.type;
            if (type == map_type::PERF_EVENT_ARRAY) return fail(ENOTSUPP_ERRNO);
            if (!count) return fail(EFAULT);
            const std::uint32_t max_count = *count;
            // A count of 0 succeeds at once and leaves the buffers and out_batch alone. From the
            // next line on the count is 0 until entries were copied, so a failure does not leave
            // the requested number behind.
            if (max_count == 0) return ok();
            *count = 0;
            if (!out_batch || !keys || !values) return fail(EFAULT);
            const std::size_t key_size = m->shape.key_size;
            const std::size_t value_size = s.stored_value_size(m->shape);
            auto* key_out = static_cast<std::byte*>(keys);
            auto* value_out = static_cast<std::byte*>(values);

            // For a hash map the position is the next entry to copy, for an array the last key
            // copied, which is why only an array adds 1 when it resumes.
            std::uint32_t position = 0;
            if (in_batch) {
                std::memcpy(&position, in_batch, sizeof position);
                // in_batch holds the last key copied; one out of range
                // starts again at 0, as array_map_get_next_key does.
                if (is_array(type)) position = position >= m->shape.max_entries ? 0 : position + 1;
            }
            const std::size_t size = is_array(type) ? m->shape.max_entries : m->entries.size();
            std::uint32_t copied = 0;
            // Stops at the caller's room or at the end, whichever comes first. Five hash entries
            // read with a count of 2 give 2, 2 and 1, with out_batch at 2, 4 and 5 and ENOENT on
            // the third call.
            while (copied < max_count && position < size) {
                if (is_array(type)) {
                    std::memcpy(key_out + copied * key_size, &position, sizeof position);
                    std::memcpy(value_out + copied * value_size, m->elements[position].data(),
                                value_size);
                } else {
                    const Entry& e = m->entries[position];
                    std::memcpy(key_out + copied * key_size, e.key.data(), key_size);
                    std::memcpy(value_out + copied * value_size, e.value.data(), value_size);
                }
                ++copied;
                ++position;
            }
            *count = copied;
            // An array's next batch starts after the last key copied.
            const std::uint32_t next = is_array(type) ? position - 1 : position;
            // An array call that copied nothing has no last key to report, and position - 1 would
            // wrap around if the position were 0, so out_batch is left alone.
            if (copied > 0 || !is_array(type)) std::memcpy(out_batch, &next, sizeof next);
            // A hash batch that ends exactly at the last entry already answers ENOENT. An array
            // does so only when it falls short: 4 elements with a count of 2 succeed twice, and a
            // third call returns ENOENT with a count of 0.
            if (position >= size && (copied < max_count || !is_array(type))) return fail(ENOENT);
            return ok();
        }));
}

int FakeKernel::bpf_link_create(int prog_fd, int target_fd, std::uint32_t attach_type) {
    long long r = invoke(
        CallKind::BpfLinkCreate,
        [&] {
            return "bpf_link_create prog_fd=" + std::to_string(prog_fd) +
                   " target_fd=" + std::to_string(target_fd) +
                   " attach_type=" + std::to_string(attach_type);
        },
        [&]() -> Outcome {
            State& s = *s_;
            const Descriptor* d = s.fd(prog_fd);
            if (!d) return fail(EBADF);
            if (d->kind != FdKind::Program) return fail(EINVAL);
            std::size_t program = d->object;
            // The attach type must be the one the program was set up with; the target descriptor
            // is logged but not checked.
            if (attach_type != s.programs[program].shape.expected_attach_type) return fail(EINVAL);
            if (s.link_create_errno) return fail(s.link_create_errno);
            // Only live links count, so the program can be attached again once its link is closed
            // or detached.
            if (s.reject_second_attach && s.live_links(program) > 0) return fail(EEXIST);
            s.links.push_back({program, attach_type, s.next_object_id++});
            Descriptor link;
            link.kind = FdKind::Link;
            link.object = s.links.size() - 1;
            link.what = "link " + s.programs[program].path;
            return ok(s.new_fd(std::move(link)));
        },
        [&](const Outcome& out) {
            s_->link_calls.push_back(
                {prog_fd, target_fd, attach_type, static_cast<int>(out.value), out.err});
        });
    return static_cast<int>(r);
}

int FakeKernel::bpf_link_detach(int link_fd) {
    return static_cast<int>(invoke(
        CallKind::BpfLinkDetach, [&] { return "bpf_link_detach fd=" + std::to_string(link_fd); },
        [&]() -> Outcome {
            State& s = *s_;
            const Descriptor* d = s.fd(link_fd);
            if (!d) return fail(EBADF);
            if (d->kind != FdKind::Link) return fail(EINVAL);
            // Checked after the descriptor, so a wrong or closed descriptor shows its own error
            // even while detaching is configured to fail.
            if (s.link_detach_errno) return fail(s.link_detach_errno);
            // The descriptor stays open and still has to be closed; only the program's live link
            // count falls.
            s.links[d->object].detached = true;
            return ok();
        }));
}

// As the kernel's raw tracepoint test run: no data, no context here; on
// one CPU only with BPF_F_TEST_RUN_ON_CPU, and only an online one.
int FakeKernel::bpf_prog_test_run_opts(int prog_fd, TestRunOpts* opts) {
    // Read before anything else, so opts must not be null. The copy keeps the log text to the
    // values passed in.
    const TestRunOpts in = *opts;
    long long r = invoke(
        CallKind::BpfProgTestRunOpts,
        [&] {
            return "bpf_prog_test_run_opts prog_fd=" + std::to_string(prog_fd) +
                   " flags=" + std::to_string(in.flags) + " cpu=" + std::to_string(in.cpu);
        },
        [&]() -> Outcome {
            State& s = *s_;
            const Descriptor* d = s.fd(prog_fd);
            if (!d) return fail(EBADF);
            if (d->kind != FdKind::Program) return fail(EINVAL);
            // No program is run and no map changes: the call checks its arguments and hands back
            // the configured value. A test that needs effects can add them with a hook on this
            // call.
            const auto& retval = s.programs[d->object].shape.test_run_retval;
            if (!retval) return fail(EINVAL);
            if ((in.flags & ~static_cast<std::uint32_t>(BPF_F_TEST_RUN_ON_CPU)) != 0) {
                return fail(EINVAL);
            }
            // A CPU number without the flag that gives it meaning is refused, so only 0 passes.
            if ((in.flags & BPF_F_TEST_RUN_ON_CPU) == 0 && in.cpu != 0) return fail(EINVAL);
            // With 4 possible CPUs, 0 to 3 are accepted unless listed as offline; 4 gives ENXIO.
            if ((in.flags & BPF_F_TEST_RUN_ON_CPU) != 0 &&
                (in.cpu >= static_cast<std::uint32_t>(s.possible_cpus) ||
                 s.offline_cpus.contains(static_cast<int>(in.cpu)))) {
                return fail(ENXIO);
            }
            opts->retval = *retval;
            return ok();
        },
        [&](const Outcome& out) {
            // Copies the options after the call, so a successful record includes the return value
            // that was written, and a failed one shows the caller's own.
            s_->test_run_calls.push_back({prog_fd, *opts, static_cast<int>(out.value), out.err});
        });
    return static_cast<int>(r);
}

int FakeKernel::libbpf_num_possible_cpus() {
    return static_cast<int>(invoke(
        CallKind::LibbpfNumPossibleCpus, [] { return std::string("libbpf_num_possible_cpus"); },
        [&]() -> Outcome {
            int n = s_->cpus_override.value_or(s_->possible_cpus);
            // An override of -5 becomes errno 5, and invoke turns it back into a return value of
            // -5. An override of 0 is passed on as a success.
            if (n < 0) return fail(-n);
            return ok(n);
        }));
}

}  // namespace tolvane::test
