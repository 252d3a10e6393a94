// SPDX-License-Identifier: BSD-3-Clause
// tolvane-top on the real kernel, inside the private mount namespace of
// sandbox.h: the program pinned by the built tolvane-load, a synthetic RAPL
// tree whose counter the test advances while tolvane-top samples, and the
// software CPU clock in place of the missing hardware cycle counter (the
// LD_PRELOAD shim). Children inherit the test's mount namespace.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <linux/perf_event.h>
#include <sched.h>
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "interval_timer.bpf.h"
#include "left_lock.h"
#include "lock_holder_process.h"
#include "pinned_timer_mode.h"
#include "registry.h"
#include "run_tool.h"
#include "sandbox.h"
#include "tolvane.h"
#include "tolvane_layout.h"

namespace tolvane::test {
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

// The sandbox's RAPL files, and the zone's name: tolvane-top finds package
// zones by it, as on a real machine ("package-0").
void write_package_zone(const std::string& energy, const std::string& max_range) {
    write_rapl_files(energy, max_range);
    std::ofstream(std::string(RAPL_DIR) + "/name", std::ios::trunc) << "package-0\n";
}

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

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The lines that a child of run_tool() has written to its standard output so
// far (one per sample with --json): that output is a memory file, which
// /proc/PID/fd/1 opens anew from its start. 0 while the child has not yet
// put it there (it still has the test's own output, a pipe perhaps).
std::size_t output_lines(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/1";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    char target[256] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
    std::size_t lines = 0;
    if (n > 0 &&
        std::string_view(target, static_cast<std::size_t>(n)).starts_with("/memfd:tool-stdout")) {
        char buf[4096];
        for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) {
            lines += static_cast<std::size_t>(std::count(buf, buf + got, '\n'));
        }
    }
    ::close(fd);
    return lines;
}

std::string slurp_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string make_temp_dir() {
    std::string dir = "/tmp/tolvane-top-test.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return "";
    ::chmod(dir.c_str(), 0755);
    return dir;
}

void remove_dir(const std::string& dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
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
        args.insert(args.begin(), command_prefix_.begin(), command_prefix_.end());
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

    // `count` JSON samples 0.4 s apart over the sysfs tree at `root`, written
    // to `textfile` too, while `moving` moves the tree's counters.
    ToolRun json_over(const std::string& root, int count, const std::string& textfile,
                      std::function<void(double, int)> moving) {
        ToolOptions options{.timeout_seconds = 20};
        options.while_running = std::move(moving);
        return top({"--json", "--count", std::to_string(count), "--interval", "0.4", "--sysfs-root",
                    root, "--textfile", textfile},
                   options);
    }

    // Polls `done` every 10 ms for up to `seconds`, advancing the RAPL
    // counter every 20 ms as top() does and calling `each` (if given) before
    // every poll; whether `done` came true.
    bool wait_until(const std::function<bool()>& done, double seconds,
                    const std::function<void()>& each = {}) {
        for (int tick = 0; tick < static_cast<int>(seconds * 100); ++tick) {
            if (each) each();
            if (done()) return true;
            if (advance_energy_ && tick % 2 == 0) {
                energy_ += kEnergyStep;
                write_energy_uj(energy_);
            }
            ::usleep(10000);
        }
        if (each) each();
        return done();
    }

    std::string dir_;
    std::uint64_t energy_ = kStartEnergy;
    bool advance_energy_ = true;               // off where the RAPL files must stay as they are
    std::string extra_preload_;                // ":" and more shims for LD_PRELOAD
    bool cycle_clock_shim_ = true;             // off to see the real hardware's answer
    std::vector<std::string> command_prefix_;  // runs tolvane-top under it (strace ...)
};

struct Prerequisites {
    const char* name;
    bool rapl;
    bool program;
    bool as_nobody;  // run as uid and gid 65534, without groups or capabilities
    int exit_code;
    std::vector<const char*> said;
    std::vector<const char*> not_said;
};

TEST_F(TolvaneTopSandbox, SaysWhatIsMissingInOneLine) {
    // To a user who is not root the pin directory (mode 0700) hides pins that
    // are there: the fix is privilege, not another load.
    const char* denied =
        "the accounting program's pin at "
        "/sys/fs/bpf/cputolvane/prog_tolvane_tp_sched_switch cannot be reached (Permission "
        "denied): needs root (or CAP_BPF and CAP_PERFMON)";
    const std::vector<Prerequisites> cases = {
        {"neither",
         false,
         false,
         false,
         3,
         {"no RAPL energy counter", "modprobe", "run tolvane-load as root"},
         {}},
        {"no RAPL",
         false,
         true,
         false,
         3,
         {"no RAPL energy counter", "modprobe"},
         {"tolvane-load"}},
        {"no program",
         true,
         false,
         false,
         4,
         {"not pinned at /sys/fs/bpf/cputolvane/prog_tolvane_tp_sched_switch",
          "run tolvane-load as root"},
         {"RAPL"}},
        {"everything pinned, not root",
         true,
         true,
         true,
         1,
         {denied},
         {"RAPL", "not pinned", "tolvane-load"}},
        {"no RAPL, pinned, not root",
         false,
         true,
         true,
         3,
         {"no RAPL energy counter", "modprobe", denied},
         {"not pinned", "tolvane-load"}},
    };
    advance_energy_ = false;
    for (const Prerequisites& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rapl) {
            write_package_zone("1000\n", "262143328850\n");
        } else {
            remove_rapl_files();
        }
        if (c.program) {
            load_program();
        } else {
            run_tool({kLoad, "--unload"});
        }
        const std::vector<std::string> args = {"--once", "--interval", "0.05"};
        std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", kTop};
        as_nobody.insert(as_nobody.end(), args.begin(), args.end());
        const ToolRun run = c.as_nobody ? run_tool(as_nobody) : top(args);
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
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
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
         "--user-of-uid-0", kOddRootName, "--promtool", kPromtool, "--node-exporter", kNodeExporter,
         "--version", TOLVANE_VERSION_STRING},
        {.timeout_seconds = 30});
    EXPECT_EQ(check.exit_code, 0) << describe(check);
    std::cout << check.out;
}

// A user name with terminal controls and a byte that is not UTF-8 is shown
// the same way on the screen and in the textfile: every control as '?', the
// byte as U+FFFD, so that `cat` of the file puts nothing on a terminal that it
// would act on.
TEST_F(TolvaneTopSandbox, UserNamesCarryNoControlsIntoTheTextfile) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const std::string passwd_dir = make_temp_dir();
    std::optional<RenamedRoot> renamed;
    renamed.emplace(passwd_dir, "r\x1b]0;x\x07t\x7f\xff");
    ASSERT_TRUE(renamed->mounted()) << std::strerror(errno);
    const std::string textfile = dir_ + "/tolvane.prom";
    const ToolRun run = top({"--count", "2", "--interval", "0.2", "--textfile", textfile});
    renamed.reset();
    remove_dir(passwd_dir);
    ASSERT_EQ(run.exit_code, 0) << describe(run);

    const std::string shown = "r?]0;x?t?\xEF\xBF\xBD";
    EXPECT_THAT(run.out, HasSubstr("         0 " + shown + " "));
    std::ifstream in(textfile);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(text, HasSubstr("\ntolvane_uid_info{uid=\"0\",user=\"" + shown + "\"} 1\n"));
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << "byte " << int{c};
    }
}

// The textfile is replaced by a rename alone; --fsync adds the two fsyncs
// (the file's and its directory's) to every write, seen with strace.
TEST_F(TolvaneTopSandbox, TextfileIsFsyncedOnlyWhenAsked) {
    const std::string strace = "/usr/bin/strace";
    if (::access(strace.c_str(), X_OK) != 0) {
        if (running_in_ci()) FAIL() << "strace missing (scripts/install-deps-test.sh)";
        GTEST_SKIP() << "strace missing";
    }
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const std::string textfile = dir_ + "/tolvane.prom";
    const std::string trace = dir_ + "/syncs.trace";
    const auto syncs = [&](const std::string& line_start) {
        std::ifstream in(trace);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find(line_start) != std::string::npos) ++n;
        }
        return n;
    };
    struct Case {
        std::vector<std::string> extra;
        std::size_t fsyncs;  // over three samples
    };
    for (const Case& c : {Case{{}, 0}, Case{{"--fsync"}, 6}}) {
        SCOPED_TRACE(c.extra.empty() ? "default" : "--fsync");
        // LeakSanitizer cannot run under ptrace: an instrumented build
        // checks leaks in the other suites.
        command_prefix_ = {"/usr/bin/env",
                           "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:verify_asan_link_order=0",
                           strace,
                           "-f",
                           "-qq",
                           "-o",
                           trace,
                           "-e",
                           "trace=fsync,fdatasync,syncfs,sync,sync_file_range"};
        std::vector<std::string> args = {"--quiet", "--count",    "3",     "--interval",
                                         "0.1",     "--textfile", textfile};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ToolRun run = top(args);
        ASSERT_EQ(run.exit_code, 0) << describe(run);
        EXPECT_THAT(slurp_file(textfile), HasSubstr("tolvane_last_sample_timestamp_seconds "));
        EXPECT_EQ(syncs(" fsync("), c.fsyncs) << slurp_file(trace);
        for (const char* other : {"fdatasync(", "syncfs(", " sync(", "sync_file_range("}) {
            EXPECT_EQ(syncs(other), 0u) << slurp_file(trace);
        }
    }
}

TEST_F(TolvaneTopSandbox, TableOnPlainOutputHasOneBlockPerSample) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const ToolRun run = top({"--count", "2", "--interval", "0.1"});
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_THAT(run.out, Not(HasSubstr("\x1b[")));  // no terminal control on a file
    std::size_t headers = 0;
    for (std::size_t at = run.out.find("tolvane-top  tracking  interval "); at != std::string::npos;
         at = run.out.find("tolvane-top  tracking  interval ", at + 1)) {
        ++headers;
    }
    EXPECT_EQ(headers, 2U) << run.out;
    EXPECT_THAT(run.out, HasSubstr("root"));
}

// The header, the JSON and the textfile name the mode the loader recorded
// for the program's interval timers.
TEST_F(TolvaneTopSandbox, EveryOutputNamesTheTimerMode) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    const std::string textfile = dir_ + "/tolvane.prom";
    for (const char* choice : {"off", "unpinned", "auto"}) {
        SCOPED_TRACE(choice);
        ASSERT_EQ(run_tool({kLoad, "--unload"}).exit_code, 0);
        const ToolRun load = run_tool({kLoad, "--interval-timers", choice});
        ASSERT_EQ(load.exit_code, 0) << describe(load);
        // What the loader recorded, read apart from tolvane-top.
        const int map = ::bpf_obj_get(TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_TIMER_MODE));
        ASSERT_GE(map, 0) << std::strerror(errno);
        const __u32 key = 0;
        __u32 mode = 0;
        ASSERT_EQ(::bpf_map_lookup_elem(map, &key, &mode), 0);
        ::close(map);
        const std::string name = mode == TOLVANE_TIMERS_CPU_PINNED ? "cpu-pinned"
                                 : mode == TOLVANE_TIMERS_UNPINNED ? "unpinned"
                                 : mode == TOLVANE_TIMERS_OFF      ? "off"
                                                                   : "?";
        if (std::string_view(choice) == "off") {
            EXPECT_EQ(name, "off");
        }

        const ToolRun json =
            top({"--json", "--count", "1", "--interval", "0.1", "--textfile", textfile});
        ASSERT_EQ(json.exit_code, 0) << describe(json);
        EXPECT_THAT(json.out, HasSubstr("\"interval_timers\":\"" + name + "\""));
        std::ifstream in(textfile);
        const std::string prom((std::istreambuf_iterator<char>(in)), {});
        EXPECT_THAT(prom, HasSubstr("\ntolvane_interval_timers{mode=\"" + name + "\"} 1\n"));
        const ToolRun table = top({"--count", "1", "--interval", "0.1"});
        ASSERT_EQ(table.exit_code, 0) << describe(table);
        EXPECT_THAT(table.out, HasSubstr("  timers " + name + "\n"));
    }
}

// A stop signal ends the sleep at once and tolvane-top exits cleanly, also
// when the interval is shorter than taking a sample (no sleep left to wait).
TEST_F(TolvaneTopSandbox, StopSignalEndsTheSleepAndExitsZero) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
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
    const char* slow_file;       // in RAPL_DIR
    std::size_t slow_after = 0;  // samples written before its reads turn slow
    const char* interval;
};

// A stop signal ends tolvane-top within a second also while a library call
// does not return (the library holds its lock through a read that sleeps):
// the run loop gets half a second to stop tracking, then the process ends,
// and the program is detached either way. The reads turn slow once the
// given number of samples is out, and the signal goes once a read has
// stalled, however long the tool took to get there.
TEST_F(TolvaneTopSandbox, StopSignalEndsItWithinASecondInsideASlowLibraryCall) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    extra_preload_ = ":" + kSlowReadShim;
    const std::string marker = dir_ + "/slow";
    const std::string entered = dir_ + "/stalled";
    const SlowCall cases[] = {
        {"building the tracker", "max_energy_range_uj", 0, "0.3"},
        {"sampling", "energy_uj", 1, "0.3"},
    };
    for (const SlowCall& c : cases) {
        for (const int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(c.state) + ", " + ::strsignal(sig));
            ::unlink(marker.c_str());
            ::unlink(entered.c_str());
            if (c.slow_after == 0) std::ofstream(marker).put('\n');
            double sent_at = 0;
            ToolOptions options{.timeout_seconds = 60};
            options.env = {"TOLVANE_SLOW_READ_PATH=" + std::string(RAPL_DIR) + "/" + c.slow_file,
                           "TOLVANE_SLOW_READ_MARKER=" + marker,
                           "TOLVANE_SLOW_READ_ENTERED=" + entered};
            options.while_running = [&](double elapsed, int pid) {
                if (c.slow_after > 0 && !file_exists(marker) && output_lines(pid) >= c.slow_after) {
                    std::ofstream(marker).put('\n');
                }
                if (sent_at == 0 && file_exists(entered)) {
                    ::kill(pid, sig);
                    sent_at = elapsed;
                }
            };
            const ToolRun run = top({"--interval", c.interval, "--json"}, options);
            ::unlink(marker.c_str());
            ASSERT_GT(sent_at, 0) << "no read stalled: " << describe(run);
            EXPECT_FALSE(run.timed_out) << describe(run);
            EXPECT_EQ(run.exit_code, 0) << describe(run);
            EXPECT_LT(run.seconds - sent_at, 1.0) << describe(run);
            std::cout << c.state << ", " << ::strsignal(sig) << ": ended " << run.seconds - sent_at
                      << " s after the signal\n";
            EXPECT_THAT(run.err, HasSubstr("stopped while a libtolvane call had not returned"));
            if (c.slow_after > 0) {
                EXPECT_THAT(run.out, HasSubstr("\"uids\":"));
            }
            EXPECT_TRUE(program_detached());
        }
    }
}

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

