// tolvane-load: loads the per-UID cycle accounting program and pins it and
// its maps under /sys/fs/bpf/cputolvane/, without attaching it.  Attaching is
// the library's job (it links the pinned program when tracking starts).

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane.skel.h"
#include "tolvane_layout.h"

namespace {

enum ExitCode : int {  // documented in kUsage
    kExitOk = 0,
    kExitUsage = 1,
    kExitNotPermitted = 2,
    kExitNoBtf = 3,
    kExitLoadFailed = 4,
    kExitPartlyPinned = 5,
    kExitSystemError = 6,
};

constexpr const char* kProgramName = "tolvane-load";
constexpr const char* kKernelBtf = "/sys/kernel/btf/vmlinux";

constexpr const char* kUsage =
    "Usage: tolvane-load [--max-uids N] [--unload] [--verbose]\n"
    "\n"
    "Loads the tolvane sched_switch cycle accounting program and pins it and\n"
    "its five maps under " TOLVANE_PIN_DIR
    " (not attached).\n"
    "Mounts the BPF file system at " TOLVANE_BPFFS_ROOT
    " if nothing is mounted there.\n"
    "Running it again when everything is pinned does nothing.\n"
    "\n"
    "  --max-uids N  capacity of the per-UID map (default %u, from %u to %u).\n"
    "              The map is preallocated: every slot takes kernel memory on\n"
    "              every possible CPU (about 80 + 8 x CPUs bytes) from the start,\n"
    "              and every poll of the library walks all of its hash buckets\n"
    "              (N rounded up to a power of two), however few UIDs are in it.\n"
    "              A UID that finds the map full is not counted until the next\n"
    "              start of tracking empties it. Takes effect when loading; pins\n"
    "              already in place keep their capacity.\n"
    "  --unload    remove the pins, and the directory if it is then empty\n"
    "  --verbose   show libbpf's messages\n"
    "  --help      show this text\n"
    "\n"
    "Needs root (CAP_SYS_ADMIN, or CAP_BPF with CAP_PERFMON) and kernel BTF\n"
    "at /sys/kernel/btf/vmlinux.\n"
    "\n"
    "Exit status:\n"
    "  0  loaded and pinned, already pinned, or unloaded\n"
    "  1  usage error\n"
    "  2  not permitted (not root or missing capability)\n"
    "  3  no kernel BTF\n"
    "  4  the verifier or libbpf refused to load the program\n"
    "  5  the pin directory holds only some of the pins, or pins of another\n"
    "     layout; run tolvane-load --unload first\n"
    "  6  other system error\n";

enum class Kind { program, map };

struct PinnedObject {
    Kind kind;
    const char* name;  // program function name or map variable name
    const char* path;
    __u32 type;  // bpf_prog_type or bpf_map_type
    __u32 key_size;
    __u32 value_size;
    __u32 max_entries;  // 0: not checked (set from the CPU count)
};

const std::array<PinnedObject, 6> kPinned = {{
    {Kind::program, TOLVANE_PROG_NAME, TOLVANE_PROG_PIN_PATH, BPF_PROG_TYPE_TRACING, 0, 0, 0},
    {Kind::map, TOLVANE_MAP_TSC_EVENTS, TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_TSC_EVENTS),
     BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4, 0},
    {Kind::map, TOLVANE_MAP_LAST_RECORDED_CYCLE,
     TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_LAST_RECORDED_CYCLE), BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8,
     TOLVANE_STATE_MAX_ENTRIES},
    {Kind::map, TOLVANE_MAP_LAST_RUNNING_PID, TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_LAST_RUNNING_PID),
     BPF_MAP_TYPE_PERCPU_ARRAY, 4, 4, TOLVANE_STATE_MAX_ENTRIES},
    {Kind::map, TOLVANE_MAP_DESYNC_COUNTER, TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_DESYNC_COUNTER),
     BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8, TOLVANE_STATE_MAX_ENTRIES},
    // Its capacity is whatever --max-uids made it when it was loaded.
    {Kind::map, TOLVANE_MAP_UID_CPU_CYCLE, TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_UID_CPU_CYCLE),
     BPF_MAP_TYPE_PERCPU_HASH, 4, 8, 0},
}};

bool g_verbose = false;

