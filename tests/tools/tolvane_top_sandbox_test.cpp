// SPDX-License-Identifier: BSD-3-Clause
// tolvane-top on the real kernel, inside the private mount namespace of
// sandbox.h: the program pinned by the built tolvane-load, a synthetic RAPL
// tree whose counter the test advances while tolvane-top samples, and the
// software CPU clock in place of the missing hardware cycle counter (the
// LD_PRELOAD shim). Children inherit the test's mount namespace.
#include <bpf/bpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "registry.h"
#include "run_tool.h"
#include "sandbox.h"
#include "tolvane_layout.h"

namespace tolvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kTop = TOLVANE_TOP_PATH;
const std::string kLoad = TOLVANE_LOAD_PATH;
const std::string kShim = TOLVANE_SHIM_PATH;
const std::string kSlowReadShim = TOLVANE_SLOW_READ_SHIM_PATH;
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
        mounted_ =
            ::mount((dir + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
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
        std::string preload = cycle_clock_shim_ ? kShim + extra_preload_ : extra_preload_;
        if (preload.starts_with(":")) preload.erase(0, 1);
        options.env.push_back("LD_PRELOAD=" + preload);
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
    bool advance_energy_ = true;    // off where the RAPL files must stay as they are
    std::string extra_preload_;     // ":" and more shims for LD_PRELOAD
    bool cycle_clock_shim_ = true;  // off to see the real hardware's answer
};

// Whether this machine has a hardware cycle counter on CPU 0.
bool hardware_cycle_counter_present() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_CPU_CYCLES;
    const long fd = ::syscall(SYS_perf_event_open, &attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
}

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
        {"neither",
         false,
         false,
         3,
         {"no RAPL energy counter", "modprobe", "run tolvane-load as root"},
         {}},
        {"no RAPL", false, true, 3, {"no RAPL energy counter", "modprobe"}, {"tolvane-load"}},
        {"no program",
         true,
         false,
         4,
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
         "--user-of-uid-0", kOddRootName, "--promtool", kPromtool, "--node-exporter",
         kNodeExporter},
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

// BPF links of any process that run the pinned program (0 when it is not
// pinned): links of the other suites' programs do not count.
std::size_t links_to_pinned_program() {
    const int prog_fd = ::bpf_obj_get(TOLVANE_PROG_PIN_PATH);
    if (prog_fd < 0) return 0;
    bpf_prog_info prog{};
    std::uint32_t prog_len = sizeof prog;
    const int got = ::bpf_obj_get_info_by_fd(prog_fd, &prog, &prog_len);
    ::close(prog_fd);
    if (got != 0) return 0;
    std::size_t links = 0;
    for (std::uint32_t id = 0; ::bpf_link_get_next_id(id, &id) == 0;) {
        const int link_fd = ::bpf_link_get_fd_by_id(id);
        if (link_fd < 0) continue;
        bpf_link_info link{};
        std::uint32_t link_len = sizeof link;
        if (::bpf_obj_get_info_by_fd(link_fd, &link, &link_len) == 0 && link.prog_id == prog.id) {
            ++links;
        }
        ::close(link_fd);
    }
    return links;
}

// Whether the links to the pinned program are all gone within a second (the
// kernel releases a link when its last descriptor closes at exit).
bool program_detached() {
    for (int i = 0; i < 100; ++i) {
        if (links_to_pinned_program() == 0) return true;
        ::usleep(10000);
    }
    return false;
}

struct SlowCall {
    const char* state;
    const char* slow_file;  // in RAPL_DIR
    double slow_from;       // seconds after start; 0: from the start
    const char* interval;
};

// A stop signal ends tolvane-top within a second also while a library call
// does not return (the library holds its lock through a read that sleeps):
// the run loop gets half a second to stop tracking, then the process ends,
// and the program is detached either way.
TEST_F(TolvaneTopSandbox, StopSignalEndsItWithinASecondInsideASlowLibraryCall) {
    write_rapl_files(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    extra_preload_ = ":" + kSlowReadShim;
    const std::string marker = dir_ + "/slow";
    const SlowCall cases[] = {
        {"building the tracker", "max_energy_range_uj", 0, "0.3"},
        {"sampling", "energy_uj", 0.5, "0.3"},
    };
    for (const SlowCall& c : cases) {
        for (const int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(c.state) + ", " + ::strsignal(sig));
            ::unlink(marker.c_str());
            if (c.slow_from == 0) std::ofstream(marker).put('\n');
            double sent_at = 0;
            ToolOptions options{.timeout_seconds = 10};
            options.env = {"TOLVANE_SLOW_READ_PATH=" + std::string(RAPL_DIR) + "/" + c.slow_file,
                           "TOLVANE_SLOW_READ_MARKER=" + marker};
            options.while_running = [&](double elapsed, int pid) {
                if (c.slow_from > 0 && elapsed > c.slow_from && !std::ifstream(marker)) {
                    std::ofstream(marker).put('\n');
                }
                if (sent_at == 0 && elapsed > c.slow_from + 0.5) {
                    ::kill(pid, sig);
                    sent_at = elapsed;
                }
            };
            const ToolRun run = top({"--interval", c.interval, "--json"}, options);
            ::unlink(marker.c_str());
            ASSERT_GT(sent_at, 0) << describe(run);
            EXPECT_FALSE(run.timed_out) << describe(run);
            EXPECT_EQ(run.exit_code, 0) << describe(run);
            EXPECT_LT(run.seconds - sent_at, 1.0) << describe(run);
            std::cout << c.state << ", " << ::strsignal(sig) << ": ended " << run.seconds - sent_at
                      << " s after the signal\n";
            EXPECT_THAT(run.err, HasSubstr("stopped while a libtolvane call had not returned"));
            if (c.slow_from > 0) {
                EXPECT_THAT(run.out, HasSubstr("\"uids\":"));
            }
            EXPECT_TRUE(program_detached());
        }
    }
}

// A process that holds a flock on `path` (opened as the library opens the
// pin directory) until it is destroyed; the lock is taken before the
// constructor returns.
class LockHolderProcess {
  public:
    LockHolderProcess(const std::string& path, int operation) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const char ok = fd >= 0 && ::flock(fd, operation | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 'n';
        locked_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~LockHolderProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LockHolderProcess(const LockHolderProcess&) = delete;
    LockHolderProcess& operator=(const LockHolderProcess&) = delete;
    pid_t pid() const { return pid_; }
    bool locked() const { return locked_; }

  private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

// Whether some process holds a flock on `path` that an exclusive one conflicts with.
bool flock_held(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// The helper is a fork of this process and has its command name.
std::string own_command_name() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

struct OtherClient {
    const char* name;
    bool on_pin_directory;  // else on another directory
    int operation;
    int exit_code;
};

// One tracking client per machine: the library holds a flock on the pin
// directory for its tracker's life. While another process holds it,
// tolvane-top exits 7 naming that process, without building a tracker (no
// link of the program appears) and without touching the lock. A flock
// elsewhere is not the library's.
TEST_F(TolvaneTopSandbox, AnotherTrackingClientIsNamedAndExitSeven) {
    write_rapl_files(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const std::string pin_dir = "/sys/fs/bpf/cputolvane";
    const OtherClient cases[] = {
        {"exclusive lock on the pin directory", true, LOCK_EX, 7},
        {"shared lock on the pin directory", true, LOCK_SH, 7},
        {"lock on another directory", false, LOCK_EX, 0},
    };
    for (const OtherClient& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string locked_path = c.on_pin_directory ? pin_dir : dir_;
        LockHolderProcess other(locked_path, c.operation);
        ASSERT_TRUE(other.locked());
        std::size_t links_seen = 0;
        ToolOptions options{.timeout_seconds = 10};
        options.while_running = [&](double, int) {
            links_seen = std::max(links_seen, links_to_pinned_program());
        };
        const ToolRun run = top({"--once", "--interval", "0.2", "--json"}, options);
        EXPECT_EQ(run.exit_code, c.exit_code) << describe(run);
        EXPECT_TRUE(flock_held(locked_path));
        if (c.exit_code != 7) {
            EXPECT_THAT(run.out, HasSubstr("\"uids\":"));
            continue;
        }
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "tolvane-top: another process is tracking: pid " +
                               std::to_string(other.pid()) + " (" + own_command_name() +
                               ") holds libtolvane's lock on /sys/fs/bpf/cputolvane, and only "
                               "one process per machine can track\n");
        EXPECT_EQ(links_seen, 0U);
    }
}

struct StartFailure {
    const char* name;
    const char* cause;  // part of the one line
};

// When the start fails, the one line names the cause that tolvane-top finds
// out itself, and exits 5.
TEST_F(TolvaneTopSandbox, AFailedStartNamesItsCause) {
    const StartFailure cases[] = {
        {"no hardware cycle counter",
         "cannot start tracking: no hardware cycle counter (perf_event_open of the hardware cycle "
         "counter on CPU 0 failed: No such file or directory); a virtual machine without a "
         "virtual PMU has none"},
        {"no max-range file",
         "cannot start tracking: no max-range file at "
         "/sys/class/powercap/intel-rapl:0/max_energy_range_uj"},
        {"empty max-range file",
         "cannot start tracking: /sys/class/powercap/intel-rapl:0/max_energy_range_uj is empty"},
        {"a map pin missing",
         "cannot start tracking: /sys/fs/bpf/cputolvane/map_tolvane_desync_counter is missing "
         "(run tolvane-load as root)"},
    };
    advance_energy_ = false;
    for (const StartFailure& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        write_rapl_files(std::to_string(kStartEnergy) + "\n",
                         name == "empty max-range file" ? "" : "262143328850\n");
        if (name == "no max-range file") {
            ASSERT_EQ(::unlink((std::string(RAPL_DIR) + "/max_energy_range_uj").c_str()), 0);
        }
        load_program();
        if (name == "a map pin missing") {
            ASSERT_EQ(::unlink("/sys/fs/bpf/cputolvane/map_tolvane_desync_counter"), 0);
        }
        const bool hardware_only = name == "no hardware cycle counter";
        cycle_clock_shim_ = !hardware_only;
        const ToolRun run = top({"--once", "--interval", "0.05", "--json"});
        cycle_clock_shim_ = true;
        if (hardware_only && hardware_cycle_counter_present()) {
            EXPECT_EQ(run.exit_code, 0) << "this machine has a cycle counter\n" << describe(run);
            continue;
        }
        EXPECT_EQ(run.exit_code, 5) << describe(run);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string("tolvane-top: ") + c.cause + "\n");
    }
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

std::string fd_target(int pid, int fd) {
    char buf[256];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Started with standard descriptors closed, tolvane-top puts /dev/null on
// them before the library opens anything: its perf events and maps must not
// take those numbers, and the output must not be written into them.
TEST_F(TolvaneTopSandbox, ClosedStandardDescriptorsGetDevNull) {
    write_rapl_files(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const std::vector<std::vector<int>> cases = {{1}, {0}, {2}, {0, 1}, {0, 1, 2}};
    for (const std::vector<int>& closed : cases) {
        std::string shown;
        for (const int fd : closed) shown += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + shown);
        std::vector<std::string> seen(3);
        ToolOptions options{.timeout_seconds = 10};
        options.closed_fds = closed;
        options.while_running = [&](double elapsed, int pid) {
            // After the start and the first sample (the tracker is built by then).
            if (elapsed > 0.45 && seen[0].empty()) {
                for (int fd = 0; fd <= 2; ++fd) seen[fd] = fd_target(pid, fd);
            }
        };
        const ToolRun run =
            top({"--json", "--count", "2", "--interval", "0.3", "--textfile", dir_ + "/t.prom"},
                options);
        EXPECT_EQ(run.exit_code, 0) << describe(run);
        for (const int fd : closed) EXPECT_EQ(seen[fd], "/dev/null") << "descriptor " << fd;
        const bool out_closed = std::find(closed.begin(), closed.end(), 1) != closed.end();
        EXPECT_EQ(run.out.empty(), out_closed) << describe(run);
    }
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
