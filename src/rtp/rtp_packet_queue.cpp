#include "rtp/rtp_packet_queue.h"

#include "esl/esl_assert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

void RTP_Packet_Slot::Fill(uint32_t index, uint32_t seq, uint32_t timestamp, uint32_t payload_type,
                           const void* data, int32_t length) {
    ESL_ASSERT(!m_used);
    m_used = true;
    m_index = index;
    m_seq = seq;
    m_timestamp = timestamp;
    m_payload_type = payload_type;
    m_length = std::max(0, std::min(length, kCapacity));
    if (m_length > 0)
        std::memcpy(m_data, data, static_cast<size_t>(m_length));
}

void RTP_Packet_Slot::Clear() {
    ESL_ASSERT(m_used);
    m_used = false;
    m_index = 255;
    m_length = 0;
}

void RTP_Packet_Slot::Append(const void* data, int32_t n) {
    const int32_t k = std::min(kCapacity - m_length, n);
    if (k <= 0)
        return;
    std::memcpy(m_data + m_length, data, static_cast<size_t>(k));
    m_length += k;
}

void RTP_Packet_Slot::Prepend(const void* data, int32_t n) {
    const int32_t k = std::min(kCapacity - m_length, n);
    if (k <= 0)
        return;
    std::memmove(m_data + k, m_data, static_cast<size_t>(m_length));
    std::memcpy(m_data, data, static_cast<size_t>(k));
    m_length += k;
}

RTP_Packet_Pool::RTP_Packet_Pool() {
    for (intptr_t i = 0; i < kSlots; ++i)
        free_.push(reinterpret_cast<void*>(i));
}

int32_t RTP_Packet_Pool::Allocate(uint32_t seq, uint32_t timestamp, uint32_t payload_type, const void* data,
                                  int32_t length) {
    if (free_.empty())
        return -1;
    const int32_t index = static_cast<int32_t>(reinterpret_cast<intptr_t>(free_.pop()));
    slots_[index].Fill(static_cast<uint32_t>(index), seq, timestamp, payload_type, data, length);
    return index;
}

void RTP_Packet_Pool::Free(int32_t index) {
    RTP_Packet_Slot& slot = slots_[index]; // the index is checked before it is queued
    free_.push(reinterpret_cast<void*>(static_cast<intptr_t>(index)));
    slot.Clear();
}

void RTP_Depth_Stats::Add(int32_t value) {
    if (!initialised) {
        initialised = true;
        min = value;
    }
    min = std::min(min, value);
    max = std::max(max, value);
    sum += value;
    ++count;
}

RTP_Packet_Interface::~RTP_Packet_Interface() = default;

namespace {

// a comes after b in 16-bit serial order.
inline bool after(uint32_t a, uint32_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) >= 1; }

} // namespace

RTP_Buffer_Queue_Old::RTP_Buffer_Queue_Old(int32_t start_threshold) : m_start_threshold(start_threshold) {}

RTP_Buffer_Queue_Old::~RTP_Buffer_Queue_Old() {
    while (count_ > 0)
        ReleasePacket();
}

bool RTP_Buffer_Queue_Old::PutPacket(uint32_t seq, uint32_t timestamp, uint32_t payload_type, const void* data,
                                     int32_t length) {
    if (count_ >= kEntries)
        return false;
    const int32_t slot = pool_.Allocate(seq, timestamp, payload_type, data, length);
    if (slot < 0)
        return false;
    if (!m_started && count_ >= m_start_threshold)
        m_started = true;
    entries_[count_++] = Entry{slot, seq};
    top_ = -1;
    stats_.Add(count_);
    return true;
}

int32_t RTP_Buffer_Queue_Old::Top() {
    if (top_ >= 0)
        return top_;
    // The earliest entry comes after no other one. Scanning in arrival order and
    // moving only to a strictly earlier number keeps equal numbers in arrival order.
    int32_t best = 0;
    for (int32_t i = 1; i < count_; ++i)
        if (after(entries_[best].seq, entries_[i].seq))
            best = i;
    auto earliest = [&](int32_t c) {
        for (int32_t i = 0; i < count_; ++i)
            if (after(entries_[c].seq, entries_[i].seq))
                return false;
        return true;
    };
    if (!earliest(best)) {
        // Numbers spread over the whole circle: the order is not transitive there.
        // The first arrived entry that comes after no other, else the first arrived.
        best = 0;
        for (int32_t c = 0; c < count_; ++c)
            if (earliest(c)) {
                best = c;
                break;
            }
    }
    top_ = best;
    return best;
}

bool RTP_Buffer_Queue_Old::HasPacket() { return m_started && count_ > 0; }

RTP_Packet_Slot* RTP_Buffer_Queue_Old::GetPacket() {
    ESL_ASSERT(count_ > 0);
    return &pool_[entries_[Top()].slot];
}

void RTP_Buffer_Queue_Old::ReleasePacket() {
    ESL_ASSERT(count_ > 0);
    const int32_t t = Top();
    pool_.Free(entries_[t].slot);
    std::memmove(&entries_[t], &entries_[t + 1], sizeof(Entry) * static_cast<size_t>(count_ - t - 1));
    --count_;
    top_ = -1;
    stats_.Add(count_);
}
