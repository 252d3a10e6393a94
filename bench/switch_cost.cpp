// SPDX-License-Identifier: BSD-3-Clause
// Cost per context switch of the accounting program.
//
// Two processes pinned to one CPU bounce a byte over a pair of pipes; every
// round trip is two voluntary context switches (checked with getrusage).
// The same ping-pong is timed with nothing attached to sched_switch, with an
// empty tp_btf program, with a program that only reads the counter through a
// perf-event array, and with the accounting program started through the
// library (Registry over the real kernel, after tolvane-load pinned it in a
// private bpffs). Variants run interleaved, round after round, so drift on
// the machine touches them all alike.
//
// It also times tracking's start and stop through the library, and within
// them the creation and the release of the BPF link, printed with the
// kernel's release: on some kernels the link's creation is most of a start.
//
// A comparison program that this kernel refuses (a helper its program type
// may not call here, say) is shown as not loadable, with the kernel's reason,
// and the others are timed without it. The run fails only when the
// accounting program cannot be loaded or when no comparison program can.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_progs.skel.h"
#include "bench_sandbox.h"
#include "interval_timer.bpf.h"
#include "pinned_timer_mode.h"
#include "program_stats.h"
#include "registry.h"
#include "tolvane.skel.h"
#include "tolvane_layout.h"
#include "tool_support.h"

namespace tolvane::bench {
namespace {

struct Options {
    // Many short runs rather than a few long ones: the paired differences
    // of neighbouring runs then see the least drift.
    int rounds = 41;
    long trips = 5000;      // round trips per timed run
    int cpu = -1;           // -1: the last online CPU
    bool tuning = true;     // also time the candidate program variants
    int start_rounds = 15;  // starts and stops of tracking timed
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "switch_cost: %s\n", what.c_str());
    std::exit(1);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> long {
            if (i + 1 >= argc) die("missing value after " + std::string(arg));
            return std::strtol(argv[++i], nullptr, 10);
        };
        if (arg == "--rounds")
            o.rounds = static_cast<int>(value());
        else if (arg == "--trips")
            o.trips = value();
        else if (arg == "--cpu")
            o.cpu = static_cast<int>(value());
        else if (arg == "--no-tuning")
            o.tuning = false;
        else if (arg == "--start-rounds")
            o.start_rounds = static_cast<int>(value());
        else
            die("usage: bench_switch_cost [--rounds N] [--trips N] [--cpu N] [--no-tuning] "
                "[--start-rounds N]");
    }
    if (o.rounds < 1 || o.trips < 1 || o.start_rounds < 1) {
        die("--rounds, --trips and --start-rounds must be positive");
    }
    return o;
}

double now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Run {
    double ns_per_trip;
    double switches_per_trip;
};

// The library's kernel seam, timing the link's creation and its release
// (detach, then close) inside the library's start and stop.
class TimingKernel : public SoftwareClockKernel {
  public:
    double link_create_ns = 0;   // the last creation
    double link_release_ns = 0;  // summed since reset()
    void reset() { link_create_ns = link_release_ns = 0; }

    int bpf_link_create(int prog_fd, int target_fd, std::uint32_t attach_type) override {
        const double from = now_ns();
        const int fd = SoftwareClockKernel::bpf_link_create(prog_fd, target_fd, attach_type);
        const int err = errno;
        link_create_ns = now_ns() - from;
        if (fd >= 0) link_fd_ = fd;
        errno = err;
        return fd;
    }
    int bpf_link_detach(int link_fd) override {
        const double from = now_ns();
        const int rc = SoftwareClockKernel::bpf_link_detach(link_fd);
        const int err = errno;
        link_release_ns += now_ns() - from;
        errno = err;
        return rc;
    }
    int close(int fd) override {
        if (fd != link_fd_ || fd < 0) return SoftwareClockKernel::close(fd);
        link_fd_ = -1;
        const double from = now_ns();
        const int rc = SoftwareClockKernel::close(fd);
        const int err = errno;
        link_release_ns += now_ns() - from;
        errno = err;
        return rc;
    }

