// SPDX-License-Identifier: BSD-3-Clause
// Discovery of every package's energy zone, its DRAM subzone and the CPUs'
// packages, against synthetic sysfs trees laid out the way the kernel lays
// them out: class/powercap entries are relative symbolic links into
// devices/virtual/powercap/..., subzones are real directories inside their
// zone's directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "attribution.h"
#include "powercap.h"

namespace tolvane::monitor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Relative to the tree's root, so it serves both as a path for Tree's methods and, behind
// "../../", as the target of a link in class/powercap, which lies two directories below the root.
constexpr const char* RAPL = "devices/virtual/powercap/intel-rapl";

// A sysfs-like tree in a fresh temporary directory, removed afterwards.
class Tree {
  public:
    Tree() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/tolvane-monitor-sysfs.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        // With root_ left empty, at() would yield paths relative to the working directory and the
        // tests would write there, so a failure here ends the process.
        if (made == nullptr) std::abort();
        root_ = made;
    }
    // remove_all deletes a symbolic link itself and never what it points to, so a tree holding a
    // link to /tmp is still removed without touching /tmp. Pass a Tree by reference: a copy would
    // share root_, and its destructor would delete the directory under the original.
    ~Tree() { fs::remove_all(root_); }

    const fs::path& root() const { return root_; }
    fs::path at(const std::string& rel) const { return root_ / rel; }

    // Truncates and rewrites an existing file in place, so a descriptor opened on it earlier reads
    // the new content. The temporary stream is flushed and closed at the end of the statement,
    // before a test goes on to read.
    void write(const std::string& rel, const std::string& content) const {
        fs::create_directories(at(rel).parent_path());
        std::ofstream(at(rel), std::ios::trunc) << content;
    }
    // The target is stored as given, without being resolved, so a relative one counts from the
    // link's own directory. create_symlink throws if the path exists already; a test that replaces
    // an entry calls remove() first.
    void link(const std::string& rel, const std::string& target) const {
        fs::create_directories(at(rel).parent_path());
        fs::create_symlink(target, at(rel));
    }
    void remove(const std::string& rel) const { fs::remove_all(at(rel)); }

    // A zone directory with its three attributes; `dir` relative to the root.
    void zone(const std::string& dir, const std::string& name, const std::string& energy,
              const std::string& range) const {
        write(dir + "/name", name + "\n");
        write(dir + "/energy_uj", energy + "\n");
        write(dir + "/max_energy_range_uj", range + "\n");
        // Neither this file nor the power directory below is an attribute the tests expect to be
        // read or a subzone; they are there so that discovery has to pass over such entries.
        write(dir + "/enabled", "1\n");
        fs::create_directories(at(dir + "/power"));
    }

    // Two packages: package 0 with a dram and a core subzone, package 1 with
    // none; a psys zone and an intel-rapl-mmio package zone beside them.
    // CPUs 0 and 1 on package 0, 2 on package 1, 3 possible but offline.
    void standard() const {
        const std::string z0 = std::string(RAPL) + "/intel-rapl:0";
        const std::string z1 = std::string(RAPL) + "/intel-rapl:1";
        const std::string z2 = std::string(RAPL) + "/intel-rapl:2";
        // Every zone gets its own energy value, so a reading tells which zone it came from: 1000,
        // 500 and 2000 are expected, while 300, 9000 or 7 would show that core, psys or the mmio
        // zone had slipped in.
        zone(z0, "package-0", "1000", "262143328850");
        zone(z0 + "/intel-rapl:0:0", "dram", "500", "65712999613");
        zone(z0 + "/intel-rapl:0:1", "core", "300", "262143328850");
        zone(z1, "package-1", "2000", "262143328850");
        zone(z2, "psys", "9000", "262143328850");
        // This zone is also named package-0, yet it must neither be reported nor count as a
        // duplicate. Two zones of one package under intel-rapl itself are an error.
        zone("devices/virtual/powercap/intel-rapl-mmio/intel-rapl-mmio:0", "package-0", "7",
             "262143328850");
        // The control types have entries in class/powercap too, next to the zones, and have to be
        // skipped there.
        link("class/powercap/intel-rapl", "../../devices/virtual/powercap/intel-rapl");
        link("class/powercap/intel-rapl-mmio", "../../devices/virtual/powercap/intel-rapl-mmio");
        for (const char* z : {"intel-rapl:0", "intel-rapl:1", "intel-rapl:2"}) {
            link(std::string("class/powercap/") + z, std::string("../../") + RAPL + "/" + z);
            // Five levels up from the zone's directory is the root, so this link leads back to
            // class/powercap. A walk that followed it would go round in circles.
            link(std::string(RAPL) + "/" + z + "/subsystem", "../../../../../class/powercap");
        }
        for (const char* z : {"intel-rapl:0:0", "intel-rapl:0:1"}) {
            // Subzones are listed flat beside their zones as well as inside them. The dram must
            // still be found only once, by the path through its zone.
            link(std::string("class/powercap/") + z,
                 std::string("../../") + RAPL + "/intel-rapl:0/" + z);
        }
        link("class/powercap/intel-rapl-mmio:0",
             "../../devices/virtual/powercap/intel-rapl-mmio/intel-rapl-mmio:0");

        write("devices/system/cpu/possible", "0-3\n");
        write("devices/system/cpu/online", "0-2\n");
        const std::map<int, std::string> packages = {{0, "0"}, {1, "0"}, {2, "1"}};
        for (const auto& [cpu, package] : packages) {
            write("devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/physical_package_id",
                  package + "\n");
        }
        // CPU 3 has a directory but no topology in it, which is reported differently from a CPU
        // with no directory at all.
        write("devices/system/cpu/cpu3/online", "0\n");
    }

    SysfsRoot open() const {
        auto opened = open_sysfs_root(root_.string());
        if (!opened) ADD_FAILURE() << opened.error().display();
        return std::move(*opened);
    }

  private:
    // An absolute path, because the pattern starts at /tmp. The expected counter paths and error
    // messages are built by putting it in front.
    fs::path root_;
};

