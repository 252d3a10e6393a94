// SPDX-License-Identifier: BSD-3-Clause
// A per-UID map too small for the UIDs that run, on the real kernel with the
// program the loader pins: the cycles of every UID that finds the map full
// go to TOLVANE_FULL_MAP_UID's entry, never to another real UID, and the
// power delta gives that entry its share; what finds the map full without
// that entry is counted in the program's own counters.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpu_cycle_tracker.h"
#include "registry.h"
#include "sandbox.h"
#include "tolvane_layout.h"
#include "uid_pairs.h"
#include "workload.h"

#ifndef TOLVANE_LOAD_PATH
#error "TOLVANE_LOAD_PATH must name the built tolvane-load"
#endif

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;

// The loader's least capacity, and more busy UIDs than it holds.
constexpr unsigned MAX_UIDS = 16;
constexpr uid_t FIRST_WORKLOAD_UID = 3'190'001;
constexpr int WORKLOAD_UIDS = 24;
constexpr std::int64_t BUDGET_NS = 40'000'000;
constexpr std::uint64_t FIRST_ENERGY_UJ = 5'000'000;
constexpr std::uint64_t ENERGY_DELTA_UJ = 9'000'000;
// Longer than the interval timers' stop bound: once the link is closed the
// totals change no more after this.
constexpr auto SETTLE = 400ms;
constexpr auto STOPPED_SETTLE = 50ms;

UidValues read_power_delta(Registry& registry) {
    std::vector<std::uint64_t> pairs(PAIR_BUFFER_WORDS);
    return pairs_of(pairs, registry.read_uid_power_delta(pairs.data(), pairs.size()));
}

// Runs one stepped worker under each UID at once, spread over the CPUs,
// and gives each UID's true CPU time from the moment they all start. Each
// worker first stops itself once it has its UID; `while_stopped` runs once
// all of them have stopped and are off their CPUs, so that what it reads is
// what they were charged before the start. Their time before that (as root
// after the fork, then under their UID) is charged to either, depending on
// when the CPU switched: an emulated CPU once spent 7 ms of a 40 ms budget
// there. The truth is each worker's task clock, opened while it is stopped:
// the clock that stands in for the cycle counter counts the time the
// hypervisor takes from a running task and schedstat does not, so one
// worker of a host that had much taken from it read 1.06 of its schedstat.
UidValues run_workers(const std::vector<uid_t>& uids, const std::vector<int>& cpus,
                      const std::function<void()>& while_stopped = {}) {
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        pids.push_back(spawn_stepped_worker(uids[i], cpus[i % cpus.size()], BUDGET_NS, true));
    }
    // A stopping child tells its parent just before it leaves its CPU.
    std::this_thread::sleep_for(STOPPED_SETTLE);
    std::vector<TaskClock> clocks;
    for (const pid_t pid : pids) clocks.emplace_back(pid);
    if (while_stopped) while_stopped();
    for (const pid_t pid : pids) ::kill(pid, SIGCONT);
    UidValues true_ns;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        reap_with_cpu_time(pids[i]);
        true_ns[uids[i]] = clocks[i].ns();
    }
    return true_ns;
}

// Each UID's cycles in `after` less those in `before`.
UidValues less(const UidValues& after, const UidValues& before) {
    UidValues delta;
    for (const auto& [uid, cycles] : after) delta[uid] = cycles - value_or_zero(before, uid);
    return delta;
}

class FullUidMap : public ::testing::Test {
  protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SANDBOX();
        write_rapl_files(std::to_string(FIRST_ENERGY_UJ) + "\n", "262143328850\n");
        reset_pin_dir();
        ASSERT_EQ(run_loader(TOLVANE_LOAD_PATH, {"--max-uids", std::to_string(MAX_UIDS)}), 0);
        prog_fd_ = ::bpf_obj_get(paths::PROGRAM);
        ASSERT_GE(prog_fd_, 0);
        map_fd_ = ::bpf_obj_get(paths::UID_CPU_CYCLE_MAP);
        ASSERT_GE(map_fd_, 0);
        cpus_ = allowed_cpus();
        ASSERT_FALSE(cpus_.empty());
        if (cpus_.size() > 4) cpus_.resize(4);
        possible_cpus_ = static_cast<std::size_t>(::libbpf_num_possible_cpus());
    }
    void TearDown() override {
        if (map_fd_ >= 0) ::close(map_fd_);
        if (prog_fd_ >= 0) ::close(prog_fd_);
    }

    std::set<std::uint32_t> map_keys() const {
        std::set<std::uint32_t> keys;
        std::uint32_t key = 0;
        const std::uint32_t* previous = nullptr;
        while (::bpf_map_get_next_key(map_fd_, previous, &key) == 0) {
            keys.insert(key);
            previous = &key;
        }
        return keys;
    }

    int prog_fd_ = -1;
    int map_fd_ = -1;
    std::vector<int> cpus_;
    std::size_t possible_cpus_ = 0;
};

