#include "support/peer_child.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qdtest {

void end_with_parent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(124);
}

pid_t spawn_peer(const std::vector<std::string>& args, const std::string& logfile, const std::string& netns,
                 bool ownGroup, const std::string& workdir) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) {
        if (pid > 0 && ownGroup)
            ::setpgid(pid, pid);
        return pid;
    }
    end_with_parent(parent);
    if (ownGroup)
        ::setpgid(0, 0);
    if (!netns.empty()) {
        const int fd = ::open(netns.c_str(), O_RDONLY);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
            ::_exit(125);
        ::close(fd);
    }
    const int out = ::open(logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0)
        ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0)
        ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

bool wait_peer_ready(pid_t& pid, int timeoutMs, const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid > 0 && std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void stop_peer(pid_t& pid, bool group) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 250 && !ended; ++i) {
        int status = 0;
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (group)
        ::kill(-pid, SIGKILL);
    else if (!ended)
        ::kill(pid, SIGKILL);
    if (!ended)
        ::waitpid(pid, nullptr, 0);
    pid = -1;
}

} // namespace qdtest
