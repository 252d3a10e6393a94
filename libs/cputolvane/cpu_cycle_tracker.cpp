// SPDX-License-Identifier: BSD-3-Clause
#include "cpu_cycle_tracker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "energy_counter.h"
#include "file_type.h"
#include "log.h"

namespace tolvane {
namespace {

constexpr const char* TRACEPOINT_CATEGORY = "sched";
constexpr const char* TRACEPOINT_NAME = "sched_switch";

// Says what stands where the pin directory should be, as found without
// following it.
std::unexpected<Error> describe_non_directory(Kernel& kernel) {
    const int fd = kernel.open(paths::PIN_DIRECTORY, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        OwnedFd found(kernel, fd);
        struct ::stat st;
        if (kernel.fstat(found.get(), &st) == 0) {
            return fail(fmt::format(
                "Pin directory {} is a {} owned by uid {} with mode {:04o}, "
                "not a directory; remove it and load the program again",
                paths::PIN_DIRECTORY, file_type_name(st.st_mode), st.st_uid, st.st_mode & 07777));
        }
    }
    return fail(
        fmt::format("Pin directory {} is not a directory; remove it and load the "
                    "program again",
                    paths::PIN_DIRECTORY));
}

// The pin directory must be a real directory that only root can change, so
// that no pin in it can be swapped for someone else's map. Its flock() makes
// this process the one tracking client of the pins: another process's tracker
// would overwrite tsc_events with its own events, and its exit would then
// clear them. Whoever can open the directory can take that lock and hold it
// for ever, so group and others must not be able to open it either. A
// missing directory fails here with ENOENT, the error the first map open
// would give: going on unchecked and unlocked would let a directory made
// meanwhile through.
Result<OwnedFd> open_pin_dir(Kernel& kernel) {
    const int fd =
        kernel.open(paths::PIN_DIRECTORY, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // A symbolic link gives ENOTDIR here (ELOOP without O_DIRECTORY),
        // and so does a file of any other kind.
        if (err == ENOTDIR || err == ELOOP) return describe_non_directory(kernel);
        return fail_os(err);
    }
    OwnedFd dir(kernel, fd);
    struct ::stat st;
    if (kernel.fstat(dir.get(), &st) != 0) return fail_os(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(
            fmt::format("Pin directory {} is owned by uid {} with mode {:04o}; it must be "
                        "a directory owned by root and not writable by group or others",
                        paths::PIN_DIRECTORY, st.st_uid, st.st_mode & 07777));
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return fail(
            fmt::format("Pin directory {} is owned by uid {} with mode {:04o}; it must be "
                        "a directory owned by root that group and others cannot open",
                        paths::PIN_DIRECTORY, st.st_uid, st.st_mode & 07777));
    }
    if (kernel.flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            return fail(
                fmt::format("Another process holds the tracker of {}", paths::PIN_DIRECTORY));
        }
        return fail_os(err);
    }
    return dir;
}

Result<void> check_rapl_present(Kernel& kernel) {
    struct ::stat st;
    if (kernel.stat(paths::ENERGY, &st) != 0) {
        log::error("{}: init_globals: RAPL interface not found at {}, aborting BPF setup.", LOG_TAG,
                   paths::ENERGY);
        return fail("RAPL interface not available");
    }
    return {};
}

Result<void> open_state_maps(Kernel& kernel, CpuCycleTracker::Parts& parts) {
    const std::pair<const char*, PinnedMap*> maps[] = {
        {paths::LAST_RECORDED_CYCLE_MAP, &parts.last_recorded_cycle_map},
        {paths::LAST_RUNNING_PID_MAP, &parts.last_running_pid_map},
        {paths::UID_CPU_CYCLE_MAP, &parts.uid_cpu_cycle_map},
        {paths::DESYNC_COUNTER, &parts.desync_counter},
    };
    for (const auto& [path, slot] : maps) {
        auto map = open_pinned_map(kernel, path);
        if (!map) return std::unexpected(map.error());
        *slot = std::move(*map);
    }
    return {};
}

// A plain (not per-CPU) map of 4-byte keys and 4-byte values.
Result<void> check_tsc_events(const PinnedMap& map) {
    if (is_percpu_map_type(map.map_type)) return std::unexpected(percpu_map_error(map.map_type));
    if (map.value_size != 4) return fail(fmt::format("value_size {} != {}", 4, map.value_size));
    if (map.key_size != 4) return std::unexpected(key_size_error(4, map.key_size));
    return {};
}

// Opens one system-wide cycle counter per possible CPU and registers each in
// tsc_events, where the in-kernel program reads its CPU's counter. On failure
// leaves what it opened in `parts`, which closes it when it goes.
Result<void> setup_tsc_events(Kernel& kernel, CpuCycleTracker::Parts& parts) {
    const auto n = tracked_cpu_count(kernel);
    if (!n) return std::unexpected(n.error());

    PerfEventAttr attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_CPU_CYCLES;
    parts.tsc_event_fds.reserve(*n);
    for (std::size_t cpu = 0; cpu < *n; ++cpu) {
        // Close-on-exec: these are privileged system-wide counters, and a child
        // the host service execs has no business holding them. tsc_events keeps
        // its own reference to each event.
        const int fd =
            kernel.perf_event_open(&attr, -1, static_cast<int>(cpu), -1, PERF_FLAG_FD_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            log::error("{}: perf_event_open failed for cpu {}: {}", LOG_TAG, cpu, err);
            return fail(fmt::format("Failed to open perf event for CPU {}: {}", cpu, err));
        }
        parts.tsc_event_fds.add(OwnedFd(kernel, fd));
    }

    auto tsc_events = open_pinned_map(kernel, paths::TSC_EVENTS);
    if (!tsc_events) return std::unexpected(tsc_events.error());
    parts.tsc_events = std::move(*tsc_events);
    if (auto checked = check_tsc_events(parts.tsc_events); !checked) {
        return std::unexpected(checked.error());
    }

    for (std::size_t cpu = 0; cpu < *n; ++cpu) {
        const auto key = static_cast<std::uint32_t>(cpu);
        const std::int32_t value = parts.tsc_event_fds.get(cpu);
        if (const int rc =
                kernel.bpf_map_update_elem(parts.tsc_events.fd.get(), &key, &value, BPF_ANY);
            rc < 0) {
            return fail_os(-rc);
        }
    }
    log::info("{}: Successfully set up TSC perf events and populated BPF map.", LOG_TAG);
    return {};
}

Result<void> build(Kernel& kernel, CpuCycleTracker::Parts& parts) {
    if (auto ok = check_rapl_present(kernel); !ok) return ok;
    auto pin_dir = open_pin_dir(kernel);
    if (!pin_dir) return std::unexpected(pin_dir.error());
    parts.pin_dir = std::move(*pin_dir);
    if (auto ok = open_state_maps(kernel, parts); !ok) return ok;
    if (auto ok = setup_tsc_events(kernel, parts); !ok) return ok;
    auto range = read_max_energy_range(kernel, paths::MAX_ENERGY_RANGE);
    if (!range) return std::unexpected(range.error());
    parts.max_energy_range = *range;
    auto energy = open_energy_file(kernel, paths::ENERGY);
    if (!energy) return std::unexpected(energy.error());
    parts.energy_file = std::move(*energy);
    return {};
}

std::vector<std::vector<std::byte>> zero_values(std::size_t cpus, std::size_t value_size) {
    return std::vector<std::vector<std::byte>>(cpus, std::vector<std::byte>(value_size));
}

}  // namespace

