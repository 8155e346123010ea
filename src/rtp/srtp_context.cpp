#include "rtp/srtp_context.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"
#include "rtp/srtcp.h"
#include "rtp/tmmh2.h"

#include <srtp2/auth.h>
#include <srtp2/cipher.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

// The library's cipher and authentication types that its public headers leave out.
extern "C" {
extern const srtp_cipher_type_t srtp_aes_icm_128;
extern const srtp_cipher_type_t srtp_null_cipher;
extern const srtp_auth_type_t srtp_null_auth;
}

namespace QD {

const uint32_t kSrtpLabels[3] = {0, 1, 2};
const uint32_t kSrtcpLabels[3] = {3, 4, 5};

namespace {

class SrtpGroup : public ESL_Debug_Group {
public:
    SrtpGroup() : ESL_Debug_Group("srtp", true, 1, 35) {}
};

// The library's key length of AES-128 counter mode with its 14-octet salt.
constexpr int kAesKeyWithSalt = 30;
constexpr int kAesKey = 16;
constexpr int kMasterLength = 30;

std::atomic<int> g_fail_alloc{0};
std::atomic<int> g_fail_derive{0};

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The master key and salt of a hexadecimal text (throws on a wrong digit count).
void decode_hex(const char* text, uint8_t out[kMasterLength]) {
    int digits = 0;
    size_t length = text ? std::strlen(text) : 0;
    while (digits < SRTP_Context::kHexDigits && size_t(digits) < length) {
        int v = hex_value(text[digits]);
        if (v < 0)
            break;
        if (digits % 2 == 0)
            out[digits / 2] = uint8_t(v << 4);
        else
            out[digits / 2] = uint8_t(out[digits / 2] | v);
        ++digits;
    }
    if (digits < SRTP_Context::kHexDigits)
        throw SRTP_Exception("error: too few digits in key/salt (should be %d hexadecimal digits, found %d)",
                             SRTP_Context::kHexDigits, digits);
    if (length > size_t(SRTP_Context::kHexDigits))
        throw SRTP_Exception("error: too many digits in key/salt (should be %d hexadecimal digits, found %ld)",
                             SRTP_Context::kHexDigits, long(length));
}

int library_code(srtp_err_status_t status) {
    // A packet too old for the replay window is a refused replay too.
    return status == srtp_err_status_replay_old ? int(srtp_err_status_replay_fail) : int(status);
}

} // namespace

ESL_Debug_Group* SrtpDebugGroup() { return ESL_Singleton<SrtpGroup>::instance(); }

int SrtpKeySet::Allocate(unsigned services) {
    Free();
    const srtp_cipher_type_t* ct = (services & kSrtpConfidentiality) ? &srtp_aes_icm_128 : &srtp_null_cipher;
    const srtp_auth_type_t* at = (services & kSrtpAuthentication) ? tmmh2_auth_type() : &srtp_null_auth;
    cipher_key_length = (services & kSrtpConfidentiality) ? kAesKey : 0;
    auth_key_length = (services & kSrtpAuthentication) ? kTmmh2KeyLength : 0;
    tag_length = (services & kSrtpAuthentication) ? kTmmh2TagLength : 0;
    srtp_err_status_t status = ct->alloc(&cipher, kAesKeyWithSalt, 0);
    if (status == srtp_err_status_ok)
        status = at->alloc(&auth, auth_key_length, tag_length);
    if (status != srtp_err_status_ok) {
        Free();
        return int(status);
    }
    return 0;
}

void SrtpKeySet::Free() {
    if (cipher)
        srtp_cipher_dealloc(cipher);
    if (auth)
        auth->type->dealloc(auth);
    cipher = nullptr;
    auth = nullptr;
}

int srtp_aes_icm_keystream(const uint8_t* key, const uint8_t* salt, const uint8_t* iv, uint8_t* out, int length) {
    if (length <= 0)
        return 0;
    srtp_cipher_t* cipher = nullptr;
    srtp_err_status_t status = srtp_aes_icm_128.alloc(&cipher, kAesKeyWithSalt, 0);
    if (status != srtp_err_status_ok)
        return int(status);
    uint8_t material[kMasterLength];
    std::memcpy(material, key, kAesKey);
    std::memcpy(material + kAesKey, salt, kSrtpMasterSaltLength);
    uint8_t nonce[16];
    std::memcpy(nonce, iv, sizeof nonce);
    status = srtp_cipher_init(cipher, material);
    if (status == srtp_err_status_ok)
        status = srtp_cipher_set_iv(cipher, nonce, srtp_direction_encrypt);
    uint32_t n = uint32_t(length);
    if (status == srtp_err_status_ok)
        status = srtp_cipher_output(cipher, out, &n);
    std::memset(material, 0, sizeof material);
    srtp_cipher_dealloc(cipher);
    return int(status);
}

int srtp_derive_session_key(const uint8_t* master_key, const uint8_t* master_salt, uint32_t label, uint8_t* out,
                            int length) {
    uint8_t iv[16] = {};
    iv[7] = uint8_t(label);
    return srtp_aes_icm_keystream(master_key, master_salt, iv, out, length);
}

int srtp_init_aes_128_prf_ex(SrtpKeySet* context, const uint8_t* master_key, const uint8_t* master_salt,
                             const uint32_t labels[3]) {
    if (int forced = g_fail_derive.load())
        return forced;
    const int k = context->cipher_key_length, a = context->auth_key_length;
    auto* work = static_cast<uint8_t*>(std::calloc(size_t(std::max(k + k + a, 1)), 1));
    if (!work)
        return int(srtp_err_status_alloc_fail);
    int result = 0;
    if (srtp_derive_session_key(master_key, master_salt, labels[0] & 0xFF, work, k) != 0 ||
        srtp_derive_session_key(master_key, master_salt, labels[2] & 0xFF, work + k, k) != 0 ||
        srtp_cipher_init(context->cipher, work) != srtp_err_status_ok)
        result = int(srtp_err_status_alloc_fail);
    if (result == 0 && (srtp_derive_session_key(master_key, master_salt, labels[1] & 0xFF, work + 2 * k, a) != 0 ||
                        context->auth->type->init(context->auth->state, work + 2 * k, a) != srtp_err_status_ok))
        result = int(srtp_err_status_alloc_fail);
    std::memset(work, 0, size_t(k + k + a));
    std::free(work);
    return result;
}

int srtp_init_aes_128_prf(SrtpKeySet* context, const uint8_t* master_key, const uint8_t* master_salt) {
    return srtp_init_aes_128_prf_ex(context, master_key, master_salt, kSrtpLabels);
}

void SRTP_Context::FailAllocationWith(int code) { g_fail_alloc = code; }
void SRTP_Context::FailDerivationWith(int code) { g_fail_derive = code; }

SRTP_Context::SRTP_Context(const uint8_t* master_key, const uint8_t* master_salt, unsigned services,
                           const uint32_t labels[3], bool inbound)
    : KLog(SrtpDebugGroup()), services_(services) {
    build(master_key, master_salt, labels, inbound);
}

SRTP_Context::SRTP_Context(const char* hex_key_salt, unsigned services, const uint32_t labels[3], bool inbound)
    : KLog(SrtpDebugGroup()), services_(services) {
    uint8_t material[kMasterLength];
    decode_hex(hex_key_salt, material);
    build(material, material + kAesKey, labels, inbound);
    std::memset(material, 0, sizeof material);
}

void SRTP_Context::build(const uint8_t* master_key, const uint8_t* master_salt, const uint32_t labels[3],
                         bool inbound) {
    int status = tmmh2_register();
    if (status == 0)
        status = g_fail_alloc.load();
    const bool rtp = labels[0] == kSrtpLabels[0] && labels[1] == kSrtpLabels[1] && labels[2] == kSrtpLabels[2];
    if (status == 0 && rtp) {
        // The library derives the SRTP session keys itself.
        uint8_t key[kMasterLength];
        std::memcpy(key, master_key, kAesKey);
        std::memcpy(key + kAesKey, master_salt, kSrtpMasterSaltLength);
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        policy.rtp.cipher_type = (services_ & kSrtpConfidentiality) ? SRTP_AES_ICM_128 : SRTP_NULL_CIPHER;
        policy.rtp.cipher_key_len = kAesKeyWithSalt;
        policy.rtp.auth_type = (services_ & kSrtpAuthentication) ? kTmmh2AuthId : SRTP_NULL_AUTH;
        policy.rtp.auth_key_len = (services_ & kSrtpAuthentication) ? kTmmh2KeyLength : 0;
        policy.rtp.auth_tag_len = (services_ & kSrtpAuthentication) ? kTmmh2TagLength : 0;
        policy.rtp.sec_serv = srtp_sec_serv_t(services_ & 3);
        policy.rtcp = policy.rtp;
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
        policy.key = key;
        policy.window_size = 128;
        srtp_t session = nullptr;
        status = int(srtp_create(&session, &policy));
        std::memset(key, 0, sizeof key);
        if (status != 0)
            throw SRTP_Exception("SRTP_Context: srtp_alloc failed with code %d", status);
        session_ = session;
        if (int forced = g_fail_derive.load()) {
            srtp_dealloc(session_);
            session_ = nullptr;
            throw SRTP_Exception("SRTP_Context:  srtp_init_aes_128_prf_ex failed with code %d", forced);
        }
        return;
    }
    if (status == 0)
        status = keys_.Allocate(services_);
    if (status != 0)
        throw SRTP_Exception("SRTP_Context: srtp_alloc failed with code %d", status);
    status = srtp_init_aes_128_prf_ex(&keys_, master_key, master_salt, labels);
    if (status != 0) {
        keys_.Free();
        throw SRTP_Exception("SRTP_Context:  srtp_init_aes_128_prf_ex failed with code %d", status);
    }
}

SRTP_Context::~SRTP_Context() {
    if (session_)
        srtp_dealloc(session_);
    keys_.Free();
}

SRTP_Encryptor::SRTP_Encryptor(const uint8_t* master_key, const uint8_t* master_salt, unsigned services)
    : SRTP_Context(master_key, master_salt, services, kSrtpLabels, false) {}

int SRTP_Encryptor::protect(const uint8_t* packet, int length, uint8_t** out_packet, int* out_length) {
    *out_packet = buffer_;
    *out_length = 0;
    if (!packet || length < 0 || length > kMaxProtect)
        return int(srtp_err_status_bad_param);
    std::memcpy(buffer_, packet, size_t(length));
    int n = length;
    int status = library_code(srtp_protect(session_, buffer_, &n));
    *out_length = status == 0 ? n : length;
    return status;
}

SRTP_Decryptor::SRTP_Decryptor(const uint8_t* master_key, const uint8_t* master_salt, uint32_t expected_ssrc,
                               unsigned services)
    : SRTP_Context(master_key, master_salt, services, kSrtpLabels, true), expected_ssrc_(expected_ssrc) {}

int SRTP_Decryptor::unprotect(const uint8_t* packet, int length, uint8_t** out_packet, int* out_length,
                              bool check_ssrc) {
    *out_packet = buffer_;
    if (!packet || length < 12 || length > kBufferSize) {
        *out_length = 0;
        return int(srtp_err_status_bad_param);
    }
    if (check_ssrc) {
        uint32_t ssrc = (uint32_t(packet[8]) << 24) | (uint32_t(packet[9]) << 16) | (uint32_t(packet[10]) << 8) |
                        uint32_t(packet[11]);
        if (ssrc != expected_ssrc_) {
            *out_length = 0;
            return int(srtp_err_status_fail);
        }
    }
    std::memcpy(buffer_, packet, size_t(length));
    int n = length;
    int status = library_code(srtp_unprotect(session_, buffer_, &n));
    *out_length = status == 0 ? n : length;
    return status;
}

namespace {

class PhoneProtectorFactory : public ProtectorFactory {
public:
    std::unique_ptr<SrtpProtector> MakeSrtpEncryptor(const uint8_t* key, const uint8_t* salt,
                                                     unsigned services) override {
        return std::make_unique<SRTP_Encryptor>(key, salt, services);
    }
    std::unique_ptr<SrtpUnprotector> MakeSrtpDecryptor(const uint8_t* key, const uint8_t* salt,
                                                       uint32_t expected_ssrc, unsigned services) override {
        return std::make_unique<SRTP_Decryptor>(key, salt, expected_ssrc, services);
    }
    std::unique_ptr<SrtcpProtector> MakeSrtcpEncryptor(const uint8_t* key, const uint8_t* salt,
                                                       unsigned services) override {
        return std::make_unique<SRTCP_Encryptor>(key, salt, services);
    }
    std::unique_ptr<SrtcpUnprotector> MakeSrtcpDecryptor(const uint8_t* key, const uint8_t* salt,
                                                         unsigned services) override {
        return std::make_unique<SRTCP_Decryptor>(key, salt, services);
    }
};

} // namespace

ProtectorFactory* DefaultProtectorFactory() {
    static PhoneProtectorFactory factory;
    return &factory;
}

} // namespace QD
