// A program the host service execs while it holds a built tracker inherits
// none of the tracker's descriptors: maps, cycle counters and the energy file
// are all close-on-exec. Checked on the real kernel, by letting the child list
// what it holds.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpu_cycle_tracker.h"
#include "sandbox.h"

namespace tolvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

void pin(const char* path, bpf_map_type type, std::uint32_t value_size, std::uint32_t entries) {
    const int fd = ::bpf_map_create(type, nullptr, 4, value_size, entries, nullptr);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::bpf_obj_pin(fd, path), 0) << path << ": " << std::strerror(errno);
    ::close(fd);
}

// Runs a shell that prints where each of its descriptors points.
std::string descriptors_of_exec_child() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);  // dup2 clears close-on-exec on the copy
        const char* script = "for f in /proc/$$/fd/*; do echo \"$f $(readlink $f)\"; done";
        ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "\nchild failed";
    return text;
}

TEST(ExecInherit, ChildOfATrackerHolderGetsNoneOfItsDescriptors) {
    TOLVANE_REQUIRE_SANDBOX();
    write_rapl_files("123456\n", "262143328850\n");
    reset_pin_dir();
    const auto cpus = static_cast<std::uint32_t>(::libbpf_num_possible_cpus());
    pin(paths::LAST_RECORDED_CYCLE_MAP, BPF_MAP_TYPE_PERCPU_ARRAY, 8, 1);
    pin(paths::LAST_RUNNING_PID_MAP, BPF_MAP_TYPE_PERCPU_ARRAY, 4, 1);
    pin(paths::UID_CPU_CYCLE_MAP, BPF_MAP_TYPE_PERCPU_HASH, 8, 10240);
    pin(paths::DESYNC_COUNTER, BPF_MAP_TYPE_PERCPU_ARRAY, 8, 1);
    pin(paths::TSC_EVENTS, BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, cpus);

    SoftwareClockKernel kernel;
    auto tracker = CpuCycleTracker::create(kernel);
    ASSERT_TRUE(tracker) << tracker.error().display();

    // A descriptor without close-on-exec shows up in the child's listing, so
    // the listing can see what is inherited.
    const int inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 0);
    const std::string control = descriptors_of_exec_child();
    ::close(inherited);
    ASSERT_THAT(control, Not(HasSubstr("child failed")));
    ASSERT_THAT(control, HasSubstr("/dev/null"));
    EXPECT_THAT(control, Not(HasSubstr("bpf-map")));
    EXPECT_THAT(control, Not(HasSubstr("perf_event")));
    EXPECT_THAT(control, Not(HasSubstr("intel-rapl")));
    EXPECT_THAT(control, Not(HasSubstr("bpf-link")));
    tracker->reset();
}

}  // namespace
}  // namespace tolvane::testing