// --- --max-uids ---------------------------------------------------------------
constexpr unsigned long kMinMaxUids = 16;
constexpr unsigned long kMaxMaxUids = 1UL << 20;
unsigned long g_max_uids = TOLVANE_UID_MAP_MAX_ENTRIES;

// Parses the value of --max-uids: a decimal number in range, nothing else.
bool parse_max_uids(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < kMinMaxUids || value > kMaxMaxUids) return false;
    g_max_uids = value;
    return true;
}

// Sets the per-UID map's capacity before the object is loaded.
int set_uid_map_capacity(tolvane_bpf* skel) {
    return bpf_map__set_max_entries(skel->maps.uid_cpu_cycle_map, static_cast<__u32>(g_max_uids));
}
std::string g_libbpf_warnings;

int print_libbpf(enum libbpf_print_level level, const char* format, va_list args) {
    if (g_verbose) {
        return std::vfprintf(stderr, format, args);
    }
    if (level != LIBBPF_WARN) {
        return 0;
    }
    std::array<char, 1024> line{};
    const int n = std::vsnprintf(line.data(), line.size(), format, args);
    g_libbpf_warnings += line.data();
    return n;
}

[[gnu::format(printf, 2, 3)]] int fail(int code, const char* format, ...) {
    std::fprintf(stderr, "%s: ", kProgramName);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return code;
}

bool is_permission_error(int err) {
    return err == EPERM || err == EACCES;
}

int fail_errno(int err, const char* what, const char* path) {
    if (is_permission_error(err)) {
        return fail(kExitNotPermitted, "%s %s: %s (run as root)", what, path, std::strerror(err));
    }
    return fail(kExitSystemError, "%s %s: %s", what, path, std::strerror(err));
}

// Returns 0 or an exit code.  Mounts only where nothing is mounted yet, so
// that another file system at the mount point is never hidden.
int ensure_bpffs() {
    struct statfs fs {};
    if (statfs(TOLVANE_BPFFS_ROOT, &fs) != 0) {
        return fail_errno(errno, "cannot inspect", TOLVANE_BPFFS_ROOT);
    }
    if (static_cast<unsigned long>(fs.f_type) == BPF_FS_MAGIC) {
        return 0;
    }
    struct stat mount_point {};
    struct stat parent {};
    if (stat(TOLVANE_BPFFS_ROOT, &mount_point) != 0) {
        return fail_errno(errno, "cannot inspect", TOLVANE_BPFFS_ROOT);
    }
    if (stat(TOLVANE_BPFFS_ROOT "/..", &parent) != 0) {
        return fail_errno(errno, "cannot inspect", TOLVANE_BPFFS_ROOT "/..");
    }
    if (mount_point.st_dev != parent.st_dev) {
        return fail(kExitSystemError, "%s is mounted, but not as the BPF file system (type 0x%lx)",
                    TOLVANE_BPFFS_ROOT, static_cast<unsigned long>(fs.f_type));
    }
    if (mount("bpf", TOLVANE_BPFFS_ROOT, "bpf", 0, nullptr) != 0) {
        return fail_errno(errno, "cannot mount the BPF file system at", TOLVANE_BPFFS_ROOT);
    }
    std::printf("mounted the BPF file system at %s\n", TOLVANE_BPFFS_ROOT);
    return 0;
}

// Empty when the pinned object behind fd is the one this loader pins, else
// a short description of what is there instead.
std::string describe_mismatch(const PinnedObject& object, int fd) {
    std::string problem;
    if (object.kind == Kind::program) {
        bpf_prog_info info{};
        __u32 length = sizeof(info);
        if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0) {
            problem = std::string("not a program: ") + std::strerror(errno);
        } else if (info.type != object.type ||
                   std::string_view(info.name) !=
                       std::string_view(object.name).substr(0, BPF_OBJ_NAME_LEN - 1)) {
            problem = "a different program (type " + std::to_string(info.type) + ", name " +
                      info.name + ")";
        }
    } else {
        bpf_map_info info{};
        __u32 length = sizeof(info);
        if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0) {
            problem = std::string("not a map: ") + std::strerror(errno);
        } else if (info.type != object.type || info.key_size != object.key_size ||
                   info.value_size != object.value_size ||
                   (object.max_entries != 0 && info.max_entries != object.max_entries)) {
            problem = "a different map (type " + std::to_string(info.type) + ", key " +
                      std::to_string(info.key_size) + " bytes, value " +
                      std::to_string(info.value_size) + " bytes, " +
                      std::to_string(info.max_entries) + " entries)";
        }
    }
    return problem;
}