// The comparable part of an EnergyCounter. The defaulted operator== takes in the id with its die,
// the path and the range, so a matcher checks all of them at once.
struct Found {
    DomainId id;
    std::string path;
    std::uint64_t range;
    bool operator==(const Found&) const = default;
};
// GoogleTest finds this by argument-dependent lookup when a matcher fails, so it has to stay in
// Found's namespace.
void PrintTo(const Found& f, std::ostream* os) {
    *os << f.id.package;
    if (f.id.die) *os << " die " << *f.id.die;
    *os << (f.id.kind == DomainKind::dram ? "/dram " : "/package ") << f.path << " " << f.range;
}

// Keeps the order of the counters, so an ElementsAre on the result pins the order of discovery as
// well as its content.
std::vector<Found> found(const std::vector<EnergyCounter>& counters) {
    std::vector<Found> out;
    for (const auto& c : counters) out.push_back({c.id(), c.path(), c.max_energy_range_uj()});
    return out;
}

TEST(MonitorPowercap, FindsEveryPackageZoneAndItsDram) {
    Tree tree;
    tree.standard();
    const SysfsRoot root = tree.open();
    auto counters = discover_energy_zones(root);
    ASSERT_TRUE(counters) << counters.error().display();
    // Paths are expected as reached through class/powercap, not as the resolved location under
    // devices/virtual.
    const std::string pc = tree.root().string() + "/class/powercap/";
    EXPECT_THAT(
        found(*counters),
        ElementsAre(Found{{0, DomainKind::package}, pc + "intel-rapl:0", 262143328850},
                    Found{{0, DomainKind::dram}, pc + "intel-rapl:0/intel-rapl:0:0", 65712999613},
                    Found{{1, DomainKind::package}, pc + "intel-rapl:1", 262143328850}));
    // read_all gives one reading per counter in the counters' order: package 0, its dram, package
    // 1. The attribution tests below rely on the same positions.
    EXPECT_THAT(read_all(*counters), ElementsAre(1000, 500, 2000));
}

