// SRTP protection of a call's RTP packets on the SRTP library, with AES-128 counter
// mode and TMMHv2 (services 3; bit 0 confidentiality, bit 1 authentication).
//
// QD::SRTP_Encryptor and QD::SRTP_Decryptor each own one library context keyed from
// the call's master key (16 octets) and master salt (14 octets); the library
// derives the SRTP session keys (labels 0, 1, 2) and keeps the 128-packet replay
// window. Each copies the packet into a buffer of its own (2060 octets: a packet
// and its 4-octet tag) and returns the library's code: 0 success, 1 SSRC mismatch,
// 2 bad parameter (a packet too long or too short), 7 authentication failure,
// 9 replay refused (also for a packet too old for the window).
//
// The key sets of SRTCP (labels 3, 4, 5) are derived by srtp_init_aes_128_prf_ex
// below, on the library's AES-ICM cipher.
#pragma once

#include "core/qd_exception.h"
#include "core/qd_log.h"
#include "rtp/srtp_protector.h"

#include <cstdint>
#include <functional>

class ESL_Debug_Group;
struct srtp_ctx_t_;
struct srtp_cipher_t;
struct srtp_auth_t;

namespace QD {

// The cipher and the authentication function of one key set, made and freed
// together.
struct SrtpKeySet {
    srtp_cipher_t* cipher = nullptr;
    srtp_auth_t* auth = nullptr;
    int cipher_key_length = 0; // 16, or 0 for the null cipher
    int auth_key_length = 0;   // 94, or 0 for the null authentication
    int tag_length = 0;        // 4, or 0

    // Allocates the cipher and authentication of the services; the library's code.
    int Allocate(unsigned services);
    void Free();
};

// The "srtp" debug group of the contexts (enabled, maximum level 1, format 35).
ESL_Debug_Group* SrtpDebugGroup();

// The SRTP labels of the cipher key, authentication key and cipher salt.
extern const uint32_t kSrtpLabels[3];
extern const uint32_t kSrtcpLabels[3];

// length octets of AES-128 counter-mode keystream: key 16 octets, salt 14, the
// counter block the salt XORed with iv (16 octets), its last two octets counting
// the blocks; 0, or the library's code.
int srtp_aes_icm_keystream(const uint8_t* key, const uint8_t* salt, const uint8_t* iv, uint8_t* out, int length);
// RFC 3711's key derivation (rate 0): length octets of AES-128 counter-mode
// keystream under the master key, counter block = master salt with octet 7 XORed
// with the label's low octet; 0, or the library's code.
int srtp_derive_session_key(const uint8_t* master_key, const uint8_t* master_salt, uint32_t label, uint8_t* out,
                            int length);
// Keys the set's cipher (key and salt) and authentication with the labels; 0, or 3
// when the work area cannot be had or the cipher refuses its key.
int srtp_init_aes_128_prf_ex(SrtpKeySet* context, const uint8_t* master_key, const uint8_t* master_salt,
                             const uint32_t labels[3]);
int srtp_init_aes_128_prf(SrtpKeySet* context, const uint8_t* master_key, const uint8_t* master_salt);

// The library context of one direction of an encrypted call.
class SRTP_Context : public KLog {
public:
    static constexpr int kBufferSize = 2060;
    static constexpr int kMaxProtect = kBufferSize - 4;
    static constexpr int kHexDigits = 60;

    // Throws SRTP_Exception when the context cannot be allocated or keyed. With
    // the RTP labels the context is a library session for one SSRC direction
    // (inbound when `inbound`), otherwise a key set of its own (SRTCP).
    SRTP_Context(const uint8_t* master_key, const uint8_t* master_salt, unsigned services, const uint32_t labels[3],
                 bool inbound = false);
    // Master key and salt as 60 hexadecimal digits (32 key, 28 salt).
    SRTP_Context(const char* hex_key_salt, unsigned services, const uint32_t labels[3], bool inbound = false);
    ~SRTP_Context() override;
    SRTP_Context(const SRTP_Context&) = delete;
    SRTP_Context& operator=(const SRTP_Context&) = delete;

    unsigned services() const { return services_; }

    // Test hooks: a non-zero code makes the next allocations or derivations fail
    // with it.
    static void FailAllocationWith(int code);
    static void FailDerivationWith(int code);

protected:
    srtp_ctx_t_* session_ = nullptr; // RTP contexts
    SrtpKeySet keys_;                // SRTCP contexts

private:
    void build(const uint8_t* master_key, const uint8_t* master_salt, const uint32_t labels[3], bool inbound);

    unsigned services_;
};

class SRTP_Encryptor : public SRTP_Context, public SrtpProtector {
public:
    SRTP_Encryptor(const uint8_t* master_key, const uint8_t* master_salt, unsigned services);
    int protect(const uint8_t* packet, int length, uint8_t** out_packet, int* out_length) override;

private:
    uint8_t buffer_[kBufferSize];
};

class SRTP_Decryptor : public SRTP_Context, public SrtpUnprotector {
public:
    SRTP_Decryptor(const uint8_t* master_key, const uint8_t* master_salt, uint32_t expected_ssrc, unsigned services);
    int unprotect(const uint8_t* packet, int length, uint8_t** out_packet, int* out_length, bool check_ssrc) override;

private:
    uint8_t buffer_[kBufferSize];
    uint32_t expected_ssrc_;
};

} // namespace QD
