#include "support/server_netns.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qdtest {

ServerNetns::~ServerNetns() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string ServerNetns::path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

bool ServerNetns::create(const std::string& peer_cidr, std::string* why) {
    // unshare in a thread of its own changes only that thread's namespace.
    int fd = -1;
    int error = 0;
    std::thread maker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            error = errno;
            return;
        }
        fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            error = errno;
    });
    maker.join();
    if (fd < 0) {
        if (why)
            *why = "no second network namespace: errno " + std::to_string(error);
        return false;
    }
    fd_ = fd;
    if (std::system(("ip link set peer0 netns " + path() + " >/dev/null 2>&1").c_str()) != 0 ||
        run("ip link set lo up && ip addr add " + peer_cidr + " dev peer0 && ip link set peer0 up") != 0) {
        if (why)
            *why = "peer0 could not be moved into the server namespace";
        return false;
    }
    return true;
}

int ServerNetns::run(const std::string& cmd) const {
    const int rc = std::system((prefix() + "sh -c '" + cmd + "' >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::thread ServerNetns::run_thread(std::function<void()> body) const {
    const int fd = fd_;
    return std::thread([fd, body] {
        if (::setns(fd, CLONE_NEWNET) != 0)
            std::abort();
        body();
    });
}

} // namespace qdtest