// The counter is re-read through the descriptor kept open at discovery, from
// offset 0 every time.
TEST(MonitorPowercap, ReadsTheCounterAgainAndAgain) {
    Tree tree;
    tree.standard();
    const SysfsRoot root = tree.open();
    auto counters = discover_energy_zones(root);
    ASSERT_TRUE(counters) << counters.error().display();
    // Index 2, because package 0's dram comes directly after package 0 and before package 1.
    const EnergyCounter& package1 = counters->at(2);
    EXPECT_EQ(package1.read(), 2000);
    EXPECT_EQ(package1.read(), 2000);
    const std::string file = std::string(RAPL) + "/intel-rapl:1/energy_uj";
    // Leading blanks and the final newline are accepted around the number; a blank between digits,
    // as in the first bad entry below, is not.
    tree.write(file, "  123456789\n");
    EXPECT_EQ(package1.read(), 123456789);

    // What the counter holds is checked on every read.
    const std::string shown = tree.root().string() + "/class/powercap/intel-rapl:1/energy_uj: ";
    // The last two entries sit on either side of the size limit. 64 digits still fit and fail only
    // as a number, while 60 blanks and 5 digits make 65 bytes and are refused for their length,
    // though the number itself is small.
    const std::pair<std::string, std::string> bad[] = {
        {"12 34\n", "invalid digit found in string"},
        {"", "cannot parse integer from empty string"},
        {std::string(64, '1'), "number too large to fit in target type"},
        {std::string(60, ' ') + "12345", "longer than 64 bytes"},
    };
    for (const auto& [content, error] : bad) {
        SCOPED_TRACE(content);
        tree.write(file, content);
        EXPECT_EQ(package1.read(), EnergyReading(std::unexpected(shown + error)));
    }
    // Below 0 is a reading; whether it is possible is the attribution's call.
    tree.write(file, "-5\n");
    EXPECT_EQ(package1.read(), -5);
}

// A missing class/powercap is an empty result, not an error. Once a zone exists, a missing
// attribute in it is an error, as the "range missing" case shows.
TEST(MonitorPowercap, NoPowercapDirectoryMeansNoZones) {
    Tree tree;
    tree.write("devices/system/cpu/possible", "0\n");
    const SysfsRoot root = tree.open();
    auto counters = discover_energy_zones(root);
    ASSERT_TRUE(counters) << counters.error().display();
    EXPECT_THAT(*counters, IsEmpty());
}

