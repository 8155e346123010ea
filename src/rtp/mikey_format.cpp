#include "rtp/mikey_format.h"

#include "core/base64.h"
#include "core/byte_buffer.h"

#include <cstring>
#include <vector>

namespace mikey {

namespace {

// The common header: version, data type, the T payload next, no verification,
// the CSB ID, the crypto-session octets, and the sender's SSRC and ROC.
void put_header(BufferWriter& w, uint8_t type, uint32_t csb_id, uint32_t ssrc, uint32_t roc) {
    w.put(kVersion).put(type).put(kPayloadT).put(uint8_t(0)).put(csb_id);
    w.put(uint8_t(0)).put(uint8_t(1)).put(ssrc).put(roc);
}

void put_timestamp(BufferWriter& w, uint8_t next, const uint32_t timestamp[2]) {
    w.put(next).put(kTsNtpUtc).put(timestamp[0]).put(timestamp[1]);
}

void put_id(BufferWriter& w, uint8_t next, const std::string& nai) {
    size_t length = nai.size() > 255 ? 255 : nai.size();
    w.put(next).put(uint8_t(0)).put(static_cast<uint8_t>(length));
    w.write(nai.data(), static_cast<int>(length));
}

void put_dh(BufferWriter& w, uint8_t next, const BigInteger* value) {
    unsigned char octets[kDhValueOctets] = {};
    if (value)
        value->to_octets(octets, sizeof octets);
    w.put(next).put(kDhGroupOakley5);
    w.write(octets, sizeof octets);
    w.put(uint8_t(0));
}

// Room for the longest message (two 255-octet identities, two DH values).
constexpr size_t kLongest = 1024;

size_t finished(const BufferWriter& w, unsigned char* out, size_t capacity) {
    if (w.full() || w.pos > capacity)
        return 0;
    std::memcpy(out, w.data, w.pos);
    return w.pos;
}

} // namespace

size_t write_request(const RequestFields& f, unsigned char* out, size_t capacity) {
    unsigned char message[kLongest];
    BufferWriter w(message, sizeof message);
    put_header(w, kDataDhInit, f.csb_id, f.ssrc, f.roc);
    put_timestamp(w, kPayloadRand, f.timestamp);
    unsigned rand_length = f.rand_length > 255 ? 255 : f.rand_length;
    w.put(kPayloadId).put(static_cast<uint8_t>(rand_length));
    w.write(f.rand, static_cast<int>(rand_length));
    put_id(w, kPayloadSp, f.identity);
    w.put(kPayloadDh).put(uint8_t(1)).put(kProtSrtp).put(kPolicyLength);
    for (const auto& parameter : kPolicy)
        w.put(parameter[0]).put(uint8_t(1)).put(parameter[1]);
    put_dh(w, kPayloadLast, f.dh_value);
    return finished(w, out, capacity);
}

size_t write_response(const ResponseFields& f, unsigned char* out, size_t capacity) {
    unsigned char message[kLongest];
    BufferWriter w(message, sizeof message);
    put_header(w, kDataDhResp, f.csb_id, f.ssrc, f.roc);
    put_timestamp(w, kPayloadId, f.timestamp);
    put_id(w, kPayloadId, f.identity);
    put_id(w, kPayloadDh, f.peer_identity);
    put_dh(w, kPayloadDh, f.own_value);
    put_dh(w, kPayloadLast, f.peer_value);
    return finished(w, out, capacity);
}

bool encode_base64(const unsigned char* message, size_t size, QD::String& out_text) {
    std::vector<char> text(size * 2 + 8);
    if (base64_encode(message, size, text.data(), text.size(), 16000) != 0)
        return false;
    size_t length = std::strlen(text.data());
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' '))
        --length;
    text[length] = 0;
    out_text = text.data();
    return true;
}

} // namespace mikey