Result<std::size_t> tracked_cpu_count(Kernel& kernel) {
    const auto n = possible_cpu_count(kernel);
    if (!n) return fail("Failed to get number of possible CPUs: " + n.error().display());
    if (*n == 0) return fail("Failed to get number of possible CPUs");
    return *n;
}

Result<std::unique_ptr<CpuCycleTracker>> CpuCycleTracker::create(Kernel& kernel) {
    Parts parts;
    // On failure `parts` closes what was opened as it goes out of scope.
    if (auto built = build(kernel, parts); !built) return std::unexpected(built.error());
    return std::unique_ptr<CpuCycleTracker>(new CpuCycleTracker(kernel, std::move(parts)));
}

CpuCycleTracker::CpuCycleTracker(Kernel& kernel, Parts parts)
    : kernel_(&kernel),
      max_energy_range_(parts.max_energy_range),
      pin_dir_(std::move(parts.pin_dir)),
      tsc_event_fds_(std::move(parts.tsc_event_fds)),
      energy_file_(std::move(parts.energy_file)),
      desync_counter_(std::move(parts.desync_counter)),
      tsc_events_(std::move(parts.tsc_events)),
      uid_cpu_cycle_map_(std::move(parts.uid_cpu_cycle_map)),
      last_running_pid_map_(std::move(parts.last_running_pid_map)),
      last_recorded_cycle_map_(std::move(parts.last_recorded_cycle_map)) {}

