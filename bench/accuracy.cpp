// SPDX-License-Identifier: BSD-3-Clause
// Accuracy of the attribution: the cycles the library reports per UID
// against the CPU time the kernel itself accounted to that UID's tasks.
//
// Runs on the real kernel in the benchmarks' private world, with the program
// tolvane-load pins and the library's tracker. There is no hardware cycle
// counter here, so the counter the program reads is the software CPU-clock
// event: a "cycle" is a nanosecond, and the truth is each task's own CPU
// time, the first field of /proc/PID/schedstat. Every workload runs in
// children that take UIDs of their own (setuid) and wait on a pipe until the
// measurement starts; at its end they are stopped (SIGSTOP, which switches
// them out, so no interval is left open) before both sides are read.
//
// The whole set runs twice, each time over a freshly loaded program: with
// its interval timers off (the timer map's pin removed, so nothing holds the
// map and no timer can be set up) and on (as tolvane-load leaves them: the
// map pinned). Each set begins with a start under busy loops that already
// run, while the program has never been attached.
//
// The program is loaded with cgroup charging on, and the cgroup workloads
// run in cgroups the benchmark makes for them under a parent of its own:
// there the truth is each cgroup's cpu.stat usage_usec.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_cgroups.h"
#include "bench_maps.h"
#include "bench_sandbox.h"
#include "interval_timer.bpf.h"
#include "pinned_cgroups.h"
#include "program_stats.h"
#include "registry.h"
#include "tolvane_layout.h"
#include "tool_support.h"

#ifndef TOLVANE_LOAD_PATH
#error "TOLVANE_LOAD_PATH must name the built tolvane-load"
#endif

namespace tolvane::bench {
namespace {

using sandbox::allowed_cpus;
using sandbox::context_switches;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_accuracy: %s\n", what.c_str());
    remove_bench_cgroups();
    std::exit(1);
}

struct Options {
    double seconds = 2.0;          // length of each steady-state workload
    double sample_seconds = 0.25;  // sampling period of (e)
    bool check = false;            // exit 1 when a bound is missed
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> double {
            if (i + 1 >= argc) die("missing value after " + std::string(arg));
            return std::strtod(argv[++i], nullptr);
        };
        if (arg == "--seconds")
            o.seconds = value();
        else if (arg == "--sample")
            o.sample_seconds = value();
        else if (arg == "--check")
            o.check = true;
        else
            die("usage: bench_accuracy [--seconds S] [--sample S] [--check]");
    }
    if (!(o.seconds > 0) || !(o.sample_seconds > 0)) die("--seconds and --sample must be positive");
    return o;
}

