/* SPDX-License-Identifier: BSD-3-Clause */
// The energy counters and CPU placement the monitor reads from sysfs, for
// every package rather than package 0 only:
//   <root>/class/powercap/intel-rapl:N          a zone whose `name` is
//                                               "package-P" is package P,
//                                               "package-P-die-D" die D of
//                                               package P (the kernel names
//                                               zones so on a machine whose
//                                               packages have several dies)
//   <root>/class/powercap/intel-rapl:N/intel-rapl:N:M
//                                               a subzone named "dram" is
//                                               that zone's DRAM
//   <root>/devices/system/cpu/possible          the possible CPUs, in the
//                                               order of per-CPU map slots
//   <root>/devices/system/cpu/cpuK/topology/physical_package_id
//                                               CPU K's package P
//   <root>/devices/system/cpu/cpuK/topology/die_id
//                                               CPU K's die D in package P
// <root> is /sys, or the directory given with --sysfs-root for tests.
//
// Trust: <root> is taken to be root's. The entries of class/powercap are
// symbolic links into devices/, as sysfs makes them; they are followed only
// as far as they stay beneath <root>. Nothing below a zone's directory is
// followed through a symbolic link, every attribute must be a regular file
// (no FIFO or device is ever opened), and every read is one bounded read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "attribution.h"
#include "energy_counter.h"
#include "error.h"
#include "kernel.h"
#include "owned_fd.h"
#include "tool_support.h"

namespace tolvane::monitor {

using tools::own_fd;

inline constexpr const char* DEFAULT_SYSFS_ROOT = "/sys";
// The most bytes a name, physical_package_id or die_id file may hold, as
// many as energy_uj and max_energy_range_uj; longer is refused.
inline constexpr std::size_t ATTRIBUTE_READ_LIMIT = ENERGY_TEXT_LIMIT;

// The directory that stands for /sys.
struct SysfsRoot {
    OwnedFd fd;
    std::string path;  // as given, for messages
};
Result<SysfsRoot> open_sysfs_root(const std::string& path = DEFAULT_SYSFS_ROOT);

// One zone's energy counter, its energy_uj kept open and re-read from its
// start, through the kernel that opened it.
class EnergyCounter {
  public:
    EnergyCounter(Kernel& kernel, DomainId id, std::string path, std::uint64_t max_energy_range_uj,
                  OwnedFd energy_file)
        : kernel_(&kernel),
          id_(id),
          path_(std::move(path)),
          max_energy_range_uj_(max_energy_range_uj),
          energy_file_(std::move(energy_file)) {}

    DomainId id() const { return id_; }
    // The zone's directory as reached from the root, e.g.
    // "/sys/class/powercap/intel-rapl:0/intel-rapl:0:0".
    const std::string& path() const { return path_; }
    std::uint64_t max_energy_range_uj() const { return max_energy_range_uj_; }

    // The counter now, in microjoules, read by the library's energy counter
    // rule and parsed as the library parses energy_uj (UTF-8, white space
    // trimmed, signed 64-bit); or why not, as "<path>/energy_uj: <reason>".
    // Not range-checked here: Attributor does.
    EnergyReading read() const;

  private:
    Kernel* kernel_;
    DomainId id_;
    std::string path_;
    std::uint64_t max_energy_range_uj_;
    OwnedFd energy_file_;
};

// The energy counter of the zone whose directory is open at `zone_fd` (a
// descriptor of `kernel`'s; `zone_path` names it in messages): its
// max_energy_range_uj read and energy_uj opened by the library's energy
// counter rule, in the monitor's words. Fails as "<zone_path>/<file>:
// <reason>": "not a regular file", "longer than 64 bytes", the OS error, the
// parse error, or "range is not positive".
Result<EnergyCounter> open_energy_counter(Kernel& kernel, DomainId id, int zone_fd,
                                          const std::string& zone_path);

// Every package (or die) zone and each one's DRAM subzone, ordered by
// package and die, a zone's DRAM right after it. Zones with other names
// (psys, core, uncore) and the intel-rapl-mmio tree are left out. No
// class/powercap directory gives an empty list. Fails on a package or die
// named twice, a second DRAM subzone, an unreadable or malformed name or
// range (a range of 0 included), or anything refused by the trust rules
// above; the message names the file. (A package with both a package-P and
// package-P-die-D zones is found as it is; Attributor::create refuses it.)
Result<std::vector<EnergyCounter>> discover_energy_zones(const SysfsRoot& root);

// What Attributor::create needs, in the same order as `counters`.
std::vector<EnergyDomain> energy_domains(const std::vector<EnergyCounter>& counters);
// Every counter read once, in order (one Attributor::advance's readings).
std::vector<EnergyReading> read_all(const std::vector<EnergyCounter>& counters);

// One possible CPU.
struct CpuPlace {
    std::uint32_t cpu = 0;
    std::optional<std::uint32_t> package;  // nullopt: unknown
    std::optional<std::uint32_t> die;      // nullopt: unknown (no topology/die_id)
    std::string unplaced_reason;           // why, when package is nullopt
};

struct CpuTopology {
    // The possible CPUs in ascending order: entry i is slot i of a per-CPU
    // map's values (the kernel fills slots in possible-CPU order). Under a
    // --sysfs-root other than /sys the list is the tree's, and the map's
    // slots are the real machine's: Attributor gives slots beyond the list
    // to no package and counts missing ones as 0.
    std::vector<CpuPlace> cpus;

    // Slot i's package and die, for Attributor::create.
    std::vector<std::optional<CpuLocation>> slot_places() const;
    // The CPUs whose package is unknown, named in one error, e.g.
    // "no package known for CPUs 6 (no topology/physical_package_id), 7 (not
    // present); their cycles are given to no package"; nullopt when there
    // are none. A possible CPU that is not present or offline has no
    // topology directory; physical_package_id -1 also means unknown. Where
    // `domains` divide a package by die, a CPU of that package with no
    // die_id is named too ("8 (no topology/die_id)").
    std::optional<Error> unplaced_error(std::span<const EnergyDomain> domains = {}) const;
};

// The possible CPUs, their packages and dies. Fails when the possible list
// cannot be read or parsed, or a CPU's physical_package_id or die_id is
// there but refused or malformed; a CPU without one is unplaced, or of
// unknown die, not a failure.
Result<CpuTopology> read_cpu_topology(const SysfsRoot& root);

// The online CPUs (devices/system/cpu/online), ascending.
Result<std::vector<std::uint32_t>> read_online_cpus(const SysfsRoot& root);

// The list format of devices/system/cpu/possible ("0-3,8,10-11", one line),
// strictly ascending; at most MAX_CPUS CPUs, each below MAX_CPUS.
inline constexpr std::uint32_t MAX_CPUS = 65536;
Result<std::vector<std::uint32_t>> parse_cpu_list(std::string_view text);

}  // namespace tolvane::monitor