// Whatever is not what sysfs would hold is refused, and neither a FIFO nor a
// device is opened (a FIFO's open would block the test).
TEST(MonitorPowercap, RefusesWhatSysfsWouldNotHold) {
    // The lambdas in the table capture z0 and dram by reference, so both have to outlive it.
    const std::string z0 = std::string(RAPL) + "/intel-rapl:0";
    const std::string dram = z0 + "/intel-rapl:0:0";
    struct Case {
        const char* name;
        // Runs on a complete standard() tree before the root is opened, and damages one thing, so
        // the error can only come from that.
        std::function<void(const Tree&)> spoil;
        std::string error;  // what the message says after the root's path
    };
    const Case cases[] = {
        {"energy_uj is a FIFO",
         [&](const Tree& t) {
             t.remove(z0 + "/energy_uj");
             // An ASSERT inside a lambda returns from the lambda only. The test goes on, with the
             // failure recorded under the case's name.
             ASSERT_EQ(::mkfifo(t.at(z0 + "/energy_uj").c_str(), 0600), 0);
         },
         "/class/powercap/intel-rapl:0/energy_uj: not a regular file"},
        {"energy_uj is a device",
         [&](const Tree& t) {
             t.remove(dram + "/energy_uj");
             // Creating a device node takes the CAP_MKNOD privilege on Linux; without it mknod
             // fails and so does this case.
             ASSERT_EQ(::mknod(t.at(dram + "/energy_uj").c_str(), S_IFCHR | 0600, makedev(1, 3)),
                       0);
         },
         "/class/powercap/intel-rapl:0/intel-rapl:0:0/energy_uj: not a regular file"},
        {"energy_uj is a symbolic link",
         [&](const Tree& t) {
             t.remove(z0 + "/energy_uj");
             // The target is a regular file in the same directory, so it is the link itself that
             // is refused, wherever it leads.
             t.link(z0 + "/energy_uj", "name");
         },
         "/class/powercap/intel-rapl:0/energy_uj: not a regular file"},
        {"range is a directory",
         [&](const Tree& t) {
             t.remove(z0 + "/max_energy_range_uj");
             fs::create_directories(t.at(z0 + "/max_energy_range_uj"));
         },
         "/class/powercap/intel-rapl:0/max_energy_range_uj: not a regular file"},
        {"name is a symbolic link",
         [&](const Tree& t) {
             t.remove(z0 + "/name");
             // The content would be a valid name, which leaves the link as the only ground for
             // refusal.
             t.write("elsewhere", "package-0\n");
             t.link(z0 + "/name", t.at("elsewhere").string());
         },
         "/class/powercap/intel-rapl:0/name: not a regular file"},
        {"range longer than 64 bytes",
         [&](const Tree& t) { t.write(z0 + "/max_energy_range_uj", std::string(65, '1')); },
         "/class/powercap/intel-rapl:0/max_energy_range_uj: longer than 64 bytes"},
        {"range of 0", [&](const Tree& t) { t.write(z0 + "/max_energy_range_uj", "0\n"); },
         "/class/powercap/intel-rapl:0/max_energy_range_uj: range is not positive"},
        {"range not a number",
         [&](const Tree& t) { t.write(z0 + "/max_energy_range_uj", "0x10\n"); },
         "/class/powercap/intel-rapl:0/max_energy_range_uj: invalid digit found in string"},
        {"range missing", [&](const Tree& t) { t.remove(z0 + "/max_energy_range_uj"); },
         "/class/powercap/intel-rapl:0/max_energy_range_uj: No such file or directory (os error "
         "2)"},
        {"zone link leaves the root",
         [&](const Tree& t) {
             t.remove("class/powercap/intel-rapl:1");
             // More ".." than the path has levels stops at the file system's root, so this leads
             // to /tmp, outside the tree.
             t.link("class/powercap/intel-rapl:1", "../../../../../../../tmp");
         },
         "/class/powercap/intel-rapl:1: Invalid cross-device link (os error 18)"},
        {"zone link is absolute",
         [&](const Tree& t) {
             t.remove("class/powercap/intel-rapl:1");
             // The target is the right directory, inside the tree, but an absolute link is refused
             // regardless of where it ends.
             t.link("class/powercap/intel-rapl:1",
                    t.at(std::string(RAPL) + "/intel-rapl:1").string());
         },
         "/class/powercap/intel-rapl:1: Invalid cross-device link (os error 18)"},
        {"subzone is a symbolic link",
         [&](const Tree& t) {
             t.remove(dram);
             t.zone("other-dram", "dram", "1", "100");
             // Five levels up is the root, so the link reaches a complete dram zone inside the
             // tree. It is refused because a subzone has to be a real directory.
             t.link(dram, "../../../../../other-dram");
         },
         "/class/powercap/intel-rapl:0/intel-rapl:0:0: Not a directory (os error 20)"},
        {"a package named twice",
         [&](const Tree& t) { t.write(std::string(RAPL) + "/intel-rapl:2/name", "package-1\n"); },
         "/class/powercap/intel-rapl:2: package 1 has a zone already"},
        {"a die named twice",
         [&](const Tree& t) {
             // Both zones have to be renamed, as the clash is on package and die together. The
             // error names the later of the two.
             t.write(std::string(RAPL) + "/intel-rapl:1/name", "package-1-die-0\n");
             t.write(std::string(RAPL) + "/intel-rapl:2/name", "package-1-die-0\n");
         },
         "/class/powercap/intel-rapl:2: package 1 die 0 has a zone already"},
        {"a second dram", [&](const Tree& t) { t.write(z0 + "/intel-rapl:0:1/name", "dram\n"); },
         "/class/powercap/intel-rapl:0/intel-rapl:0:1: a second dram subzone of package 0"},
    };
    // Each case gets a tree of its own, so no damage carries over. One bad entry fails the whole
    // discovery: there is no partial list of counters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        tree.standard();
        c.spoil(tree);
        const SysfsRoot root = tree.open();
        auto counters = discover_energy_zones(root);
        ASSERT_FALSE(counters);
        EXPECT_EQ(counters.error().display(), tree.root().string() + c.error);
    }
}

