// SPDX-License-Identifier: BSD-3-Clause
#include "run_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Runs a program to its end under a time limit and returns its output, exit status and duration.
// The child writes to in-memory files instead of pipes, so it cannot stall on a full pipe while
// the parent merely polls for its exit. Those files are read back once the child has been reaped,
// and the result can be turned into text for a failed test.
extern char** environ;

namespace tolvane::test {
namespace {

double now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The child's writes moved the file offset it shares with fd, hence the seek to 0. Takes ownership
// of fd and closes it.
std::string read_back(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& argv, const ToolOptions& options) {
    ToolRun run;
    const int out_fd = ::memfd_create("tool-stdout", MFD_CLOEXEC);
    const int err_fd = ::memfd_create("tool-stderr", MFD_CLOEXEC);
    int pipe_fds[2] = {-1, -1};
    if (options.stdout_closed_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    for (const std::string& e : options.env) env_strings.push_back(e);
    std::vector<char*> env;
    // Pointers are taken only once env_strings has stopped growing, since a reallocation would
    // leave them dangling.
    for (std::string& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);

    const double start = now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(options.stdout_closed_pipe ? pipe_fds[1] : out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        // Comes after the redirections, which would otherwise open the listed descriptors again.
        for (const int fd : options.closed_fds) ::close(fd);
        ::execve(args[0], args.data(), env.data());
        const char* why = std::strerror(errno);
        (void)!::write(STDERR_FILENO, "exec failed: ", 13);
        (void)!::write(STDERR_FILENO, why, std::strlen(why));
        ::_exit(127);
    }
    // The pipe has no reader only when both processes have dropped the read end; the child's copy
    // goes at exec.
    if (options.stdout_closed_pipe) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        const double elapsed = now() - start;
        // The kill is sent once and polling goes on until the child is reaped, so a run killed
        // here reports signal 9 and keeps exit_code -1.
        if (elapsed > options.timeout_seconds && !run.timed_out) {
            run.timed_out = true;
            ::kill(pid, SIGKILL);
        }
        if (options.while_running && !run.timed_out) options.while_running(elapsed, pid);
        ::usleep(20000);
    }
    run.seconds = now() - start;
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.out = read_back(out_fd);
    run.err = read_back(err_fd);
    return run;
}

std::string describe(const ToolRun& run) {
    return "exit code " + std::to_string(run.exit_code) + ", signal " + std::to_string(run.signal) +
           (run.timed_out ? " (timed out)" : "") + ", " + std::to_string(run.seconds) +
           " s\n--- stdout:\n" + run.out + "--- stderr:\n" + run.err;
}

}  // namespace tolvane::test