double now_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_s(double s) {
    const auto ns = static_cast<long long>(s * 1e9);
    timespec ts{.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::int64_t thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void spin_cpu_ns(std::int64_t ns) {
    const std::int64_t end = thread_cpu_ns() + ns;
    volatile std::uint64_t sink = 0;
    while (thread_cpu_ns() < end) {
        for (int i = 0; i < 200; ++i) sink = sink + static_cast<std::uint64_t>(i);
    }
}

// CPU time the kernel accounted to the task, ns: the first field of
// /proc/PID/schedstat. Exact for a task that is not running; for a running
// one it lags by up to a tick (the field is brought up to date at switches
// and ticks), so running tasks report their own time (SelfReport).
std::uint64_t cpu_time_ns(pid_t pid) {
    std::uint64_t ns = 0;
    std::ifstream("/proc/" + std::to_string(pid) + "/schedstat") >> ns;
    return ns;
}

// A busy loop that keeps its own CPU time (CLOCK_THREAD_CPUTIME_ID, the same
// total brought up to date at each read) in memory it shares with the
// benchmark, so that it can be sampled while it runs.
class SelfReport {
  public:
    SelfReport() {
        void* p = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) die("mmap");
        slot_ = static_cast<std::atomic<std::uint64_t>*>(p);
        slot_->store(0);
    }
    ~SelfReport() { ::munmap(slot_, sizeof(std::uint64_t)); }
    SelfReport(const SelfReport&) = delete;
    SelfReport& operator=(const SelfReport&) = delete;

    // The child's loop.
    [[noreturn]] void busy() const {
        for (;;) {
            timespec ts{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            slot_->store(static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 +
                             static_cast<std::uint64_t>(ts.tv_nsec),
                         std::memory_order_relaxed);
        }
    }
    std::uint64_t cpu_time_ns() const { return slot_->load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t>* slot_;
};

// --- workload children ----------------------------------------------------------

struct Child {
    pid_t pid;
    uid_t uid;
};

// The children of one workload: each takes its UID and CPU and then blocks
// on `go` until the measurement starts.
class Workload {
  public:
    Workload() {
        if (::pipe(go_) != 0) die("pipe");
    }
    ~Workload() { finish(); }
    Workload(const Workload&) = delete;
    Workload& operator=(const Workload&) = delete;

    void spawn(uid_t uid, int cpu, const std::function<void()>& body, std::vector<int> keep = {}) {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            keep.push_back(go_[0]);
            for (int fd = 3; fd < 1024; ++fd) {
                if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
            }
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                ::setresuid(uid, uid, uid) != 0) {
                ::_exit(2);
            }
            // Busy children must not outlive a benchmark that was killed;
            // the new credentials cleared any parent-death signal before.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(6);
            if (cpu >= 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(3);
            }
            char byte;
            if (::read(go_[0], &byte, 1) != 1) ::_exit(4);
            body();
            ::_exit(0);
        }
        children_.push_back({pid, uid});
    }

    // Lets every child run.
    void go() {
        ::close(go_[0]);
        go_[0] = -1;
        const std::string bytes(children_.size(), 'g');
        if (::write(go_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            die("releasing the workload");
        }
    }

    // Stops every child and waits until each is off its CPU.
    void stop() {
        for (const Child& c : children_) ::kill(c.pid, SIGSTOP);
        for (const Child& c : children_) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WSTOPPED) != 0) die("waitid");
        }
    }
    void resume() {
        for (const Child& c : children_) ::kill(c.pid, SIGCONT);
    }

    // CPU time per UID of the children, ns.
    std::map<uid_t, std::uint64_t> cpu_time_by_uid() const {
        std::map<uid_t, std::uint64_t> out;
        for (const Child& c : children_) out[c.uid] += cpu_time_ns(c.pid);
        return out;
    }
    // The children's switches out so far: voluntary ones (each one a block,
    // so a later wake-up) and, with `all`, involuntary ones too.
    std::map<uid_t, std::uint64_t> switches_by_uid(bool all) const {
        std::map<uid_t, std::uint64_t> out;
        for (const Child& c : children_) {
            std::ifstream status("/proc/" + std::to_string(c.pid) + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("voluntary_ctxt_switches:")) {
                    out[c.uid] += std::stoull(line.substr(24));
                } else if (all && line.starts_with("nonvoluntary_ctxt_switches:")) {
                    out[c.uid] += std::stoull(line.substr(27));
                }
            }
        }
        return out;
    }
    const std::vector<Child>& children() const { return children_; }

    void finish() {
        for (const Child& c : children_) ::kill(c.pid, SIGKILL);
        for (const Child& c : children_) ::waitpid(c.pid, nullptr, 0);
        children_.clear();
        for (int& fd : go_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

  private:
    int go_[2] = {-1, -1};
    std::vector<Child> children_;
};

void busy_loop() {
    volatile std::uint64_t sink = 0;
    for (;;) sink = sink + 1;
}

void sleeper() {
    const timespec pause{.tv_sec = 0, .tv_nsec = 1'000'000};
    for (;;) {
        ::nanosleep(&pause, nullptr);
        spin_cpu_ns(200'000);
    }
}

// The CPU time each side of the moving workload's ping-pong spends per trip:
// whenever it is moved, no burst of its spans more than that of the move.
constexpr std::int64_t MOVER_BURST_NS = 500'000;

// One side of a ping-pong over a pipe pair; `work_ns` of CPU time per trip.
void ping_pong_side(int in, int out, bool starts, std::int64_t work_ns) {
    char byte = 'p';
    if (starts && ::write(out, &byte, 1) != 1) ::_exit(5);
    for (;;) {
        if (::read(in, &byte, 1) != 1) ::_exit(6);
        if (work_ns > 0) spin_cpu_ns(work_ns);
        if (::write(out, &byte, 1) != 1) ::_exit(7);
    }
}

// Adds a ping-pong pair (uids a and b) on cpus ca and cb.
void add_ping_pong(Workload& w, uid_t a, uid_t b, int ca, int cb, std::int64_t work_ns = 0) {
    int ab[2], ba[2];
    if (::pipe(ab) != 0 || ::pipe(ba) != 0) die("pipe");
    w.spawn(a, ca, [&] { ping_pong_side(ba[0], ab[1], true, work_ns); }, {ba[0], ab[1]});
    w.spawn(b, cb, [&] { ping_pong_side(ab[0], ba[1], false, work_ns); }, {ab[0], ba[1]});
    for (int fd : {ab[0], ab[1], ba[0], ba[1]}) ::close(fd);
}

// --- the library's side -----------------------------------------------------------

std::map<uid_t, std::uint64_t> charged_by_uid(Registry& registry) {
    std::vector<std::uint64_t> pairs(PAIR_BUFFER_WORDS);
    const std::uint64_t words = registry.read_uid_cpu_cycles(pairs.data(), pairs.size());
    std::map<uid_t, std::uint64_t> out;
    for (std::uint64_t i = 0; i + 1 < words; i += 2) {
        out[static_cast<uid_t>(pairs[i])] = pairs[i + 1];
    }
    return out;
}

std::uint64_t value_of(const std::map<uid_t, std::uint64_t>& m, uid_t uid) {
    const auto it = m.find(uid);
    return it == m.end() ? 0 : it->second;
}

interval_stats program_counters() {
    const OwnedFd program = tools::own_fd(::bpf_obj_get(TOLVANE_PROG_PIN_PATH));
    if (!program.valid()) die("opening the pinned program");
    const OwnedFd map = tools::open_interval_stats(program.get());
    if (!map.valid()) die(std::string("the program has no map ") + TOLVANE_MAP_INTERVAL_STATS);
    const auto stats = tools::read_interval_stats(map.get());
    if (!stats) die("reading interval_stats");
    return *stats;
}

// Whether the prime program the loader pinned arms the CPU's timer
// (prime_cpu) or only takes the baseline (prime_no_timer, on kernels that
// keep BPF timers from raw tracepoint programs).
bool prime_arms_timers() {
    const OwnedFd program = tools::own_fd(::bpf_obj_get(TOLVANE_PRIME_PROG_PIN_PATH));
    if (!program.valid()) die("opening the pinned prime program");
    bpf_prog_info info{};
    std::uint32_t len = sizeof info;
    if (::bpf_obj_get_info_by_fd(program.get(), &info, &len) != 0) die("bpf_obj_get_info_by_fd");
    return std::string_view(info.name) == TOLVANE_PRIME_PROG_NAME;
}

// Keeps the calling thread on one CPU while it lives.
class Affinity {
  public:
    explicit Affinity(int cpu) {
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) die("sched_getaffinity");
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) die("sched_setaffinity");
    }
    ~Affinity() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
    Affinity(const Affinity&) = delete;
    Affinity& operator=(const Affinity&) = delete;

  private:
    cpu_set_t saved_{};
};

// --- results ------------------------------------------------------------------------

struct Bound {
    std::string what;
    bool met;
};
std::vector<Bound> g_bounds;

void expect(bool met, const std::string& what) {
    g_bounds.push_back({what, met});
    if (!met) std::printf("BOUND MISSED: %s\n", what.c_str());
}

struct UidRow {
    std::string workload;
    uid_t uid;
    std::uint64_t true_ns;
    std::uint64_t charged;
};

struct Phase {
    const char* name;
    bool timers;
    // The prime program arms the CPU's timer at the start (not on kernels
    // that pin prime_no_timer): see prime_arms_timers.
    bool prime_timers = false;
    // The timers run pinned to their CPUs.
    bool pinned = false;
};

class Bench {
  public:
    Bench(const Options& o, const Phase& phase) : o_(o), phase_(phase), cpus_(allowed_cpus()) {
        if (cpus_.empty()) die("sched_getaffinity");
        while (cpus_.size() < 3) cpus_.push_back(cpus_.front());
        open_cgroups();
    }

    void open_cgroups() {
        const std::optional<std::uint32_t> capacity = tools::pinned_cgroup_capacity();
        if (!capacity || *capacity == 0) {
            cgroups_skipped_ = "the pinned program charges no cgroups";
            return;
        }
        cgroup_map_ = tools::own_fd(::bpf_obj_get(tools::DEFAULT_CGROUP_MAP_PATH));
        if (!cgroup_map_.valid()) die("opening the pinned cgroup map");
        auto made = std::make_unique<BenchCgroups>(cgroups_skipped_);
        if (made->usable()) cgroups_ = std::move(made);
    }