// Zones whose name is neither "package-N" nor "package-N-die-D" are not
// packages; subzones other than "dram" are not reported.
TEST(MonitorPowercap, OtherZoneNamesAreLeftOut) {
    // Each name misses the pattern in one way: no die number, a leading zero, another word in
    // place of die, text after the die, no package number, another prefix. Such a zone is left out
    // silently, unlike a malformed attribute, which is an error.
    for (const char* name : {"package-1-die-", "package-1-die-01", "package-1-core-0",
                             "package-1-die-0-die-1", "package--die-0", "psys-1"}) {
        SCOPED_TRACE(name);
        Tree tree;
        tree.standard();
        tree.write(std::string(RAPL) + "/intel-rapl:1/name", name + std::string("\n"));
        // With the dram renamed too, package 0's own zone is the only one left to report.
        tree.write(std::string(RAPL) + "/intel-rapl:0/intel-rapl:0:0/name", "uncore\n");
        const SysfsRoot root = tree.open();
        auto counters = discover_energy_zones(root);
        ASSERT_TRUE(counters) << counters.error().display();
        ASSERT_EQ(counters->size(), 1u);
        EXPECT_EQ(counters->at(0).id(), (DomainId{0, DomainKind::package}));
    }
}

// Two packages of two dies each, as the kernel lays them out when a package
// has more than one die: one zone per die named "package-P-die-D", each with
// its own DRAM where it has one, and each CPU's die in topology/die_id. The
// zones' intel-rapl:N index is not the package: intel-rapl:0 is package 1's.
void two_dies_per_package(const Tree& tree) {
    const std::pair<const char*, const char*> zones[] = {{"intel-rapl:0", "package-1-die-0"},
                                                         {"intel-rapl:1", "package-1-die-1"},
                                                         {"intel-rapl:2", "package-0-die-0"},
                                                         {"intel-rapl:3", "package-0-die-1"},
                                                         {"intel-rapl:4", "psys"}};
    int energy = 1000;
    for (const auto& [zone, name] : zones) {
        // The energy is raised before use, so intel-rapl:0 starts at 2000, intel-rapl:1 at 3000,
        // intel-rapl:2 at 4000 and intel-rapl:3 at 5000. The increases written later in the test
        // count from these.
        tree.zone(std::string(RAPL) + "/" + zone, name, std::to_string(energy += 1000),
                  "262143328850");
        tree.link(std::string("class/powercap/") + zone, std::string("../../") + RAPL + "/" + zone);
    }
    // Only package 0's die 1 gets a dram, so a dram has to be tied to its die and not just to its
    // package.
    tree.zone(std::string(RAPL) + "/intel-rapl:3/intel-rapl:3:0", "dram", "500", "65712999613");
    tree.write("devices/system/cpu/possible", "0-7\n");
    // CPU k: package k / 4, die (k / 2) % 2.
    for (int cpu = 0; cpu < 8; ++cpu) {
        const std::string topology = "devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        tree.write(topology + "physical_package_id", std::to_string(cpu / 4) + "\n");
        tree.write(topology + "die_id", std::to_string((cpu / 2) % 2) + "\n");
    }
}

