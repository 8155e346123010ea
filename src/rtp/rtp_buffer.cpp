#include "rtp/rtp_buffer.h"

#include "core/qd_log.h"
#include "core/qd_timer_clock.h"
#include "core/terminal.h"
#include "esl/esl_singleton.h"
#include "rtp/alog.h"
#include "rtp/jb_parameters.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kG729 = 18;
constexpr uint32_t kPcma = 8;
constexpr int32_t kHalfFrame = 80;

// Silence of 10 ms: 0xD5 in A-law, 0xFF in u-law (and any other payload).
const unsigned char* silence_for(uint32_t payload_type) {
    static unsigned char ulaw[kHalfFrame], alaw[kHalfFrame];
    static const bool filled = [] {
        std::memset(ulaw, 0xFF, sizeof ulaw);
        std::memset(alaw, 0xD5, sizeof alaw);
        return true;
    }();
    (void)filled;
    return payload_type == kPcma ? alaw : ulaw;
}
} // namespace

int32_t RTP_Buffer_Queue_Adv::SamplesOf(uint32_t payload_type, int32_t length) {
    if (payload_type == kG729)
        return 80 * (length / 10 + (length % 10) / 2);
    return length;
}

RTP_Buffer_Queue_Adv::RTP_Buffer_Queue_Adv()
    : start_us_(QD::TimerClock::current()->monotonic_us()), alog_(ALog::instance()) {
    engine_ = cJB_Create(this, kEngineCapacity);
    cJB_LogEnable(engine_, 1);
    cJB_SetAllParameters(engine_, JB_Parameters::instance()->Values());
}

RTP_Buffer_Queue_Adv::~RTP_Buffer_Queue_Adv() { cJB_Delete(engine_); }

bool RTP_Buffer_Queue_Adv::PutPacket(uint32_t seq, uint32_t timestamp, uint32_t payload_type, const void* data,
                                     int32_t length) {
    const int32_t index = pool_.Allocate(seq, timestamp, payload_type, data, length);
    if (index < 0)
        return false;
    // The samples of what the slot holds (at most 320 bytes, none for a negative length).
    const int32_t samples = SamplesOf(payload_type, pool_[index].GetLength());
    // Counted before the engine sees it: the engine may give it back at once
    // (a duplicate, a late packet), which lowers the count again.
    ++count_;
    const int32_t r = cJB_PutPacket(engine_, static_cast<cJB_Handle>(index), timestamp,
                                    static_cast<int16_t>(static_cast<uint16_t>(seq)), samples);
    if (r == cJB_ERR_CORRUPTED) {
        // Neither kept nor given back by the engine: the slot is ours to free.
        pool_.Free(index);
        --count_;
        return false;
    }
    stats_.Add(count_);
    return true;
}

void RTP_Buffer_Queue_Adv::PrepareFrame() {
    current_ = -1;
    cJB_Handle first = cJB_NO_PACKET, second = cJB_NO_PACKET;
    if (cJB_Get20ms(engine_, &first, &second) != 0) {
        // Nothing to play; a part the engine handed out all the same is ours again.
        if (first != cJB_NO_PACKET)
            FreePacket(first);
        if (second != cJB_NO_PACKET && second != first)
            FreePacket(second);
        return;
    }
    current_ = first == cJB_NO_PACKET ? -1 : static_cast<int32_t>(first);
    if (second == cJB_NO_PACKET || second == first)
        return;
    RTP_Packet_Slot& late = pool_[static_cast<int32_t>(second)];
    if (first == cJB_NO_PACKET) {
        // Silence for the first 10 ms, the packet for the second.
        current_ = static_cast<int32_t>(second);
        if (late.GetPayloadType() != kG729)
            late.Prepend(silence_for(late.GetPayloadType()), kHalfFrame);
        return;
    }
    pool_[current_].Append(late.GetData(), late.GetLength());
    FreePacket(second);
}