    // Per-UID bounds of a workload: the UIDs listed get [low, high], the
    // others [other_low, high]; the coverage of all of them [0.995, 1.005].
    // At each switch the kernel's accounting and the program's part at
    // slightly different points of the switch path: the kernel stops
    // charging the leaving task and starts charging the next one a stretch
    // before the tracepoint where the program reads the counter. That
    // stretch, measured on this kernel by cross_cpu_gap, can move at each of
    // a task's switches between it and whoever shares the switch (or no one,
    // the idle task), so every bound is widened by twice the stretch per
    // switch of the UID's tasks, and the coverage's by the same over all of
    // them. On a machine where the stretch is the usual half microsecond
    // that is a small fraction; where the kernel or an emulator makes the
    // switch path long it is what the program cannot see.
    //
    // The upper bounds also allow STAND_IN_EXTRA: the software clock counts
    // the CPU's wall time while the task is current, interrupts and the time
    // a hypervisor takes the virtual CPU away (steal) included, which
    // schedstat leaves out. On this VM a busy loop alone on its CPU read up
    // to 1.0154 from that alone; a charge made twice reads about 2.
    static constexpr double STAND_IN_EXTRA = 0.015;
    struct Bounds {
        std::vector<uid_t> uids;
        double low = 0.995;
        double high = 1.005 + STAND_IN_EXTRA;
        double other_low = 0.85;
    };

    // One steady-state workload: start, release, run, stop the children, read.
    void steady(const char* name, const std::function<void(Workload&)>& build,
                const Bounds& bounds) {
        Workload w;
        build(w);
        sleep_s(0.05);  // every child is blocked on its pipe
        if (!registry_.start_tracking()) die("start_tracking");
        const auto before = w.cpu_time_by_uid();
        const auto switches_out_before = w.switches_by_uid(true);
        const std::uint64_t switches_before = context_switches();
        w.go();
        sleep_s(o_.seconds);
        w.stop();
        const auto after = w.cpu_time_by_uid();
        const auto switches_out_after = w.switches_by_uid(true);
        const auto charged = charged_by_uid(registry_);
        const std::uint64_t desync = registry_.read_desync_count();
        const std::uint64_t switches = context_switches() - switches_before;
        registry_.stop_tracking();

        std::uint64_t all_true = 0, all_charged = 0;
        double all_allowance_ns = 0;
        std::printf("\n%s (%s), %.1f s: desync %" PRIu64 ", context switches %" PRIu64
                    " (machine-wide)\n",
                    name, phase_.name, o_.seconds, desync, switches);
        std::printf("| UID | true CPU ms | charged ms | charged / true |\n|---|---|---|---|\n");
        for (const auto& [uid, t_after] : after) {
            const std::uint64_t t = t_after - value_of(before, uid);
            const std::uint64_t c = value_of(charged, uid);
            all_true += t;
            all_charged += c;
            const double ratio = t == 0 ? 0 : static_cast<double>(c) / static_cast<double>(t);
            std::printf("| %u | %.1f | %.1f | %.4f |\n", uid, static_cast<double>(t) / 1e6,
                        static_cast<double>(c) / 1e6, ratio);
            rows_.push_back({name, uid, t, c});
            const bool listed =
                std::find(bounds.uids.begin(), bounds.uids.end(), uid) != bounds.uids.end();
            const double allowance_ns = 2.0 * switch_stretch_ns_ *
                                        static_cast<double>(value_of(switches_out_after, uid) -
                                                            value_of(switches_out_before, uid));
            all_allowance_ns += allowance_ns;
            const double widen = t == 0 ? 0.0 : allowance_ns / static_cast<double>(t);
            const double low = (listed ? bounds.low : bounds.other_low) - widen;
            const double high = bounds.high + widen;
            char what[200];
            std::snprintf(what, sizeof what, "%s, %s, uid %u: %.4f in [%.3f, %.3f]", phase_.name,
                          name, uid, ratio, low, high);
            expect(ratio >= low && ratio <= high, what);
        }
        const double coverage =
            all_true == 0 ? 0 : static_cast<double>(all_charged) / static_cast<double>(all_true);
        std::printf("coverage (all of the workload's UIDs): %.4f\n", coverage);
        char what[200];
        if (!bounds.uids.empty()) {
            const double widen =
                all_true == 0 ? 0.0 : all_allowance_ns / static_cast<double>(all_true);
            const double high = 1.005 + STAND_IN_EXTRA + widen;
            std::snprintf(what, sizeof what, "%s, %s: coverage %.4f in [%.3f, %.3f]", phase_.name,
                          name, coverage, 0.995 - widen, high);
            expect(coverage >= 0.995 - widen && coverage <= high, what);
        }
        std::snprintf(what, sizeof what, "%s, %s: desync %" PRIu64 " <= switches/1000 + 20",
                      phase_.name, name, desync);
        expect(desync <= switches / 1000 + 20, what);
    }

    void run_steady_set() {
        const int c0 = cpus_[0], c1 = cpus_[1], c2 = cpus_[2];
        steady("(a) busy loops, one per CPU on three CPUs",
               [&](Workload& w) {
                   for (int i = 0; i < 3; ++i)
                       w.spawn(3001 + static_cast<uid_t>(i), cpus_[static_cast<std::size_t>(i)],
                               busy_loop);
               },
               {.uids = {3001, 3002, 3003}});
        steady("(b) 200 tasks sleeping 1 ms and spinning 0.2 ms, four UIDs",
               [&](Workload& w) {
                   for (int i = 0; i < 200; ++i)
                       w.spawn(3011 + static_cast<uid_t>(i % 4), -1, sleeper);
               },
               {.uids = {3011, 3012, 3013, 3014}});
        steady("(c1) pipe ping-pong on one CPU",
               [&](Workload& w) { add_ping_pong(w, 3021, 3022, c0, c0); }, {.uids = {3021, 3022}});
        steady("(c2) pipe ping-pong across two CPUs",
               [&](Workload& w) { add_ping_pong(w, 3023, 3024, c1, c2); },
               {
                   .uids = {3023, 3024},
               });
        steady("(d) mix: three busy loops, 50 sleepers, both ping-pongs",
               [&](Workload& w) {
                   for (int i = 0; i < 3; ++i)
                       w.spawn(3031 + static_cast<uid_t>(i), cpus_[static_cast<std::size_t>(i)],
                               busy_loop);
                   for (int i = 0; i < 50; ++i) w.spawn(3034, -1, sleeper);
                   add_ping_pong(w, 3035, 3036, c0, c0);
                   add_ping_pong(w, 3037, 3038, c1, c2);
               },
               // Sharing CPUs, the UIDs trade the time of the switch path
               // (see ACCURACY.md): wider per-UID bounds, the same coverage.
               {.uids = {3031, 3032, 3033, 3034, 3035, 3036},
                .low = 0.90,
                .high = 1.25,
                .other_low = 0.60});
    }

