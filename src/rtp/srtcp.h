// SRTCP protection of the RTCP reports of an encrypted call, on a key set of its
// own (SRTCP session keys, labels 3, 4, 5): AES-128 counter mode and TMMHv2.
//
// Packet: the compound RTCP packet (L octets, at most 2048) with octets 8 to L-1
// encrypted, then the index word (bit 31: E flag, set when encrypted; bits 30-0:
// the SRTCP index) and the 4-octet tag over octets 0 to L+3. The counter block is
// the cipher salt with the SSRC (octets 4-7 of the packet) XORed into octets 4-7
// and the low 16 bits of the index into octets 12-13; its first 4 keystream octets
// are the tag's prefix, the payload uses the keystream after them.
//
// The encryptor counts its reports from index 0 and refuses index 65536 and later
// with 15 (key expired): only the low 16 bits enter the counter block, so the
// keystream would repeat. The decryptor keeps no replay window: a peer that
// rebuilds its stream starts again at index 0 under the same key, and the tag
// still stops forged reports. A failed call leaves out_length 0.
#pragma once

#include "rtp/srtp_context.h"

namespace QD {

class SRTCP_Encryptor : public SRTP_Context, public SrtcpProtector {
public:
    static constexpr int kMaxCompound = 2048;
    static constexpr uint32_t kIndexLimit = 65536;

    SRTCP_Encryptor(const uint8_t* master_key, const uint8_t* master_salt, unsigned services);
    int srtcp_protect(const uint8_t* packet, int length, uint8_t** out_packet, int* out_length) override;

    uint32_t index() const { return index_; }
    void set_index(uint32_t index) { index_ = index; }

private:
    uint8_t buffer_[kMaxCompound + 4 + 4 + 4]; // the report, index word, tag and four octets the trace shows
    uint32_t index_ = 0;
};

class SRTCP_Decryptor : public SRTP_Context, public SrtcpUnprotector {
public:
    static constexpr int kMaxPacket = 2056;

    SRTCP_Decryptor(const uint8_t* master_key, const uint8_t* master_salt, unsigned services);
    int srtcp_unprotect(const uint8_t* packet, int length, uint8_t** out_packet, int* out_length) override;

    // The index of the last packet read.
    uint32_t index() const { return index_; }

private:
    uint8_t buffer_[kMaxPacket];
    uint32_t index_ = 0;
};

} // namespace QD