// tolvane-top's one line when another process (`holder`: "pid N (name)")
// tracks and it was given --textfile.
std::string textfile_refused(const std::string& holder) {
    return "tolvane-top: another process is tracking: " + holder +
           " holds libtolvane's lock on /sys/fs/bpf/cputolvane; the textfile is the tracking "
           "client's to write (tolvane-exporter.service), so --textfile is refused while "
           "observing\n";
}

struct OtherClient {
    const char* name;
    bool on_pin_directory;  // else on another directory
    int operation;
    bool textfile;
    int exit_code;
    const char* mode;  // in the JSON; none when it exits first
};

// One tracking client per machine: the library holds a flock on the pin
// directory for its tracker's life. While another process holds it,
// tolvane-top observes: it says so and names that process, builds no tracker
// (no link of the program appears) and leaves the lock alone; the textfile,
// which is the tracking client's, is refused with exit 7. A flock elsewhere
// is not the library's.
TEST_F(TolvaneTopSandbox, WhileAnotherClientHoldsTheLockItObservesOrExitsSeven) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const std::string pin_dir = "/sys/fs/bpf/cputolvane";
    const OtherClient cases[] = {
        {"exclusive lock on the pin directory", true, LOCK_EX, false, 0, "observing"},
        {"shared lock on the pin directory", true, LOCK_SH, false, 0, "observing"},
        {"observing with --textfile", true, LOCK_EX, true, 7, nullptr},
        {"lock on another directory", false, LOCK_EX, false, 0, "tracking"},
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
        std::vector<std::string> args = {"--once", "--interval", "0.2", "--json"};
        if (c.textfile) args.insert(args.end(), {"--textfile", dir_ + "/t.prom"});
        const ToolRun run = top(args, options);
        EXPECT_EQ(run.exit_code, c.exit_code) << describe(run);
        EXPECT_TRUE(flock_held(locked_path));
        const std::string holder =
            "pid " + std::to_string(other.pid()) + " (" + own_command_name() + ")";
        if (c.mode == nullptr) {
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, textfile_refused(holder));
            EXPECT_FALSE(std::ifstream(dir_ + "/t.prom"));
        } else {
            EXPECT_THAT(run.out, HasSubstr(std::string("\"mode\":\"") + c.mode + "\""));
            EXPECT_THAT(run.out, HasSubstr("\"uids\":"));
        }
        if (c.on_pin_directory) {
            EXPECT_EQ(links_seen, 0U);
            if (c.mode != nullptr) {
                EXPECT_THAT(run.out, HasSubstr("\"tracking_client\":{\"pid\":" +
                                               std::to_string(other.pid()) + ",\"comm\":\"" +
                                               own_command_name() + "\"}"));
            }
        }
    }
}

struct LeftClient {
    const char* name;
    LockLeft how;
    const char* output;  // "json", "table" or "textfile"
};

// A tracking client that daemonized (forked, and the parent exited) leaves
// /proc/locks naming the dead parent: tolvane-top names the live child that
// holds the lock, or, when no process it can see has the locked file open,
// says that it cannot name the holder; never the pid of the one that took it.
TEST_F(TolvaneTopSandbox, AnObserverNamesTheProcessThatHoldsTheLockNow) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const std::string pin_dir = "/sys/fs/bpf/cputolvane";
    const LeftClient cases[] = {
        {"daemonized, JSON", LockLeft::to_child_on_exit, "json"},
        {"daemonized, table", LockLeft::to_child_on_exit, "table"},
        {"daemonized, textfile refused", LockLeft::to_child_on_exit, "textfile"},
        {"only a socket has it, JSON", LockLeft::in_a_socket, "json"},
        {"only a socket has it, table", LockLeft::in_a_socket, "table"},
        {"only a socket has it, textfile refused", LockLeft::in_a_socket, "textfile"},
    };
    for (const LeftClient& c : cases) {
        SCOPED_TRACE(c.name);
        const LeftLock left(pin_dir, c.how);
        ASSERT_TRUE(left.locked());
        ASSERT_TRUE(flock_held(pin_dir));
        const std::string output = c.output;
        std::vector<std::string> args = {"--once", "--interval", "0.2"};
        if (output == "json") args.push_back("--json");
        if (output == "textfile") args.insert(args.end(), {"--textfile", dir_ + "/t.prom"});
        const ToolRun run = top(args, {.timeout_seconds = 10});
        const bool named = c.how == LockLeft::to_child_on_exit;
        const std::string pid = std::to_string(left.child());
        if (output == "json") {
            EXPECT_EQ(run.exit_code, 0) << describe(run);
            EXPECT_THAT(run.out, HasSubstr(named ? "\"tracking_client\":{\"pid\":" + pid +
                                                       ",\"comm\":\"" + own_command_name() + "\"}"
                                                 : "\"tracking_client\":{\"pid\":null,"
                                                   "\"comm\":null}"));
        } else if (output == "table") {
            EXPECT_EQ(run.exit_code, 0) << describe(run);
            EXPECT_THAT(run.out,
                        HasSubstr(named ? "observing (tracking client: pid " + pid + " " +
                                              own_command_name() + ")"
                                        : "observing (tracking client: a process that cannot "
                                          "be named)"));
        } else {
            EXPECT_EQ(run.exit_code, 7) << describe(run);
            EXPECT_EQ(run.err,
                      textfile_refused(named ? "pid " + pid + " (" + own_command_name() + ")"
                                             : "a process that cannot be named"));
        }
        EXPECT_THAT(run.out + run.err, Not(HasSubstr("pid " + std::to_string(left.taker()))));
        EXPECT_THAT(run.out, Not(HasSubstr("\"pid\":" + std::to_string(left.taker()))));
        EXPECT_TRUE(flock_held(pin_dir));
    }
}

struct StartFailure {
    const char* name;
    const char* cause;  // part of the one line
};

// Whether the machine has a hardware cycle counter, asked as the library asks
// for CPU 0's.
bool has_hardware_cycle_counter() {
    PerfEventAttr attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_CPU_CYCLES;
    LinuxKernel kernel;
    const int fd = kernel.perf_event_open(&attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) return false;
    kernel.close(fd);
    return true;
}

// When the start fails, the one line gives the library's own account of it,
// and tolvane-top exits 5.
TEST_F(TolvaneTopSandbox, AFailedStartNamesItsCause) {
    const StartFailure cases[] = {
        {"no hardware cycle counter", "cannot start tracking: perf_event_open failed for cpu 0: 2"},
        {"no max-range file",
         "cannot start tracking: Failed to initialize CpuCycleTracker: No such file or directory "
         "(os error 2)"},
        {"empty max-range file",
         "cannot start tracking: Empty file: /sys/class/powercap/intel-rapl:0/max_energy_range_uj"},
        {"a map pin missing",
         "cannot start tracking: Failed to initialize CpuCycleTracker: No such file or directory "
         "(os error 2)"},
    };
    advance_energy_ = false;
    for (const StartFailure& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        write_package_zone(std::to_string(kStartEnergy) + "\n",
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
        if (hardware_only && has_hardware_cycle_counter()) {
            EXPECT_EQ(run.exit_code, 0) << "this machine has a cycle counter\n" << describe(run);
            continue;
        }
        EXPECT_EQ(run.exit_code, 5) << describe(run);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string("tolvane-top: ") + c.cause + "\n");
    }
}

// What precedes a UID row's own energy (not its per-package parts').
const std::string kUidEnergy = R"re("user":(?:null|"(?:[^"\\]|\\.)*"),"energy_joules")re";

// The sum over a run of the JSON values after `key` (a regular expression
// ending in the field's quoted name), in microjoules; null values count 0.
std::uint64_t sum_microjoules(const std::string& json_lines, const std::string& key,
                              int* nulls = nullptr) {
    const std::regex number(key + ":(null|[0-9.]+)");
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
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    ToolOptions options{.timeout_seconds = 60};
    // From the first sample's line to the second's the counter's text is not
    // a number (and stands still): the second sample's reading fails,
    // however long the tool takes to come to it.
    bool broken = false;
    bool mended = false;
    options.while_running = [&](double, int pid) {
        const std::size_t lines = output_lines(pid);
        if (!broken && lines >= 1) {
            write_package_zone("not a number\n", "262143328850\n");
            advance_energy_ = false;
            broken = true;
        } else if (broken && !mended && lines >= 2) {
            advance_energy_ = true;
            mended = true;
        }
    };
    const ToolRun run = top({"--json", "--count", "4", "--interval", "0.5"}, options);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    ASSERT_TRUE(broken && mended) << describe(run);
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> v;
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);) v.push_back(line);
        return v;
    }();
    ASSERT_EQ(lines.size(), 4U) << run.out;
    EXPECT_THAT(lines[1], HasSubstr("\"package_energy_joules\":null")) << run.out;
    int package_nulls = 0;
    const std::uint64_t package =
        sum_microjoules(run.out, "\"package_energy_joules\"", &package_nulls);
    // What no UID was charged for yet is given to none: it counts beside them.
    const std::uint64_t uids = sum_microjoules(run.out, kUidEnergy) +
                               sum_microjoules(run.out, "\"unattributed_energy_joules\"");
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
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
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
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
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
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const ToolRun run =
        top({"--once", "--interval", "0.05", "--quiet", "--textfile", dir_ + "/missing/x.prom"});
    EXPECT_EQ(run.exit_code, 6) << describe(run);
    EXPECT_THAT(run.err, HasSubstr("cannot create a temporary file in " + dir_ + "/missing"));
}

// ---- every package -------------------------------------------------------

// Writes `text` to `path`, creating the directories on the way.
void put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// Rewrites an energy_uj file in place (padded to one width), as
// write_energy_uj does for the sandbox's own zone.
void put_energy(const std::string& path, std::uint64_t microjoules) {
    char text[32];
    const int n =
        std::snprintf(text, sizeof text, "%20llu\n", static_cast<unsigned long long>(microjoules));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::pwrite(fd, text, static_cast<std::size_t>(n), 0), n);
    ::close(fd);
}

// A synthetic sysfs root for --sysfs-root: zones intel-rapl:N named
// "package-N" unless named otherwise (with a "dram" subzone where asked) and
// CPUs 0..n-1, CPU i in package cpu_package[i] and, where given, die
// cpu_die[i].
struct SyntheticSysfs {
    std::string root;
    std::uint64_t range = 262143328850;

    std::string zone(std::uint32_t package, bool dram = false) const {
        const std::string dir = root + "/class/powercap/intel-rapl:" + std::to_string(package);
        return dram ? dir + "/intel-rapl:" + std::to_string(package) + ":0" : dir;
    }
    void add_zone(std::uint32_t package, bool dram, std::uint64_t energy,
                  const std::string& name = "") const {
        const std::string dir = zone(package, dram);
        put(dir + "/name", !name.empty() ? name + "\n"
                           : dram        ? "dram\n"
                                         : "package-" + std::to_string(package) + "\n");
        put(dir + "/max_energy_range_uj", std::to_string(range) + "\n");
        put(dir + "/energy_uj", "");
        put_energy(dir + "/energy_uj", energy);
    }
    void set_energy(std::uint32_t package, bool dram, std::uint64_t energy) const {
        put_energy(zone(package, dram) + "/energy_uj", energy);
    }
    void place_cpus(const std::vector<std::uint32_t>& cpu_package,
                    const std::vector<std::uint32_t>& cpu_die = {}) const {
        const std::string cpu = root + "/devices/system/cpu";
        put(cpu + "/possible", "0-" + std::to_string(cpu_package.size() - 1) + "\n");
        for (std::size_t i = 0; i < cpu_package.size(); ++i) {
            const std::string topology = cpu + "/cpu" + std::to_string(i) + "/topology/";
            put(topology + "physical_package_id", std::to_string(cpu_package[i]) + "\n");
            if (i < cpu_die.size()) put(topology + "die_id", std::to_string(cpu_die[i]) + "\n");
        }
    }
};

// 0 for the first half of `cpus` CPUs, 1 for the rest: a placement on two
// packages, or on two dies.
std::vector<std::uint32_t> halves(std::size_t cpus) {
    std::vector<std::uint32_t> placement(cpus, 1);
    for (std::size_t i = 0; i < cpus / 2; ++i) placement[i] = 0;
    return placement;
}

// The textfile's content, checked by promtool where it is installed.
std::string checked_metrics(const std::string& textfile) {
    if (!kPromtool.empty()) {
        const ToolRun lint =
            run_tool({"/bin/sh", "-c", kPromtool + " check metrics < " + textfile});
        EXPECT_EQ(lint.exit_code, 0) << describe(lint);
    } else if (running_in_ci()) {
        ADD_FAILURE() << "promtool missing";
    }
    std::ifstream prom(textfile);
    return {std::istreambuf_iterator<char>(prom), {}};
}

struct SourceFailure {
    const char* name;
    bool observing;    // another process holds the lock
    bool root_exists;  // an empty directory, else none at all
    int exit_code;
    std::string reason;  // with ROOT for the sysfs root
};