    // --- cgroups ---------------------------------------------------------------
    //
    // The program charges each interval to the cgroup of the task that ran
    // it, that is, to its own (leaf) cgroup only: a parent's figure is its
    // own tasks' charge plus its descendants'. The truth is the kernel's
    // count, cpu.stat usage_usec, which is hierarchical: a parent's own tasks'
    // time is its usage less its children's. Both are taken with every task
    // off its CPU (blocked before the start, stopped at the end), as for UIDs.

    // One row: the summed charges of `charged` against the summed usage of
    // `truth` less that of `less`, for the tasks of `uids`.
    struct CgroupRow {
        std::string label;
        std::vector<Cgroup> charged;
        std::vector<Cgroup> truth;
        std::vector<Cgroup> less = {};
        std::vector<uid_t> uids;
        // Its tasks never leave it: their own CPU time is a second truth.
        bool tasks_stay = true;
        // What its bounds allow beside the switch path, ns.
        double extra_ns = 0;
        // It sums all of the workload's cgroups: like a UID workload's
        // coverage it keeps the tight bounds where its cgroups share CPUs.
        bool whole = false;
    };

    // The usual row: one cgroup, its own charge against its own usage.
    static CgroupRow row_of(const char* label, const Cgroup& group, std::vector<uid_t> uids) {
        return {.label = label, .charged = {group}, .truth = {group}, .uids = std::move(uids)};
    }

    // The cgroup's cycles over every CPU.
    std::uint64_t cgroup_charge(std::uint64_t id) const {
        std::vector<std::uint64_t> per_cpu(static_cast<std::size_t>(possible_cpus()));
        if (::bpf_map_lookup_elem(cgroup_map_.get(), &id, per_cpu.data()) != 0) return 0;
        std::uint64_t sum = 0;
        for (const std::uint64_t cycles : per_cpu) sum += cycles;
        return sum;
    }

    struct CgroupReading {
        std::vector<std::uint64_t> charged, truth;
    };
    CgroupReading read_cgroups(const std::vector<CgroupRow>& rows) const {
        CgroupReading r;
        for (const CgroupRow& row : rows) {
            std::uint64_t c = 0;
            for (const Cgroup& g : row.charged) c += cgroup_charge(g.id);
            std::uint64_t t = 0;
            for (const Cgroup& g : row.truth) t += usage_ns(g);
            for (const Cgroup& g : row.less) t -= usage_ns(g);
            r.charged.push_back(c);
            r.truth.push_back(t);
        }
        return r;
    }

