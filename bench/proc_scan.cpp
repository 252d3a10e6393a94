// SPDX-License-Identifier: BSD-3-Clause
// One power-delta poll against what a poller without the kernel program
// would do: scan /proc, reading every /proc/PID/stat and /proc/PID/status,
// and sum CPU time per UID. Both run with the same processes alive: by
// default 1,000 idle processes and 4 busy ones under 20 UIDs, forked here
// with setuid and killed at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench_sandbox.h"
#include "registry.h"

namespace tolvane::bench {
namespace {

// Times a full /proc scan against polls of the registry while a forked population of idle and busy
// processes is alive. main takes the population flags out of argv, enters the sandbox, starts
// tracking and only then forks, so the children's whole run falls within the tracked time. The
// scan opens two files per process and sums ticks per UID, while the polls fill a flat buffer of
// word pairs from g_registry. g_children holds the forked PIDs until stop_population kills and
// reaps them, which has to happen on each way out after the fork.
struct Population {
    int idle = 1000;
    int busy = 4;
    int uids = 20;
};

constexpr std::uint32_t FIRST_UID = 30000;

std::vector<pid_t> g_children;

// The parent gets the child's PID, or -1 if fork failed. The child never returns from here: it
// spins, sleeps or exits.
pid_t spawn(std::uint32_t uid, bool busy) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The group goes first, because after setuid the child no longer has the privilege to change
    // it.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    // After the new credentials, which clear the parent-death signal.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would ever come. The child then has a
    // new parent, which differs from the PID saved before the fork, and leaves by itself.
    if (::getppid() != parent) ::_exit(0);
    if (busy) {
        // The volatile asm keeps the compiler from treating the endless loop as having no effect
        // and removing it.
        for (;;) asm volatile("");
    }
    for (;;) ::pause();
}

void start_population(const Population& p) {
    for (int i = 0; i < p.idle + p.busy; ++i) {
        // Deals the processes out in turn. With the defaults, 1004 processes over 20 UIDs give
        // 30000 to 30003 51 each and the others 50, and the four busy ones (i = 0 to 3) land on
        // those first four UIDs.
        const auto uid = FIRST_UID + static_cast<std::uint32_t>(i % p.uids);
        const pid_t pid = spawn(uid, i < p.busy);
        if (pid < 0) {
            std::perror("fork");
            // Children already forked are not reaped here; their parent-death signal ends them.
            std::exit(1);
        }
        g_children.push_back(pid);
    }
}

void stop_population() {
    // All are signalled before the first wait, so they exit side by side instead of one after
    // another.
    for (pid_t pid : g_children) ::kill(pid, SIGKILL);
    for (pid_t pid : g_children) ::waitpid(pid, nullptr, 0);
    g_children.clear();
}

// Reads a small /proc file into `buf`; returns its length, or -1.
ssize_t read_small(const char* path, char* buf, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // One byte is kept back for the terminator. There is a single read, so a longer file is cut to
    // size - 1 bytes.
    const ssize_t got = ::read(fd, buf, size - 1);
    ::close(fd);
    if (got >= 0) buf[got] = '\0';
    return got;
}

// utime + stime in clock ticks: fields 14 and 15, counted after the ")" that
// ends the command name (which may itself hold spaces or parentheses).
bool cpu_ticks(const char* stat, std::uint64_t& ticks) {
    const char* p = std::strrchr(stat, ')');
    if (p == nullptr) return false;
    ++p;
    // p starts on the space before field 3, and each pass moves it to the space before the next
    // field. After 11 passes it stands before field 14.
    for (int field = 3; field < 14; ++field) {  // skip fields 3..13
        p = std::strchr(p + 1, ' ');
        if (p == nullptr) return false;
    }
    char* end = nullptr;
    const std::uint64_t utime = std::strtoull(p + 1, &end, 10);
    // end is where utime stopped; strtoull skips the space before stime itself.
    const std::uint64_t stime = std::strtoull(end, nullptr, 10);
    ticks = utime + stime;
    return true;
}

bool real_uid(const char* status, std::uint32_t& uid) {
    // The leading newline ties the match to the start of a line. p + 5 steps over the newline and
    // "Uid:", and strtoul skips the tab and reads the first number, the real UID.
    const char* p = std::strstr(status, "\nUid:");
    if (p == nullptr) return false;
    uid = static_cast<std::uint32_t>(std::strtoul(p + 5, nullptr, 10));
    return true;
}

std::unordered_map<std::uint32_t, std::uint64_t> scan_proc(std::size_t& processes) {
    std::unordered_map<std::uint32_t, std::uint64_t> ticks_by_uid;
    processes = 0;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return ticks_by_uid;
    char path[320], stat[1024], status[4096];
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        // A process may exit between readdir and either open, so a failed read skips that entry
        // and does not end the scan.
        if (read_small(path, stat, sizeof stat) <= 0) continue;
        std::snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
        if (read_small(path, status, sizeof status) <= 0) continue;
        std::uint64_t ticks = 0;
        std::uint32_t uid = 0;
        if (!cpu_ticks(stat, ticks) || !real_uid(status, uid)) continue;
        ticks_by_uid[uid] += ticks;
        // Counts only processes whose two files were both read and parsed, whatever their UID, so
        // it can exceed the forked population.
        ++processes;
    }
    ::closedir(dir);
    return ticks_by_uid;
}

