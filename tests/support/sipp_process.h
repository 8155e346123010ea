// SIPp, the SIP traffic generator (Debian package sip-tester), run by a test on
// loopback: the process with its arguments, its exit code, a free UDP port, and the
// ports SIPp binds beside its SIP port, which no other program is given.
#pragma once

#include "support/peer_child.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qdtest {

inline const char* const kSippPath = "/usr/bin/sipp";

// Ports SIPp binds beside its SIP port, that no other program is given: a run of
// four for its media (-mp: its audio RTP at the first, its video RTP two above,
// and the RTCP port one above each kept free too) and its control port (-cp)
// after them. They are taken from
// outside the range the kernel hands out for port 0, so that no socket of another
// program or test lands on one; each is bound on every
// address to see that it is free; and the run stays held by a lock, an abstract
// socket named after it, which another fixture, in this or another test process
// of the namespace, finds taken. A run is 8 ports wide, the first at a random one
// so that fixtures starting together rarely try the same; every run is tried.
class SippPorts {
public:
    static constexpr uint16_t kRun = 8;

    SippPorts()
    {
        uint16_t first = 0, last = 0;
        owned_range(&first, &last);
        const unsigned runs = (unsigned(last) - first + 1) / kRun;
        if (runs == 0)
            return;
        std::mt19937 random{uint32_t(getpid()) * 2654435761u ^ uint32_t(std::random_device{}())};
        const unsigned start = random() % runs;
        for (unsigned i = 0; i < runs && lock_ < 0; ++i) {
            const uint16_t base = uint16_t(first + (start + i) % runs * kRun);
            if (take(base))
                base_ = base;
        }
    }
    ~SippPorts()
    {
        if (lock_ >= 0)
            close(lock_);
    }
    SippPorts(const SippPorts&) = delete;
    SippPorts& operator=(const SippPorts&) = delete;

    // 0 when no run was free.
    uint16_t media() const { return base_; }
    uint16_t control() const { return base_ ? uint16_t(base_ + 4) : 0; }

    // The ports the fixture chooses from: above the kernel's range for port 0
    // (/proc/sys/net/ipv4/ip_local_port_range) when there is room, else below it.
    static void owned_range(uint16_t* first, uint16_t* last)
    {
        unsigned lo = 32768, hi = 60999;
        if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
            if (fscanf(f, "%u %u", &lo, &hi) != 2)
                lo = 32768, hi = 60999;
            fclose(f);
        }
        if (hi + 1024 <= 65535) {
            *first = uint16_t((hi + kRun) / kRun * kRun);
            *last = 65535;
        } else {
            *first = uint16_t(lo > 5120 ? lo - 4096 : 1024);
            *last = uint16_t(lo - 1);
        }
    }

    // Whether a UDP port can be bound on every address now.
    static bool bindable(uint16_t port)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

private:
    bool take(uint16_t base)
    {
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const int n = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "qdtest-sipp-ports-%u", unsigned(base));
        const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
            close(fd);
            return false;
        }
        for (uint16_t p = base; p <= base + 4; ++p)
            if (!bindable(p)) {
                close(fd);
                return false;
            }
        lock_ = fd;
        return true;
    }

    int lock_ = -1;
    uint16_t base_ = 0;
};

// A free UDP port on 127.0.0.1 for a peer to bind (closed again here): the first
// of a run of SippPorts held until the test process ends, so that no socket bound
// to port 0 meanwhile (the kernel hands out such ports from its own range, where
// this run never lies) nor another fixture takes it before the peer binds it.
// When no run is free, a port the kernel hands out, which can be taken so.
inline uint16_t free_port()
{
    static std::mutex lock;
    static std::vector<std::unique_ptr<SippPorts>> held;
    auto run = std::make_unique<SippPorts>();
    if (run->media() != 0) {
        const uint16_t port = run->media();
        std::lock_guard<std::mutex> guard(lock);
        held.push_back(std::move(run));
        return port;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
        // Ports of its own (see SippPorts), held until SIPp has ended.
        const bool own_control = !given("-cp"), own_media = !given("-mp");
        if ((own_control || own_media) && ports_.media() == 0) {
            fprintf(stderr, "SippProcess: no free run of ports for SIPp\n");
            return;
        }
        if (own_control)
            all.insert(all.begin(), {"-cp", std::to_string(ports_.control())});
        if (own_media) {
            all.insert(all.begin(), {"-mp", std::to_string(ports_.media())});
            media_port_ = ports_.media();
        }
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
    // The first of SIPp's media ports when the fixture chose them (0: given by -mp).
    uint16_t media_port() const { return media_port_; }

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

    SippPorts ports_;
    uint16_t media_port_ = 0;
    pid_t pid_ = -1;
    bool done_ = false;
    int code_ = -1;
};

} // namespace qdtest
