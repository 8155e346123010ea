#include "support/dnsmasq.h"
#include "support/peer_child.h"
#include "support/udp_listener.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qdtest {

namespace {

// Whether the process runs in the network namespace at netns (empty: any).
bool in_namespace(pid_t pid, const std::string& netns) {
    if (netns.empty())
        return true;
    struct stat mine, wanted;
    return ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &mine) == 0 &&
           ::stat(netns.c_str(), &wanted) == 0 && mine.st_ino == wanted.st_ino && mine.st_dev == wanted.st_dev;
}

} // namespace

bool dnsmasq_available() { return ::system("command -v dnsmasq >/dev/null 2>&1") == 0; }

Dnsmasq::~Dnsmasq() { stop(); }

bool Dnsmasq::start(const std::vector<std::string>& args, uint16_t udp_port, const std::string& log_file,
                    const std::string& netns) {
    stop();
    std::vector<std::string> all = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=",
                                    "--user=root", "--group=root", "--log-facility=-"};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        // Ends with the process that started it, also one that ends without
        // running this object's destructor (exit_with_test_status, a crash).
        end_with_parent(parent);
        if (!netns.empty()) {
            const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
                ::_exit(125);
            ::close(ns);
        }
        int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ::execvp("dnsmasq", argv.data());
        ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
        // Until it has entered its namespace, the child sees that of this process.
        if (in_namespace(pid_, netns) && process_udp_port_bound(pid_, udp_port))
            return true;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
}

void Dnsmasq::stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

} // namespace qdtest