std::vector<uid_t> workload_uids() {
    std::vector<uid_t> uids;
    for (int i = 0; i < WORKLOAD_UIDS; ++i) uids.push_back(FIRST_WORKLOAD_UID + i);
    return uids;
}

TEST_F(FullUidMap, ChargesTheUidsBeyondCapacityToTheFullMapEntry) {
    SoftwareClockKernel kernel;
    Registry registry(kernel);
    // The power delta's baseline, on the still empty map.
    EXPECT_EQ(read_power_delta(registry).size(), 0u);
    ASSERT_TRUE(registry.start_tracking());
    const std::uint64_t full_before = program_stat(prog_fd_, INTERVAL_STAT_FULL_CHARGES);
    UidValues at_start;
    const UidValues true_ns =
        run_workers(workload_uids(), cpus_, [&] { at_start = uid_cycles(registry); });
    const std::uint64_t full_charges = program_stat(prog_fd_, INTERVAL_STAT_FULL_CHARGES);
    registry.stop_tracking();
    std::this_thread::sleep_for(SETTLE);
    const UidValues cycles = uid_cycles(registry);
    // What each UID was charged while the workers ran.
    const UidValues ran = less(cycles, at_start);
    write_energy_uj(FIRST_ENERGY_UJ + ENERGY_DELTA_UJ);
    const UidValues shares = read_power_delta(registry);

    // The map holds as many real UIDs as it was sized for, and the entry of
    // those that did not fit.
    ASSERT_TRUE(cycles.contains(TOLVANE_FULL_MAP_UID))
        << "no entry for the UIDs that found the map full";
    EXPECT_EQ(cycles.size(), MAX_UIDS + 1);
    EXPECT_GT(full_charges, full_before);
    std::uint64_t true_all = 0, charged_all = ran.at(TOLVANE_FULL_MAP_UID);
    for (const auto& [uid, ns] : true_ns) {
        true_all += ns;
        if (ran.contains(uid)) charged_all += ran.at(uid);
    }
    // All the workload ran is charged once: to its UIDs' entries or to the
    // full-map entry; twice would read about 2. A kernel whose switch path
    // the program charges but the task clock leaves out puts every UID
    // above 1 alike: 1.05 on emulated PREEMPT_RT kernels, and 1.11 on an
    // emulated 6.12 while the host ran two sets of guests.
    const double coverage = static_cast<double>(charged_all) / static_cast<double>(true_all);
    EXPECT_GT(coverage, 0.9);
    EXPECT_LT(coverage, 1.25);
    std::uint64_t true_in = 0, true_out = 0, charged_in = 0;
    int out = 0;
    std::string own_ratios;
    for (const auto& [uid, ns] : true_ns) {
        if (ran.contains(uid)) {
            true_in += ns;
            charged_in += ran.at(uid);
            // A UID with an entry has its own time and nobody else's: as
            // much of it as the workload as a whole is charged, give or take
            // its share of the switch path. Another worker's time in it
            // would read about twice. On this project's CI host (7.3) one
            // UID twice read 1.05 and 1.08 times the coverage, the same UID
            // both times, in no local run: until that is explained the bound
            // leaves it 10 %, and the figures below list every UID's.
            const double own = static_cast<double>(ran.at(uid)) / static_cast<double>(ns);
            own_ratios += fmt::format(" {}={:.4f}", uid, own);
            EXPECT_GT(own, 0.9 * coverage) << "UID " << uid;
            EXPECT_LT(own, 1.10 * coverage) << "UID " << uid;
        } else {
            true_out += ns;
            ++out;
        }
    }
    bpf_prog_info info{};
    std::uint32_t info_size = sizeof info;
    const bool have_info = ::bpf_obj_get_info_by_fd(prog_fd_, &info, &info_size) == 0;
    std::printf("[ figures  ] own entries, charged / true:%s; the program's recursion misses: %s\n",
                own_ratios.c_str(),
                have_info ? std::to_string(info.recursion_misses).c_str() : "unknown");
    EXPECT_GE(out, WORKLOAD_UIDS - static_cast<int>(MAX_UIDS));
    // Everything the UIDs without an entry ran is in the full-map entry,
    // besides what other UIDs of the machine that found it full ran.
    const std::uint64_t full = ran.at(TOLVANE_FULL_MAP_UID);
    EXPECT_GT(static_cast<double>(full), 0.9 * static_cast<double>(true_out));
    std::printf(
        "[ figures  ] %d of %d workload UIDs beyond capacity; charged / true CPU time: "
        "own entries %.4f, full-map entry %.4f, all %.4f\n",
        out, WORKLOAD_UIDS,
        static_cast<double>(charged_in) / static_cast<double>(std::max<std::uint64_t>(true_in, 1)),
        static_cast<double>(full) / static_cast<double>(std::max<std::uint64_t>(true_out, 1)),
        coverage);

    // The energy goes by the same totals: the full-map entry has its share,
    // and no real UID has more than its own cycles earn.
    std::uint64_t total = 0;
    for (const auto& [uid, c] : cycles) total += c;
    ASSERT_GT(total, 0u);
    for (const auto& [uid, c] : cycles) {
        const double expected = static_cast<double>(c) / static_cast<double>(total) *
                                static_cast<double>(ENERGY_DELTA_UJ);
        EXPECT_NEAR(static_cast<double>(value_or_zero(shares, uid)), expected, 1.0)
            << "UID " << uid;
    }
    for (const auto& [uid, share] : shares) EXPECT_TRUE(cycles.contains(uid)) << "UID " << uid;
    registry.take_tracker_for_testing().reset();
}