    // One cgroup workload: built (its children moved into their cgroups
    // while they wait), released, run by `during` for o_.seconds, stopped
    // and read.
    void cgroup_steady(const char* name, const std::function<void(Workload&)>& build,
                       const std::vector<CgroupRow>& rows,
                       const std::function<void(Workload&)>& during) {
        Workload w;
        build(w);
        sleep_s(0.05);  // every child is blocked on its pipe, in its cgroup
        if (!registry_.start_tracking()) die("start_tracking");
        const CgroupReading before = read_cgroups(rows);
        const auto own_before = w.cpu_time_by_uid();
        const auto switches_before = w.switches_by_uid(true);
        w.go();
        const double started = now_s();
        during(w);
        w.stop();
        const double ran = now_s() - started;
        const CgroupReading after = read_cgroups(rows);
        const auto own_after = w.cpu_time_by_uid();
        const auto switches_after = w.switches_by_uid(true);
        registry_.stop_tracking();

        // Where the workload's CPUs are not all its own, its cgroups trade
        // the scheduler's stretch as the mix's UIDs do: the mix's bounds,
        // but for the row of the whole workload.
        const bool shared = distinct_cpus() < 3;
        // Moving a task takes the kernel a while: the moves lengthen (m).
        std::printf("\n%s (%s), %.2f s%s:\n", name, phase_.name, ran,
                    shared ? " (fewer than three CPUs: cgroups share them)" : "");
        std::printf(
            "| cgroup | true CPU ms (cpu.stat) | its tasks' own ms | charged ms | charged / true "
            "|\n|---|---|---|---|---|\n");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const CgroupRow& row = rows[i];
            const std::uint64_t t = after.truth[i] - before.truth[i];
            const std::uint64_t c = after.charged[i] - before.charged[i];
            std::uint64_t own = 0, switches = 0;
            for (const uid_t uid : row.uids) {
                own += value_of(own_after, uid) - value_of(own_before, uid);
                switches += value_of(switches_after, uid) - value_of(switches_before, uid);
            }
            const double ratio = t == 0 ? 0 : static_cast<double>(c) / static_cast<double>(t);
            char own_text[32] = "moves";
            if (row.tasks_stay)
                std::snprintf(own_text, sizeof own_text, "%.1f", static_cast<double>(own) / 1e6);
            std::printf("| %s | %.1f | %s | %.1f | %.4f |\n", row.label.c_str(),
                        static_cast<double>(t) / 1e6, own_text, static_cast<double>(c) / 1e6,
                        ratio);
            // The UIDs' bounds, widened the same way by the switch path.
            const double allowance_ns =
                2.0 * switch_stretch_ns_ * static_cast<double>(switches) + row.extra_ns;
            const double widen = t == 0 ? 0.0 : allowance_ns / static_cast<double>(t);
            const bool wide = shared && !row.whole;
            const double low = (wide ? 0.90 : 0.995) - widen;
            const double high = (wide ? 1.25 : 1.005 + STAND_IN_EXTRA) + widen;
            char what[400];  // the workloads' names and labels are long
            std::snprintf(what, sizeof what, "%s, %s, cgroup %s: %.4f in [%.3f, %.3f]", phase_.name,
                          name, row.label.c_str(), ratio, low, high);
            expect(ratio >= low && ratio <= high, what);
        }
    }

    std::size_t distinct_cpus() const {
        std::vector<int> sorted = cpus_;
        std::sort(sorted.begin(), sorted.end());
        return static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
    }

    // Spawns `count` tasks of `body` under `uid` on `cpu`, in `group`.
    static void spawn_in(Workload& w, const Cgroup& group, int count, uid_t uid, int cpu,
                         void (*body)()) {
        for (int i = 0; i < count; ++i) {
            w.spawn(uid, cpu, body);
            move_to(group, w.children().back().pid);
        }
    }

    void run_cgroup_set() {
        if (!cgroups_) {
            std::printf("\ncgroup workloads (%s): skipped, %s\n", phase_.name,
                        cgroups_skipped_.c_str());
            return;
        }
        std::printf("\ncgroup workloads (%s): in cgroups made under %s\n", phase_.name,
                    cgroups_->parent().dir.c_str());
        const double started = now_s();
        const int c0 = cpus_[0], c1 = cpus_[1], c2 = cpus_[2];
        const auto run_for = [this](Workload&) { sleep_s(o_.seconds); };
        {
            const Cgroup busy = cgroups_->make("g-busy"), sleepers = cgroups_->make("g-sleepers"),
                         pp = cgroups_->make("g-pingpong");
            cgroup_steady(
                "(g) three cgroups side by side: a busy loop, 20 sleepers on one CPU, a "
                "ping-pong on one CPU",
                [&](Workload& w) {
                    spawn_in(w, busy, 1, 3081, c0, busy_loop);
                    spawn_in(w, sleepers, 20, 3082, c1, sleeper);
                    add_ping_pong(w, 3083, 3084, c2, c2);
                    for (std::size_t i = w.children().size() - 2; i < w.children().size(); ++i)
                        move_to(pp, w.children()[i].pid);
                },
                {row_of("g-busy", busy, {3081}),
                 row_of("g-sleepers", sleepers, {3082}),
                 row_of("g-pingpong", pp, {3083, 3084}),
                 {.label = "all three",
                  .charged = {busy, sleepers, pp},
                  .truth = {busy, sleepers, pp},
                  .uids = {3081, 3082, 3083, 3084},
                  .whole = true}},
                run_for);
        }
        {
            const Cgroup h = cgroups_->make("h"), a = cgroups_->make("h/a"),
                         b = cgroups_->make("h/b");
            cgroup_steady(
                "(h) nested: a parent with a busy loop of its own, children with a busy loop and "
                "20 sleepers on one CPU",
                [&](Workload& w) {
                    spawn_in(w, h, 1, 3091, c0, busy_loop);
                    spawn_in(w, a, 1, 3092, c1, busy_loop);
                    spawn_in(w, b, 20, 3093, c2, sleeper);
                },
                {{.label = "h, its own task (its usage less its children's)",
                  .charged = {h},
                  .truth = {h},
                  .less = {a, b},
                  .uids = {3091}},
                 row_of("h/a", a, {3092}),
                 row_of("h/b", b, {3093}),
                 {.label = "h with its children (their charges summed, its usage)",
                  .charged = {h, a, b},
                  .truth = {h},
                  .uids = {3091, 3092, 3093},
                  .whole = true}},
                run_for);
        }
        {
            const Cgroup m0 = cgroups_->make("m0"), m1 = cgroups_->make("m1");
            // The two sides of a ping-pong on one CPU swap cgroups at each
            // move, so each cgroup holds one at a time, and every switch is
            // from one task to the other: no CPU goes idle, whose wake-ups
            // would lose the stretch of (c2) and hide what a move does. A
            // burst in progress at a move goes to the new cgroup at the
            // task's next switch, while the kernel splits it at its last
            // update of the task's time (a tick or a switch): each move can
            // put up to a burst of each task on the other side, which the
            // bounds allow.
            const int swaps = std::max(4, static_cast<int>(o_.seconds / 0.05));
            const double allowed = 2.0 * static_cast<double>(MOVER_BURST_NS) * swaps;
            cgroup_steady(
                "(m) a ping-pong on one CPU, its two sides swapping cgroups mid-run",
                [&](Workload& w) {
                    add_ping_pong(w, 3101, 3102, c0, c0, MOVER_BURST_NS);
                    move_to(m0, w.children()[0].pid);
                    move_to(m1, w.children()[1].pid);
                },
                {{.label = "m0",
                  .charged = {m0},
                  .truth = {m0},
                  .uids = {3101, 3102},
                  .tasks_stay = false,
                  .extra_ns = allowed},
                 {.label = "m1",
                  .charged = {m1},
                  .truth = {m1},
                  .uids = {3101, 3102},
                  .tasks_stay = false,
                  .extra_ns = allowed},
                 {.label = "m0 and m1",
                  .charged = {m0, m1},
                  .truth = {m0, m1},
                  .uids = {3101, 3102},
                  .whole = true}},
                [&](Workload& w) {
                    const pid_t first = w.children()[0].pid, second = w.children()[1].pid;
                    for (int i = 1; i <= swaps; ++i) {
                        sleep_s(o_.seconds / (swaps + 1));
                        move_to(i % 2 == 1 ? m1 : m0, first);
                        move_to(i % 2 == 1 ? m0 : m1, second);
                    }
                    sleep_s(o_.seconds / (swaps + 1));
                });
        }
        std::printf("\ncgroup workloads (%s) took %.1f s\n", phase_.name, now_s() - started);
    }

    // The cross-CPU ping-pong's shortfall per round trip, with more and more
    // work per trip: a constant per wake-up, not a share of the work.
    void cross_cpu_gap() {
        std::printf("\n(c2) across two CPUs, shortfall against the work per trip (%s):\n",
                    phase_.name);
        std::printf(
            "| work per trip µs | round trips | true ms | charged / true | shortfall "
            "ns per wake-up |\n|---|---|---|---|---|\n");
        std::vector<double> gaps;
        for (std::int64_t work_us : {0, 5, 20, 100}) {
            Workload w;
            add_ping_pong(w, 3041, 3042, cpus_[1], cpus_[2], work_us * 1000);
            sleep_s(0.05);
            if (!registry_.start_tracking()) die("start_tracking");
            const auto before = w.cpu_time_by_uid();
            const auto wakes_before = w.switches_by_uid(false);
            w.go();
            sleep_s(o_.seconds / 2);
            w.stop();
            const auto wakes_after = w.switches_by_uid(false);
            const auto after = w.cpu_time_by_uid();
            const auto charged = charged_by_uid(registry_);
            registry_.stop_tracking();
            std::uint64_t t = 0, c = 0, wakes = 0;
            for (uid_t uid : {3041u, 3042u}) {
                t += value_of(after, uid) - value_of(before, uid);
                c += value_of(charged, uid);
                wakes += value_of(wakes_after, uid) - value_of(wakes_before, uid);
            }
            const double ratio = t == 0 ? 0 : static_cast<double>(c) / static_cast<double>(t);
            const double gap = wakes == 0 ? 0
                                          : (static_cast<double>(t) - static_cast<double>(c)) /
                                                static_cast<double>(wakes);
            gaps.push_back(gap);
            std::printf("| %" PRId64 " | %" PRIu64 " | %.1f | %.4f | %.0f |\n", work_us, wakes / 2,
                        static_cast<double>(t) / 1e6, ratio, gap);
        }
        // Each wake-up here lands on an idle CPU, so the stretch goes to no
        // one: the shortfall per wake-up measures it. The steady workloads
        // allow twice the largest measured (it varies from run to run with
        // how the idle CPU wakes) per switch. It is the kernel's, so it must
        // not grow with the work done between wake-ups, as it would if the
        // program lost a share of the work: at 100 µs per trip it stays
        // within 4 times the largest at less work. Against the one at no
        // work alone, a short run's noise failed it: a busy host once read
        // that one at 0 ns while the three others read 5 to 13 µs.
        const double lighter = std::max(*std::max_element(gaps.begin(), gaps.end() - 1), 0.0);
        const double most = *std::max_element(gaps.begin(), gaps.end());
        switch_stretch_ns_ = std::max(most, 0.0);
        char what[200];
        std::snprintf(what, sizeof what,
                      "%s, (c2) shortfall per wake-up at 100 us per trip, %.0f ns <= 4 x %.0f ns "
                      "(the most at less work) + 2000 ns",
                      phase_.name, gaps.back(), lighter);
        expect(gaps.back() <= 4 * lighter + 2000, what);
    }

    // (s): busy loops that never sleep, each alone on its CPU and running
    // before the start, on the freshly loaded program (never attached, so
    // its timers have never run); then a start and one first sample. The
    // start's prime program gives each CPU its baseline, so the sample
    // charges each loop what it ran since the start. Run first in a phase.
    void cold_start() {
        const std::vector<int> cpus = allowed_cpus();
        if (cpus.size() < 2) {
            std::printf("\n(s) cold start (%s): skipped, it needs a CPU besides the loops'\n",
                        phase_.name);
            return;
        }
        // The benchmark keeps to the first CPU, so that each loop has its own.
        const Affinity own_cpu(cpus.front());
        const std::size_t loops = std::min<std::size_t>(3, cpus.size() - 1);
        Workload w;
        for (std::size_t i = 0; i < loops; ++i) {
            w.spawn(3071 + static_cast<uid_t>(i), cpus[i + 1], busy_loop);
        }
        w.go();
        sleep_s(0.2);  // each loop on its CPU, alone
        // At least 300 ms: the timers charge up to their last 4 ms tick and
        // the schedstat field lags by up to a tick, a small share of that.
        const double sample = std::max(0.3, o_.sample_seconds);
        // The truth is read on both sides of the start and of the charges'
        // read: the benchmark's CPU is shared, and a preemption between a
        // read of the truth and the event it stands for moves the truth by
        // a tick or more. The figure is from the start's return to after
        // the read; the bounds take the widest window above and the
        // narrowest below.
        const auto at_call = w.cpu_time_by_uid();
        if (!registry_.start_tracking()) die("start_tracking");
        const auto at_return = w.cpu_time_by_uid();
        sleep_s(sample);
        const auto before_read = w.cpu_time_by_uid();
        const auto charged = charged_by_uid(registry_);
        const auto after_read = w.cpu_time_by_uid();
        w.stop();
        registry_.stop_tracking();

        std::printf(
            "\n(s) cold start: %zu busy loop(s) running alone on their CPUs before the start, "
            "on a program never attached; first sample of %.0f ms (%s, prime program %s)\n",
            loops, sample * 1e3, phase_.name,
            phase_.prime_timers ? "arms the timers" : "without timers");
        std::printf(
            "| UID | CPU | true CPU ms | charged ms | charged / true | / true from the start's "
            "call | / true until before the read |\n|---|---|---|---|---|---|---|\n");
        struct Ratios {
            double figure, widest, narrowest;
        };
        std::vector<Ratios> ratios;
        for (std::size_t i = 0; i < loops; ++i) {
            const uid_t uid = 3071 + static_cast<uid_t>(i);
            const std::uint64_t c = value_of(charged, uid);
            const auto ratio_to = [&](const std::map<uid_t, std::uint64_t>& from,
                                      const std::map<uid_t, std::uint64_t>& to) {
                const std::uint64_t t = value_of(to, uid) - value_of(from, uid);
                return t == 0 ? 0 : static_cast<double>(c) / static_cast<double>(t);
            };
            ratios.push_back({ratio_to(at_return, after_read), ratio_to(at_call, after_read),
                              ratio_to(at_return, before_read)});
            std::printf(
                "| %u | %d | %.1f | %.1f | %.4f | %.4f | %.4f |\n", uid, cpus[i + 1],
                static_cast<double>(value_of(after_read, uid) - value_of(at_return, uid)) / 1e6,
                static_cast<double>(c) / 1e6, ratios.back().figure, ratios.back().widest,
                ratios.back().narrowest);
        }
        // Nothing from before the start may be charged in it, whatever the
        // timers. It is charged all of its time only where something charges
        // a loop that is not switched out from the start on: a timer the
        // prime program armed. Without timers, or where the timer starts at
        // the CPU's first switch (in QEMU on 6.1 and 6.12 that came anywhere
        // from the start to after the 300 ms), the sample holds what the
        // CPU's switches in it charged, 0 when there was none. Timers not
        // pinned to their CPUs may be placed on another CPU by the kernel;
        // such a firing charges nothing and that timer waits for its CPU's
        // next switch (natively on a loaded 7.3 a first sample read 0.88).
        const bool charged_throughout = phase_.timers && phase_.prime_timers && phase_.pinned;
        if (!charged_throughout) {
            std::printf("no lower bound: %s\n",
                        !phase_.timers ? "without timers a loop alone on its CPU is charged only "
                                         "when it is switched out"
                        : !phase_.prime_timers
                            ? "this kernel's prime program arms no timer, so a CPU's timer starts "
                              "at its first context switch after the start"
                            : "the timers are not pinned to their CPUs: one the kernel places on "
                              "another CPU charges nothing until its CPU's next switch");
        }
        // The timers charge a running loop every TOLVANE_TIMER_TICK_NS, so
        // the read can come up to a tick (and the callback's latency) after
        // the last charge: 4 ms of a 300 ms sample is 1.3 %. Where charged
        // throughout, the bound is 0.98 less one tick of the sample.
        const double tick_share = static_cast<double>(TOLVANE_TIMER_TICK_NS) / (sample * 1e9);
        const double low = charged_throughout ? 0.98 - tick_share : 0.0;
        for (std::size_t i = 0; i < loops; ++i) {
            const Ratios& r = ratios[i];
            char what[200];
            std::snprintf(what, sizeof what,
                          "%s, (s) first sample, uid %u: %.4f (from the call) <= 1.02, %.4f "
                          "(until before the read) >= %.4f",
                          phase_.name, 3071 + static_cast<unsigned>(i), r.widest, r.narrowest, low);
            expect(r.widest <= 1.02 && r.narrowest >= low, what);
        }
    }

    // (e): one busy task alone on its CPU, sampled while it runs.
    void alone_on_cpu() {
        const int cpu = cpus_.back();
        Workload w;
        SelfReport report;
        w.spawn(3051, cpu, [&report] { report.busy(); });
        sleep_s(0.05);
        if (!registry_.start_tracking()) die("start_tracking");
        const interval_stats counters_before = program_counters();
        w.go();
        sleep_s(0.05);
        std::uint64_t t0 = report.cpu_time_ns(), c0 = value_of(charged_by_uid(registry_), 3051);
        std::vector<double> ratios;
        const int samples = std::max(3, static_cast<int>(o_.seconds / o_.sample_seconds));
        const double started = now_s();
        for (int i = 0; i < samples; ++i) {
            sleep_s(o_.sample_seconds);
            const std::uint64_t t1 = report.cpu_time_ns();
            const std::uint64_t c1 = value_of(charged_by_uid(registry_), 3051);
            ratios.push_back(
                t1 == t0 ? 0 : static_cast<double>(c1 - c0) / static_cast<double>(t1 - t0));
            t0 = t1;
            c0 = c1;
        }
        const double elapsed = now_s() - started;
        const interval_stats counters_after = program_counters();
        w.stop();
        registry_.stop_tracking();
        std::vector<double> sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        std::printf("\n(e) one busy loop alone on CPU %d, %d samples of %.0f ms (%s):\n", cpu,
                    samples, o_.sample_seconds * 1e3, phase_.name);
        std::printf("charged / true per sample: min %.4f, median %.4f, max %.4f; samples:",
                    sorted.front(), sorted[sorted.size() / 2], sorted.back());
        for (double r : ratios) std::printf(" %.3f", r);
        std::printf("\n");
        auto delta = [&](int k) {
            return static_cast<double>(counters_after.count[k] - counters_before.count[k]);
        };
        const double fires = delta(INTERVAL_STAT_FIRES);
        std::printf(
            "program's timers meanwhile (all CPUs, %.2f s): %.0f firings (%.0f per s), "
            "%.0f intervals charged, %.0f arms, %.0f stops on idle, %.0f quiet (no "
            "switch anywhere for %.0f ms), %.0f gave up, %.0f on a CPU not their own, %.0f ns "
            "of BPF run time per firing\n",
            elapsed, fires, fires / elapsed, delta(INTERVAL_STAT_CHARGES),
            delta(INTERVAL_STAT_ARMS), delta(INTERVAL_STAT_STOPS_IDLE), delta(INTERVAL_STAT_QUIET),
            static_cast<double>(TOLVANE_TIMER_LIVENESS_NS) / 1e6, delta(INTERVAL_STAT_STOPS_STALE),
            delta(INTERVAL_STAT_ELSEWHERE),
            fires > 0 ? delta(INTERVAL_STAT_TIMER_NS) / fires : 0.0);
        if (phase_.timers) {
            // A sample can miss up to a tick at its end and hold a tick from
            // before its start, plus what other work on the CPU delays.
            const double slack =
                2.0 * static_cast<double>(TOLVANE_TIMER_TICK_NS) / (o_.sample_seconds * 1e9) + 0.01;
            char what[200];
            std::snprintf(what, sizeof what,
                          "%s, (e) every mid-run sample: %.4f..%.4f within 1 +- %.3f", phase_.name,
                          sorted.front(), sorted.back(), slack);
            expect(sorted.front() >= 1 - slack && sorted.back() <= 1 + slack, what);
        }
    }

    // (x): a busy task alone on its CPU while tracking stops and starts again.
    // Also: how long after the stop its total still changes.
    void stop_and_restart(double pause) {
        const int cpu = cpus_.back();
        Workload w;
        SelfReport report;
        w.spawn(3061, cpu, [&report] { report.busy(); });
        sleep_s(0.05);
        if (!registry_.start_tracking()) die("start_tracking");
        w.go();
        sleep_s(0.3);
        registry_.stop_tracking();
        const double stopped = now_s();
        // Poll the total until the pause is over; note when it last moved.
        std::uint64_t last = value_of(charged_by_uid(registry_), 3061);
        double last_change = 0;
        // Past the give-up time, the timers' firings over the last 100 ms.
        const bool past_give_up =
            pause * 1e9 > static_cast<double>(TOLVANE_TIMER_GIVE_UP_NS) + 0.2e9;
        bool counted = false;
        interval_stats late{};
        while (now_s() - stopped < pause) {
            if (past_give_up && !counted && now_s() - stopped >= pause - 0.1) {
                late = program_counters();
                counted = true;
            }
            sleep_s(0.001);
            const std::uint64_t v = value_of(charged_by_uid(registry_), 3061);
            if (v != last) {
                last = v;
                last_change = now_s() - stopped;
            }
        }
        double late_fires = -1;
        if (counted) {
            late_fires = static_cast<double>(program_counters().count[INTERVAL_STAT_FIRES] -
                                             late.count[INTERVAL_STAT_FIRES]);
        }
        // The truth counts from just before the start, and again from its
        // return: the start zeroes the baselines first, attaches, and primes
        // every CPU last, and attaching takes a while (start_took below).
        // While it does, a timer still running from before the stop may
        // charge already, so nothing more than the truth from the call may be
        // charged; the prime has taken the loop's baseline by the return, so
        // at least the truth from the return must be.
        const std::uint64_t t0 = report.cpu_time_ns();
        const double start_called = now_s();
        if (!registry_.start_tracking()) die("start_tracking");
        const double start_took = now_s() - start_called;
        const std::uint64_t t0_returned = report.cpu_time_ns();
        sleep_s(std::max(0.5, o_.seconds / 2));
        w.stop();
        const std::uint64_t t_end = report.cpu_time_ns();
        const std::uint64_t t = t_end - t0;
        const std::uint64_t c = value_of(charged_by_uid(registry_), 3061);
        const std::uint64_t desync = registry_.read_desync_count();
        registry_.stop_tracking();
        const auto ratio_to = [c](std::uint64_t truth) {
            return truth == 0 ? 0 : static_cast<double>(c) / static_cast<double>(truth);
        };
        const double ratio = ratio_to(t);
        const double ratio_returned = ratio_to(t_end - t0_returned);
        if (late_fires >= 0) {
            std::printf(
                "\n(x) timer firings machine-wide between +%.0f and +%.0f ms after the "
                "stop (%s): %.0f\n",
                (pause - 0.1) * 1e3, pause * 1e3, phase_.name, late_fires);
            char what[200];
            std::snprintf(what, sizeof what, "%s, (x) no timer fires %.1f s after a stop: %.0f",
                          phase_.name, pause - 0.1, late_fires);
            expect(late_fires == 0, what);
        }
        std::printf(
            "\n(x) busy loop alone on CPU %d; tracking stopped for %.0f ms, then started "
            "(%s): after the restart charged / true %.4f over %.0f ms (%.4f counted from the "
            "start's return), desync %" PRIu64
            "; after the stop its total last changed at +%.1f ms; the start took %.1f ms\n",
            cpu, pause * 1e3, phase_.name, ratio, static_cast<double>(t) / 1e6, ratio_returned,
            desync, last_change * 1e3, start_took * 1e3);
        char what[200];
        std::snprintf(what, sizeof what,
                      "%s, (x) totals settle after a stop: last change +%.1f ms <= %.0f ms",
                      phase_.name, last_change * 1e3,
                      static_cast<double>(TOLVANE_TIMER_STOP_BOUND_NS) / 1e6 + 10);
        expect(last_change * 1e9 <= static_cast<double>(TOLVANE_TIMER_STOP_BOUND_NS) + 10e6, what);
        std::snprintf(what, sizeof what, "%s, (x) after the restart: %.4f <= 1.005", phase_.name,
                      ratio);
        expect(ratio <= 1.005, what);
        if (phase_.timers && pause * 1e9 < static_cast<double>(TOLVANE_TIMER_LIVENESS_NS) / 2) {
            std::snprintf(what, sizeof what,
                          "%s, (x) restart within the timers' window: %.4f >= 0.95", phase_.name,
                          ratio);
            expect(ratio >= 0.95, what);
        }
        if (past_give_up) {
            std::snprintf(what, sizeof what,
                          "%s, (x) restart after the timers gave up, from the start's return: "
                          "%.4f >= 0.95",
                          phase_.name, ratio_returned);
            expect(ratio_returned >= 0.95, what);
        }
    }

  private:
    const Options& o_;
    Phase phase_;
    // The stretch of the switch path the program cannot see, ns, as
    // cross_cpu_gap measured it.
    double switch_stretch_ns_ = 0;
    std::vector<int> cpus_;
    SoftwareClockKernel kernel_;
    Registry registry_{kernel_};
    std::vector<UidRow> rows_;
    // The cgroups the cgroup workloads run in, and the map the program
    // charges them in; null, and why, where they cannot be had.
    std::unique_ptr<BenchCgroups> cgroups_;
    std::string cgroups_skipped_;
    OwnedFd cgroup_map_;

  public:
    ~Bench() { registry_.take_tracker_for_testing().reset(); }
};

}  // namespace
}  // namespace tolvane::bench

