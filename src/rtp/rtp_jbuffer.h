// A second owner of the jitter buffer engine, on the RTP form: whole RTP packets
// are kept by their address and the engine reads their headers. It tells the time
// (8 kHz ticks since its first call) and frees packets; the other callbacks keep
// their defaults, so the engine asks GetSamplesNumber and gets 0. Nothing in the
// phone uses it.
#pragma once

#include "core/qd_monitor.h"
#include "rtp/jitter_buffer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class RTP_JBuffer : public QD::Monitor, public cJB_CallBack {
public:
    using cJB_CallBack::FreePacket;

    RTP_JBuffer();
    ~RTP_JBuffer() override;

    // Copies the RTP packet and hands it to the engine.
    int32_t PutPacket(const void* packet, int32_t length);
    // The next 20 ms as packet addresses and byte lengths (null: silence). The
    // packets handed out stay held until Release.
    int32_t Get20ms(void** first, void** second, int32_t* first_length, int32_t* second_length);
    void Release(void* packet);
    size_t Held() const { return packets_.size(); }

    uint32_t GetTime() override;
    void FreePacket(void* packet, int32_t length) override;

private:
    cJB_Instance* engine_ = nullptr;
    std::map<const void*, std::unique_ptr<std::vector<unsigned char>>> packets_;
    bool started_ = false;
    int64_t start_us_ = 0;
};
