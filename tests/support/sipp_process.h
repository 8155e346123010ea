// SIPp, the SIP traffic generator (Debian package sip-tester), run by a test on
// loopback: the process with its arguments, its exit code, and a free UDP port.
#pragma once

#include "support/peer_child.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qdtest {

inline const char* const kSippPath = "/usr/bin/sipp";

// A free UDP port on 127.0.0.1 (closed again for SIPp to bind).
inline uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class SippProcess {
public:
    // output: file that receives what SIPp writes (its screen and errors).
    explicit SippProcess(const std::vector<std::string>& args, const std::string& output = "/dev/null")
    {
        std::vector<std::string> all = args;
        // SIPp otherwise binds its control port 8888 and its media ports from 6000
        // up in whatever namespace it runs, beside any program of the user's there.
        auto given = [&args](const char* opt) {
            for (const auto& a : args)
                if (a == opt)
                    return true;
            return false;
        };
        if (!given("-cp"))
            all.insert(all.begin(), {"-cp", std::to_string(free_port())});
        if (!given("-mp"))
            all.insert(all.begin(), {"-mp", std::to_string(free_port())});
        all.insert(all.begin(), kSippPath);
        // Killed with the test process, should that die first.
        pid_ = spawn_peer(all, output, "", false, "/tmp");
        // A request sent before SIPp has bound its port would be lost (and an
        // answer it sends first would go before the test listens): wait, within
        // bounds, until its port is open.
        for (size_t i = 0; pid_ > 0 && i + 1 < args.size(); ++i)
            if (args[i] == "-p")
                wait_bound(std::atoi(args[i + 1].c_str()));
    }
    ~SippProcess()
    {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Exit code of SIPp (0: every call of the scenario succeeded), -1 when it did
    // not end within the time (0: only looks once). Once it has ended, every later
    // call gives the same code.
    int wait(int timeout_ms)
    {
        if (done_)
            return code_;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                done_ = true;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return code_;
            }
            if (timeout_ms > 0)
                usleep(20000);
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }
    bool started() const { return pid_ > 0; }

private:
    // Waits up to 10 s for a UDP socket on that local port, or for SIPp to end.
    void wait_bound(int port)
    {
        char needle[16];
        snprintf(needle, sizeof needle, ":%04X ", unsigned(port));
        for (int i = 0; i < 500; ++i) {
            std::ifstream udp("/proc/net/udp");
            std::string line;
            while (std::getline(udp, line))
                if (line.find(needle) != std::string::npos && line.find(needle) < 20)
                    return;
            std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
            std::string fields;
            std::getline(stat, fields);
            const size_t close = fields.rfind(')');
            if (fields.empty() || (close != std::string::npos && close + 2 < fields.size() && fields[close + 2] == 'Z'))
                return;
            usleep(20000);
        }
    }

    pid_t pid_ = -1;
    bool done_ = false;
    int code_ = -1;
};

} // namespace qdtest
