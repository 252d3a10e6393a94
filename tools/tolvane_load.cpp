// SPDX-License-Identifier: BSD-3-Clause
// tolvane-load: loads the per-UID cycle accounting program and pins it and
// its maps under /sys/fs/bpf/cputolvane/, without attaching it.  Attaching is
// the library's job (it links the pinned program when tracking starts).

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "client_lock.h"
#include "load/bpffs.h"
#include "load/layout_check.h"
#include "load/load.h"
#include "load/options.h"
#include "load/staging.h"
#include "load/timer_mode.h"
#include "pinned_cgroups.h"
#include "pinned_timer_mode.h"
#include "tolvane.skel.h"
#include "tolvane_layout.h"

namespace tolvane::load {
namespace {

constexpr const char* kKernelBtf = "/sys/kernel/btf/vmlinux";

bool g_verbose = false;

std::string g_libbpf_warnings;

int print_libbpf(enum libbpf_print_level level, const char* format, va_list args) {
    if (g_verbose) return std::vfprintf(stderr, format, args);
    if (level != LIBBPF_WARN) return 0;
    std::array<char, 1024> line{};
    const int n = std::vsnprintf(line.data(), line.size(), format, args);
    g_libbpf_warnings += line.data();
    return n;
}

// What a step of load() or unload() gives: its value, or the exit status of
// its failure, already reported.
template <class T>
using Step = std::expected<T, int>;

// Runs the result of one step past the user: a failure is reported, and its
// status is the step's own for a text of the loader's (see exit_status).
template <class T>
Step<T> step(Result<T> result, int text_status) {
    if (!result) return std::unexpected(report(result.error(), text_status));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// Lines that follow an error's own, as the user sees them after it.
std::string following(const std::string& lines) {
    if (lines.empty()) return {};
    return "\n" + (lines.back() == '\n' ? lines.substr(0, lines.size() - 1) : lines);
}

using Skeleton = std::unique_ptr<tolvane_bpf, decltype(&tolvane_bpf__destroy)>;

// The verifier refuses with EACCES or EINVAL (rarely EPERM), so a log from it
// decides between a rejected program and a caller without the capabilities.
Error load_failure(int err, const std::string& verifier_log) {
    if (!verifier_log.empty()) {
        return Error::text(fmt::format("the verifier rejected {}: {}; its log follows{}",
                                       TOLVANE_PROG_NAME, std::strerror(err),
                                       following(verifier_log)));
    }
    if (err == EPERM || err == EACCES) {
        return Error::text_about_os(
            fmt::format("loading the program was not permitted: {} (run as root, or with "
                        "CAP_BPF and CAP_PERFMON)",
                        std::strerror(err)),
            err);
    }
    return Error::text(fmt::format("loading the program failed: {}{}", std::strerror(err),
                                   following(g_libbpf_warnings)));
}

// A load that failed: the error for the user, and whether it was the
// verifier refusing the prime program that arms timers (which a kernel that
// lets no raw tracepoint program use BPF timers does), so that the other one
// is worth a try.
struct LoadFailure {
    Error error;
    bool prime_refused = false;
};

// Fails with the load-failed case, or the not-permitted one. `prime_timers`
// picks the prime program that arms the CPU's timer over the one that does
// not.
std::expected<Skeleton, LoadFailure> open_and_load(__u32 possible_cpus, const Options& options,
                                                   const TimerMode& timers, bool prime_timers) {
    Skeleton skel(tolvane_bpf__open(), tolvane_bpf__destroy);
    if (skel == nullptr) {
        return std::unexpected(LoadFailure{
            Error::text(std::string("cannot open the BPF object: ") + std::strerror(errno))});
    }
    // Without timers the verifier never sees a timer call (a kernel that
    // refuses BPF timers would refuse the whole program otherwise).
    skel->rodata->interval_timers_enabled = timers.mode != TOLVANE_TIMERS_OFF;
    skel->rodata->cgroup_charging_enabled = options.cgroups;
    std::string verifier_log(1 << 20, '\0');
    // The prime program's own log is filled only if the verifier refuses it.
    std::string prime_log(prime_timers ? 1 << 16 : 0, '\0');
    int err = bpf_program__set_autoload(skel->progs.prime_cpu, prime_timers);
    if (err == 0) err = bpf_program__set_autoload(skel->progs.prime_no_timer, !prime_timers);
    if (err == 0) err = bpf_map__set_max_entries(skel->maps.tsc_events, possible_cpus);
    // --max-uids counts real UIDs; the extra slot is the full-map entry's.
    if (err == 0) {
        err = bpf_map__set_max_entries(skel->maps.uid_cpu_cycle_map,
                                       options.max_uids + TOLVANE_UID_MAP_EXTRA_ENTRIES);
    }
    // Its capacity is what says whether the program charges cgroups: with
    // the full-map entry alone it charges none (see pinned_cgroups.h).
    if (err == 0) {
        err = bpf_map__set_max_entries(
            skel->maps.cgroup_cpu_cycle_map,
            (options.cgroups ? options.max_cgroups : 0) + TOLVANE_CGROUP_MAP_EXTRA_ENTRIES);
    }
    if (err == 0) {
        err = bpf_program__set_log_buf(skel->progs.tp_sched_switch, verifier_log.data(),
                                       verifier_log.size());
    }
    if (err == 0 && prime_timers) {
        err = bpf_program__set_log_buf(skel->progs.prime_cpu, prime_log.data(), prime_log.size());
    }
    if (err != 0) {
        return std::unexpected(LoadFailure{
            Error::text(std::string("cannot prepare the BPF object: ") + std::strerror(-err))});
    }
    if (err = tolvane_bpf__load(skel.get()); err != 0) {
        verifier_log.resize(std::strlen(verifier_log.c_str()));
        return std::unexpected(
            LoadFailure{load_failure(-err, verifier_log), prime_timers && prime_log[0] != '\0'});
    }
    // The mode, for the program (which flags its timers start with) and for
    // the tools; frozen, so that it stays what this load found.
    const __u32 key = TOLVANE_STATE_KEY;
    const tolvane_timer_mode_t mode = timers.mode;
    const int mode_fd = bpf_map__fd(skel->maps.timer_mode);
    if (bpf_map_update_elem(mode_fd, &key, &mode, BPF_ANY) != 0 || bpf_map_freeze(mode_fd) != 0) {
        return std::unexpected(LoadFailure{Error::text(
            std::string("cannot set the program's timer mode: ") + std::strerror(errno))});
    }
    return skel;
}

// The program of `shape` that was loaded: of the prime programs, the one
// chosen.
const bpf_program* loaded_program(const tolvane_bpf& skel, const ProgramShape& shape) {
    for (const char* name : {shape.name, shape.other_name}) {
        if (name == nullptr) continue;
        const bpf_program* program = bpf_object__find_program_by_name(skel.obj, name);
        if (program != nullptr && bpf_program__autoload(program)) return program;
    }
    return nullptr;
}

// Loads the object with the prime program that arms the CPU's timer where
// the timers run, and, where the verifier refuses that one, with the other.
// Any other failure is the load's own and is not retried. Yields the object
// and whether its prime program arms timers.
Result<std::pair<Skeleton, bool>> load_object(__u32 possible_cpus, const Options& options,
                                              const TimerMode& timers) {
    if (timers.mode != TOLVANE_TIMERS_OFF) {
        g_libbpf_warnings.clear();
        auto skel = open_and_load(possible_cpus, options, timers, true);
        if (skel) return std::pair(std::move(*skel), true);
        if (!skel.error().prime_refused) return std::unexpected(std::move(skel.error().error));
        g_libbpf_warnings.clear();
    }
    auto skel = open_and_load(possible_cpus, options, timers, false);
    if (!skel) return std::unexpected(std::move(skel.error().error));
    return std::pair(std::move(*skel), false);
}

// The loader's line about the start's priming of each CPU.
std::string describe_priming(const TimerMode& timers, bool prime_timers) {
    if (timers.mode == TOLVANE_TIMERS_OFF || prime_timers) {
        return "start: every CPU's baseline taken at once";
    }
    return "start: every CPU's baseline taken at once; this kernel lets no raw tracepoint "
           "program use BPF timers, so a CPU's timer starts at its first context switch and a "
           "task that was running alone on its CPU at the start is charged when it is switched "
           "out";
}

// The pins keep the capacities they were loaded with: says so when the
// pinned program's charging of cgroups is not what was asked for.
void warn_if_cgroups_differ(const Options& options) {
    const std::optional<std::uint32_t> pinned = tools::pinned_cgroup_capacity();
    const std::uint32_t asked = options.cgroups ? options.max_cgroups : 0;
    if (!pinned || *pinned == asked) return;
    tools::warn(
        "the pinned program was loaded otherwise: %s; run tolvane-load --unload first "
        "for a load as asked",
        tools::describe_cgroup_charging(*pinned).c_str());
}

// The loaded objects against the layout table, so that a program built from
// another layout is never pinned.
Result<void> check_loaded(const tolvane_bpf& skel, __u32 possible_cpus, __u32 attach_btf_id) {
    std::vector<__u32> map_ids;
    for (const MapShape& shape : kMapShapes) {
        const bpf_map* map = bpf_object__find_map_by_name(skel.obj, shape.name);
        auto id = map != nullptr ? check_map(shape, bpf_map__fd(map), possible_cpus)
                                 : Result<__u32>(fail("missing"));
        if (!id) {
            return fail(
                fmt::format("the program's map {} is {}", shape.name, id.error().display()));
        }
        map_ids.push_back(*id);
    }
    for (const ProgramShape& shape : kProgramShapes) {
        const bpf_program* program = loaded_program(skel, shape);
        auto checked = program != nullptr ? check_program(shape, bpf_program__fd(program),
                                                          {attach_btf_id, map_ids})
                                          : Result<void>(fail("missing"));
        if (!checked) {
            return fail(fmt::format("the loaded {} is {}", shape.name, checked.error().display()));
        }
    }
    return {};
}

Result<void> pin_into(StagingDir& staging, const tolvane_bpf& skel) {
    for (const ProgramShape& shape : kProgramShapes) {
        const bpf_program* program = loaded_program(skel, shape);
        if (auto pinned = staging.pin(shape.pin_name, bpf_program__fd(program)); !pinned) {
            return pinned;
        }
    }
    for (const MapShape& shape : kMapShapes) {
        const bpf_map* map = bpf_object__find_map_by_name(skel.obj, shape.name);
        if (auto pinned = staging.pin(shape.pin_name, bpf_map__fd(map)); !pinned) return pinned;
    }
    return {};
}

enum class Placed { pinned, already_there };

// Puts the staged pins in place: the whole directory renamed into place
// when there is no pin directory, else one by one into the existing one
// (which holds files of others, kept by --unload). Of two loaders racing,
// the one that loses finds the winner's pins and checks them as a rerun
// would.
Step<Placed> place(StagingDir& staging, int root_fd, __u32 possible_cpus, __u32 attach_btf_id) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto pin_dir = step(open_pin_dir_to_load(root_fd), kExitUnsafeDirectory);
        if (!pin_dir) return std::unexpected(pin_dir.error());
        if (!pin_dir->valid()) {
            auto published = step(staging.publish(), kExitSystemError);
            if (!published) return std::unexpected(published.error());
            if (*published) return Placed::pinned;
            continue;  // a pin directory appeared meanwhile
        }
        auto state =
            step(inspect_pins(pin_dir->get(), possible_cpus, attach_btf_id), kExitPartlyPinned);
        if (!state) return std::unexpected(state.error());
        if (*state == Pinned::everything) return Placed::already_there;
        auto moved = step(staging.move_pins_into(pin_dir->get()), kExitSystemError);
        if (!moved) return std::unexpected(moved.error());
        if (*moved) return Placed::pinned;
    }
    return std::unexpected(
        report(Error::text(TOLVANE_PIN_DIR " keeps changing under the loader"), kExitSystemError));
}

Result<void> check_kernel_btf() {
    if (::access(kKernelBtf, R_OK) == 0) return {};
    if (errno == ENOENT) {
        return fail(fmt::format("no kernel BTF at {} (the kernel needs CONFIG_DEBUG_INFO_BTF)",
                                kKernelBtf));
    }
    return std::unexpected(os_failure(errno, "cannot read", kKernelBtf));
}

Result<__u32> possible_cpu_count() {
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) {
        return fail(std::string("cannot count the possible CPUs: ") +
                    std::strerror(cpus < 0 ? -cpus : EINVAL));
    }
    return static_cast<__u32>(cpus);
}