// Once the mode is settled, the monitor opens its own sources: no package
// zone under the sysfs root is exit 3, a root it cannot open exit 1; while
// observing, either is exit 7, naming the tracking client.
TEST_F(TolvaneTopSandbox, SourcesItCannotOpenEndTheRunWithTheirOwnStatus) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const std::string no_zone =
        "no RAPL package zone (intel-rapl:N named package-N or package-N-die-D) under "
        "ROOT/class/powercap (load the powercap driver: modprobe intel_rapl_msr)";
    const std::string no_root = "ROOT: No such file or directory (os error 2)";
    const std::vector<SourceFailure> cases = {
        {"no package zone", false, true, 3, no_zone},
        {"no sysfs root", false, false, 1, no_root},
        {"observing, no package zone", true, true, 7, no_zone},
        {"observing, no sysfs root", true, false, 7, no_root},
    };
    for (const SourceFailure& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = dir_ + "/sys";
        remove_dir(root);
        if (c.root_exists) {
            ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        }
        std::optional<LockHolderProcess> other;
        if (c.observing) {
            other.emplace("/sys/fs/bpf/cputolvane", LOCK_EX);
            ASSERT_TRUE(other->locked());
        }
        const ToolRun run = top({"--once", "--interval", "0.05", "--sysfs-root", root});
        std::string reason = c.reason;
        reason.replace(reason.find("ROOT"), 4, root);
        const std::string said =
            c.observing ? "another process is tracking: pid " + std::to_string(other->pid()) +
                              " (" + own_command_name() +
                              ") holds libtolvane's lock on /sys/fs/bpf/cputolvane; " + reason
                        : reason;
        EXPECT_EQ(run.exit_code, c.exit_code) << describe(run);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "tolvane-top: " + said + "\n");
        // A tracking run that could not go on stopped its tracking.
        EXPECT_EQ(links_to_pinned_program(), 0U);
    }
}

std::size_t possible_cpus() {
    const int n = ::libbpf_num_possible_cpus();
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Microjoules of a JSON number with six decimals, exactly.
std::uint64_t microjoules(const std::string& text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos) return std::stoull(text) * 1000000;
    std::string fraction = text.substr(dot + 1);
    fraction.resize(6, '0');
    return std::stoull(text.substr(0, dot)) * 1000000 + std::stoull(fraction);
}

// One sample line as tolvane-top --json writes it, the parts these tests need.
struct Part {
    std::uint32_t package;
    std::uint64_t uj;
    std::uint64_t cycles;
};
struct UidEntry {
    std::uint32_t uid;
    std::uint64_t uj;
    std::vector<Part> packages;
    std::vector<Part> dram;
};
// A domain's energy held back from the UIDs, and the backlog growth it is
// the part of; none where the sample does not know them (observing).
struct HeldBack {
    std::optional<std::uint64_t> uj;
    std::optional<std::uint64_t> cycles;
};
struct SampleLine {
    std::string mode;
    std::string tracking_client;  // its JSON text: null or {"pid":...,"comm":...}
    std::map<std::uint32_t, std::optional<std::uint64_t>> packages;  // package -> energy
    std::map<std::uint32_t, std::optional<std::uint64_t>> dram;
    std::map<std::uint32_t, HeldBack> packages_held;  // package -> what no UID was given
    std::map<std::uint32_t, HeldBack> dram_held;
    std::map<std::uint32_t, UidEntry> uids;  // the UIDs charged in the interval
    // The UIDs listed once more as they leave: no energy and no part of any
    // domain, which no charged UID has.
    std::set<std::uint32_t> departed;
    std::string covered;  // true, false or null
    double interval_seconds = 0;
};

std::map<std::uint32_t, std::optional<std::uint64_t>> parse_domains(const std::string& list) {
    std::map<std::uint32_t, std::optional<std::uint64_t>> out;
    const std::regex row(R"re(\{"package":(\d+),"energy_joules":(null|[0-9.]+),"watts":[^}]*\})re");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), row);
         it != std::sregex_iterator(); ++it) {
        const std::string e = (*it)[2];
        out[static_cast<std::uint32_t>(std::stoul((*it)[1]))] =
            e == "null" ? std::nullopt : std::optional(microjoules(e));
    }
    return out;
}

std::map<std::uint32_t, HeldBack> parse_held_back(const std::string& list) {
    std::map<std::uint32_t, HeldBack> out;
    const std::regex row(
        R"re(\{"package":(\d+),[^}]*"unattributed_joules":(null|[0-9.]+),"uncharged_cycles":(null|\d+)\})re");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), row);
         it != std::sregex_iterator(); ++it) {
        HeldBack& held = out[static_cast<std::uint32_t>(std::stoul((*it)[1]))];
        if ((*it)[2] != "null") held.uj = microjoules((*it)[2]);
        if ((*it)[3] != "null") held.cycles = std::stoull((*it)[3]);
    }
    return out;
}

std::vector<Part> parse_parts(const std::string& list) {
    std::vector<Part> out;
    const std::regex part(
        R"re(\{"package":(\d+),"energy_joules":([0-9.]+),"interval_cycles":(\d+)\})re");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), part);
         it != std::sregex_iterator(); ++it) {
        out.push_back({static_cast<std::uint32_t>(std::stoul((*it)[1])), microjoules((*it)[2]),
                       std::stoull((*it)[3])});
    }
    return out;
}

// The part of `line` after `key` up to the matching ']' of its array.
std::string array_after(const std::string& line, const std::string& key, std::size_t from = 0) {
    const std::size_t start = line.find(key, from);
    if (start == std::string::npos) return "";
    const std::size_t end = line.find(']', start);
    return line.substr(start + key.size(), end - start - key.size());
}

std::vector<SampleLine> parse_samples(const std::string& out) {
    std::vector<SampleLine> samples;
    std::istringstream in(out);
    const std::regex uid(
        R"re(\{"uid":(\d+),"user":(?:null|"(?:[^"\\]|\\.)*"),"energy_joules":([0-9.]+),[^\[]*"packages":\[([^\]]*)\],"dram":\[([^\]]*)\]\})re");
    for (std::string line; std::getline(in, line);) {
        SampleLine s;
        std::smatch mode;
        if (std::regex_search(line, mode, std::regex(R"re("mode":"(\w+)")re"))) s.mode = mode[1];
        std::smatch client;
        if (std::regex_search(line, client,
                              std::regex(R"re("tracking_client":(null|\{[^}]*\}))re"))) {
            s.tracking_client = client[1];
        }
        s.packages = parse_domains(array_after(line, "\"packages\":["));
        s.dram = parse_domains(array_after(line, "\"dram\":["));
        s.packages_held = parse_held_back(array_after(line, "\"packages\":["));
        s.dram_held = parse_held_back(array_after(line, "\"dram\":["));
        std::smatch covered;
        if (std::regex_search(line, covered, std::regex(R"re("covered":(true|false|null))re"))) {
            s.covered = covered[1];
        }
        std::smatch interval;
        if (std::regex_search(line, interval, std::regex(R"re("interval_seconds":([0-9.]+))re"))) {
            s.interval_seconds = std::stod(interval[1]);
        }
        const std::size_t uids = line.find("\"uids\":[");
        const std::string rest = uids == std::string::npos ? "" : line.substr(uids);
        for (auto it = std::sregex_iterator(rest.begin(), rest.end(), uid);
             it != std::sregex_iterator(); ++it) {
            const auto id = static_cast<std::uint32_t>(std::stoul((*it)[1]));
            UidEntry entry{id, microjoules((*it)[2]), parse_parts((*it)[3]), parse_parts((*it)[4])};
            if (entry.uj == 0 && entry.packages.empty() && entry.dram.empty()) {
                s.departed.insert(id);
            } else {
                s.uids[id] = std::move(entry);
            }
        }
        samples.push_back(std::move(s));
    }
    return samples;
}

// UID -> package -> its part of that domain's energy in one sample.
std::map<std::uint32_t, std::map<std::uint32_t, Part>> parts_by_uid(const SampleLine& s,
                                                                    bool dram) {
    std::map<std::uint32_t, std::map<std::uint32_t, Part>> out;
    for (const auto& [uid, entry] : s.uids) {
        for (const Part& p : dram ? entry.dram : entry.packages) out[uid][p.package] = p;
    }
    return out;
}

// Every measured domain of the sample divided as the rule says: with T the
// sum of the parts' cycles and U the domain's uncharged backlog growth (0
// where the sample does not know it), each UID's part is
// (double(cycles) / double(T + U)) * double(E), truncated, and U's,
// likewise, is the energy no UID was given (all of E when T is 0); the
// parts and that add up to E less under one µJ per share.
void expect_divided_by_cycles(const SampleLine& s, bool dram, const std::string& where) {
    for (const auto& [package, energy] : dram ? s.dram : s.packages) {
        if (!energy) continue;
        std::uint64_t t = 0;
        std::uint64_t sum = 0;
        std::size_t n = 0;
        for (const auto& [uid, parts] : parts_by_uid(s, dram)) {
            if (const auto it = parts.find(package); it != parts.end()) {
                t += it->second.cycles;
                sum += it->second.uj;
                ++n;
            }
        }
        const auto& held_by_package = dram ? s.dram_held : s.packages_held;
        const auto held_it = held_by_package.find(package);
        const HeldBack held = held_it == held_by_package.end() ? HeldBack{} : held_it->second;
        const std::uint64_t u = held.cycles.value_or(0);
        const std::uint64_t unattributed = held.uj.value_or(0);
        SCOPED_TRACE(where + (dram ? " dram " : " package ") + std::to_string(package));
        EXPECT_LE(sum + unattributed, *energy);
        if (t + u == 0) continue;
        EXPECT_LE(*energy - sum - unattributed, n + 1);
        const double divisor = static_cast<double>(t + u);
        if (t == 0) {
            EXPECT_EQ(unattributed, *energy);
        } else {
            EXPECT_EQ(unattributed, static_cast<std::uint64_t>((static_cast<double>(u) / divisor) *
                                                               static_cast<double>(*energy)));
        }
        for (const auto& [uid, parts] : parts_by_uid(s, dram)) {
            if (const auto it = parts.find(package); it != parts.end()) {
                const double share = (static_cast<double>(it->second.cycles) / divisor) *
                                     static_cast<double>(*energy);
                EXPECT_EQ(it->second.uj, static_cast<std::uint64_t>(share)) << "UID " << uid;
            }
        }
    }
}

// A process under `uid` pinned to `cpu` that works until it is destroyed:
// in short bursts (so that it is switched out, and charged, often), or
// spinning without a system call (so that nothing switches it out while its
// CPU has nothing else to run).
class PinnedWorkload {
  public:
    enum class Work { bursts, spin };
    PinnedWorkload(std::uint32_t uid, std::size_t cpu, Work work = Work::bursts) {
        pid_ = ::fork();
        if (pid_ == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(1);
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
            if (work == Work::spin) {
                volatile std::uint64_t n = 0;
                for (;;) n = n + 1;
            }
            for (;;) {
                timespec start{};
                ::clock_gettime(CLOCK_MONOTONIC, &start);
                for (timespec now = start;
                     now.tv_nsec - start.tv_nsec + (now.tv_sec - start.tv_sec) * 1000000000L <
                     3000000L;) {
                    ::clock_gettime(CLOCK_MONOTONIC, &now);
                }
                ::usleep(500);
            }
        }
    }
    ~PinnedWorkload() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PinnedWorkload(const PinnedWorkload&) = delete;
    PinnedWorkload& operator=(const PinnedWorkload&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// A cgroup of the unified hierarchy for a test, below a parent of its own,
// on a mount of the hierarchy in the test's mount namespace (any mount of
// it has the same root, so the paths are those tolvane-top shows).
class TestCgroups {
  public:
    explicit TestCgroups(const std::string& mount_point) : mount_(mount_point) {
        ::mkdir(mount_.c_str(), 0700);
        mounted_ = ::mount("cgroup2", mount_.c_str(), "cgroup2", 0, nullptr) == 0;
        parent_ = "/tolvane-top-test-" + std::to_string(::getpid());
        if (mounted_) ::mkdir((mount_ + parent_).c_str(), 0755);
    }
    ~TestCgroups() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir((mount_ + *it).c_str());
        if (mounted_) {
            ::rmdir((mount_ + parent_).c_str());
            ::umount2(mount_.c_str(), MNT_DETACH);
        }
        ::rmdir(mount_.c_str());
    }
    TestCgroups(const TestCgroups&) = delete;
    TestCgroups& operator=(const TestCgroups&) = delete;
    bool mounted() const { return mounted_; }
    // Makes the cgroup `name` below the parent; its path below the root.
    std::string make(const std::string& name) {
        const std::string path = parent_ + "/" + name;
        if (::mkdir((mount_ + path).c_str(), 0755) != 0) return {};
        made_.push_back(path);
        return path;
    }
    bool move(pid_t pid, const std::string& path) const {
        std::ofstream procs(mount_ + path + "/cgroup.procs");
        procs << pid;
        procs.flush();
        return procs.good();
    }
    bool remove(const std::string& path) const { return ::rmdir((mount_ + path).c_str()) == 0; }
    const std::string& mount_point() const { return mount_; }

  private:
    std::string mount_;
    std::string parent_;
    bool mounted_ = false;
    std::vector<std::string> made_;
};

// A cgroup's object in a JSON sample: its energy and cycles, by path.
struct CgroupEntry {
    std::uint64_t uj = 0;
    std::uint64_t cycles = 0;
    std::string name;
};
std::map<std::string, CgroupEntry> parse_cgroups(const std::string& line) {
    std::map<std::string, CgroupEntry> out;
    const std::regex cgroup(
        R"re(\{"id":\d+,"path":"((?:[^"\\]|\\.)*)","name":"((?:[^"\\]|\\.)*)","energy_joules":([0-9.]+),"watts":[0-9.]+,"share":[0-9.]+,"cycles":(\d+))re");
    // Up to the next member: the objects hold arrays of their own.
    const std::size_t from = line.find("\"cgroups\":[");
    const std::size_t to = line.find("\"cgroup_full_map_entry\":");
    const std::string rest =
        from == std::string::npos || to < from ? "" : line.substr(from, to - from);
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), cgroup);
         it != std::sregex_iterator(); ++it) {
        out[(*it)[1]] = {microjoules((*it)[3]), std::stoull((*it)[4]), (*it)[2]};
    }
    return out;
}