TEST(MonitorPowercap, FindsEveryDieZoneAndDividesEachByItsOwnCpus) {
    Tree tree;
    two_dies_per_package(tree);
    const SysfsRoot root = tree.open();
    auto counters = discover_energy_zones(root);
    ASSERT_TRUE(counters) << counters.error().display();
    const std::string pc = tree.root().string() + "/class/powercap/";
    // The order is by package, then die, with a dram right after its own die's zone, whatever the
    // intel-rapl:N index. The indexes into i.domains below follow it.
    ASSERT_THAT(
        found(*counters),
        ElementsAre(
            Found{{0, DomainKind::package, 0}, pc + "intel-rapl:2", 262143328850},
            Found{{0, DomainKind::package, 1}, pc + "intel-rapl:3", 262143328850},
            Found{{0, DomainKind::dram, 1}, pc + "intel-rapl:3/intel-rapl:3:0", 65712999613},
            Found{{1, DomainKind::package, 0}, pc + "intel-rapl:0", 262143328850},
            Found{{1, DomainKind::package, 1}, pc + "intel-rapl:1", 262143328850}));
    auto topology = read_cpu_topology(root);
    ASSERT_TRUE(topology) << topology.error().display();
    EXPECT_THAT(
        topology->slot_places(),
        ElementsAre(CpuLocation{0, 0}, CpuLocation{0, 0}, CpuLocation{0, 1}, CpuLocation{0, 1},
                    CpuLocation{1, 0}, CpuLocation{1, 0}, CpuLocation{1, 1}, CpuLocation{1, 1}));
    EXPECT_FALSE(topology->unplaced_error(energy_domains(*counters)));

    auto attributor = Attributor::create(energy_domains(*counters), topology->slot_places());
    ASSERT_TRUE(attributor) << attributor.error().display();
    // The first call only sets the starting point for energy and cycles; the next one divides the
    // increases since then.
    attributor->advance(read_all(*counters), {{1000, std::vector<std::uint64_t>(8, 0)}}, 1);
    tree.write(std::string(RAPL) + "/intel-rapl:3/energy_uj", "5100\n");                // +100
    tree.write(std::string(RAPL) + "/intel-rapl:3/intel-rapl:3:0/energy_uj", "530\n");  // +30
    tree.write(std::string(RAPL) + "/intel-rapl:0/energy_uj", "2400\n");                // +400
    // UID 1000 on CPU 2 (package 0 die 1) and CPU 5 (package 1 die 0), 1001
    // on CPU 3 (package 0 die 1).
    const Interval i = attributor->advance(
        read_all(*counters),
        {{1000, {0, 0, 10, 0, 0, 50, 0, 0}}, {1001, {0, 0, 0, 20, 0, 0, 0, 0}}}, 1000000000);
    using Pairs = std::map<std::uint32_t, std::uint64_t>;
    // Copied into an ordered map so that the comparison does not depend on the order in which the
    // shares are held.
    auto sorted = [](const UidValues& v) { return Pairs(v.begin(), v.end()); };
    // Package 0 die 0: its counter stayed at 4000 and its CPUs 0 and 1 did no work.
    EXPECT_THAT(i.domains[0].shares, IsEmpty());
    // 100 divided by 10 and 20 cycles gives 33 and 66, rounded down; the remaining 1 goes to
    // neither UID. UID 1000's 50 cycles on CPU 5 carry no weight here, as that CPU is on another
    // package.
    EXPECT_EQ(sorted(i.domains[1].shares), (Pairs{{1000, 33}, {1001, 66}}));
    EXPECT_EQ(sorted(i.domains[2].shares), (Pairs{{1000, 10}, {1001, 20}}));
    EXPECT_EQ(sorted(i.domains[3].shares), (Pairs{{1000, 400}}));
    // The sum over the package zones alone: 33 + 400 for UID 1000. The dram's 10 and 20 are not
    // added in.
    EXPECT_EQ(sorted(i.packages.shares), (Pairs{{1000, 433}, {1001, 66}}));

    // A CPU of a package divided by die, but without a die_id (or with -1,
    // as architectures without dies give), is said.
    tree.remove("devices/system/cpu/cpu6/topology/die_id");
    tree.write("devices/system/cpu/cpu7/topology/die_id", "-1\n");
    auto no_die = read_cpu_topology(tree.open());
    ASSERT_TRUE(no_die) << no_die.error().display();
    // The package stays known; only the die is empty, and a die_id of -1 reads the same as a
    // missing one.
    EXPECT_EQ(no_die->slot_places().at(6), (CpuLocation{1, std::nullopt}));
    EXPECT_EQ(no_die->slot_places().at(7), (CpuLocation{1, std::nullopt}));
    // The domains decide whether a missing die matters: here package 1 has a zone per die, so its
    // CPUs 6 and 7 cannot be assigned to one. The call without domains at the end finds nothing to
    // report for the same topology.
    const auto error = no_die->unplaced_error(energy_domains(*counters));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(),
              "no package known for CPUs 6 (no topology/die_id), 7 (no topology/die_id); their "
              "cycles are given to no package");
    // Without die zones a missing die_id is nothing to say.
    EXPECT_FALSE(no_die->unplaced_error());
}