CpuCycleTracker::~CpuCycleTracker() {
    stop_tracking();
}

Result<void> CpuCycleTracker::start_tracking() {
    log::info("{}: Starting BPF tracking", LOG_TAG);
    if (tracking_) return {};

    const auto cpus = tracked_cpu_count(*kernel_);
    if (!cpus) return std::unexpected(cpus.error());
    if (auto ok = reset_maps(*cpus); !ok) return ok;
    if (auto ok = empty_uid_map(); !ok) return ok;
    log::info("{}: BPF maps initialized", LOG_TAG);

    auto link = attach();
    if (!link) return std::unexpected(link.error());
    link_fd_.reset();
    if (*link) link_fd_ = std::move(**link);
    prime_cpus(*cpus);
    tracking_ = true;
    return {};
}

// Gives the in-kernel program a clean origin: no baseline, no desyncs.
Result<void> CpuCycleTracker::reset_maps(std::size_t cpus) {
    const auto key = key_bytes(0);
    const std::pair<const PinnedMap*, std::size_t> resets[] = {
        {&last_recorded_cycle_map_, 8},
        {&last_running_pid_map_, 4},
        {&desync_counter_, 8},
    };
    for (const auto& [map, value_size] : resets) {
        if (auto ok = update_percpu(*kernel_, *map, key, zero_values(cpus, value_size)); !ok) {
            return ok;
        }
    }
    return {};
}

// Deleting the cursor makes the kernel restart the walk at the first
// remaining key, so the walk ends exactly when the map is empty.
Result<void> CpuCycleTracker::empty_uid_map() {
    // The kernel's totals count from 0 again from here on: totals remembered
    // against the old ones would charge the next interval wrongly.
    last_uid_cycles_.clear();
    KeyWalk walk(*kernel_, uid_cpu_cycle_map_.fd.get(), uid_cpu_cycle_map_.key_size);
    while (walk.next()) {
        const int rc = kernel_->bpf_map_delete_elem(uid_cpu_cycle_map_.fd.get(), walk.key().data());
        if (rc < 0) return fail_os(-rc);
    }
    return {};
}