// A map filled without the full-map entry (here from user space, with the
// program attached by a link of this test, so that no start empties it):
// the cycles of a UID that finds no slot are counted apart.
TEST_F(FullUidMap, CountsChargesThatFindNoEntryAtAll) {
    SoftwareClockKernel kernel;
    Registry registry(kernel);
    // Builds the tracker, which registers the counters the program reads.
    ASSERT_TRUE(registry.start_tracking());
    registry.stop_tracking();
    std::this_thread::sleep_for(SETTLE);
    for (const std::uint32_t key : map_keys()) ASSERT_EQ(::bpf_map_delete_elem(map_fd_, &key), 0);
    // UID 0 is the machine's own work; the others only take slots.
    std::set<std::uint32_t> fillers{0};
    for (std::uint32_t uid = 3'290'001; fillers.size() < MAX_UIDS + TOLVANE_UID_MAP_EXTRA_ENTRIES;
         ++uid) {
        fillers.insert(uid);
    }
    const std::vector<std::uint64_t> zeros(possible_cpus_, 0);
    for (const std::uint32_t uid : fillers) {
        ASSERT_EQ(::bpf_map_update_elem(map_fd_, &uid, zeros.data(), BPF_NOEXIST), 0) << uid;
    }
    const std::uint32_t extra = 3'290'999;
    ASSERT_EQ(::bpf_map_update_elem(map_fd_, &extra, zeros.data(), BPF_NOEXIST), -E2BIG)
        << "the map is not full";
    // No baseline left from the start above: each CPU begins anew.
    const int last_cycle_fd = ::bpf_obj_get(paths::LAST_RECORDED_CYCLE_MAP);
    ASSERT_GE(last_cycle_fd, 0);
    const std::uint32_t state_key = TOLVANE_STATE_KEY;
    ASSERT_EQ(::bpf_map_update_elem(last_cycle_fd, &state_key, zeros.data(), BPF_ANY), 0);
    ::close(last_cycle_fd);

    const std::uint64_t lost_before = program_stat(prog_fd_, INTERVAL_STAT_LOST_CYCLES);
    const std::uint64_t charges_before = program_stat(prog_fd_, INTERVAL_STAT_LOST_CHARGES);
    const std::uint64_t desync_before = registry.read_desync_count();
    const int link = ::bpf_link_create(prog_fd_, 0, BPF_TRACE_RAW_TP, nullptr);
    ASSERT_GE(link, 0) << std::strerror(errno);
    const UidValues true_ns = run_workers({FIRST_WORKLOAD_UID}, cpus_);
    ::close(link);
    std::this_thread::sleep_for(SETTLE);
    const std::uint64_t lost = program_stat(prog_fd_, INTERVAL_STAT_LOST_CYCLES) - lost_before;
    const std::uint64_t charges =
        program_stat(prog_fd_, INTERVAL_STAT_LOST_CHARGES) - charges_before;

    EXPECT_EQ(map_keys(), fillers);
    EXPECT_GT(charges, 0u);
    // The worker's time at least; other UIDs of the machine add theirs.
    const std::uint64_t worker_ns = true_ns.at(FIRST_WORKLOAD_UID);
    EXPECT_GT(static_cast<double>(lost), 0.9 * static_cast<double>(worker_ns));
    std::printf("[ figures  ] lost %" PRIu64 " cycles in %" PRIu64
                " charges; the worker ran %" PRIu64 " ns; desync %" PRIu64 "\n",
                lost, charges, worker_ns, registry.read_desync_count() - desync_before);
    registry.take_tracker_for_testing().reset();
}

// The full-map UID is one that Linux gives no task: the set*uid calls take
// (uid_t)-1 for "leave unchanged" and refuse it as a new ID.
TEST(FullMapUid, IsNoUidATaskCanHave) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const uid_t full = TOLVANE_FULL_MAP_UID;
        const uid_t before = ::getuid();
        int failures = 0;
        if (::setuid(full) == 0 || errno != EINVAL) failures |= 1;
        if (::setreuid(full, full) != 0 || ::getuid() != before) failures |= 2;
        if (::setresuid(full, full, full) != 0 || ::getuid() != before) failures |= 4;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "bits: 1 setuid took it, 2 setreuid, 4 setresuid changed the UID";
}

}  // namespace
}  // namespace tolvane::test