// With the loader's --cgroups, each busy cgroup is charged a part of the
// package's energy and its cycles, named by its path below the hierarchy's
// root in the JSON and the textfile; the cgroups' parts never add up to
// more than the package's energy. Without it, no cgroup series is written
// and the JSON says why in one line.
TEST_F(TolvaneTopSandbox, CgroupsAreChargedAndNamedByTheirPath) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const std::string textfile = dir_ + "/tolvane.prom";
    const ToolRun plain =
        top({"--json", "--count", "2", "--interval", "0.3", "--textfile", textfile});
    ASSERT_EQ(plain.exit_code, 0) << describe(plain);
    EXPECT_THAT(plain.out,
                HasSubstr("\"cgroups\":[],\"cgroup_full_map_entry\":null,\"cgroup_map\":null,"
                          "\"cgroups_absent\":\"no cgroup view: cgroups are not charged "
                          "(tolvane-load --cgroups charges them)\"}\n"));
    EXPECT_THAT(slurp_file(textfile), Not(HasSubstr("tolvane_cgroup")));

    ASSERT_EQ(run_tool({kLoad, "--unload"}).exit_code, 0);
    const ToolRun loaded = run_tool({kLoad, "--cgroups", "--max-cgroups", "64"});
    ASSERT_EQ(loaded.exit_code, 0) << describe(loaded);
    TestCgroups cgroups(dir_ + "/cgroup2");
    ASSERT_TRUE(cgroups.mounted()) << std::strerror(errno);
    const std::string service = cgroups.make("busy.service");
    const std::string scope = cgroups.make("busy-2.scope");
    ASSERT_FALSE(service.empty());
    ASSERT_FALSE(scope.empty());
    const PinnedWorkload first(61011, 0);
    const PinnedWorkload second(61012, possible_cpus() > 1 ? 1 : 0);
    ASSERT_TRUE(cgroups.move(first.pid(), service));
    ASSERT_TRUE(cgroups.move(second.pid(), scope));

    const ToolRun run =
        top({"--json", "--count", "4", "--interval", "0.4", "--textfile", textfile});
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    std::istringstream lines(run.out);
    std::map<std::string, std::uint64_t> charged;
    int samples = 0;
    for (std::string line; std::getline(lines, line); ++samples) {
        EXPECT_THAT(line, HasSubstr("\"cgroups_absent\":null}"));
        const auto packages = parse_domains(array_after(line, "\"packages\":["));
        std::uint64_t energy = 0;
        for (const auto& [package, uj] : packages) energy += uj.value_or(0);
        std::uint64_t parts = 0;
        for (const auto& [path, entry] : parse_cgroups(line)) {
            parts += entry.uj;
            if (path == service || path == scope) {
                EXPECT_EQ(entry.name, path == service ? "busy.service" : "busy-2.scope");
                EXPECT_GT(entry.cycles, 0U) << path;
                charged[path] += entry.uj;
            }
        }
        EXPECT_LE(parts, energy) << line;
    }
    EXPECT_EQ(samples, 4);
    EXPECT_GT(charged[service], 0U);
    EXPECT_GT(charged[scope], 0U);

    const std::string text = slurp_file(textfile);
    for (const std::string& path : {service, scope}) {
        EXPECT_THAT(text, HasSubstr("tolvane_cgroup_energy_joules_total{cgroup=\"" + path +
                                    "\",package=\"0\"} "));
        EXPECT_THAT(text, HasSubstr("tolvane_cgroup_cycles_total{cgroup=\"" + path + "\"} "));
    }
    EXPECT_THAT(text, HasSubstr("tolvane_cgroup_info{cgroup=\"" + service +
                                "\",name=\"busy.service\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("tolvane_cgroup_map_max_entries 65\n"));
}

// A subtree delegated to an unprivileged user, who nests cgroups in it past
// the walk's bound of 64 levels: tolvane-top still names every other cgroup,
// and the cgroup view says in one line what it left unnamed.
TEST_F(TolvaneTopSandbox, ADelegatedSubtreeNestedPastTheBoundLeavesTheOthersNamed) {
    constexpr uid_t kDelegate = 61013;
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    const ToolRun loaded = run_tool({kLoad, "--cgroups", "--max-cgroups", "64"});
    ASSERT_EQ(loaded.exit_code, 0) << describe(loaded);
    TestCgroups cgroups(dir_ + "/cgroup2");
    ASSERT_TRUE(cgroups.mounted()) << std::strerror(errno);
    const std::string delegated = cgroups.make("user-delegate.slice");
    ASSERT_FALSE(delegated.empty());
    const std::string dir = cgroups.mount_point() + delegated;
    // Delegation as systemd does it: the directory and its writable files.
    for (const char* file : {"", "/cgroup.procs", "/cgroup.subtree_control", "/cgroup.threads"}) {
        ASSERT_EQ(::chown((dir + file).c_str(), kDelegate, kDelegate), 0) << file;
    }
    std::string deepest = dir;
    for (std::size_t level = 0; level <= 64; ++level) deepest += "/n";
    const pid_t nester = ::fork();
    if (nester == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kDelegate) != 0 || ::setuid(kDelegate) != 0) {
            ::_exit(2);
        }
        for (std::string path = dir; path.size() < deepest.size();) {
            path += "/n";
            if (::mkdir(path.c_str(), 0755) != 0) ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(nester, &status, 0), nester);
    // Removed deepest first whatever happens below.
    const auto remove_chain = [&] {
        for (std::string path = deepest; path.size() > dir.size(); path.resize(path.size() - 2)) {
            ::rmdir(path.c_str());
        }
    };
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{remove_chain};
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nesting as the user: " << status;

    const std::string service = cgroups.make("named.service");
    ASSERT_FALSE(service.empty());
    const PinnedWorkload busy(61014, 0);
    ASSERT_TRUE(cgroups.move(busy.pid(), service));
    const ToolRun json = top({"--json", "--count", "3", "--interval", "0.3"});
    ASSERT_EQ(json.exit_code, 0) << describe(json);
    std::istringstream lines(json.out);
    bool named = false;
    for (std::string line; std::getline(lines, line);) {
        const auto found = parse_cgroups(line);
        if (const auto it = found.find(service); it != found.end() && it->second.uj > 0) {
            EXPECT_EQ(it->second.name, "named.service");
            named = true;
        }
    }
    EXPECT_TRUE(named) << json.out;

    const ToolRun plain = top({"--cgroups", "--count", "2", "--interval", "0.3"});
    ASSERT_EQ(plain.exit_code, 0) << describe(plain);
    EXPECT_THAT(plain.out, HasSubstr("\ncannot name every cgroup: those nested deeper than 64 "
                                     "are not walked\n"));
    EXPECT_THAT(plain.out, HasSubstr("\nnamed.service "));
}

// One short-lived cgroup: made, a task moved in that runs about a
// millisecond and is switched out (charged) before it exits, the task
// reaped and the cgroup removed. Whether all of that worked.
bool short_lived_cgroup(TestCgroups& cgroups, const std::string& name) {
    const std::string path = cgroups.make(name);
    if (path.empty()) return false;
    int go[2];
    if (::pipe(go) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        char c;
        ::close(go[1]);
        if (::read(go[0], &c, 1) != 1) ::_exit(1);
        timespec start{}, now{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        do {
            ::clock_gettime(CLOCK_MONOTONIC, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000000000L + now.tv_nsec - start.tv_nsec <
                 1000000L);
        ::usleep(200);
        ::_exit(0);
    }
    ::close(go[0]);
    const bool moved = pid > 0 && cgroups.move(pid, path);
    (void)!::write(go[1], "x", 1);
    ::close(go[1]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    // The cgroup empties as its last task is released, a moment after.
    for (int tries = 0; tries < 100; ++tries) {
        if (cgroups.remove(path)) return moved;
        ::usleep(1000);
    }
    return false;
}

std::uint64_t rss_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    }
    return 0;
}

// Thousands of short-lived cgroups, each with a task charged in it, through
// a per-cgroup map of 512 entries: the tracking client deletes each removed
// cgroup's entry once it is accounted, so the map never fills and no charge
// goes to cgroup 0; --forget-after keeps the textfile's (and the monitor's)
// cgroup totals to those seen lately, and the monitor's memory stays flat.
TEST_F(TolvaneTopSandbox, ShortLivedCgroupsDoNotFillTheMap) {
    // TOLVANE_SHORT_LIVED_CGROUPS asks for more, for a run at scale: the
    // tool then runs as many times longer.
    const char* asked = std::getenv("TOLVANE_SHORT_LIVED_CGROUPS");
    const int kCgroups = asked != nullptr ? std::max(3000, std::atoi(asked)) : 3000;
    const int scale = (kCgroups + 2999) / 3000;
    constexpr int kPerCall = 8;  // made and removed every ~20 ms
    // An emulated CPU makes fewer in the tool's 25 s (1536 under QEMU on
    // 6.1, 1256 on 6.1-rt): half as many again as the map's 513 entries
    // must pass through it, which a map whose entries stayed could not hold.
    constexpr int kEnough = 513 * 3 / 2;
    constexpr int kWarm = 400;  // the memory is read from here on
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    const ToolRun loaded = run_tool({kLoad, "--cgroups", "--max-cgroups", "512"});
    ASSERT_EQ(loaded.exit_code, 0) << describe(loaded);
    TestCgroups cgroups(dir_ + "/cgroup2");
    ASSERT_TRUE(cgroups.mounted()) << std::strerror(errno);
    const std::string textfile = dir_ + "/tolvane.prom";
    int made = 0;
    int failed = 0;
    std::uint64_t rss_early = 0;
    std::uint64_t rss_late = 0;
    std::size_t most_series = 0;
    ToolOptions options{.timeout_seconds = 120.0 * scale};
    options.while_running = [&](double, int pid) {
        for (int i = 0; i < kPerCall && made < kCgroups; ++i) {
            failed += short_lived_cgroup(cgroups, "c" + std::to_string(made++)) ? 0 : 1;
        }
        if (made >= kWarm && rss_early == 0) {
            rss_early = rss_kib(pid);
        } else if (rss_early != 0) {
            rss_late = std::max(rss_late, rss_kib(pid));
        }
        const std::string text = slurp_file(textfile);
        std::size_t series = 0;
        for (std::size_t at = text.find("\ntolvane_cgroup_cycles_total{"); at != std::string::npos;
             at = text.find("\ntolvane_cgroup_cycles_total{", at + 1)) {
            ++series;
        }
        most_series = std::max(most_series, series);
    };
    const ToolRun run = top({"--json", "--count", std::to_string(100 * scale), "--interval", "0.25",
                             "--forget-after", "1", "--textfile", textfile},
                            options);
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    EXPECT_GE(made, kEnough);
    EXPECT_EQ(failed, 0);

    const std::regex map(
        R"re("cgroup_map":\{"entries":(\d+),"max_entries":(\d+),"full":(true|false),"removed_cgroups":(\d+)\})re");
    std::istringstream lines(run.out);
    std::uint64_t most_entries = 0;
    std::uint64_t removed = 0;
    int samples = 0;
    for (std::string line; std::getline(lines, line); ++samples) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, map)) << line.substr(0, 400);
        EXPECT_EQ(m[3], "false") << "sample " << samples;
        EXPECT_EQ(m[2], "513");
        most_entries = std::max<std::uint64_t>(most_entries, std::stoull(m[1]));
        removed = std::stoull(m[4]);
        EXPECT_THAT(line, HasSubstr("\"cgroup_full_map_entry\":null"));
    }
    EXPECT_EQ(samples, 100 * scale);
    EXPECT_LT(most_entries, 513U);
    // Every removed cgroup's entry is deleted but those of the last samples.
    EXPECT_GE(removed, static_cast<std::uint64_t>(made) * 9 / 10);
    // Four seconds of cgroups at most, not all of them: --forget-after.
    EXPECT_LT(most_series, static_cast<std::size_t>(made) / 2);
    EXPECT_GT(rss_early, 0U);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine, so the resident
    // size grows with every allocation made: it tells nothing of what the
    // monitor keeps.
#else
    EXPECT_LT(rss_late, rss_early + 4096) << "RSS " << rss_early << " KiB then " << rss_late;
#endif
    std::printf(
        "[ figures  ] %d cgroups made and removed; %llu entries deleted; at most %llu "
        "entries of 513; at most %zu cgroup series; RSS %llu KiB then %llu KiB\n",
        made, static_cast<unsigned long long>(removed),
        static_cast<unsigned long long>(most_entries), most_series,
        static_cast<unsigned long long>(rss_early), static_cast<unsigned long long>(rss_late));
}

constexpr std::uint32_t kUidOnPackage0 = 61001;
constexpr std::uint32_t kUidOnPackage1 = 61002;

