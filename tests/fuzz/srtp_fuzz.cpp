// Received SRTP packets: any bytes are unprotected as they came (with and without
// the SSRC check), and a packet genuinely protected from the input is unprotected
// after the input has changed one of its octets. Only codes may come back: no
// crash, no read or write outside the packet and the buffer.
#include "fuzz_support.h"
#include "rtp/srtp_context.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const uint8_t kKey[16] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0,
                          0xD6, 0x4F, 0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39};
const uint8_t kSalt[14] = {0x0E, 0xC6, 0x75, 0xAD, 0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdfuzz::start_library();
    static QD::SRTP_Decryptor* decryptor = new QD::SRTP_Decryptor(kKey, kSalt, 0x01020304, 3);
    static QD::SRTP_Encryptor* encryptor = new QD::SRTP_Encryptor(kKey, kSalt, 3);
    uint8_t* out = nullptr;
    int n = 0;
    if (decryptor->unprotect(data, int(size), &out, &n, false) == 0 && (n < 12 || size_t(n) + 4 != size))
        __builtin_trap();
    decryptor->unprotect(data, int(size), &out, &n, true);

    // The input as a packet to send, one octet of it changed on the way.
    if (size < 14)
        return 0;
    std::vector<uint8_t> packet(data + 2, data + size);
    packet[0] = uint8_t(0x80 | (packet[0] & 0x3F));
    if (encryptor->protect(packet.data(), int(packet.size()), &out, &n) != 0)
        return 0;
    std::vector<uint8_t> sent(out, out + n);
    size_t at = ((size_t(data[0]) << 8) | data[1]) % sent.size();
    sent[at] ^= uint8_t(data[1] | 1);
    if (decryptor->unprotect(sent.data(), int(sent.size()), &out, &n, false) == 0)
        __builtin_trap(); // a changed octet was accepted
    return 0;
}
