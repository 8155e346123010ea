#include "rtp/srtcp.h"

#include "esl/esl_debug_group.h"
#include "rtp/rtp_bytes.h"
#include "rtp/tmmh2.h"

#include <srtp2/auth.h>
#include <srtp2/cipher.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <string>

namespace QD {

namespace {

constexpr uint32_t kEFlag = 0x80000000u;

std::string hex_of(const uint8_t* p, int n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bool tracing() { return SrtpDebugGroup()->is_enabled(ESL_Debug_Group::VERBOSE2); }

// The cipher on the counter block of this SSRC and index.
int position(srtp_cipher_t* cipher, uint32_t ssrc, uint32_t index) {
    uint8_t iv[16] = {};
    QD::write_be32(iv + 4, ssrc);
    iv[12] = uint8_t(index >> 8);
    iv[13] = uint8_t(index);
    return int(srtp_cipher_set_iv(cipher, iv, srtp_direction_encrypt));
}

} // namespace

SRTCP_Encryptor::SRTCP_Encryptor(const uint8_t* master_key, const uint8_t* master_salt, unsigned services)
    : SRTP_Context(master_key, master_salt, services, kSrtcpLabels) {
    std::memset(buffer_, 0, sizeof buffer_);
}

int SRTCP_Encryptor::srtcp_protect(const uint8_t* packet, int length, uint8_t** out_packet, int* out_length) {
    *out_packet = buffer_;
    *out_length = 0;
    if (!packet || length < 8 || length > kMaxCompound)
        return int(srtp_err_status_bad_param);
    const int L = length, T = keys_.tag_length;
    std::memcpy(buffer_, packet, size_t(L));
    std::memset(buffer_ + L, 0, sizeof buffer_ - size_t(L));
    const uint32_t ssrc = QD::read_be32(buffer_ + 4);
    debug("srtcp_protect: ssrc = %u", unsigned(ssrc));
    index_ &= ~kEFlag;
    if (index_ >= kIndexLimit)
        return int(srtp_err_status_key_expired);
    if (int status = position(keys_.cipher, ssrc, index_))
        return status;
    debug("srtcp_protect: hdr->length = %u", unsigned((buffer_[2] << 8) | buffer_[3]));
    debug("srtcp_protect: pkt_octet_len = %u", unsigned(L));
    uint8_t* trailer = buffer_ + L;
    QD::write_be32(trailer, index_);
    debug("srtcp_protect: index = %u", unsigned(index_));
    uint8_t* tag = trailer + 4;
    if (T > 0) {
        std::memset(tag, 0, size_t(T));
        if (tracing())
            debug("srtcp_protect tag and following four octets:            %s", hex_of(tag, T + 4).c_str());
        uint32_t n = uint32_t(T);
        if (int status = int(srtp_cipher_output(keys_.cipher, tag, &n)))
            return status;
        if (tracing())
            debug("srtcp_protect tag (k prefix) and following four octets: %s", hex_of(tag, T + 4).c_str());
    }
    if (services() & kSrtpConfidentiality) {
        debug("srtcp_protect: enc_octet_len = %u", unsigned(L - 8));
        uint32_t n = uint32_t(L - 8);
        int status = int(srtp_cipher_encrypt(keys_.cipher, buffer_ + 8, &n));
        QD::write_be32(trailer, index_ | kEFlag);
        if (status)
            return status;
    }
    if (T > 0) {
        keys_.auth->type->start(keys_.auth->state);
        if (int status = int(keys_.auth->type->compute(keys_.auth->state, buffer_, L + 4, T, tag)))
            return status;
        if (tracing())
            debug("srtcp_protect tag and following four octets:            %s", hex_of(tag, T + 4).c_str());
    }
    *out_length = L + 4 + T;
    debug("srtcp_protect: pkt_octet_len = %u", unsigned(*out_length));
    ++index_;
    return 0;
}

SRTCP_Decryptor::SRTCP_Decryptor(const uint8_t* master_key, const uint8_t* master_salt, unsigned services)
    : SRTP_Context(master_key, master_salt, services, kSrtcpLabels) {}

int SRTCP_Decryptor::srtcp_unprotect(const uint8_t* packet, int length, uint8_t** out_packet, int* out_length) {
    *out_packet = buffer_;
    *out_length = 0;
    const int T = keys_.tag_length;
    if (!packet || length < 12 + T || length > kMaxPacket)
        return int(srtp_err_status_bad_param);
    const int N = length;
    std::memcpy(buffer_, packet, size_t(N));
    debug("srtcp_unprotect: pkt_octet_len = %u", unsigned(N));
    const uint32_t ssrc = QD::read_be32(buffer_ + 4);
    debug("srtcp_unprotect: ssrc = %u", unsigned(ssrc));
    index_ = QD::read_be32(buffer_ + N - T - 4) & ~kEFlag;
    debug("srtcp_unprotect: hdr->length = %u", unsigned((buffer_[2] << 8) | buffer_[3]));
    debug("srtcp_unprotect: index = %u", unsigned(index_));
    if (position(keys_.cipher, ssrc, index_) != 0)
        return int(srtp_err_status_cipher_fail);
    if (T > 0) {
        uint8_t computed[kTmmh2TagLength] = {};
        uint32_t n = uint32_t(T);
        if (int status = int(srtp_cipher_output(keys_.cipher, computed, &n)))
            return status;
        if (tracing())
            debug("srtcp_unprotect tag (k prefix):          %s", hex_of(computed, T).c_str());
        keys_.auth->type->start(keys_.auth->state);
        if (keys_.auth->type->compute(keys_.auth->state, buffer_, N - T, T, computed) != srtp_err_status_ok)
            return int(srtp_err_status_auth_fail);
        const uint8_t* carried = buffer_ + N - T;
        if (tracing()) {
            debug("srtcp_unprotect tag:          %s", hex_of(computed, T).c_str());
            debug("srtcp_unprotect tag (packet): %s", hex_of(carried, T).c_str());
        }
        uint8_t difference = 0;
        for (int i = 0; i < T; ++i)
            difference = uint8_t(difference | (computed[i] ^ carried[i]));
        if (difference)
            return int(srtp_err_status_auth_fail);
    }
    const int L = N - T - 4;
    if (services() & kSrtpConfidentiality) {
        debug("srtcp_unprotect: enc_octet_len = %u", unsigned(L - 8));
        uint32_t n = uint32_t(L - 8);
        if (int status = int(srtp_cipher_decrypt(keys_.cipher, buffer_ + 8, &n)))
            return status;
    }
    *out_length = L;
    return 0;
}

} // namespace QD
