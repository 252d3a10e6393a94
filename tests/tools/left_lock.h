/* SPDX-License-Identifier: BSD-3-Clause */
// A process that takes an exclusive flock on a directory (opened as the
// library opens the pin directory) and then leaves it where /proc/locks no
// longer tells who holds it: a flock belongs to the open file, and
// /proc/locks keeps the pid of the process that took it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tolvane::test {

enum class LockLeft {
    kept,               // the taker holds it
    to_child_on_exit,   // the taker forks and exits, as a daemon starts
    to_child_on_close,  // the taker forks, closes its descriptor and lives on
    in_a_socket,        // the taker sends its descriptor to a socket it never reads, and closes it
};

// The taker and its child (-1 where there is none); the taker has been waited
// for when it exits. Kills both when destroyed.
class LeftLock {
  public:
    LeftLock(const std::string& path, LockLeft how) {
        // The child of an exiting taker comes to this process, which then
        // waits for it as for any of its own.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        int report[2];
        if (::pipe(report) != 0) return;
        taker_ = ::fork();
        if (taker_ == 0) {
            ::close(report[0]);
            take_and_leave(path, how, report[1]);
        }
        ::close(report[1]);
        locked_ = taker_ > 0 && ::read(report[0], &child_, sizeof child_) == sizeof child_;
        ::close(report[0]);
        if (how == LockLeft::to_child_on_exit && taker_ > 0) {
            ::waitpid(taker_, nullptr, 0);
            exited_ = true;
        }
    }
    ~LeftLock() {
        // The taker first: its child then comes to this process to wait for.
        for (const pid_t pid : {exited_ ? -1 : taker_, child_}) {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    LeftLock(const LeftLock&) = delete;
    LeftLock& operator=(const LeftLock&) = delete;

    bool locked() const { return locked_; }
    pid_t taker() const { return taker_; }
    pid_t child() const { return child_; }

  private:
    [[noreturn]] static void take_and_leave(const std::string& path, LockLeft how, int report) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
        pid_t child = -1;
        if (how == LockLeft::to_child_on_exit || how == LockLeft::to_child_on_close) {
            child = ::fork();
            if (child == 0) {
                for (;;) ::pause();
            }
            if (how == LockLeft::to_child_on_close) ::close(fd);
        }
        int sockets[2];
        if (how == LockLeft::in_a_socket) {
            if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sockets) != 0 ||
                !send_descriptor(sockets[0], fd)) {
                ::_exit(1);
            }
            ::close(fd);
        }
        (void)!::write(report, &child, sizeof child);
        if (how == LockLeft::to_child_on_exit) ::_exit(0);
        for (;;) ::pause();
    }

    static bool send_descriptor(int socket, int fd) {
        char byte = 0;
        iovec data{.iov_base = &byte, .iov_len = 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof fd);
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        return ::sendmsg(socket, &message, 0) == 1;
    }

    pid_t taker_ = -1;
    pid_t child_ = -1;
    bool locked_ = false;
    bool exited_ = false;
};

}  // namespace tolvane::test
