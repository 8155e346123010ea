// Received SRTCP packets: any bytes are unprotected; a report genuinely protected
// from the input is unprotected after one of its octets under the tag changed.
// Only codes come back: no crash, nothing read or written outside the packet and
// the buffer.
#include "fuzz_support.h"
#include "rtp/srtcp.h"

#include <cstdint>
#include <vector>

namespace {

const uint8_t kKey[16] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0,
                          0xD6, 0x4F, 0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39};
const uint8_t kSalt[14] = {0x0E, 0xC6, 0x75, 0xAD, 0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdfuzz::start_library();
    static QD::SRTCP_Decryptor* decryptor = new QD::SRTCP_Decryptor(kKey, kSalt, 3);
    static QD::SRTCP_Encryptor* encryptor = new QD::SRTCP_Encryptor(kKey, kSalt, 3);
    uint8_t* out = nullptr;
    int n = 0;
    if (decryptor->srtcp_unprotect(data, int(size), &out, &n) == 0 && size_t(n) + 8 != size)
        __builtin_trap();

    if (size < 10)
        return 0;
    encryptor->set_index(data[0]);
    std::vector<uint8_t> report(data + 2, data + size);
    if (encryptor->srtcp_protect(report.data(), int(report.size()), &out, &n) != 0)
        return 0;
    std::vector<uint8_t> sent(out, out + n);
    size_t at = data[1] % (sent.size() - 4);
    sent[at] ^= uint8_t(data[0] | 1);
    if (decryptor->srtcp_unprotect(sent.data(), int(sent.size()), &out, &n) == 0)
        __builtin_trap(); // a changed octet was accepted
    return 0;
}