// Two packages on the real kernel: the first half of the CPUs in package 0
// (which has DRAM), the rest in package 1; a workload under its own UID
// pinned to a CPU of each. Each UID is charged only the energy of the
// package it ran on, every package's energy is divided by its own CPUs'
// cycles, and the parts add up to each package's energy less truncation.
TEST_F(TolvaneTopSandbox, EachUidIsChargedOnlyThePackagesItRanOn) {
    const std::size_t cpus = possible_cpus();
    ASSERT_GE(cpus, 2U) << "two packages need two CPUs";
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const SyntheticSysfs sysfs{dir_ + "/sys"};
    sysfs.place_cpus(halves(cpus));
    std::uint64_t e0 = 1000000, e1 = 3000000, d0 = 50000;
    sysfs.add_zone(0, false, e0);
    sysfs.add_zone(0, true, d0);
    sysfs.add_zone(1, false, e1);

    const PinnedWorkload on_package_0(kUidOnPackage0, 0);
    const PinnedWorkload on_package_1(kUidOnPackage1, cpus - 1);
    const std::string textfile = dir_ + "/packages.prom";
    const ToolRun run = json_over(sysfs.root, 4, textfile, [&](double, int) {
        sysfs.set_energy(0, false, e0 += 20000);
        sysfs.set_energy(1, false, e1 += 7000);
        sysfs.set_energy(0, true, d0 += 1500);
    });
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    // The textfile carries the package label on both energies, and DRAM.
    const std::string metrics = checked_metrics(textfile);
    for (const char* series : {"tolvane_uid_energy_joules_total{uid=\"61001\",package=\"0\"} ",
                               "tolvane_uid_energy_joules_total{uid=\"61002\",package=\"1\"} ",
                               "tolvane_package_energy_joules_total{package=\"1\"} ",
                               "tolvane_uid_dram_energy_joules_total{uid=\"61001\",package=\"0\"} ",
                               "tolvane_dram_energy_joules_total{package=\"0\"} "}) {
        EXPECT_THAT(metrics, HasSubstr(series));
    }
    EXPECT_THAT(metrics, Not(HasSubstr("uid=\"61001\",package=\"1\"")));
    EXPECT_THAT(metrics, Not(HasSubstr("uid=\"61002\",package=\"0\"")));
    const std::vector<SampleLine> samples = parse_samples(run.out);
    ASSERT_EQ(samples.size(), 4U) << run.out;
    std::map<std::uint32_t, std::uint64_t> charged;  // UID -> µJ over the run
    std::uint64_t package_total[2] = {0, 0};
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const SampleLine& s = samples[n];
        const std::string where = "sample " + std::to_string(n + 1);
        EXPECT_EQ(s.mode, "tracking");
        ASSERT_EQ(s.packages.size(), 2U) << run.out;
        ASSERT_EQ(s.dram.size(), 1U) << run.out;
        expect_divided_by_cycles(s, false, where);
        expect_divided_by_cycles(s, true, where);
        const auto packages = parts_by_uid(s, false);
        const auto dram = parts_by_uid(s, true);
        if (const auto it = packages.find(kUidOnPackage0); it != packages.end()) {
            EXPECT_FALSE(it->second.contains(1)) << where << ": " << run.out;
        }
        if (const auto it = packages.find(kUidOnPackage1); it != packages.end()) {
            EXPECT_FALSE(it->second.contains(0)) << where << ": " << run.out;
        }
        EXPECT_FALSE(dram.contains(kUidOnPackage1)) << where << ": no DRAM on package 1";
        for (const auto& [uid, entry] : s.uids) {
            std::uint64_t sum = 0;
            for (const Part& p : entry.packages) sum += p.uj;
            EXPECT_EQ(entry.uj, sum) << where << ": UID " << uid;
            charged[uid] += entry.uj;
        }
        for (std::uint32_t p = 0; p < 2; ++p) package_total[p] += s.packages.at(p).value_or(0);
    }
    EXPECT_GT(charged[kUidOnPackage0], 0U) << run.out;
    EXPECT_GT(charged[kUidOnPackage1], 0U) << run.out;
    std::cout << "package 0: " << package_total[0] << " uJ, package 1: " << package_total[1]
              << " uJ; UID " << kUidOnPackage0 << " (package 0 only) " << charged[kUidOnPackage0]
              << " uJ, UID " << kUidOnPackage1 << " (package 1 only) " << charged[kUidOnPackage1]
              << " uJ\n";
}

constexpr std::uint32_t kSpinningUid = 61003;

// Without timers a task alone on its CPU is charged only when it leaves:
// until then its time is the CPU's backlog. Such samples are marked not
// covered, and the backlog's share of the energy goes to no UID instead of
// to the UIDs that happened to be charged.
TEST_F(TolvaneTopSandbox, TimeNotYetChargedIsNotCoveredAndItsEnergyGoesToNoUid) {
    const std::size_t cpus = possible_cpus();
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    const ToolRun load = run_tool({kLoad, "--interval-timers", "off"});
    ASSERT_EQ(load.exit_code, 0) << describe(load);
    const PinnedWorkload spinning(kSpinningUid, cpus - 1, PinnedWorkload::Work::spin);
    const ToolRun run = top({"--json", "--count", "5", "--interval", "0.4"});
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    const std::vector<SampleLine> samples = parse_samples(run.out);
    ASSERT_EQ(samples.size(), 5U) << run.out;
    std::size_t not_covered = 0;
    std::size_t long_uncharged = 0;
    std::uint64_t energy = 0;
    std::uint64_t unattributed = 0;
    std::uint64_t spinning_uj = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const SampleLine& s = samples[n];
        const std::string where = "sample " + std::to_string(n + 1);
        EXPECT_EQ(s.mode, "tracking");
        EXPECT_NE(s.covered, "null") << where;
        if (s.covered == "false") ++not_covered;
        expect_divided_by_cycles(s, false, where);
        const HeldBack held = s.packages_held.at(0);
        ASSERT_TRUE(held.cycles && held.uj) << where << ": " << run.out;
        // More growth than every CPU holding two timer periods (the most a
        // covered sample's CPUs hold) leaves some CPU holding more at the end.
        if (*held.cycles > 2 * cpus * TOLVANE_TIMER_TICK_NS) {
            EXPECT_EQ(s.covered, "false") << where << ": " << run.out;
        }
        // The counter is the CPU clock here: a tick is a nanosecond.
        if (*held.cycles > 4 * TOLVANE_TIMER_TICK_NS) ++long_uncharged;
        energy += s.packages.at(0).value_or(0);
        unattributed += *held.uj;
        if (const auto it = s.uids.find(kSpinningUid); it != s.uids.end()) {
            spinning_uj += it->second.uj;
        }
    }
    std::cout << not_covered << " of 5 samples not covered, " << long_uncharged
              << " holding back more than four timer periods; " << unattributed << " of " << energy
              << " uJ unattributed, " << spinning_uj << " uJ to the spinning UID\n";
    // On PREEMPT_RT the timer softirq runs in a per-CPU thread that switches
    // the loop out at every scheduler tick, and charges it then. Elsewhere
    // other tasks on its CPU switch it out now and then (on a shared
    // machine), and in between it is not charged.
    if (file_exists("/sys/kernel/realtime")) return;
    EXPECT_GE(not_covered, 3U) << run.out;
    EXPECT_GE(long_uncharged, 1U) << run.out;
    EXPECT_GT(unattributed, 0U) << run.out;
}

// With timers every running task is charged each period, so a steady run
// (a loop spinning on one CPU, bursts on another, the host idling elsewhere)
// leaves every sample covered and gives no energy to nobody beyond what a
// period can hold. The CPUs that idle while the program's record still
// names a task that went to sleep unseen (kernels that switch without the
// tracepoint do) must not count as time nobody was charged for. Where the
// start cannot arm the timers (prime_no_timer, as on 6.1), a CPU's timer
// starts at its first switch, and the loop, alone on its CPU since before
// the start, is charged only when it is first switched out: the first
// sample may then rightly be not covered.
TEST_F(TolvaneTopSandbox, ASteadyRunWithTimersLeavesEverySampleCovered) {
    const std::size_t cpus = possible_cpus();
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const bool timers = tools::read_timer_mode() != TOLVANE_TIMERS_OFF;
    const bool primed = pinned_prime_arms_timers();
    const PinnedWorkload spinning(kSpinningUid, cpus - 1, PinnedWorkload::Work::spin);
    const PinnedWorkload bursts(kUidOnPackage0, 0);
    const ToolRun run = top({"--json", "--count", "8", "--interval", "0.25"});
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    const std::vector<SampleLine> samples = parse_samples(run.out);
    ASSERT_EQ(samples.size(), 8U) << run.out;
    std::uint64_t energy = 0;
    std::uint64_t unattributed = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const SampleLine& s = samples[n];
        const std::string where = "sample " + std::to_string(n + 1);
        expect_divided_by_cycles(s, false, where);
        const HeldBack held = s.packages_held.at(0);
        ASSERT_TRUE(held.cycles && held.uj) << where << ": " << run.out;
        energy += s.packages.at(0).value_or(0);
        unattributed += *held.uj;
        if (n == 0 && !primed) continue;
        // Where the kernel refuses BPF timers (PREEMPT_RT) the loop is
        // charged only when it leaves its CPU, and a sample may rightly be
        // not covered; one that is holds back as little as with timers.
        if (timers) {
            EXPECT_EQ(s.covered, "true") << where << ": " << run.out;
        }
        if (s.covered != "true") continue;
        // Growth is at most what the CPUs hold at the end: two periods each.
        EXPECT_LE(*held.cycles, 2 * cpus * TOLVANE_TIMER_TICK_NS) << where << ": " << run.out;
    }
    std::cout << "[ figures  ] " << unattributed << " of " << energy
              << " uJ unattributed over 8 samples (timers " << (timers ? "on" : "off") << ", start "
              << (primed ? "primed" : "not primed")
              << ", first sample covered: " << samples.front().covered << ")\n";
}

// The alert TolvaneDesyncsGrowing fires when desynchronisations exceed
// kDesyncAlertRatio of the switches the program handled over 5 minutes
// (packaging/prometheus/tolvane.rules.yml). A healthy host, here two bursty
// workloads and whatever else runs, stays below it; the figures of each run
// are printed.
constexpr double kDesyncAlertRatio = 0.1;

TEST_F(TolvaneTopSandbox, DesyncsStayAFractionOfTheSwitches) {
    const std::size_t cpus = possible_cpus();
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    // Desyncs need not grow with the switches: the host alone switches least.
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "two bursty workloads" : "the host alone");
        std::optional<PinnedWorkload> first;
        std::optional<PinnedWorkload> second;
        if (busy) {
            first.emplace(kUidOnPackage0, 0);
            second.emplace(kUidOnPackage1, cpus - 1);
        }
        const ToolRun run = top({"--json", "--count", "6", "--interval", "0.5"});
        ASSERT_EQ(run.exit_code, 0) << describe(run);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;  // (desync, switches)
        std::istringstream in(run.out);
        const std::regex pair(R"re("desync_total":(\d+),"switches_total":(\d+))re");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(line, m, pair)) << line;
            counts.emplace_back(std::stoull(m[1]), std::stoull(m[2]));
        }
        ASSERT_EQ(counts.size(), 6U) << run.out;
        const std::uint64_t desyncs = counts.back().first - counts.front().first;
        const std::uint64_t switches = counts.back().second - counts.front().second;
        ASSERT_GT(switches, 0U) << run.out;
        const double ratio = static_cast<double>(desyncs) / static_cast<double>(switches);
        std::cout << "[ figures  ] " << (busy ? "busy: " : "alone: ") << desyncs << " desyncs in "
                  << switches << " switches over 2.5 s: " << ratio << " (timers "
                  << tools::timer_mode_name(tools::read_timer_mode()) << ")\n";
        EXPECT_LT(ratio, kDesyncAlertRatio) << run.out;
    }
}

// A package of two dies, as the kernel shows it when a package has more than
// one: zones named "package-0-die-0" and "package-0-die-1", each CPU's die
// in topology/die_id. Each die is a domain of its own, divided by its own
// CPUs' cycles, and every output names the die.
TEST_F(TolvaneTopSandbox, EachDieOfAPackageIsDividedByItsOwnCpus) {
    const std::size_t cpus = possible_cpus();
    ASSERT_GE(cpus, 2U) << "two dies need two CPUs";
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const SyntheticSysfs sysfs{dir_ + "/sys"};
    sysfs.place_cpus(std::vector<std::uint32_t>(cpus, 0), halves(cpus));
    std::uint64_t e0 = 1000000, e1 = 3000000;
    sysfs.add_zone(0, false, e0, "package-0-die-0");
    sysfs.add_zone(1, false, e1, "package-0-die-1");

    const PinnedWorkload on_die_0(kUidOnPackage0, 0);
    const PinnedWorkload on_die_1(kUidOnPackage1, cpus - 1);
    const std::string textfile = dir_ + "/dies.prom";
    const ToolRun run = json_over(sysfs.root, 3, textfile, [&](double, int) {
        sysfs.set_energy(0, false, e0 += 20000);
        sysfs.set_energy(1, false, e1 += 7000);
    });
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    EXPECT_THAT(run.out, HasSubstr("\"packages\":[{\"package\":0,\"die\":0,"));
    EXPECT_THAT(run.out, HasSubstr("},{\"package\":0,\"die\":1,"));
    const std::string metrics = checked_metrics(textfile);
    for (const char* series :
         {"tolvane_package_energy_joules_total{package=\"0\",die=\"0\"} ",
          "tolvane_package_energy_joules_total{package=\"0\",die=\"1\"} ",
          "tolvane_uid_energy_joules_total{uid=\"61001\",package=\"0\",die=\"0\"} ",
          "tolvane_uid_energy_joules_total{uid=\"61002\",package=\"0\",die=\"1\"}"
          " "}) {
        EXPECT_THAT(metrics, HasSubstr(series));
    }
    // Each workload is charged only the die it ran on.
    EXPECT_THAT(metrics, Not(HasSubstr("uid=\"61001\",package=\"0\",die=\"1\"")));
    EXPECT_THAT(metrics, Not(HasSubstr("uid=\"61002\",package=\"0\",die=\"0\"")));

    // The table names each die too.
    const ToolRun table = top({"--once", "--interval", "0.2", "--sysfs-root", sysfs.root});
    ASSERT_EQ(table.exit_code, 0) << describe(table);
    EXPECT_THAT(table.out, HasSubstr("package 0 die 0 "));
    EXPECT_THAT(table.out, HasSubstr("  package 0 die 1 "));
}

