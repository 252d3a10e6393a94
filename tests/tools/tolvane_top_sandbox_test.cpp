// tolvane-top on the real kernel, inside the private mount namespace of
// sandbox.h: the program pinned by the built tolvane-load, a synthetic RAPL
// tree whose counter the test advances while tolvane-top samples, and the
// software CPU clock in place of the missing hardware cycle counter (the
// LD_PRELOAD shim). Children inherit the test's mount namespace.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry.h"
#include "run_tool.h"
#include "sandbox.h"

namespace tolvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kTop = TOLVANE_TOP_PATH;
const std::string kLoad = TOLVANE_LOAD_PATH;
const std::string kShim = TOLVANE_SHIM_PATH;
const std::string kPython = TOLVANE_PYTHON;
const std::string kCheckScript = TOLVANE_CHECK_SCRIPT;
const std::string kPromtool = TOLVANE_PROMTOOL;
const std::string kNodeExporter = TOLVANE_NODE_EXPORTER;

// Root's name in the sandbox's password file: a double quote, a backslash and
// a non-ASCII letter, which JSON and the Prometheus label both must escape
// or carry.
constexpr const char* kOddRootName = "r\"o\\ot-\xc3\xbc";

// Bind-mounts over /etc/passwd (in this mount namespace only) a copy in
// which UID 0 is called `name`; unmounted when destroyed.
class RenamedRoot {
public:
    RenamedRoot(const std::string& dir, const std::string& name) {
        std::ifstream in("/etc/passwd");
        std::ofstream out(dir + "/passwd");
        std::string line;
        while (std::getline(in, line)) {
            // name:password:uid:...
            const auto first = line.find(':');
            const auto second = first == std::string::npos ? first : line.find(':', first + 1);
            const auto third = second == std::string::npos ? second : line.find(':', second + 1);
            const bool root = third != std::string::npos &&
                              line.compare(second + 1, third - second - 1, "0") == 0;
            out << (root ? name + line.substr(first) : line) << '\n';
        }
        out.close();
        mounted_ = ::mount((dir + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
    }
    ~RenamedRoot() {
        if (mounted_) ::umount("/etc/passwd");
    }
    bool mounted() const { return mounted_; }

private:
    bool mounted_ = false;
};

constexpr std::uint64_t kStartEnergy = 5000000;
constexpr std::uint64_t kEnergyStep = 25000;  // µJ every 20 ms: 1.25 W

std::set<std::string> list_dir(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
                names.insert(e->d_name);
            }
        }
        ::closedir(d);
    }
    return names;
}

std::string make_temp_dir() {
    std::string dir = "/tmp/tolvane-top-test.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return "";
    ::chmod(dir.c_str(), 0755);
    return dir;
}

void remove_dir(const std::string& dir) {
    for (const std::string& name : list_dir(dir)) ::unlink((dir + "/" + name).c_str());
    ::rmdir(dir.c_str());
}

class TolvaneTopSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SANDBOX();
        reset_pin_dir();
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        if (!dir_.empty()) remove_dir(dir_);
        if (sandbox_unavailable_reason().empty()) run_tool({kLoad, "--unload"});
    }

    void load_program() {
        const ToolRun run = run_tool({kLoad});
        ASSERT_EQ(run.exit_code, 0) << describe(run);
    }

    // Runs tolvane-top with the shim while the RAPL counter advances.
    ToolRun top(std::vector<std::string> args, ToolOptions options = {}) {
        args.insert(args.begin(), kTop);
        options.env.push_back("LD_PRELOAD=" + kShim);
        // In a sanitizer build the shim comes before the ASan runtime.
        if (std::getenv("ASAN_OPTIONS") == nullptr) {
            options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        }
        auto user_callback = options.while_running;
        options.while_running = [this, user_callback](double elapsed, int pid) {
            if (advance_energy_) {
                energy_ += kEnergyStep;
                write_energy_uj(energy_);
            }
            if (user_callback) user_callback(elapsed, pid);
        };
        return run_tool(args, options);
    }

    std::string dir_;
    std::uint64_t energy_ = kStartEnergy;
    bool advance_energy_ = true;  // off where the RAPL files must stay as they are
};

struct Prerequisites {
    const char* name;
    bool rapl;
    bool program;
    int exit_code;
    std::vector<const char*> said;
    std::vector<const char*> not_said;
};

