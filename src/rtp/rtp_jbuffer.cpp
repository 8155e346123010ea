#include "rtp/rtp_jbuffer.h"

#include "core/qd_timer_clock.h"

RTP_JBuffer::RTP_JBuffer() { engine_ = cJB_Create(this, 20); }

RTP_JBuffer::~RTP_JBuffer() {
    cJB_Delete(engine_);
    packets_.clear();
}

int32_t RTP_JBuffer::PutPacket(const void* packet, int32_t length) {
    if (!packet || length <= 0)
        return 0;
    const unsigned char* p = static_cast<const unsigned char*>(packet);
    std::unique_ptr<std::vector<unsigned char>> copy(new std::vector<unsigned char>(p, p + length));
    void* address = copy->data();
    packets_[address] = std::move(copy);
    return cJB_PutPacketRTP(engine_, address, length);
}

int32_t RTP_JBuffer::Get20ms(void** first, void** second, int32_t* first_length, int32_t* second_length) {
    return cJB_Get20msRTP(engine_, first, second, first_length, second_length);
}

void RTP_JBuffer::Release(void* packet) { packets_.erase(packet); }

uint32_t RTP_JBuffer::GetTime() {
    const int64_t now = QD::TimerClock::current()->monotonic_us();
    if (!started_) {
        started_ = true;
        start_us_ = now;
    }
    return static_cast<uint32_t>(static_cast<uint64_t>((now - start_us_) / 125));
}

void RTP_JBuffer::FreePacket(void* packet, int32_t) { packets_.erase(packet); }