// A package counter that steps back 1 µJ between two samples is no wrap: the
// sample marks that package's interval (null energy, a warning), and the
// textfile's counter does not take the 262 kJ the wrap would have meant.
TEST_F(TolvaneTopSandbox, ACounterThatStepsBackIsNotChargedAsAWrap) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const SyntheticSysfs sysfs{dir_ + "/sys"};
    sysfs.place_cpus(std::vector<std::uint32_t>(possible_cpus(), 0));
    std::uint64_t energy = 5000000;
    sysfs.add_zone(0, false, energy);
    // Still until the first sample, 1 µJ back until the second, then 1 W.
    bool stepped = false;
    const std::string textfile = dir_ + "/stepped.prom";
    const ToolRun run = json_over(sysfs.root, 4, textfile, [&](double, int pid) {
        const std::size_t lines = output_lines(pid);
        if (!stepped && lines >= 1) {
            sysfs.set_energy(0, false, energy -= 1);
            stepped = true;
        } else if (stepped && lines >= 2) {
            sysfs.set_energy(0, false, energy += 20000);
        }
    });
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    ASSERT_TRUE(stepped) << describe(run);
    EXPECT_THAT(run.err, HasSubstr("tolvane-top: package domain of package 0: energy counter went "
                                   "back from 5000000 to 4999999: as a wrap that is "
                                   "262143.328849 J in "))
        << describe(run);
    std::istringstream lines(run.out);
    std::vector<std::string> samples;
    for (std::string line; std::getline(lines, line);) samples.push_back(line);
    ASSERT_EQ(samples.size(), 4U) << run.out;
    EXPECT_THAT(samples[1], HasSubstr("\"package_energy_joules\":null")) << run.out;
    // What came after the step back, a few tenths of a joule, and nothing of
    // the wrap.
    const std::string metrics = checked_metrics(textfile);
    const std::string series = "tolvane_package_energy_joules_total{package=\"0\"} ";
    const std::size_t at = metrics.find(series);
    ASSERT_NE(at, std::string::npos) << metrics;
    const double joules = std::stod(metrics.substr(at + series.size()));
    EXPECT_GT(joules, 0.0) << metrics;
    EXPECT_LT(joules, 10.0) << metrics;
}

// A per-UID map of the test's own pinned where the program's is, with values
// the test sets: tolvane-top observes it (the test holds the lock), reading
// the map and the counters of a synthetic tree, so that every share can be
// worked out by hand.
class ControlledMap {
  public:
    ControlledMap() {
        ::unlink(TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_UID_CPU_CYCLE));
        fd_ = ::bpf_map_create(BPF_MAP_TYPE_PERCPU_HASH, "uid_cpu_cycle", 4, 8, 64, nullptr);
        pinned_ =
            fd_ >= 0 && ::bpf_obj_pin(fd_, TOLVANE_MAP_PIN_PATH(TOLVANE_MAP_UID_CPU_CYCLE)) == 0;
    }
    ~ControlledMap() {
        if (fd_ >= 0) ::close(fd_);
    }
    ControlledMap(const ControlledMap&) = delete;
    ControlledMap& operator=(const ControlledMap&) = delete;
    bool pinned() const { return pinned_; }
    // UID -> (slot, cycles) pairs; other slots 0.
    void set(std::uint32_t uid, const std::vector<std::pair<std::size_t, std::uint64_t>>& slots) {
        std::vector<std::uint64_t> values(possible_cpus(), 0);
        for (const auto& [slot, cycles] : slots) values.at(slot) = cycles;
        EXPECT_EQ(::bpf_map_update_elem(fd_, &uid, values.data(), BPF_ANY), 0);
    }

  private:
    int fd_ = -1;
    bool pinned_ = false;
};

using Slots = std::vector<std::pair<std::size_t, std::uint64_t>>;
using MapState = std::map<std::uint32_t, Slots>;
using Shares = std::map<std::uint32_t, std::map<std::uint32_t, std::uint64_t>>;  // UID -> package

struct ControlledCase {
    const char* name;
    bool two_packages;  // else one package holding every CPU
    std::uint64_t range;
    std::uint64_t energy0[2];  // package 0, package 1 (or DRAM 0 when one package)
    MapState map0;
    std::uint64_t energy1[2];
    MapState map1;
    std::uint64_t expected_energy[2];
    Shares expected;       // packages
    Shares expected_dram;  // package 0's DRAM, in the two-package cases
};

// The shares of the one interval with energy, checked against values worked
// out by hand (double division first, then the product, truncated). With one
// package this is the library's rule for package 0; with two, each package
// is divided by the cycles of its own CPUs only.
TEST_F(TolvaneTopSandbox, SharesOfAControlledMapAreTheRulesExactly) {
    const std::size_t cpus = possible_cpus();
    ASSERT_GE(cpus, 2U);
    const std::size_t last = cpus - 1;  // in package 1 when there are two
    const ControlledCase cases[] = {
        // The library's worked example: E = 100 and three UIDs of 1 cycle.
        {"one package, truncation",
         false,
         262143328850,
         {5000, 0},
         {},
         {5100, 0},
         {{1, {{0, 1}}}, {2, {{last, 1}}}, {3, {{0, 1}}}},
         {100, 0},
         {{1, {{0, 33}}}, {2, {{0, 33}}}, {3, {{0, 33}}}},
         {}},
        // E = 600, deltas 100 (over two CPUs) and 300; an unchanged UID and
        // a UID whose total dropped get nothing.
        {"one package, proportion",
         false,
         262143328850,
         {400, 0},
         {{1, {{0, 50}}}, {2, {{0, 100}}}, {3, {{0, 7}}}, {4, {{0, 900}}}},
         {1000, 0},
         {{1, {{0, 100}, {last, 50}}}, {2, {{last, 400}}}, {3, {{0, 7}}}, {4, {{0, 800}}}},
         {600, 0},
         {{1, {{0, 150}}}, {2, {{0, 450}}}},
         {}},
        // The counter wraps: (range - last) + current, with no 1 added.
        {"one package, wrap",
         false,
         1000000,
         {999990, 0},
         {{1, {{0, 10}}}},
         {5, 0},
         {{1, {{0, 20}}}},
         {15, 0},
         {{1, {{0, 15}}}},
         {}},
        // UID 1 runs on package 0 only, UID 2 on package 1 only, UID 3 on
        // both, UID 4 is new on package 0 (its whole total counts).
        {"two packages",
         true,
         262143328850,
         {1000000, 2000000},
         {{1, {{0, 1000}}}, {2, {{last, 500}}}, {3, {{0, 10}, {last, 10}}}},
         {1001000, 2000401},
         {{1, {{0, 1300}}}, {2, {{last, 600}}}, {3, {{0, 110}, {last, 310}}}, {4, {{0, 200}}}},
         {1000, 401},
         {{1, {{0, 500}}}, {2, {{1, 100}}}, {3, {{0, 166}, {1, 300}}}, {4, {{0, 333}}}},
         {{1, {{0, 5}}}, {3, {{0, 1}}}, {4, {{0, 3}}}}},
    };
    for (const ControlledCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_pin_dir();
        load_program();
        ControlledMap map;
        ASSERT_TRUE(map.pinned()) << std::strerror(errno);
        for (const auto& [uid, slots] : c.map0) map.set(uid, slots);
        const LockHolderProcess holder("/sys/fs/bpf/cputolvane", LOCK_EX);
        ASSERT_TRUE(holder.locked());

        SyntheticSysfs sysfs{dir_ + "/sys-" + std::to_string(&c - cases)};
        sysfs.range = c.range;
        std::vector<std::uint32_t> placement(cpus, 0);
        if (c.two_packages) {
            for (std::size_t i = cpus / 2; i < cpus; ++i) placement[i] = 1;
        }
        sysfs.place_cpus(placement);
        sysfs.add_zone(0, false, c.energy0[0]);
        // Package 1, or (one package) a DRAM subzone whose counter stands still.
        sysfs.add_zone(c.two_packages ? 1 : 0, !c.two_packages,
                       c.two_packages ? c.energy0[1] : 777);
        if (c.two_packages) sysfs.add_zone(0, true, 50000);

        // Between the first sample (at 1 s) and the second (at 2 s).
        bool changed = false;
        ToolOptions options{.timeout_seconds = 20};
        options.while_running = [&](double elapsed, int) {
            if (changed || elapsed < 1.5) return;
            changed = true;
            for (const auto& [uid, slots] : c.map1) map.set(uid, slots);
            sysfs.set_energy(0, false, c.energy1[0]);
            if (c.two_packages) {
                sysfs.set_energy(1, false, c.energy1[1]);
                sysfs.set_energy(0, true, 50010);
            }
        };
        advance_energy_ = false;
        const ToolRun run =
            top({"--json", "--count", "3", "--interval", "1", "--sysfs-root", sysfs.root}, options);
        ASSERT_EQ(run.exit_code, 0) << describe(run);
        const std::vector<SampleLine> samples = parse_samples(run.out);
        ASSERT_EQ(samples.size(), 3U) << run.out;
        // Only the second sample's interval holds the change.
        for (const std::size_t n : {0, 2}) {
            for (const auto& [package, energy] : samples[n].packages) EXPECT_EQ(energy, 0U);
            EXPECT_TRUE(samples[n].uids.empty()) << run.out;
        }
        // The UIDs charged in the second interval are shown leaving in the third.
        std::set<std::uint32_t> charged;
        for (const auto& [uid, entry] : samples[1].uids) charged.insert(uid);
        EXPECT_EQ(samples[2].departed, charged) << run.out;
        EXPECT_TRUE(samples[1].departed.empty()) << run.out;
        const SampleLine& s = samples[1];
        EXPECT_EQ(s.mode, "observing");
        EXPECT_EQ(s.packages.at(0), c.expected_energy[0]);
        if (c.two_packages) {
            EXPECT_EQ(s.packages.at(1), c.expected_energy[1]);
        }
        Shares got;
        for (const auto& [uid, parts] : parts_by_uid(s, false)) {
            for (const auto& [package, part] : parts) got[uid][package] = part.uj;
        }
        EXPECT_EQ(got, c.expected) << run.out;
        Shares got_dram;
        for (const auto& [uid, parts] : parts_by_uid(s, true)) {
            for (const auto& [package, part] : parts) got_dram[uid][package] = part.uj;
        }
        EXPECT_EQ(got_dram, c.expected_dram) << run.out;
        EXPECT_TRUE(flock_held("/sys/fs/bpf/cputolvane"));
    }
}