TEST_F(TolvaneTopSandbox, SaysWhatIsMissingInOneLine) {
    const std::vector<Prerequisites> cases = {
        {"neither", false, false, 3, {"no RAPL energy counter", "modprobe", "run tolvane-load as root"}, {}},
        {"no RAPL", false, true, 3, {"no RAPL energy counter", "modprobe"}, {"tolvane-load"}},
        {"no program", true, false, 4,
         {"not pinned at /sys/fs/bpf/cputolvane/prog_tolvane_tp_sched_switch",
          "run tolvane-load as root"},
         {"RAPL"}},
    };
    advance_energy_ = false;
    for (const Prerequisites& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rapl) {
            write_rapl_files("1000\n", "262143328850\n");
        } else {
            remove_rapl_files();
        }
        if (c.program) {
            load_program();
        } else {
            run_tool({kLoad, "--unload"});
        }
        const ToolRun run = top({"--once", "--interval", "0.05"});
        EXPECT_EQ(run.exit_code, c.exit_code) << describe(run);
        EXPECT_EQ(run.out, "");
        ASSERT_FALSE(run.err.empty());
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line:\n" << run.err;
        EXPECT_THAT(run.err, StartsWith("tolvane-top: "));
        for (const char* text : c.said) EXPECT_THAT(run.err, HasSubstr(text));
        for (const char* text : c.not_said) EXPECT_THAT(run.err, Not(HasSubstr(text)));
    }
}

// Two JSON samples and the textfile from the same run, checked by the
// script: the JSON parses and adds up, promtool accepts the textfile, and a
// real node_exporter serves the same names, labels and values.
TEST_F(TolvaneTopSandbox, JsonAndTextfileAgreeWithWhatNodeExporterServes) {
    for (const std::string& tool : {kPython, kPromtool, kNodeExporter}) {
        if (tool.empty()) {
            if (running_in_ci()) FAIL() << "python3, promtool or prometheus-node-exporter missing";
            GTEST_SKIP() << "python3, promtool or prometheus-node-exporter missing "
                            "(scripts/install-deps.sh installs them)";
        }
    }
    write_rapl_files(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const std::string passwd_dir = make_temp_dir();
    std::optional<RenamedRoot> renamed;
    renamed.emplace(passwd_dir, kOddRootName);
    ASSERT_TRUE(renamed->mounted()) << std::strerror(errno);
    const std::string textfile = dir_ + "/tolvane.prom";
    const ToolRun run =
        top({"--json", "--count", "2", "--interval", "0.3", "--textfile", textfile});
    renamed.reset();
    remove_dir(passwd_dir);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    // The atomic replacement leaves no temporary file behind.
    EXPECT_EQ(list_dir(dir_), std::set<std::string>{"tolvane.prom"});

    const std::string json_file = dir_ + "/samples.jsonl";
    std::ofstream(json_file) << run.out;
    const ToolRun check = run_tool(
        {kPython, kCheckScript, "--json", json_file, "--textfile", textfile, "--samples", "2",
         "--max-package-joules", std::to_string(static_cast<double>(energy_ - kStartEnergy) / 1e6),
         "--user-of-uid-0", kOddRootName, "--promtool", kPromtool, "--node-exporter", kNodeExporter},
        {.timeout_seconds = 30});
    EXPECT_EQ(check.exit_code, 0) << describe(check);
    std::cout << check.out;
}

TEST_F(TolvaneTopSandbox, TableOnPlainOutputHasOneBlockPerSample) {
    write_rapl_files(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const ToolRun run = top({"--count", "2", "--interval", "0.1"});
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_THAT(run.out, Not(HasSubstr("\x1b[")));  // no terminal control on a file
    std::size_t headers = 0;
    for (std::size_t at = run.out.find("tolvane-top  interval "); at != std::string::npos;
         at = run.out.find("tolvane-top  interval ", at + 1)) {
        ++headers;
    }
    EXPECT_EQ(headers, 2U) << run.out;
    EXPECT_THAT(run.out, HasSubstr("root"));
}

// A stop signal ends the sleep at once and tolvane-top exits cleanly, also
// when the interval is shorter than taking a sample (no sleep left to wait).
TEST_F(TolvaneTopSandbox, StopSignalEndsTheSleepAndExitsZero) {
    write_rapl_files(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    for (const char* interval : {"30", "0.000001"}) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(::strsignal(sig)) + ", interval " + interval);
            bool sent = false;
            ToolOptions options{.timeout_seconds = 10};
            options.while_running = [&](double elapsed, int pid) {
                if (!sent && elapsed > 0.5) {
                    ::kill(pid, sig);
                    sent = true;
                }
            };
            const ToolRun run = top({"--interval", interval, "--json"}, options);
            EXPECT_TRUE(sent);
            EXPECT_EQ(run.exit_code, 0) << describe(run);
            EXPECT_LT(run.seconds, 3.0) << describe(run);
            if (std::string(interval) == "30") {
                EXPECT_EQ(run.out, "");  // stopped during the first interval
            }
        }
    }
}

