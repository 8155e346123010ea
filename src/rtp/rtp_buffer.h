// The receive buffer of an RTP session: either the simple queue or the adaptive
// queue, in which the jitter buffer engine decides every 20 ms which stored packet
// or how much silence is played.
//
// The RTP receive thread puts packets and the audio device thread reads frames,
// both under the buffer's monitor (the receiver takes it). The engine calls the
// adaptive queue back only from inside the engine calls the queue makes, so
// every callback runs under that same lock.
#pragma once

#include "core/qd_monitor.h"
#include "rtp/jitter_buffer.h"
#include "rtp/rtp_packet_queue.h"

#include <cstdint>
#include <memory>

class ALog;

class RTP_Buffer_Queue_Adv : public RTP_Packet_Interface, public cJB_CallBack {
public:
    using cJB_CallBack::ExtractPacket;
    using cJB_CallBack::FreePacket;

    static constexpr int32_t kEngineCapacity = 20;

    // Samples of a payload: G.729 (payload type 18) 80 per 10-byte frame and 80
    // for a trailing 2-byte comfort-noise frame; G.711 one per byte.
    static int32_t SamplesOf(uint32_t payload_type, int32_t length);

    // Creates the engine (capacity 20, records on) and loads the parameter table.
    RTP_Buffer_Queue_Adv();
    // Deletes the engine first, which gives back every packet it holds.
    ~RTP_Buffer_Queue_Adv() override;

    // False when the packet was not stored (no free slot, or the engine refused it).
    bool PutPacket(uint32_t seq, uint32_t timestamp, uint32_t payload_type, const void* data, int32_t length);
    // Takes the next 20 ms from the engine and makes it the current packet, or
    // leaves none (silence).
    void PrepareFrame();

    bool HasPacket() override { return current_ != -1; }
    RTP_Packet_Slot* GetPacket() override { return &pool_[current_]; }
    void ReleasePacket() override;

    // 8 kHz ticks since construction, on the timer services' monotonic clock.
    uint32_t GetTime() override;
    void FreePacket(cJB_Handle index) override;
    uint8_t ExtractPacket(cJB_Handle index, cJB_Handle* first, cJB_Handle* second, int32_t samples) override;
    // The engine's record, in network byte order, into the capture log's record stream.
    void LogEvent(const cJB_EventRecord* record) override;

    // A slot of the pool, by index (the handles the engine passes).
    const RTP_Packet_Slot& SlotAt(int32_t index) { return pool_[index]; }
    int32_t Count() const { return count_; }
    const RTP_Depth_Stats& Stats() const { return stats_; }
    int32_t FreeCount() const { return pool_.FreeCount(); }
    uint32_t NoRoomCount() const { return no_room_; }
    uint32_t NotSplitCount() const { return not_split_; }
    uint32_t BadG729Count() const { return bad_g729_; }

private:
    int32_t current_ = -1;
    RTP_Packet_Pool pool_;
    RTP_Depth_Stats stats_;
    int32_t count_ = 0;
    int64_t start_us_;
    cJB_Instance* engine_ = nullptr;
    ALog* alog_;
    uint32_t no_room_ = 0;
    uint32_t not_split_ = 0;
    uint32_t bad_g729_ = 0;
};

class RTP_Buffer : public QD::Monitor {
public:
    // Adaptive: the engine-driven queue; else the simple queue with the threshold.
    RTP_Buffer(int32_t start_threshold, bool adaptive);
    ~RTP_Buffer() override;

    bool PutPacket(uint32_t seq, uint32_t timestamp, uint32_t payload_type, const void* data, int32_t length);
    // Adaptive: consumes one 20 ms frame of the engine, packet or not.
    RTP_Packet_Interface* GetPacketInterface();
    const RTP_Depth_Stats& GetDepthStats() const;
    int32_t GetPacketCount() const;
    bool IsAdaptive() const { return adaptive_; }

private:
    bool adaptive_;
    std::unique_ptr<RTP_Buffer_Queue_Old> simple_;
    std::unique_ptr<RTP_Buffer_Queue_Adv> adv_;
};