// Attaches the pinned program to sched_switch. Yields the new link, or none
// when the program is already attached through someone else's link. A
// program that cannot be opened or linked is logged as the attach failure,
// here only; each step below logs its own failure first.
Result<std::optional<OwnedFd>> CpuCycleTracker::attach() {
    const auto attach_failed = [](const Error& error) {
        // errno as it stands now, once the program's descriptor is closed.
        log::error("{}: Failed to attach tracepoint: {} (errno: {})", LOG_TAG, error.display(),
                   errno);
        return std::unexpected(error);
    };
    const int prog = bpf_obj_get_read_only(*kernel_, paths::PROGRAM);
    if (prog < 0) {
        const auto error = Error::text(fmt::format(
            "Failed to get program FD from {}: {} (errno: {})", paths::PROGRAM, prog, errno));
        log::error("{}: {}", LOG_TAG, error.display());
        return attach_failed(error);
    }
    OwnedFd program(*kernel_, prog);
    const auto ids = program_map_ids(program.get());
    if (!ids) return std::unexpected(ids.error());
    if (auto unused = unused_map(*ids, paths::PROGRAM, MapsUsed::every)) {
        maps_stale_ = true;
        return std::unexpected(*unused);
    }
    auto link = link_program(program);
    // The link alone keeps the program attached.
    program.reset();
    if (!link) return attach_failed(link.error());
    return link;
}

Result<std::optional<OwnedFd>> CpuCycleTracker::link_program(const OwnedFd& program) {
    const int link = kernel_->bpf_link_create(program.get(), 0, BPF_TRACE_RAW_TP);
    if (link >= 0) {
        log::info("{}: Successfully attached tp_btf {} with link FD {}", LOG_TAG, TRACEPOINT_NAME,
                  link);
        return std::optional<OwnedFd>(OwnedFd(*kernel_, link));
    }
    const int err = errno;
    if (err == EEXIST) {
        log::warn("{}: Tracepoint {}/{} already has a BPF program attached (EEXIST). Continuing.",
                  LOG_TAG, TRACEPOINT_CATEGORY, TRACEPOINT_NAME);
        return std::optional<OwnedFd>();
    }
    if (err == EBUSY) {
        log::warn("{}: Tracepoint {}/{} is busy (EBUSY).", LOG_TAG, TRACEPOINT_CATEGORY,
                  TRACEPOINT_NAME);
    }
    const auto error = Error::text(
        fmt::format("Failed to attach tp_btf {}: {} (errno: {})", TRACEPOINT_NAME, link, err));
    log::error("{}: {}", LOG_TAG, error.display());
    return std::unexpected(error);
}

// The ids of the maps a program uses.
Result<std::vector<std::uint32_t>> CpuCycleTracker::program_map_ids(int program) const {
    // The record up to the list of the program's maps: the kernel fills in at
    // most the length it is given.
    constexpr std::uint32_t info_len_wanted = offsetof(bpf_prog_info, map_ids) + sizeof(__u64);
    std::vector<std::uint32_t> ids(64);
    bpf_prog_info info{};
    for (;;) {
        info = bpf_prog_info{};
        info.nr_map_ids = static_cast<std::uint32_t>(ids.size());
        info.map_ids = reinterpret_cast<std::uintptr_t>(ids.data());
        std::uint32_t info_len = info_len_wanted;
        if (const int rc = kernel_->bpf_obj_get_info_by_fd(program, &info, &info_len); rc < 0) {
            return fail_os(-rc);
        }
        if (info.nr_map_ids <= ids.size()) break;
        ids.resize(info.nr_map_ids);
    }
    ids.resize(info.nr_map_ids);
    return ids;
}

// The pinned program must use every map this tracker opened, and the prime
// program those it reads and sets; either may use more. When it does not,
// the program was reloaded or a pin replaced since construction: running it
// would count into maps this tracker never reads. Gives the first map the
// program at `path` does not use.
std::optional<Error> CpuCycleTracker::unused_map(const std::vector<std::uint32_t>& ids,
                                                 const char* path, MapsUsed used) const {
    struct Use {
        const PinnedMap* map;
        const char* path;
        bool baseline;  // holds a CPU's baseline or the counter it is read from
    };
    const Use maps[] = {
        {&last_recorded_cycle_map_, paths::LAST_RECORDED_CYCLE_MAP, true},
        {&last_running_pid_map_, paths::LAST_RUNNING_PID_MAP, true},
        {&tsc_events_, paths::TSC_EVENTS, true},
        {&uid_cpu_cycle_map_, paths::UID_CPU_CYCLE_MAP, false},
        {&desync_counter_, paths::DESYNC_COUNTER, false},
    };
    for (const auto& [map, map_path, baseline] : maps) {
        if (used == MapsUsed::baseline && !baseline) continue;
        if (std::find(ids.begin(), ids.end(), map->id) == ids.end()) {
            return Error::text(fmt::format("Map {} (id {}) is not a map of the program {}",
                                           map_path, map->id, path));
        }
    }
    return std::nullopt;
}