  private:
    int link_fd_ = -1;
};

void full_write(int fd) {
    const char byte = 'x';
    if (::write(fd, &byte, 1) != 1) die(std::string("pipe write: ") + std::strerror(errno));
}
void full_read(int fd) {
    char byte;
    if (::read(fd, &byte, 1) != 1) die(std::string("pipe read: ") + std::strerror(errno));
}

long switches(const rusage& r) {
    return r.ru_nvcsw + r.ru_nivcsw;
}

// One timed ping-pong of `trips` round trips between this process and a
// child on the same CPU (both inherit the affinity set in main).
Run ping_pong(long trips) {
    int to_child[2], to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) die("pipe");
    const pid_t child = ::fork();
    if (child < 0) die("fork");
    if (child == 0) {
        ::close(to_child[1]);
        ::close(to_parent[0]);
        full_write(to_parent[1]);  // ready
        for (long i = 0; i < trips; ++i) {
            full_read(to_child[0]);
            full_write(to_parent[1]);
        }
        ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    full_read(to_parent[0]);

    rusage before{}, after{}, child_usage{};
    ::getrusage(RUSAGE_SELF, &before);
    const double start = now_ns();
    for (long i = 0; i < trips; ++i) {
        full_write(to_child[1]);
        full_read(to_parent[0]);
    }
    const double end = now_ns();
    ::getrusage(RUSAGE_SELF, &after);
    int status = 0;
    if (::wait4(child, &status, 0, &child_usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        die("ping-pong child failed");
    }
    ::close(to_child[1]);
    ::close(to_parent[0]);
    // The child's count includes its one switch before the timed loop.
    const double total =
        static_cast<double>(switches(after) - switches(before) + switches(child_usage) - 1);
    return {(end - start) / static_cast<double>(trips), total / static_cast<double>(trips)};
}

struct Variant {
    std::string name;
    std::string what;
    std::function<void()> attach;
    std::function<void()> detach;
    std::vector<Run> runs;
    int prog_fd = -1;  // for the kernel's run-time statistics; -1: no program
    double stats_ns_per_run = 0;
    std::string refused;  // why this kernel does not load its program; empty: it does
};

// How long the first start of tracking took (it builds the tracker).
double g_first_start_ns = 0;

bool loadable(const Variant& v) {
    return v.refused.empty();
}

// libbpf's warnings while loading the comparison programs, kept to be
// shown only where they explain a failure.
std::string* g_libbpf_messages = nullptr;

int keep_libbpf_message(libbpf_print_level level, const char* format, va_list args) {
    if (level == LIBBPF_DEBUG || g_libbpf_messages == nullptr) return 0;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    g_libbpf_messages->append(text);
    return 0;
}

// The line of a verifier log that says why it refused the program: the last
// one but the statistics the verifier appends.
std::string refusal_line(const std::string& log) {
    std::size_t end = log.size();
    while (end > 0) {
        const std::size_t start = log.rfind('\n', end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        const std::string line = log.substr(from, end - from);
        end = start == std::string::npos ? 0 : start;
        if (line.empty() || line.starts_with("processed ") ||
            line.starts_with("verification time") || line.starts_with("stack depth")) {
            continue;
        }
        return line;
    }
    return "";
}

// The comparison programs' object, loaded with every program this kernel
// accepts: a program the kernel refuses is named in `refused` with the
// kernel's reason, and the object is loaded again without it. Exits when
// the object fails for another reason or when no program is left.
bench_progs_bpf* load_comparison_programs(
    int cpus, std::vector<std::pair<std::string, std::string>>& refused) {
    constexpr std::size_t kLogSize = 1 << 20;
    for (;;) {
        bench_progs_bpf* skel = bench_progs_bpf__open();
        if (skel == nullptr) die("opening the benchmark BPF object");
        bpf_map__set_max_entries(skel->maps.bench_events, static_cast<__u32>(cpus));
        std::vector<std::pair<bpf_program*, std::string>> logs;
        bpf_program* prog = nullptr;
        bpf_object__for_each_program(prog, skel->obj) {
            const bool known_refused =
                std::any_of(refused.begin(), refused.end(),
                            [prog](const auto& r) { return r.first == bpf_program__name(prog); });
            if (known_refused) {
                bpf_program__set_autoload(prog, false);
                continue;
            }
            logs.emplace_back(prog, std::string(kLogSize, '\0'));
            bpf_program__set_log_buf(prog, logs.back().second.data(), kLogSize);
        }
        if (logs.empty()) die("this kernel loads none of the comparison programs");

        std::string messages;
        g_libbpf_messages = &messages;
        const libbpf_print_fn_t previous = libbpf_set_print(keep_libbpf_message);
        const int err = bench_progs_bpf__load(skel);
        libbpf_set_print(previous);
        g_libbpf_messages = nullptr;
        if (err == 0) return skel;

        // The program that failed is the one the kernel wrote a log for (the
        // others were loaded without one, or not yet tried), or else the one
        // libbpf's warnings name.
        std::string name, reason;
        for (const auto& [p, log] : logs) {
            if (log[0] == '\0') continue;
            name = bpf_program__name(p);
            reason = refusal_line(log.c_str());
            break;
        }
        for (std::size_t i = 0; name.empty() && i < logs.size(); ++i) {
            const std::string quoted =
                std::string("prog '") + bpf_program__name(logs[i].first) + "'";
            const std::size_t at = messages.find(quoted);
            if (at == std::string::npos) continue;
            name = bpf_program__name(logs[i].first);
            const std::size_t line_end = messages.find('\n', at);
            reason = messages.substr(
                at, line_end == std::string::npos ? std::string::npos : line_end - at);
        }
        bench_progs_bpf__destroy(skel);
        if (name.empty()) {
            die("loading the benchmark BPF object: " + std::string(std::strerror(-err)) + "\n" +
                messages);
        }
        if (reason.empty()) reason = std::strerror(-err);
        std::fprintf(stderr, "switch_cost: %s is not loadable on this kernel: %s\n", name.c_str(),
                     reason.c_str());
        refused.emplace_back(name, reason);
    }
}

// Run count and total run time the kernel keeps for a program while
// statistics are enabled.
std::pair<std::uint64_t, std::uint64_t> prog_stats(int prog_fd) {
    bpf_prog_info info{};
    std::uint32_t len = sizeof info;
    if (::bpf_obj_get_info_by_fd(prog_fd, &info, &len) != 0) die("bpf_obj_get_info_by_fd");
    return {info.run_cnt, info.run_time_ns};
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}
double median(const std::vector<double>& v) {
    return quantile(v, 0.5);
}

bpf_link* attach_program(bpf_program* prog) {
    bpf_link* link = bpf_program__attach(prog);
    if (link == nullptr) die(std::string("attaching ") + bpf_program__name(prog));
    return link;
}

// The accounting program's own counters (interval_timer.bpf.h), summed over
// the CPUs; all zero when the program has no such map.
interval_stats program_counters(int prog_fd) {
    const OwnedFd map = tools::open_interval_stats(prog_fd);
    if (!map.valid()) return interval_stats{};
    return tools::read_interval_stats(map.get()).value_or(interval_stats{});
}

std::size_t count_keys(int fd) {
    std::uint32_t key = 0, next = 0;
    std::size_t n = 0;
    const void* cursor = nullptr;
    while (::bpf_map_get_next_key(fd, cursor, &next) == 0) {
        ++n;
        key = next;
        cursor = &key;
    }
    return n;
}

}  // namespace
}  // namespace tolvane::bench

