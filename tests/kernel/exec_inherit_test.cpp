// SPDX-License-Identifier: BSD-3-Clause
// A program the host service execs while it tracks inherits none of the
// tracker's descriptors: maps, cycle counters, the energy file and the BPF
// link are all close-on-exec. Checked on the real kernel, by letting the
// child list what it holds.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cpu_cycle_tracker.h"
#include "sandbox.h"

namespace tolvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Where each of this process's descriptors points, one per line.
std::string own_descriptors() {
    std::string text;
    for (const int fd : open_fds()) {
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0)
            text += std::string(target) + "\n";
    }
    return text;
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
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "\nchild failed";
    return text;
}

TEST(ExecInherit, ChildOfATrackingProcessGetsNoneOfItsDescriptors) {
    TOLVANE_REQUIRE_SANDBOX();
    write_rapl_files("123456\n", "262143328850\n");
    reset_pin_dir();
    ASSERT_EQ(run_loader(TOLVANE_LOAD_PATH), 0) << TOLVANE_LOAD_PATH;

    SoftwareClockKernel kernel;
    auto tracker = CpuCycleTracker::create(kernel);
    ASSERT_TRUE(tracker) << tracker.error().display();
    ASSERT_TRUE((*tracker)->start_tracking());
    // Everything the child must not see is open here.
    const std::string held = own_descriptors();
    ASSERT_THAT(held, HasSubstr("bpf-map"));
    ASSERT_THAT(held, HasSubstr("perf_event"));
    ASSERT_THAT(held, HasSubstr("intel-rapl"));
    ASSERT_THAT(held, HasSubstr("bpf_link"));

    // A descriptor without close-on-exec shows up in the child's listing, so
    // the listing can see what is inherited.
    const int inherited = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 0);
    const std::string child = descriptors_of_exec_child();
    ::close(inherited);
    ASSERT_THAT(child, Not(HasSubstr("child failed")));
    ASSERT_THAT(child, HasSubstr("/dev/null"));
    EXPECT_THAT(child, Not(HasSubstr("bpf-map")));
    EXPECT_THAT(child, Not(HasSubstr("perf_event")));
    EXPECT_THAT(child, Not(HasSubstr("intel-rapl")));
    EXPECT_THAT(child, Not(HasSubstr("bpf_link")));
    (*tracker)->stop_tracking();
    tracker->reset();
}

}  // namespace
}  // namespace tolvane::test
