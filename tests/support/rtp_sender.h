// Sends RTP to a port on 127.0.0.1 the way a paging server does: a 12-byte
// header and 160 bytes of payload (20 ms of G.711) every 20 ms.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qdtest {

class RtpSender {
public:
    // Sends from `from` (an address of 127.0.0.0/8).
    explicit RtpSender(const char* from = "127.0.0.1") : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    ~RtpSender() { close(fd_); }

    // count packets of payload type pt, 20 ms apart.
    void send(uint16_t port, int pt, int count) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<uint8_t> packet(12 + 160, 0xFF);
        for (int i = 0; i < count; ++i, ++sequence_, timestamp_ += 160) {
            packet[0] = 0x80;
            packet[1] = uint8_t(pt & 0x7F);
            packet[2] = uint8_t(sequence_ >> 8);
            packet[3] = uint8_t(sequence_);
            for (int b = 0; b < 4; ++b) {
                packet[4 + b] = uint8_t(timestamp_ >> (24 - 8 * b));
                packet[8 + b] = uint8_t(0x51C0FFEEu >> (24 - 8 * b));
            }
            sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // One datagram as it is.
    void send_raw(uint16_t port, const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    RtpSender(const RtpSender&) = delete;
    RtpSender& operator=(const RtpSender&) = delete;

private:
    int fd_;
    uint16_t sequence_ = 1;
    uint32_t timestamp_ = 0;
};

// Polls the condition every 10 ms for at most timeout_ms; its last answer.
template <class Condition>
bool wait_until(Condition condition, int timeout_ms = 5000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The first of four consecutive UDP ports that are free on this host now.
inline uint16_t free_port_quad() {
    std::mt19937 random{uint32_t(getpid())};
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint16_t base = uint16_t(20000 + 2 * (random() % 10000));
        bool free = true;
        std::vector<int> fds;
        for (uint16_t p = base; p < base + 4 && free; ++p) {
            int fd = socket(AF_INET6, SOCK_DGRAM, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(p);
            a.sin6_addr = in6addr_any;
            free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            fds.push_back(fd);
        }
        for (int fd : fds)
            close(fd);
        if (free)
            return base;
    }
    return 0;
}

} // namespace qdtest