int main(int argc, char** argv) {
    using namespace tolvane::bench;
    const Options options = parse(argc, argv);

    if (const std::string why = enter_bench_world(1000000, TOLVANE_LOAD_PATH); !why.empty()) {
        die(why);
    }

    const int cpus = ::libbpf_num_possible_cpus();
    if (cpus <= 0) die("libbpf_num_possible_cpus");

    // The comparison programs and their counters: the same events the
    // library opens, one per possible CPU.
    std::vector<std::pair<std::string, std::string>> refused;
    bench_progs_bpf* skel = load_comparison_programs(cpus, refused);
    const auto refusal = [&refused](bpf_program* prog) {
        for (const auto& [name, reason] : refused) {
            if (name == bpf_program__name(prog)) return reason;
        }
        return std::string();
    };
    bool software = false;
    std::vector<int> events;
    for (int cpu = 0; cpu < cpus; ++cpu) {
        bool soft = false;
        const int fd = open_cycle_event(cpu, soft);
        if (fd < 0) die("perf_event_open for cpu " + std::to_string(cpu));
        software = software || soft;
        events.push_back(fd);
        const auto key = static_cast<std::uint32_t>(cpu);
        if (::bpf_map_update_elem(bpf_map__fd(skel->maps.bench_events), &key, &fd, 0) != 0) {
            die("registering the counter of cpu " + std::to_string(cpu));
        }
    }

    static TimingKernel kernel;
    static tolvane::Registry registry(kernel);

    cpu_set_t all_cpus;
    if (::sched_getaffinity(0, sizeof all_cpus, &all_cpus) != 0) die("sched_getaffinity");
    int cpu = options.cpu;
    if (cpu < 0) cpu = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)) - 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");

    bpf_link* link = nullptr;
    auto attach = [&link](bpf_program* prog) {
        return [&link, prog] { link = attach_program(prog); };
    };
    auto detach = [&link] {
        bpf_link__destroy(link);
        link = nullptr;
    };
    std::vector<Variant> variants;
    // One of the comparison programs, attached directly.
    auto add_comparison = [&](const char* name, const char* what, bpf_program* prog) {
        Variant v{name, what, attach(prog), detach, {}, bpf_program__fd(prog)};
        v.refused = refusal(prog);
        if (!v.refused.empty()) v.prog_fd = -1;
        variants.push_back(std::move(v));
    };
    variants.push_back({"none", "nothing attached to sched_switch", [] {}, [] {}, {}});
    add_comparison("empty", "empty tp_btf/sched_switch program", skel->progs.empty_switch);
    add_comparison("counter-read",
                   "reads the counter through a perf-event array "
                   "(bpf_perf_event_read), nothing else",
                   skel->progs.counter_read);
    add_comparison("counter-read-value", "the same with bpf_perf_event_read_value",
                   skel->progs.counter_read_value);
    const int ours_fd = ::bpf_obj_get(TOLVANE_PIN_DIR TOLVANE_PROG_PIN_NAME);
    if (ours_fd < 0) die("opening the pinned accounting program");
    variants.push_back({"ours",
                        "the accounting program, started through the library",
                        [] {
                            const double from = now_ns();
                            if (!registry.start_tracking()) die("Registry::start_tracking failed");
                            if (g_first_start_ns == 0) g_first_start_ns = now_ns() - from;
                        },
                        [] { registry.stop_tracking(); },
                        {},
                        ours_fd});
    // A second instance of the accounting program, loaded here and attached
    // directly: this process holds its maps, which lets its interval timers
    // run (the pinned instance's timer map has no such hold).
    // Its timers run as the loader found this kernel's: pinned to their
    // CPUs, not pinned, or not at all (then it is the program without them).
    const tolvane_timer_mode_t timer_mode = pinned_timer_mode();
    std::printf("interval timers of the accounting program on this kernel: %s%s\n",
                tolvane::tools::timer_mode_name(timer_mode),
                timer_mode == TOLVANE_TIMERS_OFF ? " (ours+timers runs without them)" : "");
    // The second instance, and a third that charges each task's cgroup too
    // (as tolvane-load --cgroups loads it, at the default capacity).
    auto load_instance = [&](bool cgroups) {
        tolvane_bpf* instance = tolvane_bpf__open();
        if (instance == nullptr) die("opening the accounting program's object");
        bpf_map__set_max_entries(instance->maps.tsc_events, static_cast<__u32>(cpus));
        instance->rodata->interval_timers_enabled = timer_mode != TOLVANE_TIMERS_OFF;
        instance->rodata->cgroup_charging_enabled = cgroups;
        if (cgroups) {
            bpf_map__set_max_entries(
                instance->maps.cgroup_cpu_cycle_map,
                TOLVANE_CGROUP_MAP_MAX_ENTRIES + TOLVANE_CGROUP_MAP_EXTRA_ENTRIES);
        }
        // Only the switch program is measured; the prime programs stay out
        // (one of them is refused by kernels that keep BPF timers from raw
        // tracepoint programs).
        bpf_program__set_autoload(instance->progs.prime_cpu, false);
        bpf_program__set_autoload(instance->progs.prime_no_timer, false);
        if (tolvane_bpf__load(instance) != 0) die("loading the accounting program's object");
        const __u32 key = 0;
        if (::bpf_map_update_elem(bpf_map__fd(instance->maps.timer_mode), &key, &timer_mode, 0) !=
            0) {
            die("setting the timed instance's timer mode");
        }
        for (int c = 0; c < cpus; ++c) {
            const auto slot = static_cast<std::uint32_t>(c);
            const int fd = events[static_cast<std::size_t>(c)];
            if (::bpf_map_update_elem(bpf_map__fd(instance->maps.tsc_events), &slot, &fd, 0) != 0) {
                die("registering a counter for the timed instance");
            }
        }
        return instance;
    };
    tolvane_bpf* timed = load_instance(false);
    const int timed_fd = bpf_program__fd(timed->progs.tp_sched_switch);
    variants.push_back({"ours+timers",
                        "the accounting program with its interval timers running "
                        "(a second instance whose maps this process holds)",
                        attach(timed->progs.tp_sched_switch),
                        detach,
                        {},
                        timed_fd});
    tolvane_bpf* with_cgroups = load_instance(true);
    variants.push_back({"ours+cgroups",
                        "the same, charging each task's cgroup too (tolvane-load --cgroups)",
                        attach(with_cgroups->progs.tp_sched_switch),
                        detach,
                        {},
                        bpf_program__fd(with_cgroups->progs.tp_sched_switch)});
    add_comparison("previous",
                   "the accounting program before this release "
                   "(bpf_perf_event_read_value, no repeat check, no timers), "
                   "from the benchmark's object",
                   skel->progs.split_direct);
    if (options.tuning) {
        const struct {
            const char* name;
            const char* what;
            bpf_program* prog;
        } candidates[] = {
            {"copy",
             "the accounting program's earlier form (BPF_CORE_READ), from the benchmark's object",
             skel->progs.split_core},
            {"merged", "candidate: one per-CPU state lookup instead of three",
             skel->progs.merged_core},
            {"merged+direct", "both candidates", skel->progs.merged_direct},
        };
        for (const auto& c : candidates) add_comparison(c.name, c.what, c.prog);
    }

    // Warm-up, untimed.
    (void)ping_pong(std::min<long>(options.trips, 2000));
    const interval_stats counters_before = program_counters(ours_fd);
    const interval_stats timed_before = program_counters(timed_fd);
    const double timed_from = now_ns();

    for (int round = 0; round < options.rounds; ++round) {
        for (auto& v : variants) {
            if (!loadable(v)) continue;
            v.attach();
            v.runs.push_back(ping_pong(options.trips));
            v.detach();
        }
    }

    const double timed_ns = now_ns() - timed_from;
    const interval_stats counters_after = program_counters(ours_fd);
    const interval_stats timed_after = program_counters(timed_fd);

    // The programs' own run time, from the kernel's statistics (which cost
    // two clock reads per run themselves, so they stay off while timing).
    {
        const int stats = ::bpf_enable_stats(BPF_STATS_RUN_TIME);
        if (stats < 0) die("bpf_enable_stats");
        // Interleaved too, with the median over its rounds.
        const int stats_rounds = std::max(3, options.rounds / 4);
        std::vector<std::vector<double>> per_run(variants.size());
        for (int round = 0; round < stats_rounds; ++round) {
            for (std::size_t i = 0; i < variants.size(); ++i) {
                auto& v = variants[i];
                if (v.prog_fd < 0) continue;
                const auto before = prog_stats(v.prog_fd);
                v.attach();
                (void)ping_pong(options.trips);
                v.detach();
                const auto after = prog_stats(v.prog_fd);
                const auto runs = after.first - before.first;
                if (runs > 0) {
                    per_run[i].push_back(static_cast<double>(after.second - before.second) /
                                         static_cast<double>(runs));
                }
            }
        }
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (!per_run[i].empty()) variants[i].stats_ns_per_run = median(per_run[i]);
        }
        ::close(stats);
    }

    std::printf("Cost per context switch: %s\n", machine_description().c_str());
    std::printf("Counter read by the programs: %s\n",
                software ? "software CPU-clock event (stand-in: this machine has no hardware "
                           "cycle counter; the library's tracker fell back the same way)"
                         : "hardware CPU-cycle counter");
    if (software != (kernel.fallbacks() > 0)) {
        std::printf("warning: the tracker and the comparison programs read different counters\n");
    }
    std::printf("CPU %d, %d rounds interleaved, %ld round trips per run (2 switches each)\n\n", cpu,
                options.rounds, options.trips);

    const Variant& base = variants[0];
    std::vector<double> base_ns;
    for (const auto& r : base.runs) base_ns.push_back(r.ns_per_trip);

    std::printf(
        "| variant | ns/switch median | p25..p75 | switches/round trip | overhead ns/switch "
        "(median, p25..p75) | program run time ns/run |\n|---|---|---|---|---|---|\n");
    std::vector<double> overhead(variants.size(), std::nan(""));
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const auto& v = variants[i];
        if (!loadable(v)) {
            std::printf("| %s | not loadable on this kernel: %s | | | | |\n", v.name.c_str(),
                        v.refused.c_str());
            continue;
        }
        std::vector<double> per_switch, sw, diff;
        for (std::size_t r = 0; r < v.runs.size(); ++r) {
            per_switch.push_back(v.runs[r].ns_per_trip / 2);
            sw.push_back(v.runs[r].switches_per_trip);
            diff.push_back((v.runs[r].ns_per_trip - base.runs[r].ns_per_trip) / 2);
        }
        overhead[i] = median(diff);
        std::printf("| %s | %.1f | %.1f..%.1f | %.3f | ", v.name.c_str(), median(per_switch),
                    quantile(per_switch, 0.25), quantile(per_switch, 0.75), median(sw));
        if (i == 0)
            std::printf("— | — |\n");
        else
            std::printf("%.1f (%.1f..%.1f) | %.1f |\n", overhead[i], quantile(diff, 0.25),
                        quantile(diff, 0.75), v.stats_ns_per_run);
    }
    std::printf(
        "\noverhead: paired difference to \"none\" in the same round; program run time: "
        "the kernel's run_time_ns / run_cnt (bpf_stats), all CPUs, without the "
        "trampoline\n\n");
    for (const auto& v : variants) std::printf("  %-14s %s\n", v.name.c_str(), v.what.c_str());

    auto index_of = [&variants](const char* name) {
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (variants[i].name == name) return i;
        }
        die(std::string("no variant ") + name);
    };
    const std::size_t i_empty = index_of("empty"), i_counter = index_of("counter-read"),
                      i_ours = index_of("ours"), i_previous = index_of("previous");
    const double empty = overhead[i_empty], counter = overhead[i_counter], ours = overhead[i_ours];
    auto run_time = [&variants](std::size_t i) { return variants[i].stats_ns_per_run; };
    // A comparison with a variant this kernel did not load says so instead of a figure.
    auto missing = [&variants](std::initializer_list<std::size_t> used) -> const Variant* {
        for (const std::size_t i : used) {
            if (!loadable(variants[i])) return &variants[i];
        }
        return nullptr;
    };
    std::printf("\n");
    if (const Variant* m = missing({i_counter})) {
        std::printf("ours / counter-read overhead: — (%s not loadable on this kernel)\n",
                    m->name.c_str());
    } else {
        std::printf("ours / counter-read overhead: %.2f (target <= 1.40: %s)\n", ours / counter,
                    ours / counter <= 1.40 ? "met" : "MISSED");
    }
    if (!missing({i_empty})) std::printf("ours / empty overhead:        %.2f\n", ours / empty);
    if (!missing({i_counter, i_empty})) {
        std::printf("by program run time: ours / counter-read %.2f, ours / empty %.2f\n",
                    run_time(i_ours) / run_time(i_counter), run_time(i_ours) / run_time(i_empty));
    }
    if (!missing({i_counter})) {
        std::printf("ours - counter-read:          %.1f ns/switch (the program's own work)\n",
                    ours - counter);
    }
    if (!missing({i_previous})) {
        std::printf(
            "ours against previous:        %+.1f ns/switch overhead, %+.1f ns run time "
            "(%.2f of previous)\n",
            ours - overhead[i_previous], run_time(i_ours) - run_time(i_previous),
            run_time(i_ours) / run_time(i_previous));
    }
    {
        const std::size_t i_timers = index_of("ours+timers"), i_cgroups = index_of("ours+cgroups");
        std::printf(
            "cgroups' cost (ours+cgroups against ours+timers): %+.1f ns/switch overhead, "
            "%+.1f ns run time (%.1f against %.1f ns)\n",
            overhead[i_cgroups] - overhead[i_timers], run_time(i_cgroups) - run_time(i_timers),
            run_time(i_cgroups), run_time(i_timers));
    }
    for (std::size_t i = i_previous + 1; i < variants.size(); ++i) {
        if (!loadable(variants[i])) continue;
        if (missing({i_counter})) {
            std::printf("%-14s vs ours: %+.1f ns/switch; run time %.1f ns (vs ours: %+.1f)\n",
                        variants[i].name.c_str(), overhead[i] - ours, run_time(i),
                        run_time(i) - run_time(i_ours));
            continue;
        }
        std::printf(
            "%-14s / counter-read: %.2f (vs ours: %+.1f ns/switch); run time %.1f ns "
            "(vs ours: %+.1f)\n",
            variants[i].name.c_str(), overhead[i] / counter, overhead[i] - ours, run_time(i),
            run_time(i) - run_time(i_ours));
    }
    for (const auto& v : variants) {
        if (!loadable(v))
            std::printf("%-14s not loadable on this kernel: %s\n", v.name.c_str(),
                        v.refused.c_str());
    }

    for (const auto& [name, before, after] :
         {std::tuple{"ours", &counters_before, &counters_after},
          std::tuple{"ours+timers", &timed_before, &timed_after}}) {
        auto delta = [&](int k) { return static_cast<double>(after->count[k] - before->count[k]); };
        std::printf(
            "\n%s, its own counters over the timed rounds (%.1f s, all CPUs, attached "
            "for about 1/%zu of it): %.0f timer arms by a switch, %.0f timer firings, "
            "%.0f open intervals charged, %.0f baselines, %.0f stops on idle, %.0f "
            "quiet, %.0f gave up, %.0f CPUs without a timer; %.0f ns per firing; "
            "%.0f repeated runs\n",
            name, timed_ns / 1e9,
            static_cast<std::size_t>(std::count_if(variants.begin(), variants.end(), loadable)),
            delta(INTERVAL_STAT_ARMS), delta(INTERVAL_STAT_FIRES), delta(INTERVAL_STAT_CHARGES),
            delta(INTERVAL_STAT_BASELINES), delta(INTERVAL_STAT_STOPS_IDLE),
            delta(INTERVAL_STAT_QUIET), delta(INTERVAL_STAT_STOPS_STALE),
            delta(INTERVAL_STAT_UNAVAILABLE),
            delta(INTERVAL_STAT_FIRES) > 0
                ? delta(INTERVAL_STAT_TIMER_NS) / delta(INTERVAL_STAT_FIRES)
                : 0.0,
            delta(INTERVAL_STAT_SECOND_RUNS));
    }

    // The accounting program did run: its map holds UIDs and it read a counter.
    std::vector<std::uint64_t> pairs(tolvane::PAIR_BUFFER_WORDS);
    const std::uint64_t words = registry.read_uid_cpu_cycles(pairs.data(), pairs.size());
    std::printf(
        "\nours: %llu UIDs in uid_cpu_cycle_map after the last round, desync count %llu, "
        "last recorded counter %llu\n",
        static_cast<unsigned long long>(words / 2),
        static_cast<unsigned long long>(registry.read_desync_count()),
        static_cast<unsigned long long>(registry.read_last_recorded_cycle()));
    if (options.tuning) {
        std::printf("candidates: %zu UIDs in their map\n",
                    count_keys(bpf_map__fd(skel->maps.variant_uid_map)));
    }
    if (words == 0) die("the accounting program recorded nothing");

    // Start and stop, on every CPU as a client runs, with the tracker built
    // already (every start but a process's first).
    if (::sched_setaffinity(0, sizeof all_cpus, &all_cpus) != 0) die("sched_setaffinity");
    std::vector<double> start_ms, stop_ms, create_ms, create_share, release_ms, release_share;
    for (int round = 0; round < options.start_rounds; ++round) {
        kernel.reset();
        const double from = now_ns();
        if (!registry.start_tracking()) die("Registry::start_tracking failed");
        const double started = now_ns();
        registry.stop_tracking();
        const double stopped = now_ns();
        start_ms.push_back((started - from) / 1e6);
        stop_ms.push_back((stopped - started) / 1e6);
        create_ms.push_back(kernel.link_create_ns / 1e6);
        create_share.push_back(kernel.link_create_ns / (started - from));
        release_ms.push_back(kernel.link_release_ns / 1e6);
        release_share.push_back(kernel.link_release_ns / (stopped - started));
    }
    utsname names{};
    ::uname(&names);
    const auto max_of = [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end());
    };
    std::printf(
        "\nStart and stop of tracking through the library, kernel %s, %d rounds (the tracker "
        "built already; the first start, which built it, took %.1f ms):\n\n"
        "| call | median ms | max ms | of it in the BPF link: median ms (median share) |\n"
        "|---|---|---|---|\n"
        "| start_tracking | %.2f | %.2f | BPF_LINK_CREATE %.2f (%.1f%%) |\n"
        "| stop_tracking | %.2f | %.2f | detach and close %.2f (%.1f%%) |\n",
        names.release, options.start_rounds, g_first_start_ns / 1e6, median(start_ms),
        max_of(start_ms), median(create_ms), 100 * median(create_share), median(stop_ms),
        max_of(stop_ms), median(release_ms), 100 * median(release_share));
    std::printf(
        "start/stop on %s: start median %.1f ms (max %.1f), link create %.1f ms; "
        "stop median %.2f ms (max %.2f)\n",
        names.release, median(start_ms), max_of(start_ms), median(create_ms), median(stop_ms),
        max_of(stop_ms));

    bench_progs_bpf__destroy(skel);
    tolvane_bpf__destroy(timed);
    tolvane_bpf__destroy(with_cgroups);
    for (int fd : events) ::close(fd);
    return 0;
}
