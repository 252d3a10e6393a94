// SPDX-License-Identifier: BSD-3-Clause
#include "workload.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tolvane::test {

std::int64_t process_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void become_worker(uid_t uid, std::optional<int> cpu) {
    ::close_range(3, ~0u, 0);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        ::_exit(2);
    }
    if (cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*cpu, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(3);
    }
}

pid_t spawn_stepped_worker(uid_t uid, int cpu, std::int64_t budget_ns) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    become_worker(uid, cpu);
    const timespec pause{.tv_sec = 0, .tv_nsec = 50'000};
    volatile std::uint64_t sink = 0;
    for (std::int64_t used = process_cpu_ns(); used < budget_ns; used = process_cpu_ns()) {
        const std::int64_t step_end = used + 1'000'000;
        while (process_cpu_ns() < step_end) {
            for (int i = 0; i < 1000; ++i) sink = sink + static_cast<std::uint64_t>(i);
        }
        ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
}

std::uint64_t reap_with_cpu_time(pid_t pid) {
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    std::uint64_t ns = 0;
    std::ifstream("/proc/" + std::to_string(pid) + "/schedstat") >> ns;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
    return ns;
}

std::uint64_t program_stat(int prog_fd, interval_stat which) {
    bpf_prog_info info{};
    std::uint32_t ids[32] = {};
    info.nr_map_ids = 32;
    info.map_ids = reinterpret_cast<std::uintptr_t>(ids);
    std::uint32_t len = sizeof info;
    if (::bpf_obj_get_info_by_fd(prog_fd, &info, &len) != 0) return 0;
    for (std::uint32_t i = 0; i < info.nr_map_ids && i < 32; ++i) {
        const int fd = ::bpf_map_get_fd_by_id(ids[i]);
        if (fd < 0) continue;
        bpf_map_info map{};
        std::uint32_t map_len = sizeof map;
        const bool ours = ::bpf_obj_get_info_by_fd(fd, &map, &map_len) == 0 &&
                          std::strcmp(map.name, TOLVANE_MAP_INTERVAL_STATS) == 0 &&
                          map.value_size == sizeof(interval_stats);
        std::uint64_t sum = 0;
        if (ours) {
            std::vector<interval_stats> values(
                static_cast<std::size_t>(::libbpf_num_possible_cpus()));
            const std::uint32_t key = 0;
            if (::bpf_map_lookup_elem(fd, &key, values.data()) == 0) {
                for (const auto& v : values) sum += v.count[which];
            }
        }
        ::close(fd);
        if (ours) return sum;
    }
    ADD_FAILURE() << "the program has no " << TOLVANE_MAP_INTERVAL_STATS << " map";
    return 0;
}

}  // namespace tolvane::test