SoftwareClockKernel g_kernel;
// Must stay below g_kernel, which it refers to: globals in one file are built in order and
// destroyed in reverse.
Registry g_registry(g_kernel);
std::uint64_t g_energy = 1000000;

void proc_scan(benchmark::State& state) {
    std::size_t processes = 0, uids = 0;
    for (auto _ : state) {
        auto result = scan_proc(processes);
        uids = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["uids"] = static_cast<double>(uids);
}

// One poll as the service makes it: the export body, buffer and all. The
// energy counter moves before each poll so shares are computed.
void power_delta_poll(benchmark::State& state) {
    // Allocated once, outside the timed loop, so the polls are not charged for it.
    std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS);
    (void)g_registry.read_uid_power_delta(buffer.data(), buffer.size());  // baseline
    std::uint64_t words = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // g_energy is global because the library may call this function several times while it
        // settles the iteration count; a local start value would make the counter jump back.
        write_energy_uj(g_energy += 1000);
        state.ResumeTiming();
        words = g_registry.read_uid_power_delta(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    // Each pair takes two words, so 40 words are reported as 20 pairs. The figure comes from the
    // last poll alone.
    state.counters["pairs"] = static_cast<double>(words / 2);
}

void uid_cpu_cycles_poll(benchmark::State& state) {
    std::vector<std::uint64_t> buffer(PAIR_BUFFER_WORDS);
    std::uint64_t words = 0;
    for (auto _ : state) {
        words = g_registry.read_uid_cpu_cycles(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["pairs"] = static_cast<double>(words / 2);
}

// Takes --idle=N, --busy=N and --uids=N out of argv.
Population parse_population(int& argc, char** argv) {
    Population p;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto take = [&](std::string_view name, int& field) {
            if (!arg.starts_with(name)) return false;
            // The rest of the argument goes through atoi, so text that is not a number gives 0.
            field = std::atoi(argv[i] + name.size());
            return true;
        };
        if (take("--idle=", p.idle) || take("--busy=", p.busy) || take("--uids=", p.uids)) continue;
        // out never passes i, so closing the gaps in place cannot overwrite an argument not yet
        // looked at.
        argv[out++] = argv[i];
    }
    argc = out;
    // start_population takes i % uids, which would divide by zero.
    if (p.uids < 1) p.uids = 1;
    return p;
}

}  // namespace
}  // namespace tolvane::bench

int main(int argc, char** argv) {
    using namespace tolvane::bench;
    // Has to run before the benchmark library sees argv, or its check for unrecognized arguments
    // would reject these flags.
    const Population population = parse_population(argc, argv);
    if (const std::string why = enter_bench_world(g_energy, TOLVANE_LOAD_PATH); !why.empty()) {
        std::fprintf(stderr, "bench_proc_scan: %s\n", why.c_str());
        return 1;
    }
    if (!g_registry.start_tracking()) {
        std::fprintf(stderr, "bench_proc_scan: start_tracking failed\n");
        return 1;
    }
    start_population(population);
    ::usleep(200000);  // let every child reach pause() and be charged once

    benchmark::AddCustomContext("machine", machine_description());
    benchmark::AddCustomContext("population", std::to_string(population.idle) + " idle + " +
                                                  std::to_string(population.busy) +
                                                  " busy processes under " +
                                                  std::to_string(population.uids) + " UIDs");
    benchmark::AddCustomContext("counter", g_kernel.fallbacks() > 0
                                               ? "software CPU-clock (no hardware PMU)"
                                               : "hardware CPU cycles");
    benchmark::RegisterBenchmark("proc_scan", proc_scan)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("kiln_read_uid_power_delta", power_delta_poll)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("kiln_read_uid_cpu_cycles", uid_cpu_cycles_poll)
        ->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        stop_population();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_population();
    g_registry.stop_tracking();
    return 0;
}