// Holds the children started with it before their exec until release(),
// then lets them all go at the same moment: each waits for the end of file
// of one pipe, which the last close of its write end gives all at once.
class StartBarrier {
  public:
    StartBarrier() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~StartBarrier() {
        release();
        if (fds_[0] >= 0) ::close(fds_[0]);
    }
    StartBarrier(const StartBarrier&) = delete;
    StartBarrier& operator=(const StartBarrier&) = delete;
    bool ok() const { return fds_[0] >= 0; }
    // In a child: returns once the parent has released the barrier.
    void wait_in_child() const {
        ::close(fds_[1]);
        for (char c;;) {
            const ssize_t n = ::read(fds_[0], &c, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
    }
    void release() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

  private:
    int fds_[2] = {-1, -1};
};

// tolvane-top in the background (with the cycle-clock shim), its output
// going to a file (and its errors too, given `err_path`), until it is
// stopped or ends; with a barrier, it execs when that is released.
class BackgroundTop {
  public:
    BackgroundTop(const std::vector<std::string>& args, const std::string& out_path,
                  const std::string& err_path = "", const StartBarrier* barrier = nullptr) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out =
                ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(127);
            if (!err_path.empty()) {
                const int err =
                    ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(127);
            }
            ::setenv("LD_PRELOAD", kShim.c_str(), 1);
            if (std::getenv("ASAN_OPTIONS") == nullptr) {
                ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
            }
            std::vector<char*> argv = {const_cast<char*>(kTop.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            if (barrier != nullptr) barrier->wait_in_child();
            ::execv(kTop.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~BackgroundTop() {
        if (pid_ > 0) stop();
    }
    BackgroundTop(const BackgroundTop&) = delete;
    BackgroundTop& operator=(const BackgroundTop&) = delete;
    pid_t pid() const { return pid_; }
    // Its exit status once it has ended (-1 when it did not exit normally),
    // nullopt while it runs.
    std::optional<int> ended() {
        if (status_ || pid_ <= 0) return status_.value_or(-1);
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }
    bool running() { return !ended(); }
    // SIGTERM unless it has ended, then its exit status; SIGKILL when it has
    // not exited within 5 s (status -1).
    int stop() { return end(SIGTERM); }
    void kill() { end(SIGKILL); }

  private:
    int end(int sig) {
        if (ended()) return *status_;
        ::kill(pid_, sig);
        for (int i = 0; i < 500 && !ended(); ++i) ::usleep(10000);
        if (!ended()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            status_ = -1;
        }
        return *status_;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The live view beside the machine's tracking client: while another
// tolvane-top tracks (and the pin directory's lock is held: by it, once the
// library takes the lock, else by a helper standing in for that), a second
// one observes: its header says so and names the holder, it sees the UIDs'
// energy, it never starts tracking (one link of the program all along, and
// the tracker's cycle totals never start again from 0), and the holder keeps
// its lock.
TEST_F(TolvaneTopSandbox, ObservesTheTrackingClientWithoutDisturbingIt) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const std::string pin_dir = "/sys/fs/bpf/cputolvane";
    const std::string tracker_out = dir_ + "/tracker.jsonl";
    BackgroundTop tracker({"--json", "--interval", "0.2"}, tracker_out);
    for (int i = 0; i < 200 && links_to_pinned_program() == 0; ++i) ::usleep(10000);
    ASSERT_EQ(links_to_pinned_program(), 1U) << "the tracking client did not start";
    std::optional<LockHolderProcess> helper;
    if (!flock_held(pin_dir)) helper.emplace(pin_dir, LOCK_EX);
    const pid_t holder = helper ? helper->pid() : tracker.pid();
    const std::string holder_name = helper ? own_command_name() : "tolvane-top";

    std::size_t most_links = 0;
    ToolOptions options{.timeout_seconds = 20};
    options.while_running = [&](double, int) {
        most_links = std::max(most_links, links_to_pinned_program());
    };
    const ToolRun table = top({"--count", "3", "--interval", "0.3"}, options);
    const ToolRun json = top({"--count", "3", "--interval", "0.3", "--json"}, options);
    EXPECT_EQ(table.exit_code, 0) << describe(table);
    EXPECT_EQ(json.exit_code, 0) << describe(json);
    const std::string header = "tolvane-top  observing (tracking client: pid " +
                               std::to_string(holder) + " " + holder_name + ")  interval ";
    std::size_t headers = 0;
    for (std::size_t at = table.out.find(header); at != std::string::npos;
         at = table.out.find(header, at + 1)) {
        ++headers;
    }
    EXPECT_EQ(headers, 3U) << table.out;
    const std::vector<SampleLine> observed = parse_samples(json.out);
    ASSERT_EQ(observed.size(), 3U) << json.out;
    std::uint64_t observed_uj = 0;
    for (const SampleLine& s : observed) {
        EXPECT_EQ(s.mode, "observing");
        expect_divided_by_cycles(s, false, "observer");
        for (const auto& [uid, entry] : s.uids) observed_uj += entry.uj;
    }
    EXPECT_GT(observed_uj, 0U) << json.out;
    EXPECT_EQ(most_links, 1U);
    EXPECT_TRUE(tracker.running());
    EXPECT_EQ(links_to_pinned_program(), 1U);
    EXPECT_TRUE(flock_held(pin_dir));

    EXPECT_EQ(tracker.stop(), 0);
    std::ifstream in(tracker_out);
    std::string line;
    std::uint64_t last_root_cycles = 0;
    std::size_t lines = 0;
    const std::regex root_cycles(R"re(\{"uid":0,[^\[]*"cycles":(\d+),)re");
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_THAT(line, HasSubstr("\"mode\":\"tracking\""));
        std::smatch m;
        if (!std::regex_search(line, m, root_cycles)) continue;
        const std::uint64_t cycles = std::stoull(m[1]);
        EXPECT_GE(cycles, last_root_cycles) << "the tracker's counts started again";
        last_root_cycles = cycles;
    }
    EXPECT_GT(lines, 3U);
    std::cout << "observer saw " << observed_uj << " uJ over 3 samples; the tracker wrote " << lines
              << " samples, root's cycles reaching " << last_root_cycles << "\n";
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t line_count(const std::string& path) {
    const std::string text = read_text(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The JSON that an observer's samples give for tolvane-top `pid` tracking.
std::string tracking_client_json(pid_t pid) {
    return "{\"pid\":" + std::to_string(pid) + ",\"comm\":\"tolvane-top\"}";
}

// Pins the calling thread to `cpu`; whether it could.
bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Flocks on files in `dir` that other processes hold, and take and release
// all the while, on `cpu` (the kernel lists each CPU's locks apart, in the
// order of the CPUs): one process holds `held` of them, then takes one more
// every 10 ms up to `held + grow`; another locks and unlocks 20 more in a
// loop (for at most a minute) until destroyed.
class LockTraffic {
  public:
    LockTraffic(const std::string& dir, int cpu, int held, int grow) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        spawn([&] {
            if (!pin_to(cpu)) ::_exit(1);
            for (int i = 0; i < held + grow; ++i) {
                if (i == held) (void)!::write(ready[1], "y", 1);
                if (i >= held) ::usleep(10000);
                const std::string path = dir + "/held-" + std::to_string(i);
                const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
            }
            if (grow == 0) (void)!::write(ready[1], "y", 1);
            for (;;) ::pause();
        });
        ::close(ready[1]);
        char ok = 'n';
        held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
        spawn([&] {
            if (!pin_to(cpu)) ::_exit(1);
            std::vector<int> fds;
            for (int i = 0; i < 20; ++i) {
                const std::string path = dir + "/churn-" + std::to_string(i);
                fds.push_back(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < end) {
                for (int round = 0; round < 100; ++round) {
                    for (const int fd : fds) ::flock(fd, LOCK_EX);
                    for (const int fd : fds) ::flock(fd, LOCK_UN);
                }
            }
        });
    }
    ~LockTraffic() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    LockTraffic(const LockTraffic&) = delete;
    LockTraffic& operator=(const LockTraffic&) = delete;
    bool held() const { return held_; }

  private:
    void spawn(const std::function<void()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            body();
            ::_exit(0);
        }
        if (pid > 0) pids_.push_back(pid);
    }

    std::vector<pid_t> pids_;
    bool held_ = false;
};

// The kernel hands out /proc/locks one page per read(), each page a snapshot
// of its own: with a few hundred locks it spans several pages, and a lock
// taken or released between two of them, in a part of the list before the
// reader's place, shifts the rest under it: the reader skips a line (or sees
// one twice). Here the pin directory's lock sits behind a few hundred others
// of which some come and go, and whose number grows so that its line passes
// through a few page boundaries; the observer must name its holder in every
// sample all the same.
TEST_F(TolvaneTopSandbox, AnObserverNamesTheHolderWhileOtherLocksComeAndGo) {
    const std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs: the locks before the holder's on one";
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const LockTraffic traffic(dir_, cpus.front(), 400, 200);
    ASSERT_TRUE(traffic.held());
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ASSERT_GT(read_text("/proc/locks").size(), 3 * page) << "too few locks to span pages";
    // The holder takes its lock on the last CPU: the kernel lists it after
    // the others.
    cpu_set_t own{};
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    ASSERT_TRUE(pin_to(cpus.back()));
    const LockHolderProcess holder("/sys/fs/bpf/cputolvane", LOCK_EX);
    ASSERT_EQ(::sched_setaffinity(0, sizeof own, &own), 0);
    ASSERT_TRUE(holder.locked());
    const std::string named =
        "{\"pid\":" + std::to_string(holder.pid()) + ",\"comm\":\"" + own_command_name() + "\"}";

    constexpr std::size_t kSamples = 150;
    const ToolRun run = top({"--json", "--count", std::to_string(kSamples), "--interval", "0.01"},
                            {.timeout_seconds = 60});
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    const std::vector<SampleLine> samples = parse_samples(run.out);
    ASSERT_EQ(samples.size(), kSamples) << run.out;
    std::size_t unnamed = 0;
    for (const SampleLine& s : samples) {
        EXPECT_EQ(s.mode, "observing");
        if (s.tracking_client != named) ++unnamed;
    }
    EXPECT_EQ(unnamed, 0U) << "samples that did not name " << named;
    std::cout << kSamples << " samples behind " << read_text("/proc/locks").size()
              << " bytes of /proc/locks: " << unnamed << " did not name the holder\n";
}

struct SimultaneousStart {
    const char* name;
    bool textfile;  // the exporter's form: the one that does not track exits 7
};

// Of two tolvane-tops exec'd at the same moment, exactly one tracks, in
// every round: the library's lock on the pin directory decides, whether the
// other one finds it taken in its check before the start or only when its
// own start fails. The other observes the first (its samples name it), or,
// with --textfile, exits 7 with its one line naming it and writes no
// textfile. Never both tracking (at most one link of the program at any
// moment), never both failing; the one that tracks exits 0 when stopped.
TEST_F(TolvaneTopSandbox, OfTwoStartedAtOnceExactlyOneTracks) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const std::string pin_dir = "/sys/fs/bpf/cputolvane";
    constexpr int kRounds = 10;
    const SimultaneousStart cases[] = {
        {"with --textfile", true},
        {"without --textfile", false},
    };
    for (const SimultaneousStart& c : cases) {
        int first_tracked = 0;
        double slowest_exit = 0;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            std::string out[2], err[2], prom[2];
            std::vector<std::string> args[2];
            for (int i = 0; i < 2; ++i) {
                // New names each round: a child truncates its files only once it runs.
                const std::string stem = dir_ + "/" + (c.textfile ? "t" : "j") +
                                         std::to_string(round) + "-" + std::to_string(i);
                out[i] = stem + ".out";
                err[i] = stem + ".err";
                prom[i] = stem + ".prom";
                args[i] = c.textfile ? std::vector<std::string>{"--quiet", "--interval", "0.1",
                                                                "--textfile", prom[i]}
                                     : std::vector<std::string>{"--json", "--interval", "0.1"};
            }
            StartBarrier barrier;
            ASSERT_TRUE(barrier.ok()) << std::strerror(errno);
            std::optional<BackgroundTop> tops[2];
            for (int i = 0; i < 2; ++i) tops[i].emplace(args[i], out[i], err[i], &barrier);
            barrier.release();
            const auto released = std::chrono::steady_clock::now();

            // The exit status of one that ended before it was stopped.
            std::optional<int> ended_alone[2];
            std::size_t most_links = 0;
            const bool settled = wait_until(
                [&] {
                    for (int i = 0; i < 2; ++i) {
                        if (ended_alone[i]) continue;
                        ended_alone[i] = tops[i]->ended();
                        if (ended_alone[i]) {
                            slowest_exit = std::max(slowest_exit,
                                                    std::chrono::duration<double>(
                                                        std::chrono::steady_clock::now() - released)
                                                        .count());
                        }
                    }
                    if (ended_alone[0] && ended_alone[1]) return true;
                    if (c.textfile) {
                        for (int i = 0; i < 2; ++i) {
                            if (ended_alone[i] && file_exists(prom[1 - i])) return true;
                        }
                        return false;
                    }
                    return line_count(out[0]) >= 2 && line_count(out[1]) >= 2;
                },
                10, [&] { most_links = std::max(most_links, links_to_pinned_program()); });
            // The observer is stopped first: every sample it writes is then
            // taken while the tracker still holds the lock, and must name it.
            // (Stopped the other way round, it may sample once more after the
            // tracker has exited and rightly name no client.)
            int stop_first = 0;
            if (!c.textfile) {
                const std::vector<SampleLine> first = parse_samples(read_text(out[0]));
                if (!first.empty() && first.front().mode == "tracking") stop_first = 1;
            }
            int status[2] = {0, 0};
            status[stop_first] = tops[stop_first]->stop();
            status[1 - stop_first] = tops[1 - stop_first]->stop();
            EXPECT_TRUE(settled);
            EXPECT_EQ(most_links, 1U) << "links of the program at the most at one moment";

            int tracker = 0;
            if (c.textfile) {
                // The one still running when stopped tracked.
                ASSERT_NE(ended_alone[0].has_value(), ended_alone[1].has_value())
                    << "exit statuses " << status[0] << ", " << status[1];
                tracker = ended_alone[0] ? 1 : 0;
                const int other = 1 - tracker;
                EXPECT_EQ(status[tracker], 0) << read_text(err[tracker]);
                EXPECT_EQ(status[other], 7) << read_text(err[other]);
                EXPECT_EQ(read_text(err[other]),
                          textfile_refused("pid " + std::to_string(tops[tracker]->pid()) +
                                           " (tolvane-top)"));
                EXPECT_EQ(read_text(out[other]), "");
                EXPECT_FALSE(file_exists(prom[other]));
                EXPECT_EQ(read_text(err[tracker]), "");
                const std::string textfile = read_text(prom[tracker]);
                EXPECT_THAT(textfile, HasSubstr("\ntolvane_uid_cycles_total{uid=\"0\""));
                EXPECT_THAT(textfile, HasSubstr("\ntolvane_package_energy_joules_total{"));
            } else {
                EXPECT_FALSE(ended_alone[0]) << read_text(err[0]);
                EXPECT_FALSE(ended_alone[1]) << read_text(err[1]);
                EXPECT_EQ(status[0], 0) << read_text(err[0]);
                EXPECT_EQ(status[1], 0) << read_text(err[1]);
                const std::vector<SampleLine> samples[2] = {parse_samples(read_text(out[0])),
                                                            parse_samples(read_text(out[1]))};
                ASSERT_FALSE(samples[0].empty());
                ASSERT_FALSE(samples[1].empty());
                tracker = samples[0].front().mode == "tracking" ? 0 : 1;
                const int other = 1 - tracker;
                for (const SampleLine& s : samples[tracker]) {
                    EXPECT_EQ(s.mode, "tracking");
                    EXPECT_EQ(s.tracking_client, "null");
                }
                for (const SampleLine& s : samples[other]) {
                    EXPECT_EQ(s.mode, "observing");
                    EXPECT_EQ(s.tracking_client, tracking_client_json(tops[tracker]->pid()))
                        << read_text(out[other]);
                }
                EXPECT_EQ(read_text(err[tracker]), "");
                EXPECT_EQ(read_text(err[other]), "");
            }
            if (tracker == 0) ++first_tracked;
            EXPECT_TRUE(program_detached());
            EXPECT_FALSE(flock_held(pin_dir));
        }
        std::cout << c.name << ": the first forked tracked in " << first_tracked << " of "
                  << kRounds << " rounds";
        if (c.textfile) std::cout << "; the other exited at the latest " << slowest_exit << " s in";
        std::cout << "\n";
    }
}

// /proc/locks, in this mount namespace, replaced by a FIFO that hands its
// next reader the text the test gives it: a process that reads it waits in
// its open until then. The tracking client, once tracking, never reads it.
class ScriptedProcLocks {
  public:
    explicit ScriptedProcLocks(const std::string& dir) : fifo_(dir + "/locks.fifo") {
        struct stat st {};
        ::unlink(fifo_.c_str());
        mounted_ = ::mkfifo(fifo_.c_str(), 0600) == 0 && ::stat(fifo_.c_str(), &st) == 0 &&
                   ::mount(fifo_.c_str(), "/proc/locks", nullptr, MS_BIND, nullptr) == 0;
        ino_ = st.st_ino;
        dev_ = st.st_dev;
    }
    ~ScriptedProcLocks() { unmount(); }
    ScriptedProcLocks(const ScriptedProcLocks&) = delete;
    ScriptedProcLocks& operator=(const ScriptedProcLocks&) = delete;
    bool mounted() const { return mounted_; }
    void unmount() {
        if (mounted_) ::umount2("/proc/locks", MNT_DETACH);
        mounted_ = false;
    }
    // Gives `text` to the next open of /proc/locks, which `reader` makes
    // within `seconds`, and returns once the reader has closed it again;
    // whether all that happened.
    bool serve(pid_t reader, const std::string& text, double seconds) {
        const int tries = static_cast<int>(seconds * 100);
        int fd = -1;
        for (int i = 0; i < tries && fd < 0; ++i) {
            fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno != ENXIO) return false;
            if (fd < 0) ::usleep(10000);
        }
        if (fd < 0) return false;
        const bool written =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        for (int i = 0; i < tries; ++i) {
            if (!holds_fifo(reader)) return written;
            ::usleep(10000);
        }
        return false;
    }

  private:
    bool holds_fifo(pid_t pid) const {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const std::string& name : list_dir(fds)) {
            struct stat st {};
            if (::stat((fds + "/" + name).c_str(), &st) == 0 && st.st_ino == ino_ &&
                st.st_dev == dev_) {
                return true;
            }
        }
        return false;
    }

    std::string fifo_;
    bool mounted_ = false;
    ino_t ino_ = 0;
    dev_t dev_ = 0;
};

struct LostRace {
    const char* name;
    bool textfile;
};

// The race that a check before the start cannot close: the second one's
// check finds no holder of the lock, then the first takes it, and the
// second's own start fails. /proc/locks is scripted to show no lock to that
// check and the real one (the first one's lock) to the next read, which only
// a re-check after the failed start makes. That one then observes the first,
// or with --textfile exits 7 with its one line; it never reports that
// tracking could not start (exit 5) nor tracks (one link all along).
TEST_F(TolvaneTopSandbox, ASecondStartThatLosesTheRaceToTheLockObservesOrExitsSeven) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const std::string pin_dir = "/sys/fs/bpf/cputolvane";
    const LostRace cases[] = {
        {"without --textfile", false},
        {"with --textfile", true},
    };
    for (const LostRace& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = dir_ + (c.textfile ? "/textfile-" : "/json-");
        BackgroundTop first({"--json", "--interval", "0.2"}, stem + "first.out",
                            stem + "first.err");
        ASSERT_TRUE(wait_until([] { return links_to_pinned_program() == 1; }, 5));
        ASSERT_TRUE(flock_held(pin_dir));
        const std::string locks_with_first = read_text("/proc/locks");
        ASSERT_THAT(locks_with_first, HasSubstr(" " + std::to_string(first.pid()) + " "));

        ScriptedProcLocks locks(dir_);
        ASSERT_TRUE(locks.mounted()) << std::strerror(errno);
        const std::string out = stem + "second.out";
        const std::string err = stem + "second.err";
        const std::string prom = stem + "second.prom";
        std::vector<std::string> args = {"--json", "--interval", "0.2"};
        if (c.textfile) args.insert(args.end(), {"--textfile", prom});
        BackgroundTop second(args, out, err);
        std::size_t most_links = 0;
        const auto count_links = [&] {
            most_links = std::max(most_links, links_to_pinned_program());
        };
        EXPECT_TRUE(locks.serve(second.pid(), "", 5)) << "the check before the start";
        const bool rechecked = locks.serve(second.pid(), locks_with_first, 5);
        locks.unmount();
        EXPECT_TRUE(rechecked) << "no read of /proc/locks after the failed start: "
                               << read_text(err);

        if (c.textfile) {
            EXPECT_TRUE(wait_until([&] { return !second.running(); }, 5, count_links));
            EXPECT_EQ(second.stop(), 7);
            EXPECT_EQ(read_text(err),
                      textfile_refused("pid " + std::to_string(first.pid()) + " (tolvane-top)"));
            EXPECT_EQ(read_text(out), "");
            EXPECT_FALSE(file_exists(prom));
        } else {
            EXPECT_TRUE(wait_until([&] { return line_count(out) >= 2; }, 5, count_links));
            EXPECT_TRUE(second.running());
            EXPECT_EQ(second.stop(), 0) << read_text(err);
            EXPECT_EQ(read_text(err), "");
            const std::vector<SampleLine> samples = parse_samples(read_text(out));
            EXPECT_GE(samples.size(), 2U);
            for (const SampleLine& s : samples) {
                EXPECT_EQ(s.mode, "observing");
                EXPECT_EQ(s.tracking_client, tracking_client_json(first.pid()));
            }
        }
        EXPECT_EQ(most_links, 1U);
        EXPECT_TRUE(first.running());
        EXPECT_EQ(first.stop(), 0) << read_text(stem + "first.err");
        EXPECT_TRUE(program_detached());
    }
}

// A tracking client killed outright (SIGKILL: it stops nothing) while
// another tolvane-top observes it: the kernel takes its link and its lock
// with it. The observer goes on, says there is no tracking client, and
// charges no UID while the counts stand still (the package's energy is still
// measured); a tolvane-top started next tracks, and the observer names that
// one and sees the UIDs charged again.
TEST_F(TolvaneTopSandbox, AnObserverOutlivesAKilledTrackerAndTheNextOneTracks) {
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    load_program();
    const std::string pin_dir = "/sys/fs/bpf/cputolvane";
    const std::string json_out = dir_ + "/observer.jsonl";
    const std::string json_err = dir_ + "/observer.err";
    const std::string table_out = dir_ + "/observer.txt";
    std::optional<BackgroundTop> killed;
    killed.emplace(std::vector<std::string>{"--json", "--interval", "0.2"}, dir_ + "/killed.out");
    ASSERT_TRUE(wait_until([] { return links_to_pinned_program() == 1; }, 5));
    const pid_t killed_pid = killed->pid();
    BackgroundTop observer({"--json", "--interval", "0.2"}, json_out, json_err);
    BackgroundTop table({"--interval", "0.2"}, table_out, dir_ + "/table.err");
    ASSERT_TRUE(wait_until([&] { return line_count(json_out) >= 2; }, 5));

    killed->kill();
    EXPECT_TRUE(program_detached());
    EXPECT_FALSE(flock_held(pin_dir));
    const std::size_t at_kill = line_count(json_out);
    EXPECT_TRUE(wait_until([&] { return line_count(json_out) >= at_kill + 4; }, 5));
    EXPECT_TRUE(observer.running());
    EXPECT_TRUE(table.running());

    std::size_t most_links = 0;
    BackgroundTop next({"--json", "--interval", "0.2"}, dir_ + "/next.out", dir_ + "/next.err");
    const std::size_t at_next = line_count(json_out);
    EXPECT_TRUE(wait_until([&] { return line_count(json_out) >= at_next + 5; }, 5,
                           [&] { most_links = std::max(most_links, links_to_pinned_program()); }));
    EXPECT_EQ(most_links, 1U);
    EXPECT_TRUE(flock_held(pin_dir));
    EXPECT_TRUE(next.running());
    EXPECT_EQ(next.stop(), 0) << read_text(dir_ + "/next.err");
    EXPECT_EQ(observer.stop(), 0) << read_text(json_err);
    EXPECT_EQ(table.stop(), 0) << read_text(dir_ + "/table.err");

    const std::vector<SampleLine> next_samples = parse_samples(read_text(dir_ + "/next.out"));
    ASSERT_FALSE(next_samples.empty());
    for (const SampleLine& s : next_samples) EXPECT_EQ(s.mode, "tracking");
    EXPECT_EQ(read_text(dir_ + "/next.err"), "");

    // Its samples name the killed one, then none, then the next one, in that
    // order; none is left out.
    const std::vector<SampleLine> samples = parse_samples(read_text(json_out));
    const std::string phases[] = {tracking_client_json(killed_pid), "null",
                                  tracking_client_json(next.pid())};
    std::size_t phase = 0;
    std::size_t in_phase[3] = {0, 0, 0};
    std::size_t charged_without_client = 0;
    std::uint64_t last_charged_uj = 0;
    for (const SampleLine& s : samples) {
        EXPECT_EQ(s.mode, "observing");
        while (phase < 2 && s.tracking_client != phases[phase]) ++phase;
        ASSERT_EQ(s.tracking_client, phases[phase]) << "out of order";
        // The sample that first says none may still cover cycles from before the kill.
        if (phase == 1 && in_phase[1] > 0) {
            ASSERT_EQ(s.packages.size(), 1U);
            EXPECT_GT(s.packages.begin()->second.value_or(0), 0U) << "the energy is measured";
            charged_without_client += s.uids.size();
        }
        ++in_phase[phase];
        std::uint64_t uj = 0;
        for (const auto& [uid, entry] : s.uids) uj += entry.uj;
        last_charged_uj = uj;
    }
    EXPECT_GE(in_phase[0], 2U);
    EXPECT_GE(in_phase[1], 3U);
    EXPECT_GE(in_phase[2], 3U);
    EXPECT_EQ(charged_without_client, 0U) << "UIDs charged while no one tracked";
    EXPECT_GT(last_charged_uj, 0U) << "the next tracking client's counts";

    const std::string text = read_text(table_out);
    EXPECT_THAT(text, HasSubstr("observing (tracking client: pid " + std::to_string(killed_pid) +
                                " tolvane-top)"));
    EXPECT_THAT(text, HasSubstr("observing (no tracking client: the counts stand still)"));
    EXPECT_THAT(text, HasSubstr("observing (tracking client: pid " + std::to_string(next.pid()) +
                                " tolvane-top)"));
    std::cout << "observer: " << in_phase[0] << " samples naming the killed client, " << in_phase[1]
              << " with none, " << in_phase[2] << " naming the next; its errors: \""
              << read_text(json_err) << "\"\n";
}

// A short busy child under `uid`: 80 ms of spinning, switched out every 2 ms,
// then it exits.
pid_t spawn_short_worker(std::uint32_t uid) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(80);
        while (std::chrono::steady_clock::now() < end) {
            const auto step = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
            while (std::chrono::steady_clock::now() < step) {
            }
            ::usleep(100);
        }
        ::_exit(0);
    }
    return pid;
}