// Takes every CPU's baseline now rather than at its first switch after the
// attach: a CPU that runs one task on and on may not switch for 100 ms and
// more, and until it does its cycles are nobody's. The pinned prime program
// does it, run once on each CPU (see the layout header). A CPU that is not
// online starts at its first switch once it is. Nothing here fails the
// start: without the program or the kernel's test run on a CPU, every CPU
// starts at its first switch, as before, and a warning says so.
void CpuCycleTracker::prime_cpus(std::size_t cpus) {
    const auto unprimed = [](const std::string& why) {
        log::warn("{}: Each CPU is counted from its first context switch after the start: {}",
                  LOG_TAG, why);
    };
    const int prog = bpf_obj_get_read_only(*kernel_, paths::PRIME_PROGRAM);
    if (prog < 0) {
        unprimed(
            fmt::format("cannot open {}: {}", paths::PRIME_PROGRAM, Error::os(errno).display()));
        return;
    }
    const OwnedFd program(*kernel_, prog);
    const auto ids = program_map_ids(program.get());
    if (!ids) {
        unprimed(ids.error().display());
        return;
    }
    if (auto unused = unused_map(*ids, paths::PRIME_PROGRAM, MapsUsed::baseline)) {
        unprimed(unused->display());
        return;
    }
    std::size_t no_counter = 0;
    for (std::size_t cpu = 0; cpu < cpus; ++cpu) {
        TestRunOpts run;
        run.flags = BPF_F_TEST_RUN_ON_CPU;
        run.cpu = static_cast<std::uint32_t>(cpu);
        if (kernel_->bpf_prog_test_run_opts(program.get(), &run) < 0) {
            const int err = errno;
            if (err == ENXIO) continue;  // not online
            unprimed(fmt::format("running {} on CPU {} failed: {}", paths::PRIME_PROGRAM, cpu,
                                 Error::os(err).display()));
            return;
        }
        if (run.retval == TOLVANE_PRIME_NO_COUNTER) {
            ++no_counter;
        } else if (run.retval != TOLVANE_PRIME_TAKEN && run.retval != TOLVANE_PRIME_KEPT) {
            unprimed(
                fmt::format("{} returned {} on CPU {}", paths::PRIME_PROGRAM, run.retval, cpu));
            return;
        }
    }
    if (no_counter > 0) {
        log::warn(
            "{}: {} CPUs start at their first context switch: their cycle counter could "
            "not be read",
            LOG_TAG, no_counter);
    }
}

void CpuCycleTracker::stop_tracking() {
    if (!tracking_) return;
    tracking_ = false;
    OwnedFd link = std::move(link_fd_);
    if (link) {
        const int rc = kernel_->bpf_link_detach(link.get());
        const int err = errno;
        // Raw tracepoint links do not support detach (EOPNOTSUPP); closing
        // the link is what detaches them, so that answer is no failure.
        if (rc < 0 && err != EOPNOTSUPP) {
            log::error("{}: Failed to detach link FD {}: {} (errno: {})", LOG_TAG,
                       fmt::format("OwnedFd {{ fd: {} }}", link.get()), rc, err);
        }
        link.reset();
    }
    log::info("{} BPF Tracking Stopped", LOG_TAG);
}

}  // namespace tolvane
