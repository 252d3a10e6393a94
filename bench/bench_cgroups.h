/* SPDX-License-Identifier: BSD-3-Clause */
// Cgroups the accuracy benchmark makes for its workloads, under a parent of
// its own in the cgroup v2 hierarchy, and what the kernel counts for them
// (cpu.stat usage_usec, which includes the CPU time of every descendant).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgroup_names.h"

namespace tolvane::bench {

// The mount of the cgroup v2 hierarchy that this process sees, from
// /proc/self/mountinfo's text (parsed by the monitor's cgroup2_mounts): the
// last one, which hides any earlier one at the same point.
using monitor::Cgroup2Mount;
std::optional<Cgroup2Mount> find_cgroup2_mount(std::string_view mountinfo);

// The process's cgroup v2 path (the "0::" line of /proc/self/cgroup).
std::optional<std::string> own_cgroup2_path(std::string_view proc_cgroup);

// The directory of `cgroup` (a path in the hierarchy) under `mount`; nullopt
// when the mount does not show it.
std::optional<std::string> cgroup_directory(const Cgroup2Mount& mount, std::string_view cgroup);

// usage_usec from a cpu.stat's text.
std::optional<std::uint64_t> usage_usec(std::string_view cpu_stat);

struct Cgroup {
    std::string dir;
    std::uint64_t id = 0;  // the inode of `dir`: the cgroup v2 id the program charges
};

// A parent cgroup of the benchmark's own (tolvane-bench-PID, under the
// process's cgroup) and the cgroups made below it. Every cgroup made is
// removed again when the set is destroyed, or by remove_bench_cgroups()
// where the process leaves early: their tasks are killed first.
class BenchCgroups {
  public:
    // Makes the parent, after removing those of earlier runs that were
    // killed (their process gone); sets `why` and makes nothing when that
    // cannot be done.
    explicit BenchCgroups(std::string& why);
    ~BenchCgroups();
    BenchCgroups(const BenchCgroups&) = delete;
    BenchCgroups& operator=(const BenchCgroups&) = delete;

    bool usable() const { return !parent_.dir.empty(); }
    const Cgroup& parent() const { return parent_; }
    // Makes `name` (a relative path, its parent made before) under the
    // parent. Exits the process on failure.
    Cgroup make(const std::string& name);

  private:
    Cgroup parent_;
};

// Moves the process `pid` into `group`. Exits the process on failure.
void move_to(const Cgroup& group, pid_t pid);

// CPU time the kernel counted for `group` and its descendants, ns.
std::uint64_t usage_ns(const Cgroup& group);

// Kills the tasks of every cgroup the benchmark made and removes them,
// children first.
void remove_bench_cgroups();

}  // namespace tolvane::bench
