// SPDX-License-Identifier: BSD-3-Clause
#include "powercap.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <span>

#include "energy_counter.h"
#include "energy_text.h"
#include "sysfs_read.h"

namespace tolvane::monitor {
namespace {

// Finds energy counters and CPU placement under an opened sysfs root. discover_energy_zones lists
// the zones, and for each package or die zone calls open_energy_counter and then find_dram; the
// resulting counters keep their own descriptors, so later reads do not go through the root.
// energy_domains and read_all turn the same counter list into parallel lists matched by position.
// The CPU side is separate: read_cpu_topology and read_online_cpus both parse their lists with
// parse_cpu_list, and slot_places and unplaced_error work on the topology already read. Discovery
// and topology stop at the first real failure, with the path put in front of its reason.
constexpr const char* POWERCAP_DIR = "class/powercap";
constexpr const char* CPU_DIR = "devices/system/cpu";
constexpr const char* ZONE_PREFIX = "intel-rapl:";
constexpr std::string_view PACKAGE_PREFIX = "package-";
constexpr std::string_view DIE_INFIX = "-die-";
// Far more than any machine has; a bound on what a directory listing costs.
constexpr std::size_t MAX_DIRECTORY_ENTRIES = 4096;
// Bytes, not CPUs. It is larger than ATTRIBUTE_READ_LIMIT because a list with many gaps grows with
// its number of ranges.
constexpr std::size_t CPU_LIST_READ_LIMIT = 4096;
// The limit itself is accepted: 65535 parses, 65536 does not. In a zone's name a larger number
// makes the zone be skipped, while in a topology file it is an error.
constexpr std::uint32_t MAX_PACKAGE_ID = 65535;
constexpr std::uint32_t MAX_DIE_ID = 65535;

// The result is a text error, so callers that treat ENOENT specially look at os_error() before
// they wrap the error here.
Error at(const std::string& path, const Error& error) {
    return Error::text(fmt::format("{}: {}", path, error.display()));
}

// The N of "intel-rapl:N" (or of "<zone>:N" below a zone), nothing else.
std::optional<std::uint32_t> zone_index(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    // The whole remainder must be a number. "intel-rapl:0:1" leaves "0:1", which parse_decimal
    // refuses, so a subzone listed beside its parent is not taken for a zone. Callers here use
    // only whether there is a value, not the number.
    return parse_decimal(name.substr(prefix.size()), UINT32_MAX);
}

// The package and die a zone's name gives: "package-P" (the whole package)
// or "package-P-die-D"; nullopt for any other name.
std::optional<CpuLocation> zone_place(std::string_view name) {
    if (!name.starts_with(PACKAGE_PREFIX)) return std::nullopt;
    name.remove_prefix(PACKAGE_PREFIX.size());
    // For "package-1-die-0" the remainder is "1-die-0": the infix is at 1, the package is "1", and
    // the die starts at 1 + 5 = 6, which is "0". Without an infix, npos makes the substr below
    // take the whole remainder as the package.
    const std::size_t infix = name.find(DIE_INFIX);
    const auto package = parse_decimal(name.substr(0, infix), MAX_PACKAGE_ID);
    if (!package) return std::nullopt;
    if (infix == std::string_view::npos) return CpuLocation{*package, std::nullopt};
    const auto die = parse_decimal(name.substr(infix + DIE_INFIX.size()), MAX_DIE_ID);
    // A malformed die must not fall back to the whole package, or the zone would be counted under
    // the wrong place.
    if (!die) return std::nullopt;
    return CpuLocation{*package, *die};
}

// "package 1", "package 1 die 0".
std::string place_name(const CpuLocation& place) {
    return place.die ? fmt::format("package {} die {}", place.package, *place.die)
                     : fmt::format("package {}", place.package);
}

Result<std::string> read_line(int dirfd, const std::string& dir_path, const std::string& name) {
    auto text = read_attribute(dirfd, name, ATTRIBUTE_READ_LIMIT);
    if (!text) return std::unexpected(at(dir_path + "/" + name, text.error()));
    // Copied into a string because one_line returns a view into the local `text`. Only one
    // trailing line feed goes, so text of several lines stays whole and matches no expected name.
    return std::string(one_line(*text));
}

constexpr const char* RANGE_FILE = "max_energy_range_uj";
constexpr const char* ENERGY_FILE = "energy_uj";

Result<std::uint64_t> read_range(Kernel& kernel, int dirfd, const std::string& dir_path) {
    const std::string path = dir_path + "/" + RANGE_FILE;
    auto file = open_regular_file_at(kernel, dirfd, RANGE_FILE, RefusalWords::monitor);
    if (!file) return std::unexpected(at(path, file.error()));
    EnergyTextBuffer buffer;
    auto text = read_bounded_text(kernel, file->get(), buffer, RANGE_FILE, RefusalWords::monitor);
    if (!text) return std::unexpected(at(path, text.error()));
    auto value = parse_energy_text(*text);
    if (!value) return std::unexpected(at(path, value.error()));
    const auto range = energy_range(*value, NegativeRange::refused);
    // Here the text did parse as a number, but energy_range found it unusable as a range, so the
    // message is about the value and not the format.
    if (!range) return std::unexpected(at(path, Error::text("range is not positive")));
    return *range;
}

// The zone's "dram" subzone, if it has one.
Result<std::optional<EnergyCounter>> find_dram(const CpuLocation& place, int zone_fd,
                                               const std::string& zone_name,
                                               const std::string& zone_path) {
    auto names = list_directory(zone_fd, MAX_DIRECTORY_ENTRIES);
    if (!names) return std::unexpected(at(zone_path, names.error()));
    // Directory order is not fixed; sorting makes it repeatable which subzone is met first and so
    // which one an error names. The order is textual, so ":10" comes before ":2".
    std::sort(names->begin(), names->end());
    std::optional<EnergyCounter> dram;
    for (const std::string& name : *names) {
        // `zone_name` is the directory's name, such as "intel-rapl:0", not the content of its
        // `name` file. With the colon added, only direct subzones like "intel-rapl:0:2" match.
        if (!zone_index(name, zone_name + ":")) continue;
        const std::string path = zone_path + "/" + name;
        auto dir = open_subdir(zone_fd, name);
        if (!dir) return std::unexpected(at(path, dir.error()));
        auto kind = read_line(dir->get(), path, "name");
        if (!kind) return std::unexpected(kind.error());
        // Other subzones are passed over before their counters are opened, so an unusable energy
        // file in one of them does no harm. Their `name` files must still be readable.
        if (*kind != "dram") continue;
        // The loop goes on after the first match so that a duplicate is noticed instead of being
        // silently ignored.
        if (dram) {
            return std::unexpected(Error::text(
                fmt::format("{}: a second dram subzone of {}", path, place_name(place))));
        }
        // The subzone's own name gives no place, so the counter takes the package and die of its
        // parent zone.
        auto counter = open_energy_counter(
            tools::system_kernel(), {place.package, DomainKind::dram, place.die}, dir->get(), path);
        if (!counter) return std::unexpected(counter.error());
        dram.emplace(std::move(*counter));
    }
    // Empty here is a success, a zone without DRAM; failures have returned above.
    return dram;
}

}  // namespace

Result<SysfsRoot> open_sysfs_root(const std::string& path) {
    // There is no O_NOFOLLOW, so the root itself may be reached through a symbolic link. The
    // limits on links apply to what is opened beneath it.
    OwnedFd fd = own_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(at(path, Error::os(errno)));
    return SysfsRoot{std::move(fd), path};
}

Result<EnergyCounter> open_energy_counter(Kernel& kernel, DomainId id, int zone_fd,
                                          const std::string& zone_path) {
    // The range is read once and kept for the counter's life; only energy_uj is read again later.
    auto range = read_range(kernel, zone_fd, zone_path);
    if (!range) return std::unexpected(range.error());
    auto energy = open_regular_file_at(kernel, zone_fd, ENERGY_FILE, RefusalWords::monitor);
    if (!energy) {
        return std::unexpected(at(zone_path + "/" + ENERGY_FILE, energy.error()));
    }
    // The counter keeps the address of `kernel`, which must therefore outlive it. The energy file
    // has been opened but not read, so bad content in it first shows up in EnergyCounter::read.
    return EnergyCounter(kernel, id, zone_path, *range, std::move(*energy));
}

EnergyReading EnergyCounter::read() const {
    const std::string path = path_ + "/" + ENERGY_FILE;
    EnergyTextBuffer buffer;
    auto text = reread_energy_text(*kernel_, energy_file_.get(), buffer, ENERGY_FILE,
                                   RefusalWords::monitor);
    // EnergyReading carries its failure as text, hence display(). One counter's failure becomes
    // its own reading and does not stop read_all.
    if (!text) return std::unexpected(at(path, text.error()).display());
    auto value = parse_energy_text(*text);
    if (!value) return std::unexpected(at(path, value.error()).display());
    return *value;
}

Result<std::vector<EnergyCounter>> discover_energy_zones(const SysfsRoot& root) {
    const std::string powercap_path = root.path + "/" + POWERCAP_DIR;
    auto powercap = open_dir_beneath(root.fd.get(), POWERCAP_DIR);
    if (!powercap) {
        // Only a missing directory means "no zones". Any other error, such as a denied permission,
        // is reported, so it can't pass for a machine without counters.
        if (powercap.error().os_error() == ENOENT) return std::vector<EnergyCounter>{};
        return std::unexpected(at(powercap_path, powercap.error()));
    }
    auto names = list_directory(powercap->get(), MAX_DIRECTORY_ENTRIES);
    if (!names) return std::unexpected(at(powercap_path, names.error()));
    // This fixes which zone is met first when two name the same place, and which error is reported
    // first. The order of the result comes from `by_place`.
    std::sort(names->begin(), names->end());

    // By (package, die), a whole package's zone before any die's.
    std::map<std::pair<std::uint32_t, std::optional<std::uint32_t>>, std::vector<EnergyCounter>>
        by_place;
    for (const std::string& name : *names) {
        if (!zone_index(name, ZONE_PREFIX)) continue;
        const std::string zone_path = powercap_path + "/" + name;
        // Opened from the root and not from `powercap`: the entry is a link that climbs out of
        // class/powercap into devices/, and open_dir_beneath would refuse that climb if it started
        // at the powercap directory.
        auto zone = open_dir_beneath(root.fd.get(), std::string(POWERCAP_DIR) + "/" + name);
        if (!zone) return std::unexpected(at(zone_path, zone.error()));
        auto zone_name = read_line(zone->get(), zone_path, "name");
        if (!zone_name) return std::unexpected(zone_name.error());
        const auto place = zone_place(*zone_name);
        // Zones such as psys leave here, before their range or energy file is touched.
        if (!place) continue;
        // Checked before the counter is opened. The place is entered in the map only further down,
        // once both the zone and its DRAM lookup have succeeded.
        if (by_place.contains({place->package, place->die})) {
            return std::unexpected(Error::text(
                fmt::format("{}: {} has a zone already", zone_path, place_name(*place))));
        }
        auto counter = open_energy_counter(tools::system_kernel(),
                                           {place->package, DomainKind::package, place->die},
                                           zone->get(), zone_path);
        if (!counter) return std::unexpected(counter.error());
        // Pass `name`, the directory's name, and not `*zone_name`: find_dram builds the subzone
        // prefix from it.
        auto dram = find_dram(*place, zone->get(), name, zone_path);
        if (!dram) return std::unexpected(dram.error());
        auto& counters = by_place[{place->package, place->die}];
        counters.push_back(std::move(*counter));
        // The first dereference opens the Result, the second the optional. Pushing after the
        // package counter is what puts DRAM right behind its zone.
        if (*dram) counters.push_back(std::move(**dram));
    }
    std::vector<EnergyCounter> all;
    // Keys compare as numbers and an empty die sorts first, so zones for packages 10 and 2 come
    // out as 2, then 10, whatever their directory names.
    for (auto& [place, counters] : by_place) {
        for (auto& counter : counters) all.push_back(std::move(counter));
    }
    return all;
}

std::vector<EnergyDomain> energy_domains(const std::vector<EnergyCounter>& counters) {
    std::vector<EnergyDomain> domain_list;
    // Entry i describes counters[i], and read_all keeps the same positions, so domains and
    // readings can be matched by index.
    for (const auto& c : counters) domain_list.push_back({c.id(), c.max_energy_range_uj()});
    return domain_list;
}

std::vector<EnergyReading> read_all(const std::vector<EnergyCounter>& counters) {
    std::vector<EnergyReading> readings;
    // A failed read still takes its place in the list; dropping it would shift the later readings
    // onto the wrong domains.
    for (const auto& c : counters) readings.push_back(c.read());
    return readings;
}

Result<std::vector<std::uint32_t>> parse_cpu_list(std::string_view text) {
    const std::string_view line = one_line(text);
    auto bad = [&] { return fail(fmt::format("not a CPU list: \"{}\"", line)); };
    std::vector<std::uint32_t> cpus;
    std::string_view rest = line;
    // An empty list is an error, not zero CPUs.
    if (rest.empty()) return bad();
    while (true) {
        const std::size_t comma = rest.find(',');
        // Traced for "0-3,8": the first item "0-3" has its dash at 1 and adds 0, 1, 2 and 3; the
        // rest is "8", which has no dash, so first and last are both 8. With no comma left, substr
        // takes the whole rest.
        const std::string_view item = rest.substr(0, comma);
        const std::size_t dash = item.find('-');
        const auto first = parse_decimal(item.substr(0, dash), MAX_CPUS - 1);
        const auto last = dash == std::string_view::npos
                              ? first
                              : parse_decimal(item.substr(dash + 1), MAX_CPUS - 1);
        // Empty items, as in "1,,2" or after a trailing comma, fail in parse_decimal; a reversed
        // range like "3-1" fails the comparison.
        if (!first || !last || *last < *first) return bad();
        // The last element is the largest so far, so this one test refuses duplicates, overlaps
        // such as "0-3,3" and items out of order. It also bounds the vector, since no CPU number
        // can appear twice.
        if (!cpus.empty() && *first <= cpus.back()) return bad();
        // `last` is at most MAX_CPUS - 1, so `++cpu` can't wrap around.
        for (std::uint32_t cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
        if (comma == std::string_view::npos) return cpus;
        rest = rest.substr(comma + 1);
    }
}

std::vector<std::optional<CpuLocation>> CpuTopology::slot_places() const {
    std::vector<std::optional<CpuLocation>> slots;
    for (const CpuPlace& place : cpus) {
        if (place.package) {
            slots.push_back(CpuLocation{*place.package, place.die});
        } else {
            // An unplaced CPU still needs an entry, because the index is the slot number.
            slots.push_back(std::nullopt);
        }
    }
    return slots;
}

std::optional<Error> CpuTopology::unplaced_error(std::span<const EnergyDomain> domains) const {
    // One domain with a die is enough to call the package divided. With the default empty
    // `domains` no package is, and only CPUs without a package are listed.
    const auto divided_by_die = [&](std::uint32_t package) {
        return std::any_of(domains.begin(), domains.end(), [&](const EnergyDomain& d) {
            return d.id.package == package && d.id.die;
        });
    };
    std::string list;
    for (const CpuPlace& place : cpus) {
        std::string_view reason = place.unplaced_reason;
        if (place.package) {
            if (place.die || !divided_by_die(*place.package)) continue;
            // read_cpu_topology leaves unplaced_reason empty once the package is known, so the
            // reason for a missing die is supplied here.
            reason = "no topology/die_id";
        }
        if (!list.empty()) list += ", ";
        list += fmt::format("{} ({})", place.cpu, reason);
    }
    if (list.empty()) return std::nullopt;
    return Error::text(
        fmt::format("no package known for CPUs {}; their cycles are given to no package", list));
}

Result<CpuTopology> read_cpu_topology(const SysfsRoot& root) {
    const std::string cpu_path = root.path + "/" + CPU_DIR;
    auto cpu_dir = open_dir_beneath(root.fd.get(), CPU_DIR);
    if (!cpu_dir) return std::unexpected(at(cpu_path, cpu_dir.error()));
    auto possible_text = read_attribute(cpu_dir->get(), "possible", CPU_LIST_READ_LIMIT);
    if (!possible_text) return std::unexpected(at(cpu_path + "/possible", possible_text.error()));
    auto possible = parse_cpu_list(*possible_text);
    if (!possible) return std::unexpected(at(cpu_path + "/possible", possible.error()));

    CpuTopology topology;
    for (const std::uint32_t cpu : *possible) {
        // The entry is added before any check, so a CPU skipped by `continue` keeps its slot. The
        // reference stays valid for this pass because the vector grows only at the start of the
        // next one.
        CpuPlace& place = topology.cpus.emplace_back();
        place.cpu = cpu;
        const std::string name = fmt::format("cpu{}", cpu);
        const std::string path = cpu_path + "/" + name;
        auto dir = open_subdir(cpu_dir->get(), name);
        if (!dir) {
            // Only ENOENT counts as absence, here and for the topology files below; other errors
            // end the whole read instead of quietly leaving a CPU unplaced.
            if (dir.error().os_error() != ENOENT) return std::unexpected(at(path, dir.error()));
            place.unplaced_reason = "not present";
            continue;
        }
        auto topo = open_subdir(dir->get(), "topology");
        if (!topo) {
            if (topo.error().os_error() != ENOENT) {
                return std::unexpected(at(path + "/topology", topo.error()));
            }
            place.unplaced_reason = "no topology/physical_package_id";
            continue;
        }
        const std::string id_path = path + "/topology/physical_package_id";
        auto id_text = read_attribute(topo->get(), "physical_package_id", ATTRIBUTE_READ_LIMIT);
        if (!id_text) {
            if (id_text.error().os_error() != ENOENT) {
                return std::unexpected(at(id_path, id_text.error()));
            }
            place.unplaced_reason = "no topology/physical_package_id";
            continue;
        }
        const std::string_view id = one_line(*id_text);
        // Must come before parse_decimal, which refuses a sign and would turn this ordinary
        // "unknown" into a failure.
        if (id == "-1") {
            place.unplaced_reason = "physical_package_id -1";
            continue;
        }
        place.package = parse_decimal(id, MAX_PACKAGE_ID);
        if (!place.package) {
            return std::unexpected(
                Error::text(fmt::format("{}: not a package number: \"{}\"", id_path, id)));
        }
        // Kernels before 5.2 have no die_id, and architectures without dies
        // give -1; only a package divided by die needs it.
        const std::string die_path = path + "/topology/die_id";
        auto die_text = read_attribute(topo->get(), "die_id", ATTRIBUTE_READ_LIMIT);
        if (!die_text) {
            if (die_text.error().os_error() != ENOENT) {
                return std::unexpected(at(die_path, die_text.error()));
            }
            // The package stays set and only the die is unknown; unplaced_error later decides
            // whether that matters for the domains in use.
            continue;
        }
        const std::string_view die = one_line(*die_text);
        if (die == "-1") continue;
        place.die = parse_decimal(die, MAX_DIE_ID);
        if (!place.die) {
            return std::unexpected(
                Error::text(fmt::format("{}: not a die number: \"{}\"", die_path, die)));
        }
    }
    return topology;
}

Result<std::vector<std::uint32_t>> read_online_cpus(const SysfsRoot& root) {
    const std::string path = root.path + "/" + CPU_DIR + "/online";
    auto cpu_dir = open_dir_beneath(root.fd.get(), CPU_DIR);
    // A failure to open the directory is also reported under the path of `online`, the file the
    // caller wanted.
    if (!cpu_dir) return std::unexpected(at(path, cpu_dir.error()));
    auto text = read_attribute(cpu_dir->get(), "online", CPU_LIST_READ_LIMIT);
    if (!text) return std::unexpected(at(path, text.error()));
    auto cpus = parse_cpu_list(*text);
    if (!cpus) return std::unexpected(at(path, cpus.error()));
    // Offline CPUs are absent from this list, so an index into it is not a per-CPU map slot,
    // unlike in CpuTopology::cpus.
    return cpus;
}

}  // namespace tolvane::monitor
