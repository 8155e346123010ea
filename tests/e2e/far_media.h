// The media of far ends in the call tests on the wire: a far end's RTP socket on
// loopback at the port its SDP names, from which it sends a tone as PCMU every
// 20 ms while sending and where it counts what the phone sends it; and a thread
// that steps such far ends for the test's life.
#pragma once

#include "support/audio_signal.h"
#include "support/udp_listener.h"

#include <spandsp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class FarMedia {
public:
    FarMedia(uint16_t port, double tone, uint32_t ssrc, uint16_t seq, uint32_t timestamp)
        : socket_(port), ssrc_(ssrc), seq_(seq), timestamp_(timestamp) {
        const std::vector<int16_t> pcm = qdtest::tone(tone, -10.0, 8000);
        for (int16_t sample : pcm)
            ulaw_.push_back(linear_to_ulaw(sample));
    }
    bool ok() const { return socket_.ok(); }

    // One step of 20 ms: the next packet to the phone's port (while sending), and
    // the count of what arrived.
    void step(uint16_t phone_port) {
        std::string got;
        while (socket_.receive(&got, 0))
            received_.fetch_add(1);
        if (!sending_.load() || phone_port == 0)
            return;
        std::string packet(12, '\0');
        packet[0] = char(0x80);
        packet[1] = 0;
        packet[2] = char(seq_ >> 8);
        packet[3] = char(seq_);
        for (int b = 0; b < 4; ++b) {
            packet[size_t(4 + b)] = char(timestamp_ >> (24 - 8 * b));
            packet[size_t(8 + b)] = char(ssrc_ >> (24 - 8 * b));
        }
        for (size_t i = 0; i < 160; ++i)
            packet += char(ulaw_[(offset_ + i) % ulaw_.size()]);
        offset_ = (offset_ + 160) % ulaw_.size();
        ++seq_;
        timestamp_ += 160;
        socket_.send_to(phone_port, packet);
    }
    void start() { sending_ = true; }
    int received() const { return received_.load(); }
    void reset() { received_ = 0; }

private:
    qdtest::UdpListener socket_;
    uint32_t ssrc_;
    uint16_t seq_;
    uint32_t timestamp_;
    std::vector<uint8_t> ulaw_;
    size_t offset_ = 0;
    std::atomic<bool> sending_{false};
    std::atomic<int> received_{0};
};

// Steps the far ends every 20 ms on a thread of its own until it is destroyed;
// they send to the phone's media port once the test has set it.
class FarMediaPump {
public:
    explicit FarMediaPump(std::vector<FarMedia*> ends) : ends_(std::move(ends)) {
        thread_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            while (!stop_) {
                for (FarMedia* end : ends_)
                    end->step(phone_port);
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~FarMediaPump() {
        stop_ = true;
        thread_.join();
    }
    FarMediaPump(const FarMediaPump&) = delete;
    FarMediaPump& operator=(const FarMediaPump&) = delete;

    std::atomic<uint16_t> phone_port{0};

private:
    std::vector<FarMedia*> ends_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace e2e