TEST(MonitorPowercap, CpuTopologyPlacesEveryPossibleCpu) {
    Tree tree;
    tree.standard();
    // CPU 5 possible but not present; CPU 4 missing from the list entirely.
    tree.write("devices/system/cpu/possible", "0-3,5\n");
    // CPU 4 has a valid package id but must not appear, since the possible list alone decides
    // which CPUs are included.
    tree.write("devices/system/cpu/cpu4/topology/physical_package_id", "1\n");
    const SysfsRoot root = tree.open();
    auto topology = read_cpu_topology(root);
    ASSERT_TRUE(topology) << topology.error().display();
    std::vector<std::uint32_t> cpus;
    for (const CpuPlace& place : topology->cpus) cpus.push_back(place.cpu);
    EXPECT_THAT(cpus, ElementsAre(0u, 1u, 2u, 3u, 5u));
    // A slot is a position in the possible list, not a CPU number: the fifth slot belongs to CPU
    // 5.
    EXPECT_THAT(topology->slot_places(), ElementsAre(CpuLocation{0}, CpuLocation{0}, CpuLocation{1},
                                                     std::nullopt, std::nullopt));
    const auto error = topology->unplaced_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(),
              "no package known for CPUs 3 (no topology/physical_package_id), 5 (not present); "
              "their cycles are given to no package");

    tree.write("devices/system/cpu/possible", "0-2\n");
    auto placed = read_cpu_topology(tree.open());
    ASSERT_TRUE(placed);
    EXPECT_FALSE(placed->unplaced_error());
}