int main(int argc, char** argv) {
    using namespace tolvane::bench;
    const Options options = parse(argc, argv);
    if (const std::string why = enter_bench_world(1000000, nullptr); !why.empty()) die(why);
    std::printf("Accuracy of the attribution: %s\n", machine_description().c_str());
    std::printf(
        "Counter: software CPU-clock event (no hardware PMU), so charged cycles are ns; "
        "truth: /proc/PID/schedstat. CPUs used:");
    for (int cpu : allowed_cpus()) std::printf(" %d", cpu);
    std::printf("\n");

    // The timers as the kernel's best, and, where that is CPU-pinned timers,
    // also without the pinning, as kernels before 6.7 run them.
    const std::vector<std::pair<Phase, const char*>> phases = {
        {Phase{"timers off", false}, "off"},
        {Phase{"timers on", true}, "auto"},
        {Phase{"timers on, not CPU-pinned", true}, "unpinned"},
    };
    std::uint32_t best = TOLVANE_TIMERS_UNKNOWN;
    for (const auto& [phase, choice] : phases) {
        // A program of its own for each phase, loaded with those timers.
        reset_pin_dir();
        std::fflush(stdout);  // before the loader's own lines
        if (run_loader(TOLVANE_LOAD_PATH, {"--interval-timers", choice, "--cgroups"}) != 0) {
            die("tolvane-load failed");
        }
        const std::uint32_t mode = pinned_timer_mode();
        if (std::string_view(choice) == "auto") best = mode;
        if (phase.timers && mode == TOLVANE_TIMERS_OFF) {
            std::printf("\n==== %s: skipped, this kernel runs no BPF timers\n", phase.name);
            continue;
        }
        if (std::string_view(choice) == "unpinned" && best != TOLVANE_TIMERS_CPU_PINNED) {
            std::printf("\n==== %s: skipped, the kernel's best timers above are not pinned\n",
                        phase.name);
            continue;
        }
        {
            Phase primed = phase;
            primed.prime_timers = prime_arms_timers();
            primed.pinned = mode == TOLVANE_TIMERS_CPU_PINNED;
            Bench bench(options, primed);
            std::printf("\n==== %s\n", phase.name);
            bench.cold_start();
            bench.cross_cpu_gap();
            bench.run_steady_set();
            bench.run_cgroup_set();
            bench.alone_on_cpu();
            // Within the timers' charging window, past it, and past the time
            // they give up re-arming.
            for (const double pause : {0.01, 0.2, 2.0}) bench.stop_and_restart(pause);
        }
    }

    int missed = 0;
    for (const Bound& b : g_bounds) missed += b.met ? 0 : 1;
    std::printf("\n%zu bounds checked, %d missed\n", g_bounds.size(), missed);
    return options.check && missed > 0 ? 1 : 0;
}
