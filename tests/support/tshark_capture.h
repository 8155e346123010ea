// tshark (Debian package tshark) as an independent dissector of what the phone puts
// on the wire: a capture on the loopback of the test's own network namespace of
// one UDP port, started and waited for with a probe datagram, and read back as
// field lines.
#pragma once

#include "support/command.h"
#include "support/peer_child.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qdtest {

inline const char* const kTsharkPath = "/usr/bin/tshark";

inline std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TsharkCapture {
public:
    // Captures UDP of the ports port to last (0: port alone) and of the port after
    // them, where the probe goes, on lo into a pcapng file of a private folder;
    // ready() tells whether it runs.
    explicit TsharkCapture(uint16_t port, uint16_t last = 0) : port_(port), last_(last ? last : port) {
        char dir[] = "/tmp/qd_tshark_XXXXXX";
        if (!mkdtemp(dir))
            return;
        dir_ = dir;
        capture_ = dir_ + "/cap.pcapng";
        log_ = dir_ + "/tshark.log";
        const uint16_t probe_port = uint16_t(last_ + 1);
        const std::string filter = "udp portrange " + std::to_string(port_) + "-" + std::to_string(last_) +
                                   " or udp port " + std::to_string(probe_port);
        // Each captured datagram prints its destination port on a line of the log.
        pid_ = spawn_peer(
            {kTsharkPath, "-i", "lo", "-l", "-P", "-w", capture_, "-f", filter, "-T", "fields", "-e", "udp.dstport"},
            log_);
        // The capture is ready once it shows a probe datagram to the port after ours.
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(probe_port);
        ready_ = wait_peer_ready(pid_, 60000, [&] {
            sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            return seen(probe_port, probe_port) > 0;
        });
        close(probe);
    }
    ~TsharkCapture() {
        stop();
        unlink(capture_.c_str());
        unlink(log_.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    TsharkCapture(const TsharkCapture&) = delete;
    TsharkCapture& operator=(const TsharkCapture&) = delete;

    bool ready() const { return ready_; }
    // Waits (bounded) until count datagrams to the ports are in the capture, then
    // stops it.
    bool finish(int count) {
        bool all = wait_peer_ready(pid_, 30000, [&] { return seen(port_, last_) >= count; });
        stop();
        return all;
    }
    // tshark -r on the capture with the arguments; its output.
    std::string read(const std::string& arguments) const {
        return command_output(std::string(kTsharkPath) + " -r " + capture_ + " " + arguments + " 2>/dev/null");
    }
    std::vector<std::string> read_lines(const std::string& arguments) const {
        std::vector<std::string> lines;
        std::istringstream fields(read(arguments));
        for (std::string line; std::getline(fields, line);)
            lines.push_back(line);
        return lines;
    }
    std::string log() const { return file_text(log_); }

private:
    // Datagrams to the ports first to last that the capture has printed so far.
    int seen(uint16_t first, uint16_t last) const {
        std::istringstream text(file_text(log_));
        int count = 0;
        for (std::string line; std::getline(text, line);) {
            const long port = std::strtol(line.c_str(), nullptr, 10);
            count += port >= first && port <= last;
        }
        return count;
    }
    void stop() {
        if (pid_ > 0)
            stop_peer(pid_);
    }

    uint16_t port_, last_;
    std::string dir_, capture_, log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace qdtest