// An id that is present but malformed fails the whole topology, whereas a missing one only leaves
// that CPU unplaced.
TEST(MonitorPowercap, CpuTopologyRefusals) {
    const std::string id0 = "devices/system/cpu/cpu0/topology/physical_package_id";
    struct Case {
        const char* name;
        std::function<void(const Tree&)> spoil;
        std::string error;
    };
    const Case cases[] = {
        {"package id not a number", [&](const Tree& t) { t.write(id0, "1x\n"); },
         "/devices/system/cpu/cpu0/topology/physical_package_id: not a package number: \"1x\""},
        {"package id signed", [&](const Tree& t) { t.write(id0, "+1\n"); },
         "/devices/system/cpu/cpu0/topology/physical_package_id: not a package number: \"+1\""},
        {"package id a FIFO",
         [&](const Tree& t) {
             t.remove(id0);
             ASSERT_EQ(::mkfifo(t.at(id0).c_str(), 0600), 0);
         },
         "/devices/system/cpu/cpu0/topology/physical_package_id: not a regular file"},
        {"package id overlong", [&](const Tree& t) { t.write(id0, std::string(65, '0')); },
         "/devices/system/cpu/cpu0/topology/physical_package_id: longer than 64 bytes"},
        {"cpu directory a symbolic link",
         [&](const Tree& t) {
             t.remove("devices/system/cpu/cpu1");
             // CPU 0's directory is valid, so the refusal is for the link alone.
             t.link("devices/system/cpu/cpu1", "cpu0");
         },
         "/devices/system/cpu/cpu1: Not a directory (os error 20)"},
        {"die id not a number",
         [&](const Tree& t) { t.write("devices/system/cpu/cpu0/topology/die_id", "0x1\n"); },
         "/devices/system/cpu/cpu0/topology/die_id: not a die number: \"0x1\""},
        {"die id a FIFO",
         [&](const Tree& t) {
             // Nothing to remove first, as standard() writes no die_id.
             ASSERT_EQ(::mkfifo(t.at("devices/system/cpu/cpu0/topology/die_id").c_str(), 0600), 0);
         },
         "/devices/system/cpu/cpu0/topology/die_id: not a regular file"},
        {"possible missing", [&](const Tree& t) { t.remove("devices/system/cpu/possible"); },
         "/devices/system/cpu/possible: No such file or directory (os error 2)"},
        {"possible malformed",
         [&](const Tree& t) { t.write("devices/system/cpu/possible", "0-3,2\n"); },
         "/devices/system/cpu/possible: not a CPU list: \"0-3,2\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        tree.standard();
        c.spoil(tree);
        auto topology = read_cpu_topology(tree.open());
        ASSERT_FALSE(topology);
        EXPECT_EQ(topology.error().display(), tree.root().string() + c.error);
    }
}

TEST(MonitorPowercap, CpuListFormat) {
    using List = std::vector<std::uint32_t>;
    // The final newline is optional, and 65535 is the highest CPU number accepted.
    const std::pair<const char*, List> good[] = {
        {"0\n", {0}}, {"0-3\n", {0, 1, 2, 3}}, {"0,2-3,7\n", {0, 2, 3, 7}}, {"65535", {65535}}};
    for (const auto& [text, cpus] : good) {
        SCOPED_TRACE(text);
        auto parsed = parse_cpu_list(text);
        ASSERT_TRUE(parsed) << parsed.error().display();
        EXPECT_EQ(*parsed, cpus);
    }
    // Numbers have to rise strictly, so reversed, repeated and overlapping entries fail. Signs,
    // blanks, leading zeros, empty items, a second newline and an empty list are refused too, as
    // is 65536 even as the end of a range.
    for (const char* text : {"", "\n", "3-1", "0-3,3", "1,0", "0-", "-3", "0,,1", "0 ", "01",
                             "65536", "0-65536", "+1", "0\n\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_cpu_list(text));
    }
}

// The pieces together: the tree's two packages divided by their own CPUs.
TEST(MonitorPowercap, TreeFeedsTheAttribution) {
    Tree tree;
    tree.standard();
    const SysfsRoot root = tree.open();
    auto counters = discover_energy_zones(root);
    auto topology = read_cpu_topology(root);
    ASSERT_TRUE(counters && topology);
    auto attributor = Attributor::create(energy_domains(*counters), topology->slot_places());
    ASSERT_TRUE(attributor) << attributor.error().display();
    // Sets the starting point at 1000, 500 and 2000, so the writes below are increases of 600, 60
    // and 90.
    attributor->advance(read_all(*counters), {{1000, {0, 0, 0, 0}}, {1001, {0, 0, 0, 0}}}, 1);
    tree.write(std::string(RAPL) + "/intel-rapl:0/energy_uj", "1600\n");
    tree.write(std::string(RAPL) + "/intel-rapl:0/intel-rapl:0:0/energy_uj", "560\n");
    tree.write(std::string(RAPL) + "/intel-rapl:1/energy_uj", "2090\n");
    // UID 1000 on CPUs 0 and 2 (both packages), 1001 on CPU 1; CPU 3's cycles
    // belong to no package.
    const Interval i = attributor->advance(
        read_all(*counters), {{1000, {100, 0, 30, 999}}, {1001, {0, 200, 0, 0}}}, 1000000000);
    using Pairs = std::map<std::uint32_t, std::uint64_t>;
    auto sorted = [](const UidValues& v) { return Pairs(v.begin(), v.end()); };
    // Package 0 has CPUs 0 and 1 with 100 and 200 cycles, so 600 divides into 200 and 400. Had CPU
    // 3's 999 cycles been counted, they would have taken most of it.
    EXPECT_EQ(sorted(i.domains[0].shares), (Pairs{{1000, 200}, {1001, 400}}));
    // The dram is divided by the cycles of the same CPUs as its package: 60 into 20 and 40.
    EXPECT_EQ(sorted(i.domains[1].shares), (Pairs{{1000, 20}, {1001, 40}}));
    EXPECT_EQ(sorted(i.domains[2].shares), (Pairs{{1000, 90}}));
    // UID 1000 collects from both packages, 200 + 90. The dram's shares are totalled separately.
    EXPECT_EQ(sorted(i.packages.shares), (Pairs{{1000, 290}, {1001, 400}}));
    EXPECT_EQ(sorted(i.dram.shares), (Pairs{{1000, 20}, {1001, 40}}));
}

}  // namespace
}  // namespace tolvane::monitor
