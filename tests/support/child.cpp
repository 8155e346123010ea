#include "support/child.h"
#include "support/peer_child.h"
#include "support/pty.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qdtest {

bool ChildResult::aborted() const { return signaled && signal == SIGABRT; }

void exit_with_test_status() {
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

namespace {

void drain(int fd, std::string& into, bool& open) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
        into.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        open = false;
}

} // namespace

ChildResult run_in_child(const std::function<void()>& body, const ChildOptions& options) {
    ChildResult res;
    int out_pipe[2], err_pipe[2] = {-1, -1};
    PtyPair pty;
    if (::pipe(out_pipe) != 0)
        return res;
    if (options.stderr_on_pty) {
        if (!pty.open()) {
            ::close(out_pipe[0]);
            ::close(out_pipe[1]);
            return res;
        }
    } else if (::pipe(err_pipe) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return res;
    }
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // A test process that dies takes the body with it, and so the peers the
        // body started.
        end_with_parent(parent);
        ::dup2(out_pipe[1], 1);
        ::dup2(options.stderr_on_pty ? pty.slave : err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        if (options.stderr_on_pty) {
            ::close(pty.master);
            ::close(pty.slave);
        } else {
            ::close(err_pipe[0]);
            ::close(err_pipe[1]);
        }
        body();
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(out_pipe[1]);
    int err_fd;
    if (options.stderr_on_pty) {
        ::close(pty.slave);
        pty.slave = -1;
        err_fd = pty.master;
    } else {
        ::close(err_pipe[1]);
        err_fd = err_pipe[0];
    }
    if (pid < 0) {
        ::close(out_pipe[0]);
        if (!options.stderr_on_pty)
            ::close(err_fd);
        return res;
    }

    bool out_open = true, err_open = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            res.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (!out_open) fds[0].fd = -1;
        if (!err_open) fds[1].fd = -1;
        int n = ::poll(fds, 2, static_cast<int>(left < 200 ? left : 200));
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents) drain(out_pipe[0], res.out, out_open);
        if (fds[1].revents) drain(err_fd, res.err, err_open);
    }
    ::close(out_pipe[0]);
    if (!options.stderr_on_pty)
        ::close(err_fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        res.exited = true;
        res.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        res.signaled = true;
        res.signal = WTERMSIG(status);
    }
    return res;
}

} // namespace qdtest