// Returns -1 when nothing is pinned, 0 when everything is pinned and matches,
// else an exit code (already reported).
int check_existing_pins() {
    std::vector<const PinnedObject*> present;
    std::vector<const PinnedObject*> missing;
    for (const PinnedObject& object : kPinned) {
        struct stat st {};
        if (lstat(object.path, &st) == 0) {
            present.push_back(&object);
        } else if (errno == ENOENT) {
            missing.push_back(&object);
        } else if (errno == ENOTDIR) {
            return fail(kExitSystemError, "%s exists and is not a directory", TOLVANE_PIN_DIR);
        } else {
            return fail_errno(errno, "cannot inspect", object.path);
        }
    }
    if (present.empty()) {
        return -1;
    }
    if (!missing.empty()) {
        std::string names;
        for (const PinnedObject* object : missing) {
            names += names.empty() ? "" : ", ";
            names += object->name;
        }
        return fail(kExitPartlyPinned, "%s is partly pinned (missing: %s); run %s --unload first",
                    TOLVANE_PIN_DIR, names.c_str(), kProgramName);
    }
    for (const PinnedObject& object : kPinned) {
        const int fd = bpf_obj_get(object.path);
        if (fd < 0) {
            return fail_errno(errno, "cannot open", object.path);
        }
        const std::string problem = describe_mismatch(object, fd);
        close(fd);
        if (!problem.empty()) {
            return fail(kExitPartlyPinned, "%s is %s; run %s --unload first", object.path,
                        problem.c_str(), kProgramName);
        }
    }
    return 0;
}

// Where `object` is pinned inside `dir` (a directory path ending in '/').
std::string pin_path_in(const std::string& dir, const PinnedObject& object) {
    return dir + (object.path + std::strlen(TOLVANE_PIN_DIR));
}

constexpr const char* kStagingPrefix = "cputolvane-staging-";

std::string staging_dir_of(pid_t pid) {
    return std::string(TOLVANE_BPFFS_ROOT) + "/" + kStagingPrefix + std::to_string(pid) + "/";
}