int load(const Options& options) {
    if (auto btf = step(check_kernel_btf(), kExitNoBtf); !btf) return btf.error();
    const auto attach_btf_id = step(sched_switch_btf_id(), kExitNoBtf);
    if (!attach_btf_id) return attach_btf_id.error();
    if (auto mounted = step(ensure_bpffs(), kExitSystemError); !mounted) return mounted.error();
    auto root_fd = step(open_bpffs_root(), kExitUnsafeDirectory);
    if (!root_fd) return root_fd.error();
    if (!root_fd->valid()) {
        return report(Error::text(TOLVANE_BPFFS_ROOT " is not the BPF file system"),
                      kExitSystemError);
    }
    const auto possible_cpus = step(possible_cpu_count(), kExitSystemError);
    if (!possible_cpus) return possible_cpus.error();

    auto pin_dir = step(open_pin_dir_to_load(root_fd->get()), kExitUnsafeDirectory);
    if (!pin_dir) return pin_dir.error();
    if (pin_dir->valid()) {
        auto state =
            step(inspect_pins(pin_dir->get(), *possible_cpus, *attach_btf_id), kExitPartlyPinned);
        if (!state) return state.error();
        if (*state == Pinned::everything) {
            std::printf(
                "already loaded: the program and its maps are pinned under %s; "
                "nothing to do (interval timers: %s)\n",
                TOLVANE_PIN_DIR, tools::timer_mode_name(tools::read_timer_mode()));
            warn_if_cgroups_differ(options);
            return kExitOk;
        }
    }

    auto timers = step(choose_timer_mode(options.timers), kExitSystemError);
    if (!timers) return timers.error();
    auto loaded = step(load_object(*possible_cpus, options, *timers), kExitLoadFailed);
    if (!loaded) return loaded.error();
    const auto& [skel, prime_timers] = *loaded;
    if (auto checked = step(check_loaded(*skel, *possible_cpus, *attach_btf_id), kExitLoadFailed);
        !checked) {
        return checked.error();
    }
    // Pins everything or nothing: a loader killed half-way leaves only its
    // staging directory, never a partly pinned one.
    auto staging = step(StagingDir::create(root_fd->get()), kExitSystemError);
    if (!staging) return staging.error();
    if (auto pinned = step(pin_into(*staging, *skel), kExitSystemError); !pinned) {
        return pinned.error();
    }
    auto placed = place(*staging, root_fd->get(), *possible_cpus, *attach_btf_id);
    if (!placed) return placed.error();
    if (*placed == Placed::already_there) {
        std::printf(
            "already loaded: another tolvane-load pinned the program and its maps "
            "under %s meanwhile; nothing to do\n",
            TOLVANE_PIN_DIR);
    } else {
        std::printf("loaded and pinned %s, %s and %zu maps under %s (not attached)\n",
                    TOLVANE_PROG_PIN_NAME, TOLVANE_PRIME_PROG_PIN_NAME, kMapShapes.size(),
                    TOLVANE_PIN_DIR);
        std::printf("%s\n", describe(*timers).c_str());
        std::printf("%s\n", describe_priming(*timers, prime_timers).c_str());
        std::printf(
            "%s\n",
            tools::describe_cgroup_charging(options.cgroups ? options.max_cgroups : 0).c_str());
    }
    return kExitOk;
}