void RTP_Buffer_Queue_Adv::ReleasePacket() {
    pool_.Free(current_);
    current_ = -1; // released: nothing current until the next frame
    --count_;
    stats_.Add(count_);
}

uint32_t RTP_Buffer_Queue_Adv::GetTime() {
    const int64_t us = QD::TimerClock::current()->monotonic_us() - start_us_;
    return static_cast<uint32_t>(static_cast<uint64_t>(us / 125));
}

void RTP_Buffer_Queue_Adv::FreePacket(cJB_Handle index) {
    pool_.Free(static_cast<int32_t>(index));
    --count_;
    stats_.Add(count_);
}

uint8_t RTP_Buffer_Queue_Adv::ExtractPacket(cJB_Handle index, cJB_Handle* first, cJB_Handle* second,
                                            int32_t samples) {
    if (pool_.FreeCount() < 2) {
        ++no_room_;
        return 0;
    }
    const int32_t i = static_cast<int32_t>(index);
    RTP_Packet_Slot& slot = pool_[i];
    const int32_t length = slot.GetLength();
    const uint32_t pt = slot.GetPayloadType();
    if (pt == kG729 && (length % 10 != 0 || samples % 80 != 0)) {
        if (bad_g729_ < 10) {
            if (TTerminal* term = TTerminal::active_or_null())
                term->printf("[%2d, %d] ExtractPacket %d samples\n", i, length, samples);
            else
                ESL_Singleton<QD::GlobalLog>::instance()->info("[%2d, %d] ExtractPacket %d samples", i, length,
                                                               samples);
        }
        ++bad_g729_;
        return 0;
    }
    const int32_t bytes = pt == kG729 ? samples / 80 * 10 : samples;
    const int32_t n = std::min(bytes, length);
    if (n == length || n <= 0) {
        ++not_split_;
        return 0;
    }
    const int32_t a = pool_.Allocate(slot.GetSeq(), slot.GetTimestamp(), pt, slot.GetData(), n);
    const int32_t b = pool_.Allocate(slot.GetSeq(), slot.GetTimestamp(), pt, slot.GetData() + n, length - n);
    *first = static_cast<cJB_Handle>(a);
    *second = static_cast<cJB_Handle>(b);
    // The engine holds both parts now and frees the long packet itself, so the
    // count follows the slots in use: two more until that free.
    count_ += 2;
    stats_.Add(count_);
    return 1;
}

void RTP_Buffer_Queue_Adv::LogEvent(const cJB_EventRecord* record) {
    unsigned char bytes[12];
    bytes[0] = record->code;
    bytes[1] = record->instance;
    bytes[2] = static_cast<unsigned char>(record->a >> 8);
    bytes[3] = static_cast<unsigned char>(record->a);
    alog_put32(bytes + 4, record->b);
    alog_put32(bytes + 8, record->c);
    alog_->Write(bytes, sizeof bytes);
}

RTP_Buffer::RTP_Buffer(int32_t start_threshold, bool adaptive) : adaptive_(adaptive) {
    if (adaptive)
        adv_.reset(new RTP_Buffer_Queue_Adv);
    else
        simple_.reset(new RTP_Buffer_Queue_Old(start_threshold));
}

RTP_Buffer::~RTP_Buffer() = default;

bool RTP_Buffer::PutPacket(uint32_t seq, uint32_t timestamp, uint32_t payload_type, const void* data,
                           int32_t length) {
    return adaptive_ ? adv_->PutPacket(seq, timestamp, payload_type, data, length)
                     : simple_->PutPacket(seq, timestamp, payload_type, data, length);
}

RTP_Packet_Interface* RTP_Buffer::GetPacketInterface() {
    if (!adaptive_)
        return simple_.get();
    adv_->PrepareFrame();
    return adv_.get();
}

const RTP_Depth_Stats& RTP_Buffer::GetDepthStats() const { return adaptive_ ? adv_->Stats() : simple_->Stats(); }

int32_t RTP_Buffer::GetPacketCount() const { return adaptive_ ? adv_->Count() : simple_->Size(); }
