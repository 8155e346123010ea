// What tests of the RTP manager talk to: a media peer on 127.0.0.1 that sends
// RTP and receives what the phone sends (with the source port), a listener that
// records an entry's reports, and a look at whether a thread sleeps.
#pragma once

#include "rtp/rtp_manager.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qdtest {

class MediaPeer {
public:
    struct Datagram {
        std::vector<uint8_t> bytes;
        uint32_t from_address = 0; // host order
        uint16_t from_port = 0;
    };

    // Bound to 127.0.0.1:port (0: any free port); ok() false when it could not bind.
    explicit MediaPeer(uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t n = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &n);
        port_ = ntohs(at.sin_port);
    }
    ~MediaPeer() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    MediaPeer(const MediaPeer&) = delete;
    MediaPeer& operator=(const MediaPeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    // Waits up to timeout_ms for one datagram.
    bool receive(Datagram* d, int timeout_ms = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        uint8_t buffer[4096];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0)
            return false;
        d->bytes.assign(buffer, buffer + got);
        d->from_address = ntohl(from.sin_addr.s_addr);
        d->from_port = ntohs(from.sin_port);
        return true;
    }
    // Reads whatever is queued now; the number of datagrams.
    int drain() {
        int n = 0;
        Datagram d;
        while (receive(&d, 0))
            ++n;
        return n;
    }
    bool send_to(uint16_t port, const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               ssize_t(bytes.size());
    }

    // An RTP packet: version 2, payload type pt, sequence number seq, SSRC
    // 0x51C0FFEE, timestamp 160 x seq, payload octets of 0xFF.
    static std::vector<uint8_t> packet(int pt, uint16_t seq, size_t payload, uint32_t ssrc = 0x51C0FFEE) {
        std::vector<uint8_t> p(12 + payload, 0xFF);
        const uint32_t ts = 160u * seq;
        p[0] = 0x80;
        p[1] = uint8_t(pt & 0x7F);
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
        for (int b = 0; b < 4; ++b) {
            p[4 + b] = uint8_t(ts >> (24 - 8 * b));
            p[8 + b] = uint8_t(ssrc >> (24 - 8 * b));
        }
        return p;
    }
    // A 12-octet header as the audio device prepares it (only the payload type counts).
    static const uint8_t* header(int pt) {
        thread_local uint8_t h[12];
        std::fill(h, h + 12, 0);
        h[0] = 0x80;
        h[1] = uint8_t(pt & 0x7F);
        return h;
    }
    // 160 octets of payload.
    static const uint8_t* voice() {
        static const std::vector<uint8_t> frame(160, 0x55);
        return frame.data();
    }
    static uint32_t ssrc_of(const std::vector<uint8_t>& p) {
        return p.size() < 12 ? 0 : uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
    }

private:
    int fd_;
    uint16_t port_ = 0;
};

// Records an entry's reports; on_stream (if set) runs on the receive thread.
class RecordingRtpListener : public QD::RTPSessionListener {
public:
    explicit RecordingRtpListener(Kind kind) : kind_(kind) {}

    void NotifyDtmf(char digit) override {
        std::lock_guard<std::mutex> lock(mutex_);
        digits_.push_back(digit);
        changed_.notify_all();
    }
    void NotifySilence() override {}
    void NotifyRtpStream(bool on) override {
        if (on_stream)
            on_stream(on);
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.push_back(on);
        changed_.notify_all();
    }
    Kind RtpListenerKind() const override { return kind_; }

    std::vector<bool> streams() {
        std::lock_guard<std::mutex> lock(mutex_);
        return streams_;
    }
    std::string digits() {
        std::lock_guard<std::mutex> lock(mutex_);
        return digits_;
    }
    // Waits (at most timeout_ms) until the stream reports are exactly these.
    bool wait_for(const std::vector<bool>& wanted, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return streams_ == wanted; });
    }
    bool wait_for_digits(const std::string& wanted, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return digits_ == wanted; });
    }

    std::function<void(bool)> on_stream;

private:
    Kind kind_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> streams_;
    std::string digits_;
};

inline pid_t current_tid() { return pid_t(::syscall(SYS_gettid)); }

// True when the thread of this process is asleep (state S in its stat line).
inline bool thread_sleeps(pid_t tid) {
    if (tid <= 0)
        return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

} // namespace qdtest