// The tracking client, as named in a refusal.
std::string describe(const std::optional<tools::LockHolder>& holder) {
    if (!holder) return "a process that has just let go";
    return tools::describe_holder(*holder);
}

// Takes the tracking client's lock for the unload, so that no tracker is
// built on the pins while they go. A tracker that holds it would lose its
// interval timers with their pin (their last hold): its charges for a task
// alone on its CPU would come late, in lumps. That is refused, unless forced.
Step<void> lock_out_trackers(int pin_dir_fd, bool force) {
    if (::flock(pin_dir_fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK) {
        return std::unexpected(
            report(os_failure(errno, "cannot lock", TOLVANE_PIN_DIR), kExitSystemError));
    }
    const std::string holder = describe(tools::client_lock_holder());
    if (force) {
        tools::warn("unloading under the tracking client %s (--force): its interval timers stop",
                    holder.c_str());
        return {};
    }
    return std::unexpected(
        report(Error::text(fmt::format("the tracking client {} holds {}; unloading would stop the "
                                       "interval timers it counts with: stop it first, or unload "
                                       "anyway with --force",
                                       holder, TOLVANE_PIN_DIR)),
               kExitTrackerRunning));
}

// Removes the pins of the pin directory (never another entry, never through
// a link), then the directory itself if it is then empty.
int unload(bool force) {
    auto root = step(open_bpffs_root(), kExitUnsafeDirectory);
    if (!root) return root.error();
    if (!root->valid()) {
        std::printf("nothing pinned under %s; nothing to do\n", TOLVANE_PIN_DIR);
        return kExitOk;
    }
    if (const int stale = remove_stale_staging(root->get()); stale > 0) {
        std::printf("removed %d staging directories of loaders that did not finish\n", stale);
    }
    auto pin_dir = step(open_pin_dir(root->get()), kExitUnsafeDirectory);
    if (!pin_dir) return pin_dir.error();
    if (!pin_dir->valid()) {
        std::printf("nothing pinned under %s; nothing to do\n", TOLVANE_PIN_DIR);
        return kExitOk;
    }
    if (auto locked = lock_out_trackers(pin_dir->get(), force); !locked) return locked.error();
    int removed = 0;
    for (const char* name : pin_names()) {
        struct stat st {};
        if (::fstatat(pin_dir->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) {
            tools::warn("left %s%s alone: not a pin", TOLVANE_PIN_DIR, name);
            continue;
        }
        if (::unlinkat(pin_dir->get(), name, 0) != 0) {
            const std::string path = std::string(TOLVANE_PIN_DIR) + name;
            return report(os_failure(errno, "cannot remove", path.c_str()), kExitSystemError);
        }
        ++removed;
    }
    if (::unlinkat(root->get(), kPinDirName, AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) {
            std::printf("removed %d pins; %s still holds other files and was kept\n", removed,
                        TOLVANE_PIN_DIR);
            return kExitOk;
        }
        if (errno != ENOENT) {
            return report(os_failure(errno, "cannot remove", TOLVANE_PIN_DIR), kExitSystemError);
        }
    }
    std::printf("removed %d pins and %s\n", removed, TOLVANE_PIN_DIR);
    return kExitOk;
}

}  // namespace
}  // namespace tolvane::load

int main(int argc, char** argv) {
    using namespace tolvane::load;
    tolvane::tools::set_program_name("tolvane-load");
    const auto parsed = parse_options(argc, argv);
    if (!parsed) return tolvane::tools::report_usage(parsed.error());
    if (parsed->done) return kExitOk;
    g_verbose = parsed->options.verbose;
    libbpf_set_print(print_libbpf);
    return parsed->options.unload ? unload(parsed->options.force) : load(parsed->options);
}
