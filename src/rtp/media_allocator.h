// The media slots the RTP manager hands to its sessions: each slot has an RTP port,
// the RTCP port above it and an auxiliary port, and is given out as a handle whose
// check value must match the slot's for as long as it is in use. A forged or stale
// handle is refused with an ESL_Exception and changes nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

struct Media_Entry {
    uint16_t rtp_port = 0;
    uint16_t rtcp_port = 0;
    uint16_t aux_port = 0;
    uint32_t check = 0; // the messages call it the hash
    bool in_use = false;
};

struct Media_Handle {
    int32_t index = -1;
    uint32_t check = 0;
};

class Media_Allocator {
public:
    static constexpr uint16_t kFirstRtpPort = 20000;
    static constexpr uint16_t kFirstAuxPort = 13000;

    // Slot i: RTP port 20000 + 2i, RTCP one above, auxiliary port 13000 + i; all
    // free, in ascending order.
    explicit Media_Allocator(int count);

    // Slot i's RTP port becomes base + 2i and its RTCP port one above (16-bit).
    void SetBasePort(uint16_t base);
    // The slot at the head of the free queue with a fresh check value;
    // ESL_Exception "not enough media" when none is free.
    Media_Handle Allocate();
    // Gives the slot back to the tail of the free queue.
    void Release(const Media_Handle& handle);
    // Throws unless the handle names a slot in use with its check value.
    void Validate(const Media_Handle& handle);
    Media_Entry Entry(const Media_Handle& handle);
    uint16_t GetRtpPort(const Media_Handle& handle);
    uint16_t GetRtcpPort(const Media_Handle& handle);
    uint16_t GetAuxPort(const Media_Handle& handle);

    int Allocated();
    // The free queue, head first, and whether a slot is in use (false outside).
    std::vector<int32_t> FreeIndices();
    bool InUse(int32_t index);
    int Count() const { return int(entries_.size()); }

    // The source of check values: by default a generator seeded from
    // "/dev/urandom". Tests install their own (empty: back to the default).
    static void SetCheckSource(std::function<uint32_t()> source);

private:
    void check(const Media_Handle& handle, bool releasing);

    std::recursive_mutex lock_;
    std::deque<int32_t> free_;
    std::vector<Media_Entry> entries_;
    int32_t allocated_ = 0;
};
