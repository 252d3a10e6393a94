// SPDX-License-Identifier: BSD-3-Clause
#include "registry.h"

#include "log.h"

namespace tolvane {
namespace {

bool path_exists(Kernel& kernel, const char* path) {
    struct ::stat st;
    return kernel.stat(path, &st) == 0;
}

// Writes (UID, value) pairs into a caller's buffer, at most MAX_TRACKED_UIDS
// of them. Returns the number of words written.
std::uint64_t fill_pairs(const UidValues& values, std::uint64_t* buffer) {
    std::size_t pairs = 0;
    for (const auto& [uid, value] : values) {
        if (pairs == MAX_TRACKED_UIDS) {
            log::error("{}: Exceeded MAX_TRACKED_UIDS, stopping buffer fill", LOG_TAG);
            break;
        }
        buffer[2 * pairs] = uid;
        buffer[2 * pairs + 1] = value;
        ++pairs;
    }
    return 2 * pairs;
}

bool buffer_usable(const std::uint64_t* buffer, std::uint64_t length) {
    if (buffer != nullptr && length >= PAIR_BUFFER_WORDS) return true;
    log::error("{}: Buffer is null or too small. Provided: {}, Required: {}", LOG_TAG, length,
               PAIR_BUFFER_WORDS);
    return false;
}

}  // namespace

// A child forked after the build drops its copy of the tracker at its first
// call: its copies of the descriptors close, but the program stays attached
// and the lock held for as long as the parent keeps its own (nothing is
// detached or stopped here). Its build then meets the parent's lock and is
// refused like any other second process. Once the parent has gone, as when
// a daemon's parent exits, the child's copies were the last holds: the lock
// is free and the child can build and track on its own.
CpuCycleTracker* Registry::own_tracker() {
    if (tracker_ != nullptr && builder_pid_ != kernel_->getpid()) {
        tracker_->disown();
        delete std::exchange(tracker_, nullptr);
    }
    return tracker_;
}

CpuCycleTracker* Registry::enter() {
    if (!own_tracker()) {
        auto built = CpuCycleTracker::create(*kernel_);
        if (!built) {
            log::error("{}: Failed to initialize CpuCycleTracker: {}", LOG_TAG,
                       built.error().display());
            return nullptr;
        }
        tracker_ = built->release();
        builder_pid_ = kernel_->getpid();
    }
    return tracker_;
}

// A tracker whose maps are not the pinned program's can never track: it goes,
// closing everything and releasing the pin directory, and the next building
// call builds anew against the pins as they are now.
void Registry::discard_tracker() {
    log::error(
        "{}: Discarding CpuCycleTracker: the pinned program does not use its maps; the "
        "next call builds it again",
        LOG_TAG);
    delete std::exchange(tracker_, nullptr);
}

bool Registry::is_tracking() {
    std::lock_guard lock(mutex_);
    const CpuCycleTracker* tracker = own_tracker();
    return tracker && tracker->tracking();
}

bool Registry::is_bpf_program_present() {
    {
        std::lock_guard lock(mutex_);
        const CpuCycleTracker* tracker = own_tracker();
        if (tracker && tracker->tracking()) return true;
    }
    return path_exists(*kernel_, paths::PROGRAM);
}

bool Registry::start_tracking() {
    std::lock_guard lock(mutex_);
    CpuCycleTracker* tracker = enter();
    if (tracker == nullptr) return false;
    if (auto started = tracker->start_tracking(); !started) {
        log::error("{}: Failed to start tracking: {}", LOG_TAG, started.error().display());
        if (tracker->maps_stale()) discard_tracker();
        return false;
    }
    return true;
}

void Registry::stop_tracking() {
    std::lock_guard lock(mutex_);
    if (CpuCycleTracker* tracker = own_tracker()) tracker->stop_tracking();
}

std::uint64_t Registry::read_desync_count() {
    std::lock_guard lock(mutex_);
    CpuCycleTracker* tracker = enter();
    if (tracker == nullptr) return UINT64_MAX;
    return tracker->read_desync_count().value_or(0);
}

std::uint64_t Registry::read_last_recorded_cycle() {
    std::lock_guard lock(mutex_);
    CpuCycleTracker* tracker = enter();
    if (tracker == nullptr) return UINT64_MAX;
    return tracker->read_last_recorded_cycle().value_or(UINT64_MAX);
}

std::int64_t Registry::read_package_power() {
    std::lock_guard lock(mutex_);
    CpuCycleTracker* tracker = enter();
    if (tracker == nullptr) return -1;
    return tracker->read_package_power().value_or(-1);
}

std::uint64_t Registry::read_uid_cpu_cycles(std::uint64_t* buffer, std::uint64_t length) {
    if (!buffer_usable(buffer, length)) return 0;
    std::lock_guard lock(mutex_);
    CpuCycleTracker* tracker = enter();
    if (tracker == nullptr) return 0;
    const auto snapshot = tracker->read_uid_cpu_cycles();
    if (!snapshot) {
        log::error("{}: Error in read_uid_cpu_cycles: {}", LOG_TAG, snapshot.error().display());
        return 0;
    }
    return fill_pairs(*snapshot, buffer);
}

std::uint64_t Registry::read_uid_power_delta(std::uint64_t* buffer, std::uint64_t length) {
    if (!buffer_usable(buffer, length)) return 0;
    std::lock_guard lock(mutex_);
    CpuCycleTracker* tracker = enter();
    if (tracker == nullptr) return 0;
    const auto shares = tracker->read_uid_power_delta();
    if (!shares) {
        log::error("{}: Error in read_uid_power_delta: {}", LOG_TAG, shares.error().display());
        return 0;
    }
    if (shares->size() > MAX_TRACKED_UIDS) {
        log::error("{}: More UIDs than expected: {}", LOG_TAG, shares->size());
    }
    return fill_pairs(*shares, buffer);
}

bool is_rapl_available(Kernel& kernel) {
    return path_exists(kernel, paths::ENERGY);
}

}  // namespace tolvane
