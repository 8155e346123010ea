// Received RTP packets between the receive thread and the audio device thread:
// a slot per packet (320 payload bytes), a pool of 100 slots reused in the order
// they were freed, the reader's queue interface, the depth statistics, and the
// simple queue that releases packets in 16-bit sequence order once a start
// threshold was reached. Nothing here allocates per packet and nothing locks:
// the owning receive buffer's monitor serialises every call.
#pragma once

#include "esl/esl_queue.h"
#include "rtp/media_array.h"

#include <cstdint>

class RTP_Packet_Slot {
public:
    static constexpr int32_t kCapacity = 320;

    // Takes a packet into a free slot ("!m_used"); at most 320 bytes are kept and
    // a negative length stores none.
    void Fill(uint32_t index, uint32_t seq, uint32_t timestamp, uint32_t payload_type, const void* data,
              int32_t length);
    // Frees the slot ("m_used"): index 255, no bytes.
    void Clear();
    // Adds up to n bytes behind / in front of the held ones, as far as room lasts.
    void Append(const void* data, int32_t n);
    void Prepend(const void* data, int32_t n);

    uint32_t GetIndex() const { return m_index; }
    uint32_t GetPayloadType() const { return m_payload_type; }
    uint32_t GetSeq() const { return m_seq; }
    uint32_t GetTimestamp() const { return m_timestamp; }
    const unsigned char* GetData() const { return m_data; }
    unsigned char* GetData() { return m_data; }
    int32_t GetLength() const { return m_length; }
    bool IsUsed() const { return m_used; }

private:
    uint32_t m_index = 255;
    unsigned char m_data[kCapacity];
    int32_t m_length = 0;
    uint32_t m_seq = 0;
    uint32_t m_timestamp = 0;
    uint32_t m_payload_type = 0;
    bool m_used = false;
};

class RTP_Packet_Pool {
public:
    static constexpr int kSlots = 100;

    RTP_Packet_Pool();
    RTP_Packet_Pool(const RTP_Packet_Pool&) = delete;
    RTP_Packet_Pool& operator=(const RTP_Packet_Pool&) = delete;

    // The index of a newly filled slot, or -1 when all are in use.
    int32_t Allocate(uint32_t seq, uint32_t timestamp, uint32_t payload_type, const void* data, int32_t length);
    void Free(int32_t index);
    int32_t FreeCount() const { return static_cast<int32_t>(free_.size()); }
    RTP_Packet_Slot& operator[](int32_t index) { return slots_[index]; }

private:
    Media_Array<RTP_Packet_Slot, kSlots> slots_;
    ESL_Pointer_Queue free_{kSlots};
};

// The sum is 64-bit: a call of days adds billions of depths.
struct RTP_Depth_Stats {
    bool initialised = false;
    int32_t min = 0;
    int32_t max = 0;
    int64_t sum = 0;
    uint32_t count = 0;

    void Add(int32_t value);
};

// What the reader sees of a queue. GetPacket and ReleasePacket only after
// HasPacket answered true under the same lock.
class RTP_Packet_Interface {
public:
    virtual ~RTP_Packet_Interface();
    virtual bool HasPacket() = 0;
    virtual RTP_Packet_Slot* GetPacket() = 0;
    virtual void ReleasePacket() = 0;
};

// Packets in 16-bit serial order of their sequence numbers (65535 before 0),
// equal numbers in arrival order. Playout starts once start_threshold packets
// were waiting when another arrived, and never stops again.
class RTP_Buffer_Queue_Old : public RTP_Packet_Interface {
public:
    static constexpr int kEntries = RTP_Packet_Pool::kSlots;

    explicit RTP_Buffer_Queue_Old(int32_t start_threshold);
    ~RTP_Buffer_Queue_Old() override;

    // False (packet lost) when all 100 slots are in use.
    bool PutPacket(uint32_t seq, uint32_t timestamp, uint32_t payload_type, const void* data, int32_t length);
    bool HasPacket() override;
    RTP_Packet_Slot* GetPacket() override;
    void ReleasePacket() override;

    int32_t Size() const { return count_; }
    const RTP_Depth_Stats& Stats() const { return stats_; }
    int32_t FreeCount() const { return pool_.FreeCount(); }

private:
    struct Entry {
        int32_t slot;
        uint32_t seq;
    };
    // Position (in arrival order) of the entry that leaves next.
    int32_t Top();

    Entry entries_[kEntries]; // in arrival order
    int32_t count_ = 0;
    int32_t top_ = -1; // cached Top(), -1 when unknown
    bool m_started = false;
    int32_t m_start_threshold;
    RTP_Packet_Pool pool_;
    RTP_Depth_Stats stats_;
};