// Removes a staging directory and whatever is pinned in it (everything in a
// staging directory is a loader's own). True when the directory is gone.
bool remove_staging_dir(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (const dirent* entry = readdir(d)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        closedir(d);
        for (const std::string& name : names) unlink((dir + name).c_str());
    }
    return rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

// A loader holds an exclusive flock on its staging directory from creating
// it until the rename, so a directory that can be locked belongs to no
// running loader, whatever PID namespace it ran in.
bool staging_dir_in_use(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}

// Removes the staging directories of loaders that died before their rename.
// Returns how many were removed; reports those that could not be.
int remove_stale_staging() {
    DIR* root = opendir(TOLVANE_BPFFS_ROOT);
    if (root == nullptr) return 0;
    std::vector<std::string> found;
    while (const dirent* entry = readdir(root)) {
        if (std::string_view(entry->d_name).starts_with(kStagingPrefix)) {
            found.push_back(std::string(TOLVANE_BPFFS_ROOT) + "/" + entry->d_name + "/");
        }
    }
    closedir(root);
    int removed = 0;
    for (const std::string& dir : found) {
        if (staging_dir_in_use(dir)) continue;
        if (remove_staging_dir(dir)) {
            ++removed;
        } else {
            std::fprintf(stderr, "%s: cannot remove the staging directory %s: %s\n", kProgramName,
                         dir.c_str(), std::strerror(errno));
        }
    }
    return removed;
}

// Moves the staged pins one by one into a pin directory that already holds
// files of others (so the whole directory cannot be renamed over it), never
// replacing a file there. On failure the pins moved so far are removed again.
int move_pins_into_existing_dir(const std::string& staging) {
    std::vector<const char*> moved;
    for (const PinnedObject& object : kPinned) {
        if (renameat2(AT_FDCWD, pin_path_in(staging, object).c_str(), AT_FDCWD, object.path,
                      RENAME_NOREPLACE) != 0) {
            const int err = errno;
            for (const char* path : moved) unlink(path);
            if (err == EEXIST) return check_existing_pins();  // another loader got there first
            return fail_errno(err, "cannot move the pin into place:", object.path);
        }
        moved.push_back(object.path);
    }
    return kExitOk;
}

// Pins everything or nothing: the objects are pinned in a staging directory
// of this process's own, which is then renamed into place. A loader killed
// half-way leaves only its staging directory, never a partly pinned one, and
// of two loaders racing one wins the rename; the other finds the winner's
// pins (`raced`) and checks them as a rerun would.
int pin_all(tolvane_bpf* skel, bool& raced) {
    raced = false;
    const std::string final_dir(TOLVANE_PIN_DIR, std::strlen(TOLVANE_PIN_DIR) - 1);
    // (bpffs refuses names with a dot.)
    const std::string staging = staging_dir_of(getpid());
    // A directory of this name was left by a dead loader that had this PID.
    remove_staging_dir(staging);
    if (mkdir(staging.c_str(), 0700) != 0) {
        return fail_errno(errno, "cannot create", staging.c_str());
    }
    const int lock_fd = open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd < 0 || flock(lock_fd, LOCK_EX) != 0) {
        const int err = errno;
        if (lock_fd >= 0) close(lock_fd);
        remove_staging_dir(staging);
        return fail_errno(err, "cannot lock", staging.c_str());
    }
    // Whatever happens below, the staging directory goes and the lock with it.
    auto finish = [&](int code) {
        remove_staging_dir(staging);
        close(lock_fd);
        return code;
    };
    for (const PinnedObject& object : kPinned) {
        const std::string path = pin_path_in(staging, object);
        int err = 0;
        if (object.kind == Kind::program) {
            err = bpf_program__pin(skel->progs.tp_sched_switch, path.c_str());
        } else {
            bpf_map* map = bpf_object__find_map_by_name(skel->obj, object.name);
            err = map != nullptr ? bpf_map__pin(map, path.c_str()) : -ENOENT;
        }
        if (err != 0) return finish(fail_errno(-err, "cannot pin", object.path));
    }
    if (chmod(staging.c_str(), 0755) != 0) {
        return finish(fail_errno(errno, "cannot open up", staging.c_str()));
    }
    if (rename(staging.substr(0, staging.size() - 1).c_str(), final_dir.c_str()) == 0) {
        close(lock_fd);
        return kExitOk;
    }
    const int err = errno;
    if (err != ENOTEMPTY && err != EEXIST) {
        return finish(fail_errno(err, "cannot move the pins into", TOLVANE_PIN_DIR));
    }
    // The pin directory is not empty: another loader's pins, or files of
    // someone else's (which --unload leaves in place).
    const int state = check_existing_pins();
    if (state >= 0) {
        raced = state == 0;
        return finish(state);
    }
    return finish(move_pins_into_existing_dir(staging));
}

// The verifier refuses with EACCES or EINVAL (rarely EPERM), so a log from it
// decides between a rejected program and a caller without the capabilities.
int report_load_failure(int err, const std::string& verifier_log) {
    if (!verifier_log.empty()) {
        fail(kExitLoadFailed, "the verifier rejected %s: %s; its log follows", TOLVANE_PROG_NAME,
             std::strerror(err));
        std::fprintf(stderr, "%s%s", verifier_log.c_str(), verifier_log.back() == '\n' ? "" : "\n");
        return kExitLoadFailed;
    }
    if (is_permission_error(err)) {
        return fail(kExitNotPermitted,
                    "loading the program was not permitted: %s (run as root, or with "
                    "CAP_BPF and CAP_PERFMON)",
                    std::strerror(err));
    }
    fail(kExitLoadFailed, "loading the program failed: %s", std::strerror(err));
    if (!g_libbpf_warnings.empty()) {
        std::fputs(g_libbpf_warnings.c_str(), stderr);
    }
    return kExitLoadFailed;
}