// While another process tracks (here this test, through the library's own
// registry), tolvane-top must not build a tracker: that would replace the
// other process's cycle counters in the program's map, and they would vanish
// with tolvane-top. --force overrides.
TEST_F(TolvaneTopSandbox, RefusesToStartWhileAnotherProcessTracks) {
    write_rapl_files(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    SoftwareClockKernel kernel;
    Registry service(kernel);
    ASSERT_TRUE(service.start_tracking());

    const ToolRun refused = top({"--once", "--interval", "0.05", "--json"});
    EXPECT_EQ(refused.exit_code, 7) << describe(refused);
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, StartsWith("tolvane-top: another process has the accounting "
                                        "program attached"));
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;

    // The service's counters are still the ones in the map: its program keeps
    // charging cycles (this process burns some) with few desynchronisations.
    std::vector<std::uint64_t> pairs(2 * MAX_TRACKED_UIDS);
    const std::uint64_t desync_before = service.read_desync_count();
    const auto burn_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < burn_until) {
        ::usleep(100);
    }
    EXPECT_GT(service.read_uid_cpu_cycles(pairs.data(), pairs.size()), 0U);
    EXPECT_LT(service.read_desync_count() - desync_before, 50U);

    // Not even --force takes over: the library refuses a second process's
    // tracker of the same pin directory, and the service keeps tracking.
    const ToolRun forced = top({"--once", "--interval", "0.05", "--json", "--force"});
    EXPECT_EQ(forced.exit_code, 5) << describe(forced);
    EXPECT_TRUE(service.is_tracking());

    service.stop_tracking();
    service.take_tracker_for_testing().reset();
}

// The sum over a run of one JSON field of each sample line (per UID row too
// when `field` is a UID field), in microjoules; null values count 0.
std::uint64_t sum_microjoules(const std::string& json_lines, const std::string& field,
                              int* nulls = nullptr) {
    const std::regex number("\"" + field + "\":(null|[0-9.]+)");
    std::uint64_t total = 0;
    for (auto it = std::sregex_iterator(json_lines.begin(), json_lines.end(), number);
         it != std::sregex_iterator(); ++it) {
        if ((*it)[1] == "null") {
            if (nulls != nullptr) ++*nulls;
        } else {
            total += static_cast<std::uint64_t>(std::llround(std::stod((*it)[1]) * 1e6));
        }
    }
    return total;
}

// A sample whose package reading fails carries no package energy, and the
// next one carries what the failed one missed: over a run the package total
// matches the energy the UIDs were given (the library's delta after a failed
// call also covers the failed interval).
TEST_F(TolvaneTopSandbox, AFailedPackageReadingLosesNoEnergy) {
    write_rapl_files(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    ToolOptions options{.timeout_seconds = 20};
    options.while_running = [this](double elapsed, int) {
        // Around the second sample (at 1 s) the counter's text is not a number.
        const bool broken = elapsed > 0.7 && elapsed < 1.3;
        if (broken) write_rapl_files("not a number\n", "262143328850\n");
        advance_energy_ = !broken;
    };
    const ToolRun run = top({"--json", "--count", "4", "--interval", "0.5"}, options);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    int package_nulls = 0;
    const std::uint64_t package = sum_microjoules(run.out, "package_energy_joules", &package_nulls);
    const std::uint64_t uids = sum_microjoules(run.out, "energy_joules");
    ASSERT_EQ(package_nulls, 1) << run.out;
    EXPECT_GT(uids, 0U) << run.out;
    // The two readings of each sample (the library's, then the package
    // counter) may straddle one step of the counter at either end of the run.
    const std::uint64_t tolerance = 2 * kEnergyStep + 4 * 16;
    EXPECT_LE(package, uids + tolerance) << run.out;
    EXPECT_GE(package + tolerance, uids) << run.out;
}

// A reader that goes away (tolvane-top | head) ends the loop like a signal,
// instead of killing the process with SIGPIPE or looping on failed writes.
TEST_F(TolvaneTopSandbox, ClosedOutputEndsTheRunCleanly) {
    write_rapl_files(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    ToolOptions options{.timeout_seconds = 10};
    options.stdout_closed_pipe = true;
    const ToolRun run = top({"--interval", "0.05", "--json"}, options);
    EXPECT_EQ(run.signal, 0) << describe(run);
    EXPECT_EQ(run.exit_code, 0) << describe(run);
}

TEST_F(TolvaneTopSandbox, UnwritableTextfileIsExitSix) {
    write_rapl_files(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const ToolRun run =
        top({"--once", "--interval", "0.05", "--quiet", "--textfile", dir_ + "/missing/x.prom"});
    EXPECT_EQ(run.exit_code, 6) << describe(run);
    EXPECT_THAT(run.err, HasSubstr("cannot create a temporary file in " + dir_ + "/missing"));
}

}  // namespace
}  // namespace tolvane::testing