// Every counter series of a textfile (metric names ending in _total), by
// name and labels.
std::map<std::string, double> textfile_counters(const std::string& text) {
    std::map<std::string, double> counters;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        const std::string series = line.substr(0, space);
        const std::string name = series.substr(0, series.find('{'));
        if (name.ends_with("_total")) counters[series] = std::stod(line.substr(space + 1));
    }
    return counters;
}

double series_value(const std::map<std::string, double>& counters, const std::string& prefix) {
    for (const auto& [series, value] : counters) {
        if (series.starts_with(prefix)) return value;
    }
    return -1;
}

// More UIDs over time than the per-UID map holds (--max-uids 16), four at a
// time, the last four those of the first batch again. Retiring idle UIDs,
// every UID that runs after others were retired gets an entry of its own
// (nothing reaches the full-map entry), a retired UID that runs again goes on
// from its total, and no counter of the textfile ever goes down; without
// retiring, the same sequence fills the map.
TEST_F(TolvaneTopSandbox, RetiringIdleUidsKeepsAllUidsInASmallMapAndCountersMonotonic) {
    constexpr std::uint32_t kFirstUid = 62000;
    constexpr int kBatches = 6;
    constexpr int kPerBatch = 4;
    write_package_zone(std::to_string(kStartEnergy) + "\n", "262143328850\n");
    for (const bool retire : {true, false}) {
        SCOPED_TRACE(retire ? "--retire-idle 1" : "--retire-idle 0");
        run_tool({kLoad, "--unload"});
        const ToolRun load = run_tool({kLoad, "--max-uids", "16"});
        ASSERT_EQ(load.exit_code, 0) << describe(load);
        const std::string textfile = dir_ + "/tolvane.prom";
        ::unlink(textfile.c_str());
        BackgroundTop top(
            {"-i", "0.2", "--retire-idle", retire ? "1" : "0", "--quiet", "--textfile", textfile},
            dir_ + "/top.out", dir_ + "/top.err");
        ASSERT_TRUE(wait_until([&] { return !read_text(textfile).empty(); }, 10))
            << read_text(dir_ + "/top.err");

        std::map<std::string, double> last;
        int decreases = 0;
        const auto check = [&] {
            const auto now = textfile_counters(read_text(textfile));
            if (now.empty()) return;  // between the rename and the read: next time
            for (const auto& [series, value] : last) {
                const auto it = now.find(series);
                if (it == now.end() || it->second < value) {
                    ADD_FAILURE() << series << " went from " << value << " to "
                                  << (it == now.end() ? std::string("absent")
                                                      : std::to_string(it->second));
                    ++decreases;
                }
            }
            last = now;
        };
        std::map<std::string, double> before_rerun;
        for (int batch = 0; batch < kBatches && decreases == 0; ++batch) {
            if (batch == kBatches - 1) before_rerun = last;
            std::vector<pid_t> workers;
            for (int i = 0; i < kPerBatch; ++i) {
                const int reused = batch == kBatches - 1 ? 0 : batch;
                workers.push_back(spawn_short_worker(kFirstUid + reused * kPerBatch + i));
            }
            for (const pid_t pid : workers) {
                int status = 0;
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
            // Until this batch's entries are retired (1 s unchanged, sampled
            // every 0.2 s; later on a slow machine), or briefly without.
            if (retire) {
                const double retired_now = (batch + 1) * kPerBatch;
                EXPECT_TRUE(wait_until(
                    [&] {
                        return series_value(last, "tolvane_uid_map_retired_uids_total") >=
                               retired_now;
                    },
                    20, check))
                    << "batch " << batch << "'s UIDs were not retired";
            } else {
                wait_until([] { return false; }, 0.3, check);
            }
        }
        // The last batch's charges in the file.
        wait_until([] { return false; }, 0.6, check);
        ASSERT_TRUE(top.running()) << read_text(dir_ + "/top.err");
        EXPECT_EQ(top.stop(), 0) << read_text(dir_ + "/top.err");

        const auto counters = textfile_counters(read_text(textfile));
        constexpr int kUids = (kBatches - 1) * kPerBatch;
        int own_entries = 0;
        for (int i = 0; i < kUids; ++i) {
            const std::string uid = std::to_string(kFirstUid + i);
            if (series_value(counters, "tolvane_uid_cycles_total{uid=\"" + uid + "\"") > 0) {
                ++own_entries;
            }
        }
        const double full_cycles = series_value(counters, "tolvane_uid_map_full_cycles_total");
        const double retired = series_value(counters, "tolvane_uid_map_retired_uids_total");
        if (retire) {
            EXPECT_EQ(own_entries, kUids);
            for (int i = 0; i < kPerBatch; ++i) {
                const std::string series =
                    "tolvane_uid_cycles_total{uid=\"" + std::to_string(kFirstUid + i) + "\"";
                EXPECT_GT(series_value(counters, series), series_value(before_rerun, series))
                    << series;
            }
            // Every UID found room: nothing went to the full-map entry.
            EXPECT_EQ(full_cycles, 0);
            EXPECT_GE(retired, kUids);
        } else {
            // 20 UIDs and the host's own cannot all fit in 16 slots.
            EXPECT_LT(own_entries, kUids);
            EXPECT_GT(full_cycles, 0);
            EXPECT_EQ(retired, 0);
        }
        EXPECT_EQ(series_value(counters, "tolvane_uid_map_lost_charges_total"), 0);
        EXPECT_EQ(decreases, 0);
    }
}

}  // namespace
}  // namespace tolvane::test