int load() {
    if (access(kKernelBtf, R_OK) != 0) {
        if (errno == ENOENT) {
            return fail(kExitNoBtf, "no kernel BTF at %s (the kernel needs CONFIG_DEBUG_INFO_BTF)",
                        kKernelBtf);
        }
        return fail_errno(errno, "cannot read", kKernelBtf);
    }
    if (const int code = ensure_bpffs(); code != 0) {
        return code;
    }
    if (const int state = check_existing_pins(); state >= 0) {
        if (state == 0) {
            std::printf(
                "already loaded: the program and its maps are pinned under %s; nothing to do\n",
                TOLVANE_PIN_DIR);
        }
        return state;
    }

    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) {
        return fail(kExitSystemError, "cannot count the possible CPUs: %s",
                    std::strerror(cpus < 0 ? -cpus : EINVAL));
    }
    tolvane_bpf* skel = tolvane_bpf__open();
    if (skel == nullptr) {
        return fail(kExitLoadFailed, "cannot open the BPF object: %s", std::strerror(errno));
    }
    std::string verifier_log(1 << 20, '\0');
    int err = bpf_map__set_max_entries(skel->maps.tsc_events, static_cast<__u32>(cpus));
    if (err == 0) err = set_uid_map_capacity(skel);
    if (err == 0) {
        err = bpf_program__set_log_buf(skel->progs.tp_sched_switch, verifier_log.data(),
                                       verifier_log.size());
    }
    if (err != 0) {
        tolvane_bpf__destroy(skel);
        return fail(kExitLoadFailed, "cannot prepare the BPF object: %s", std::strerror(-err));
    }
    err = tolvane_bpf__load(skel);
    if (err != 0) {
        verifier_log.resize(std::strlen(verifier_log.c_str()));
        tolvane_bpf__destroy(skel);
        return report_load_failure(-err, verifier_log);
    }
    bool raced = false;
    const int code = pin_all(skel, raced);
    // The pins hold the program and maps; the loader's descriptors are not needed.
    tolvane_bpf__destroy(skel);
    if (code == kExitOk && raced) {
        std::printf("already loaded: another tolvane-load pinned the program and its maps "
                    "under %s meanwhile; nothing to do\n",
                    TOLVANE_PIN_DIR);
    } else if (code == kExitOk) {
        std::printf("loaded and pinned %s and 5 maps under %s (not attached)\n",
                    TOLVANE_PROG_PIN_NAME, TOLVANE_PIN_DIR);
    }
    return code;
}

int unload() {
    if (const int stale = remove_stale_staging(); stale > 0) {
        std::printf("removed %d staging directories of loaders that did not finish\n", stale);
    }
    int removed = 0;
    for (const PinnedObject& object : kPinned) {
        if (unlink(object.path) == 0) {
            ++removed;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return fail_errno(errno, "cannot remove", object.path);
        }
    }
    if (rmdir(TOLVANE_PIN_DIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) {
            std::printf("removed %d pins; %s still holds other files and was kept\n", removed,
                        TOLVANE_PIN_DIR);
            return kExitOk;
        }
        if (errno != ENOENT) {
            return fail_errno(errno, "cannot remove", TOLVANE_PIN_DIR);
        }
        if (removed == 0) {
            std::printf("nothing pinned under %s; nothing to do\n", TOLVANE_PIN_DIR);
            return kExitOk;
        }
    }
    std::printf("removed %d pins and %s\n", removed, TOLVANE_PIN_DIR);
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    bool unload_requested = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--unload") {
            unload_requested = true;
        } else if (arg == "--verbose" || arg == "-v") {
            g_verbose = true;
        } else if (arg == "--max-uids") {
            if (!parse_max_uids(i + 1 < argc ? argv[++i] : nullptr)) {
                std::fprintf(stderr, "%s: --max-uids needs a number from %lu to %lu\n",
                             kProgramName, kMinMaxUids, kMaxMaxUids);
                return kExitUsage;
            }
        } else if (arg == "--help" || arg == "-h") {
            std::printf(kUsage, TOLVANE_UID_MAP_MAX_ENTRIES, static_cast<unsigned>(kMinMaxUids),
                        static_cast<unsigned>(kMaxMaxUids));
            return kExitOk;
        } else {
            std::fprintf(stderr, "%s: unknown argument '%s'\n", kProgramName, argv[i]);
            std::fprintf(stderr, kUsage, TOLVANE_UID_MAP_MAX_ENTRIES,
                         static_cast<unsigned>(kMinMaxUids), static_cast<unsigned>(kMaxMaxUids));
            return kExitUsage;
        }
    }
    libbpf_set_print(print_libbpf);
    return unload_requested ? unload() : load();
}
